#include "pkg/kafka/consumer.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "lib/locks/locks.h"
#include "lib/logs/logs.h"
#include "lib/metrics/metrics.h"
#include "lib/record/print.h"

#include "config/entity.h"
#include "pkg/kafka/metrics.h"
#include "pkg/kafka/stats.h"

namespace kafka {
namespace {

// How long one wait for a message may last, so the loop sees the end of its scope soon.
constexpr int kPollSliceMs = 100;
// Messages are handled one at a time, and one push request may wait on several pushes, each
// with its own time limit. Between two polls the member must keep its place in the group, or
// the group would hand its partitions to another member in the middle of a request.
constexpr int kMaxPollIntervalMs = 15 * 60 * 1000;
constexpr int kAutoCommitIntervalMs = 1000;
// What the client prefetches of one partition at most (beyond one fetch of up to 1 MB) when
// requests run beside the loop.
constexpr int kPrefetchPerPartitionKB = 4096;
// Events the client may queue for the loop between two of its log passes.
constexpr size_t kMaxPendingEvents = 1000;

using Partitions = std::map<std::string, std::vector<int32_t>>;

// What one rebalance did to this member's share of the group, per topic.
struct Notification {
  std::string Type;
  Partitions Claimed;
  Partitions Released;
  Partitions Current;

  static constexpr auto kFields = std::tuple{
      record::Field{"Type", &Notification::Type},
      record::Field{"Claimed", &Notification::Claimed},
      record::Field{"Released", &Notification::Released},
      record::Field{"Current", &Notification::Current},
  };
};

struct Event {
  enum Kind { kError, kRebalance, kClientLog };

  static Event Error(std::string text) { return Event{kError, std::move(text), {}}; }
  static Event ClientLog(std::string text) { return Event{kClientLog, std::move(text), {}}; }
  static Event Rebalance(Notification n) { return Event{kRebalance, {}, std::move(n)}; }

  Kind kind = kError;
  std::string text;
  Notification rebalance;
};

// What the client's callbacks leave for the loop to log. The callbacks run inside consume() and
// close() on the consumer task, but the lock keeps that an assumption nothing depends on.
class Events {
 public:
  void Push(Event event) {
    locks::MutexLock lock(mu_);
    if (pending_.size() >= kMaxPendingEvents) {
      ++dropped_;
      return;
    }
    pending_.push_back(std::move(event));
  }

  std::vector<Event> Take(size_t& dropped) {
    locks::MutexLock lock(mu_);
    std::vector<Event> out;
    out.swap(pending_);
    dropped = dropped_;
    dropped_ = 0;
    return out;
  }

 private:
  locks::Mutex mu_;
  std::vector<Event> pending_ PW_GUARDED_BY(mu_);
  size_t dropped_ PW_GUARDED_BY(mu_) = 0;
};

Partitions byTopic(const std::vector<RdKafka::TopicPartition*>& list) {
  Partitions out;
  for (const RdKafka::TopicPartition* tp : list) out[tp->topic()].push_back(tp->partition());
  for (auto& [topic, parts] : out) std::sort(parts.begin(), parts.end());
  return out;
}

// The partitions of a that b does not hold.
Partitions minus(const Partitions& a, const Partitions& b) {
  Partitions out;
  for (const auto& [topic, parts] : a) {
    auto other = b.find(topic);
    for (int32_t p : parts) {
      if (other == b.end() || !std::binary_search(other->second.begin(), other->second.end(), p)) {
        out[topic].push_back(p);
      }
    }
  }
  return out;
}

class EventSink : public RdKafka::EventCb {
 public:
  explicit EventSink(Events& events) : events_(events) {}

  void event_cb(RdKafka::Event& event) override {
    // Nothing may unwind into librdkafka; an event lost to a failed allocation is acceptable.
    try {
      if (event.type() == RdKafka::Event::EVENT_ERROR) {
        std::string text = event.str();
        if (text.empty()) text = RdKafka::err2str(event.err());
        events_.Push(Event::Error(std::move(text)));
      } else if (event.type() == RdKafka::Event::EVENT_LOG) {
        events_.Push(Event::ClientLog(event.fac() + ": " + event.str()));
      } else if (event.type() == RdKafka::Event::EVENT_STATS) {
        ConsumerMetrics().ConsumerLag(LagFromStats(event.str()));
      }
    } catch (...) {
    }
  }

 private:
  Events& events_;
};

// Applies the group's decisions with the eager protocol of the range strategy: every rebalance
// revokes the whole assignment and then assigns the new one. The revoke is not reported on its
// own; the assignment that follows is reported once, as the difference to what was held before.
class Rebalancer : public RdKafka::RebalanceCb {
 public:
  explicit Rebalancer(Events& events) : events_(events) {}

  // Called on the consumer task before partitions are given up, with the partitions; set before
  // the first poll when requests run beside the loop, so theirs finish and are committed first.
  std::function<void(RdKafka::KafkaConsumer*, const Partitions&)> beforeRelease;
  // Called on the consumer task with the partitions about to be assigned, before the client
  // starts fetching them; set before the first poll when requests run beside the loop.
  std::function<void(RdKafka::KafkaConsumer*, const std::vector<RdKafka::TopicPartition*>&)>
      beforeAssign;

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    try {
      apply(consumer, err, partitions);
    } catch (...) {
      // Keep the client in step with the group at least, without unwinding into librdkafka.
      try {
        if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
          consumer->assign(partitions);
        } else {
          consumer->unassign();
        }
      } catch (...) {
      }
    }
  }

 private:
  void apply(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
             std::vector<RdKafka::TopicPartition*>& partitions) {
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      if (beforeAssign) beforeAssign(consumer, partitions);
      RdKafka::ErrorCode assignErr = consumer->assign(partitions);
      Partitions now = assignErr ? Partitions{} : byTopic(partitions);
      if (assignErr) {
        events_.Push(Event::Error("assign partitions: " + RdKafka::err2str(assignErr)));
      }
      Notification n{.Type = assignErr ? "rebalance error" : "rebalance OK",
                     .Claimed = minus(now, held_),
                     .Released = minus(held_, now),
                     .Current = now};
      held_ = std::move(now);
      metrics::Membership(!assignErr);
      events_.Push(Event::Rebalance(std::move(n)));
      return;
    }
    // Revoked: the group is dividing its partitions anew, and none is ours until it has.
    metrics::Membership(false);
    if (beforeRelease) {
      beforeRelease(consumer, err == RdKafka::ERR__REVOKE_PARTITIONS ? byTopic(partitions) : held_);
    }
    consumer->unassign();
    if (err == RdKafka::ERR__REVOKE_PARTITIONS) return;  // held_ stays for the next report
    events_.Push(Event::Error("rebalance: " + RdKafka::err2str(err)));
    Notification n{.Type = "rebalance error", .Claimed = {}, .Released = held_, .Current = {}};
    held_.clear();
    events_.Push(Event::Rebalance(std::move(n)));
  }

  Events& events_;
  // What the last assignment gave this member; touched only by the callback.
  Partitions held_;
};

// One group member with the callbacks it calls. Not movable: the client keeps pointers to the
// callbacks.
struct Member {
  Member() = default;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // The member's printed identity: the id the group coordinator gave it, or the client's own
  // name before it has joined.
  std::string String() const {
    std::string id = consumer ? consumer->memberid() : std::string();
    if (!id.empty()) return id;
    return consumer ? consumer->name() : std::string("kafka consumer");
  }

  Events events;
  EventSink eventSink{events};
  Rebalancer rebalancer{events};
  // Last, so the client is gone before the callbacks it calls.
  std::unique_ptr<RdKafka::KafkaConsumer> consumer;
};

std::string joined(const std::vector<std::string>& brokers) {
  std::string out;
  for (const std::string& b : brokers) {
    if (b.empty()) continue;
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

record::Error createError(const std::string& text) {
  return record::Error(record::Sprintf("create kafka consumer error: %s", text));
}

record::Result<std::unique_ptr<Member>> getKafkaConsumer(const config::KafkaConfig& settings,
                                                         const std::string& topic,
                                                         const Options& options) {
  std::string brokers = joined(settings.Brokers);
  // librdkafka would accept an empty list and wait for ever for a broker it cannot have.
  if (brokers.empty()) return createError("no brokers in the Kafka settings");

  auto member = std::make_unique<Member>();
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  const std::pair<const char*, std::string> values[] = {
      {"bootstrap.servers", brokers},
      {"group.id", settings.GroupID},
      {"security.protocol", "plaintext"},
      // The client asks each broker which protocol versions it speaks (brokers answer that
      // from 0.10.0 on) and uses the newest both sides know. Pinning the 0.10.0 versions instead
      // would fail on current brokers, which have dropped the oldest request versions. Only a
      // broker that does not answer is taken to be 0.10.0, the oldest this worker must serve.
      {"api.version.request", "true"},
      {"broker.version.fallback", "0.10.0.0"},
      {"auto.offset.reset", "earliest"},
      {"partition.assignment.strategy", "range"},
      {"session.timeout.ms", std::to_string(options.SessionTimeout.count())},
      {"heartbeat.interval.ms", std::to_string(options.HeartbeatInterval.count())},
      {"max.poll.interval.ms", std::to_string(kMaxPollIntervalMs)},
      // Marking a message stores its offset; the client commits what is stored every second
      // and when the member closes.
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", std::to_string(kAutoCommitIntervalMs)},
      {"enable.auto.offset.store", "false"},
      // The client's own log lines wait on the consumer's queue, so they reach our log from
      // the consumer task and not from the client's threads.
      {"log.queue", "true"},
      {"statistics.interval.ms", std::to_string(options.StatisticsInterval.count())},
  };
  for (const auto& [key, value] : values) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) return createError(err);
  }
  // With requests beside the loop each partition's messages wait in a queue of their own, and
  // the client's prefetch limit then holds per partition rather than for all of them: kept
  // small enough that a member holding a dozen partitions prefetches about what one queue for
  // all of them would (64 MB), and still thousands of requests per partition.
  if (Workers(settings) > 1 &&
      conf->set("queued.max.messages.kbytes", std::to_string(kPrefetchPerPartitionKB), err) !=
          RdKafka::Conf::CONF_OK) {
    return createError(err);
  }
  if (conf->set("event_cb", static_cast<RdKafka::EventCb*>(&member->eventSink), err) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(&member->rebalancer), err) !=
          RdKafka::Conf::CONF_OK) {
    return createError(err);
  }

  member->consumer.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!member->consumer) return createError(err);
  if (RdKafka::ErrorCode e = member->consumer->set_log_queue(nullptr); e) {
    return createError(RdKafka::err2str(e));
  }
  if (RdKafka::ErrorCode e = member->consumer->subscribe({topic}); e) {
    return createError(record::Sprintf("subscribe to topic %q: %s", topic, RdKafka::err2str(e)));
  }
  return member;
}

void logEvents(Events& events, const std::string& label) {
  size_t dropped = 0;
  for (const Event& e : events.Take(dropped)) {
    switch (e.kind) {
      case Event::kError:
        logs::Errorf("[%s] kafka consumer error: %s", label, e.text);
        break;
      case Event::kRebalance:
        logs::Infof("[%s] kafka consumer rebalance: %v", label, e.rebalance);
        break;
      case Event::kClientLog:
        logs::Debugf("[%s] kafka client: %s", label, e.text);
        break;
    }
  }
  if (dropped > 0) {
    logs::Waringf("[%s] kafka consumer: %d client events dropped while the queue was full", label,
                  dropped);
  }
}

// Stores the offset after the message, for the next background commit. The client's own topic
// handle stores it directly; the list form would build and search a partition list per message.
void mark(RdKafka::Message& msg, const std::string& label) {
  const rd_kafka_message_t* raw = msg.c_ptr();
  // Stores the offset after the one given.
  RdKafka::ErrorCode err =
      static_cast<RdKafka::ErrorCode>(rd_kafka_offset_store(raw->rkt, raw->partition, raw->offset));
  if (!err) return;
  if (err == RdKafka::ERR__STATE || err == RdKafka::ERR__UNKNOWN_PARTITION) {
    // The partition went to another member meanwhile, which reads the message again.
    logs::Debugf("[%s] offset %d of %s[%d] not stored, the partition is no longer ours: %s", label,
                 msg.offset(), msg.topic_name(), msg.partition(), RdKafka::err2str(err));
    return;
  }
  logs::Errorf("[%s] kafka consumer error: %s", label,
               record::Sprintf("store offset %d of %s[%d]: %s", msg.offset() + 1, msg.topic_name(),
                               msg.partition(), RdKafka::err2str(err)));
}

// One message in hand, from before the loop's last look at the scope until it is marked.
class Counted {
 public:
  explicit Counted(RequestCount* count) : count_(count) {
    if (count_ != nullptr) count_->Add();
  }
  ~Counted() {
    if (count_ != nullptr) count_->Done();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  RequestCount* const count_;
};

void handle(Member& member, const Handler& handler, RdKafka::Message& msg,
            const std::string& label) {
  Message m;
  m.Topic = msg.topic_name();
  m.Partition = msg.partition();
  m.Offset = msg.offset();
  if (const std::string* key = msg.key()) m.Key = *key;
  if (msg.payload() != nullptr) m.Value.assign(static_cast<const char*>(msg.payload()), msg.len());
  if (const RdKafka::MessageTimestamp ts = msg.timestamp();
      ts.type != RdKafka::MessageTimestamp::MSG_TIMESTAMP_NOT_AVAILABLE) {
    m.Timestamp = ts.timestamp;
  }
  if (RdKafka::Headers* headers = msg.headers()) {
    for (const RdKafka::Headers::Header& h : headers->get_all()) {
      std::string value;
      if (h.value() != nullptr) value.assign(static_cast<const char*>(h.value()), h.value_size());
      m.Headers.emplace_back(h.key(), std::move(value));
    }
  }

  std::pair<bool, record::Error> result;
  // A throwing handler must not end the consumer task; its message is not marked.
  try {
    result = handler(m);
  } catch (const std::exception& e) {
    result = {false, record::Error(std::string("handler threw: ") + e.what())};
  } catch (...) {
    result = {false, record::Error("handler threw")};
  }
  if (result.second) {
    logs::Errorf("[%v] handle error: %s", member, result.second.text());
  }
  if (result.first) mark(msg, label);
}

// Requests of several partitions in hand at once, at most one per partition, on a pool of
// worker threads beside the consumer task. Each partition assigned gets its own queue of the
// client, no longer forwarded to the consumer's: the client fetches into it up to its prefetch
// limits, and the consumer task takes the partition's next message from it once the one in hand
// has been handled. Pausing a partition instead would make the client drop what it had fetched
// of it and fetch it again after the resume, which it starts only with its next fetch round
// (up to fetch.wait.max.ms later), so a partition with a backlog stalled for a good part of a
// second every few dozen messages. A message of a partition whose queue could not be had still
// comes through the consumer's queue: it is filed behind the one in hand, and that partition
// is paused while its backlog is full. A worker calls the handler and stores the offset after
// the message, so a partition's offsets are stored in order and never past a message still in
// hand.
class Pool {
 public:
  Pool(size_t workers, Member& member, const Handler& handler, std::string label,
       RequestCount* inFlight)
      : member_(member),
        handler_(handler),
        label_(std::move(label)),
        inFlight_(inFlight),
        size_(workers) {
    queue_ = rd_kafka_queue_get_consumer(member_.consumer->c_ptr());
    // Wakes the consumer task's wait when the client queues a message or an event.
    if (queue_ != nullptr) rd_kafka_queue_cb_event_enable(queue_, &Pool::queued, this);
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  ~Pool() {
    // First, so the client's threads no longer call into a pool on its way out.
    if (queue_ != nullptr) {
      rd_kafka_queue_cb_event_enable(queue_, nullptr, nullptr);
      rd_kafka_queue_destroy(queue_);
    }
    for (auto& [key, q] : queues_) {
      rd_kafka_queue_cb_event_enable(q.events, nullptr, nullptr);
      rd_kafka_queue_destroy(q.events);
    }
    {
      locks::MutexLock lock(mu_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Consumer task: waits at most `limit` for the client to queue something or a request to
  // end, and takes in the requests that have ended.
  void Wait(std::chrono::milliseconds limit) {
    {
      locks::UniqueLock lock(mu_);
      wake_.wait_for(lock.native(), limit,
                     [this]() PW_REQUIRES(mu_) { return queued_ || !done_.empty(); });
      queued_ = false;
    }
    settle();
  }

  // Consumer task, inside the client's rebalance callback before it assigns these partitions:
  // each gets a lane reading its own queue. A queue stays apart from the consumer's once taken
  // (the client never forwards it again), so it is kept for a partition that comes back.
  void Assign(RdKafka::KafkaConsumer* consumer,
              const std::vector<RdKafka::TopicPartition*>& partitions) {
    for (const RdKafka::TopicPartition* tp : partitions) {
      const LaneKey key{tp->topic(), tp->partition()};
      lanes_[key].queue = queueOf(consumer, key);
    }
  }

  // Consumer task: files a message that came through the consumer's queue behind its
  // partition's backlog.
  void Accept(std::unique_ptr<RdKafka::Message> msg) {
    Lane& lane = lanes_[{msg->topic_name(), msg->partition()}];
    lane.backlog.push_back(std::move(msg));
    if (lane.backlog.size() >= kBacklogPerPartition && !lane.paused) {
      lane.paused =
          pause(lane.backlog.back()->topic_name(), lane.backlog.back()->partition(), true);
    }
  }

  // Consumer task: hands the next message of every idle partition to a free worker. Each is
  // counted before the look at the scope, as on the single-threaded path; returns false once
  // the scope has ended.
  bool Dispatch(const std::stop_token& scope) {
    for (auto& [key, lane] : lanes_) {
      if (lane.inHand) continue;
      if (busy_ >= size_) return true;
      // A message taken here and left at the stop is not marked: the next owner reads it.
      std::unique_ptr<RdKafka::Message> msg = next(key, lane);
      if (!msg) continue;
      if (inFlight_ != nullptr) inFlight_->Add();
      if (scope.stop_requested()) {
        if (inFlight_ != nullptr) inFlight_->Done();
        return false;
      }
      lane.inHand = true;
      ++busy_;
      {
        locks::MutexLock lock(mu_);
        jobs_.push_back(Job{key, std::move(msg)});
      }
      work_.notify_one();
    }
    return true;
  }

  // Consumer task, inside the client's rebalance callback: lets the requests in hand of the
  // partitions being given up finish (at most `limit`), drops what waits behind them (the next
  // owner reads it) and commits what has been stored, before the client lets the partitions go.
  void Release(RdKafka::KafkaConsumer* consumer, const Partitions& released,
               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto releasedLane = [&released](const LaneKey& key) {
      auto it = released.find(key.first);
      return it != released.end() &&
             std::find(it->second.begin(), it->second.end(), key.second) != it->second.end();
    };
    for (;;) {
      settle();
      size_t left = 0;
      for (const auto& [key, lane] : lanes_) {
        if (lane.inHand && releasedLane(key)) ++left;
      }
      if (left == 0) break;
      locks::UniqueLock lock(mu_);
      if (!wake_.wait_until(lock.native(), deadline,
                            [this]() PW_REQUIRES(mu_) { return !done_.empty(); })) {
        logs::Waringf(
            "[%s] kafka consumer: %d requests still in hand after %ds, their "
            "partitions are given up without them",
            label_, left, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        break;
      }
    }
    std::vector<RdKafka::TopicPartition*> resume;
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      Lane& lane = it->second;
      if (!releasedLane(it->first)) {
        ++it;
        continue;
      }
      lane.backlog.clear();
      // Until the group gives it back, its queue holds nothing to hand over.
      lane.queue = nullptr;
      // A partition paused here would stay paused when the group gives it back.
      if (lane.paused) {
        resume.push_back(RdKafka::TopicPartition::create(it->first.first, it->first.second));
        lane.paused = false;
      }
      // A request still in hand keeps its lane, so its partition, if it comes back, gets no
      // second request beside it.
      it = lane.inHand ? std::next(it) : lanes_.erase(it);
    }
    if (!resume.empty()) {
      consumer->resume(resume);
      RdKafka::TopicPartition::destroy(resume);
    }
    RdKafka::ErrorCode err = consumer->commitSync();
    if (err && err != RdKafka::ERR__NO_OFFSET) {
      logs::Errorf("[%s] kafka consumer error: %s", label_,
                   record::Sprintf("commit offsets before a rebalance: %s", RdKafka::err2str(err)));
    }
  }

  // Consumer task, once the scope has ended: no further request starts; waits for those in
  // hand, which the shutdown waits for as well, and drops the rest.
  void Drain() {
    for (auto& [key, lane] : lanes_) lane.backlog.clear();
    for (;;) {
      settle();
      if (busy_ == 0) break;
      locks::UniqueLock lock(mu_);
      wake_.wait(lock.native(), [this]() PW_REQUIRES(mu_) { return !done_.empty(); });
    }
  }

 private:
  using LaneKey = std::pair<std::string, int32_t>;
  // Messages kept per partition behind the one in hand before the partition is paused.
  static constexpr size_t kBacklogPerPartition = 64;

  struct Lane {
    // The partition's own queue (owned by queues_) while it is assigned; null otherwise, or
    // when it could not be had and the messages come through the consumer's queue.
    RdKafka::Queue* queue = nullptr;
    std::deque<std::unique_ptr<RdKafka::Message>> backlog;
    bool inHand = false;
    bool paused = false;
  };
  // A partition's queue: its messages, and the same queue as a handle of the C API, on which
  // the client calls `queued` when something arrives.
  struct PartitionQueue {
    std::unique_ptr<RdKafka::Queue> messages;
    rd_kafka_queue_t* events = nullptr;
  };
  struct Job {
    LaneKey key;
    std::unique_ptr<RdKafka::Message> msg;
  };

  static void queued(rd_kafka_t*, void* opaque) {
    auto* self = static_cast<Pool*>(opaque);
    {
      locks::MutexLock lock(self->mu_);
      self->queued_ = true;
    }
    self->wake_.notify_one();
  }

  // The partition's queue, taken apart from the consumer's on first use; null when the client
  // has none to give.
  RdKafka::Queue* queueOf(RdKafka::KafkaConsumer* consumer, const LaneKey& key) {
    if (auto it = queues_.find(key); it != queues_.end()) return it->second.messages.get();
    std::unique_ptr<RdKafka::TopicPartition> tp(
        RdKafka::TopicPartition::create(key.first, key.second));
    std::unique_ptr<RdKafka::Queue> messages(consumer->get_partition_queue(tp.get()));
    if (!messages) return nullptr;
    rd_kafka_queue_t* events =
        rd_kafka_queue_get_partition(consumer->c_ptr(), key.first.c_str(), key.second);
    if (events == nullptr) return nullptr;
    rd_kafka_queue_cb_event_enable(events, &Pool::queued, this);
    // Whatever arrives from now on waits in the partition's queue.
    if (RdKafka::ErrorCode err = messages->forward(nullptr); err) {
      rd_kafka_queue_cb_event_enable(events, nullptr, nullptr);
      rd_kafka_queue_destroy(events);
      logs::Errorf("[%s] kafka consumer error: %s", label_,
                   record::Sprintf("queue of %s[%d]: %s", key.first, key.second,
                                   RdKafka::err2str(err)));
      return nullptr;
    }
    RdKafka::Queue* out = messages.get();
    queues_[key] = PartitionQueue{std::move(messages), events};
    return out;
  }

  // The partition's next message: what came through the consumer's queue first (it is older),
  // then its own queue's; null when neither has one.
  std::unique_ptr<RdKafka::Message> next(const LaneKey& key, Lane& lane) {
    if (!lane.backlog.empty()) {
      std::unique_ptr<RdKafka::Message> msg = std::move(lane.backlog.front());
      lane.backlog.pop_front();
      if (lane.paused && lane.backlog.size() < kBacklogPerPartition / 2) {
        lane.paused = !pause(key.first, key.second, false);
      }
      return msg;
    }
    if (lane.queue == nullptr) return nullptr;
    for (;;) {
      std::unique_ptr<RdKafka::Message> msg(lane.queue->consume(0));
      if (!msg || msg->err() == RdKafka::ERR__TIMED_OUT) return nullptr;
      if (msg->err() == RdKafka::ERR__PARTITION_EOF) continue;
      if (msg->err() != RdKafka::ERR_NO_ERROR) {
        logs::Errorf("[%s] kafka consumer error: %s", label_, msg->errstr());
        continue;
      }
      return msg;
    }
  }

  bool pause(const std::string& topic, int32_t partition, bool on) {
    std::vector<RdKafka::TopicPartition*> list{RdKafka::TopicPartition::create(topic, partition)};
    RdKafka::ErrorCode err = on ? member_.consumer->pause(list) : member_.consumer->resume(list);
    RdKafka::TopicPartition::destroy(list);
    if (err) {
      logs::Errorf("[%s] kafka consumer error: %s", label_,
                   record::Sprintf("%s %s[%d]: %s", on ? "pause" : "resume", topic, partition,
                                   RdKafka::err2str(err)));
    }
    return !err;
  }

  // Takes in the requests that have ended: their partitions may hand over the next message.
  void settle() {
    std::vector<LaneKey> done;
    {
      locks::MutexLock lock(mu_);
      done.swap(done_);
    }
    for (const LaneKey& key : done) {
      --busy_;
      auto it = lanes_.find(key);
      if (it == lanes_.end()) continue;
      it->second.inHand = false;
    }
  }

  void work() {
    for (;;) {
      Job job;
      {
        locks::UniqueLock lock(mu_);
        work_.wait(lock.native(), [this]() PW_REQUIRES(mu_) { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      handle(member_, handler_, *job.msg, label_);
      job.msg.reset();
      {
        locks::MutexLock lock(mu_);
        done_.push_back(std::move(job.key));
      }
      wake_.notify_one();
      if (inFlight_ != nullptr) inFlight_->Done();
    }
  }

  Member& member_;
  const Handler& handler_;
  const std::string label_;
  RequestCount* const inFlight_;
  const size_t size_;
  rd_kafka_queue_t* queue_ = nullptr;

  // Consumer task only.
  std::map<LaneKey, Lane> lanes_;
  std::map<LaneKey, PartitionQueue> queues_;
  size_t busy_ = 0;

  locks::Mutex mu_;
  std::condition_variable wake_;  // the consumer task: something queued, a request ended
  std::condition_variable work_;  // the workers: a request to handle, or closing
  bool queued_ PW_GUARDED_BY(mu_) = false;
  bool closing_ PW_GUARDED_BY(mu_) = false;
  std::deque<Job> jobs_ PW_GUARDED_BY(mu_);
  std::vector<LaneKey> done_ PW_GUARDED_BY(mu_);

  std::vector<std::thread> threads_;  // last: the workers use everything above
};

// How long a rebalance waits for the requests in hand of the partitions it takes away: the
// group waits for a member's revocation as long as it waits between two polls.
constexpr std::chrono::milliseconds kReleaseLimit{kMaxPollIntervalMs - 60 * 1000};

void consumeInParallel(std::stop_token scope, Member& member, const Handler& handler,
                       const std::string& label, const Options& options, size_t workers) {
  Pool pool(workers, member, handler, label, options.InFlight);
  member.rebalancer.beforeAssign = [&pool](RdKafka::KafkaConsumer* consumer,
                                           const std::vector<RdKafka::TopicPartition*>& parts) {
    pool.Assign(consumer, parts);
  };
  member.rebalancer.beforeRelease = [&pool](RdKafka::KafkaConsumer* consumer,
                                            const Partitions& released) {
    pool.Release(consumer, released, kReleaseLimit);
  };
  while (!scope.stop_requested()) {
    // Everything the client has queued, then the idle partitions' next requests.
    for (;;) {
      std::unique_ptr<RdKafka::Message> msg(member.consumer->consume(0));
      if (!msg || msg->err() == RdKafka::ERR__TIMED_OUT) break;
      if (msg->err() == RdKafka::ERR__PARTITION_EOF) continue;
      if (msg->err() != RdKafka::ERR_NO_ERROR) {
        logs::Errorf("[%s] kafka consumer error: %s", label, msg->errstr());
        continue;
      }
      pool.Accept(std::move(msg));
    }
    logEvents(member.events, label);
    if (!pool.Dispatch(scope)) break;
    pool.Wait(std::chrono::milliseconds(kPollSliceMs));
  }
  pool.Drain();
  // The close's own revocation finds nothing in hand and commits what the requests stored.
  logs::Infof("[%s] stop kafka consumer...", label);
  RdKafka::ErrorCode err = member.consumer->close();
  member.rebalancer.beforeRelease = nullptr;
  member.rebalancer.beforeAssign = nullptr;
  logEvents(member.events, label);
  if (err) logs::Errorf("[%s] stop kafka consumer error: %s", label, RdKafka::err2str(err));
}

}  // namespace

size_t Workers(const config::KafkaConfig& settings) {
  if (settings.Concurrency <= 1) return 1;
  return static_cast<size_t>(std::min<int64_t>(settings.Concurrency, kMaxConcurrency));
}

void StartKafkaConsumer(std::stop_token scope, const Handler& handler,
                        const config::KafkaConfig& settings, const std::string& topic,
                        const Options& options) {
  const std::string label = settings.GroupID;
  logs::Infof("[%s] starts up kafka consumer...", label);
  auto created = getKafkaConsumer(settings, topic, options);
  if (!created.ok()) {
    logs::Errorf("%s", created.error().text());
    metrics::ConsumerLoop(false);
    return;
  }
  Member& member = **created;
  metrics::ConsumerLoop(true);

  if (const size_t workers = Workers(settings); workers > 1) {
    consumeInParallel(scope, member, handler, label, options, workers);
    metrics::Membership(false);
    ConsumerMetrics().ConsumerLag({});
    metrics::ConsumerLoop(false);
    return;
  }

  while (!scope.stop_requested()) {
    std::unique_ptr<RdKafka::Message> msg(member.consumer->consume(kPollSliceMs));
    logEvents(member.events, label);
    if (!msg || msg->err() == RdKafka::ERR__TIMED_OUT ||
        msg->err() == RdKafka::ERR__PARTITION_EOF) {
      continue;
    }
    if (msg->err() != RdKafka::ERR_NO_ERROR) {
      logs::Errorf("[%s] kafka consumer error: %s", label, msg->errstr());
      continue;
    }
    // Counted before the last look at the scope, so the thread that ends the scope and then
    // waits for the count either waits for this message or has stopped it here. A message that
    // arrives as the scope ends stays unmarked; the next owner reads it.
    Counted counted(options.InFlight);
    if (scope.stop_requested()) break;
    handle(member, handler, *msg, label);
  }

  logs::Infof("[%s] stop kafka consumer...", label);
  RdKafka::ErrorCode err = member.consumer->close();
  logEvents(member.events, label);
  if (err) logs::Errorf("[%s] stop kafka consumer error: %s", label, RdKafka::err2str(err));
  metrics::Membership(false);
  ConsumerMetrics().ConsumerLag({});
  metrics::ConsumerLoop(false);
}

}  // namespace kafka
