/*
 * Reads one topic through a librdkafka group consumer, tells when the assigned partitions have
 * been read to their ends, and moves the group's position only on request. Open builds the client
 * around a Member, which serves as both rebalance and event callback, then checks the topic and
 * subscribes. Poll drives what follows: its consume calls run the callbacks that maintain the held
 * partitions, and it notes itself which of those have ended. Commit sends one offset through the C
 * API and waits for the result. After Close, Poll and Commit return an error.
 */
#include "pkg/kafka/reader.h"

#include <algorithm>
#include <set>
#include <utility>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "lib/record/print.h"

#include "pkg/kafka/brokers.h"
#include "pkg/kafka/message.h"

namespace kafka {

// The client with its callbacks; not movable, since the client keeps pointers to them.
class Reader::Member : public RdKafka::RebalanceCb, public RdKafka::EventCb {
 public:
  Member(std::string brokers, const ReaderOptions& options)
      : brokers_(std::move(brokers)), options_(options) {}

  // Takes each assignment as a whole and starts the end-of-partition bookkeeping anew, so an end
  // seen before a rebalance does not count after it.
  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    // Nothing may unwind into librdkafka.
    try {
      held_.clear();
      atEnd_.clear();
      if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
        for (const RdKafka::TopicPartition* tp : partitions) held_.insert(tp->partition());
        // If the client refuses the assignment, assigned_ stays false, which keeps Poll from
        // taking two empty sets for the end.
        assigned_ = consumer->assign(partitions) == RdKafka::ERR_NO_ERROR;
        if (!assigned_) held_.clear();
      } else {
        assigned_ = false;
        consumer->unassign();
      }
    } catch (...) {
    }
  }

  void event_cb(RdKafka::Event& event) override {
    if (event.type() != RdKafka::Event::EVENT_ERROR) return;
    try {
      lastError_ = event.str().empty() ? RdKafka::err2str(event.err()) : event.str();
    } catch (...) {
    }
  }

  // Starts with a space so it can be appended to a message as it is; empty while no error has been
  // reported.
  std::string errorNote() const {
    return lastError_.empty() ? std::string()
                              : record::Sprintf(" (last client error: %s)",
                                                record::OneLine(lastError_));
  }

  const std::string brokers_;
  const ReaderOptions options_;
  // Touched only by the owner's thread: the callbacks run inside its consume() calls.
  bool assigned_ = false;
  std::set<int32_t> held_;
  // A subset of held_: the partitions whose end was reached with no record since.
  std::set<int32_t> atEnd_;
  std::string lastError_;
  // Last, so the client is gone before the callbacks it calls.
  std::unique_ptr<RdKafka::KafkaConsumer> consumer;
};

record::Result<std::unique_ptr<Reader>> Reader::Open(const ReaderOptions& options) {
  const std::string brokers = BrokerList(options.Brokers);
  if (brokers.empty()) return record::Error("kafka reader: no brokers");
  if (options.Group.empty()) return record::Error("kafka reader: no consumer group");
  if (options.Topic.empty()) return record::Error("kafka reader: no topic");
  // Made before the configuration, which holds raw pointers to it as callbacks.
  auto member = std::make_unique<Member>(brokers, options);
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // A tenth of the session timeout, but at least 100 ms: 10000 gives 1000, while 500 gives 100
  // rather than 50.
  const auto heartbeat = std::max<int64_t>(100, options.SessionTimeout.count() / 10);
  // Poll needs enable.partition.eof to learn of an end. With automatic commit and offset store
  // both off, the position moves through Commit alone.
  const std::pair<const char*, std::string> values[] = {
      {"bootstrap.servers", brokers},
      {"group.id", options.Group},
      {"security.protocol", "plaintext"},
      {"api.version.request", "true"},
      {"broker.version.fallback", "0.10.0.0"},
      {"auto.offset.reset", "earliest"},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"enable.partition.eof", "true"},
      {"session.timeout.ms", std::to_string(options.SessionTimeout.count())},
      {"heartbeat.interval.ms", std::to_string(heartbeat)},
      {"socket.timeout.ms", std::to_string(options.RequestTimeout.count())},
      {"reconnect.backoff.max.ms", "1000"},
  };
  std::string err;
  for (const auto& [key, value] : values) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) {
      return record::Error(record::Sprintf("kafka reader: %s", err));
    }
  }
  // Member derives from both callback types, so without the casts the overload of set would be
  // ambiguous.
  if (conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(member.get()), err) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", static_cast<RdKafka::EventCb*>(member.get()), err) !=
          RdKafka::Conf::CONF_OK) {
    return record::Error(record::Sprintf("kafka reader: %s", err));
  }
  member->consumer.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!member->consumer) return record::Error(record::Sprintf("kafka reader: %s", err));

  // A topic that does not exist would leave the member waiting for partitions for ever.
  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(member->consumer.get(), options.Topic, nullptr, err));
  if (!handle) return record::Error(record::Sprintf("kafka reader: topic %q: %s", options.Topic, err));
  RdKafka::Metadata* raw = nullptr;
  // False together with the handle asks for this one topic instead of all of them.
  const RdKafka::ErrorCode mdErr = member->consumer->metadata(
      false, handle.get(), &raw, static_cast<int>(options.RequestTimeout.count()));
  std::unique_ptr<RdKafka::Metadata> md(raw);
  if (mdErr != RdKafka::ERR_NO_ERROR) {
    return record::Error(record::Sprintf("brokers %s: metadata of topic %q: %s%s", brokers,
                                         options.Topic, RdKafka::err2str(mdErr),
                                         member->errorNote()));
  }
  bool found = false;
  for (const RdKafka::TopicMetadata* t : *md->topics()) {
    if (t->topic() != options.Topic) continue;
    // The request can succeed while the topic's own entry carries an error, so that is checked
    // separately.
    if (t->err() != RdKafka::ERR_NO_ERROR || t->partitions()->empty()) {
      return record::Error(record::Sprintf("brokers %s: topic %q: %s", brokers, options.Topic,
                                           t->err() != RdKafka::ERR_NO_ERROR
                                               ? RdKafka::err2str(t->err())
                                               : std::string("no partitions")));
    }
    found = true;
  }
  if (!found) {
    return record::Error(record::Sprintf("brokers %s: no topic %q", brokers, options.Topic));
  }
  // A topic handle has to go before its client; on the early returns above, the reverse order of
  // destruction sees to that.
  handle.reset();
  // Only starts the joining, which goes on during later consume calls, so the first Polls may well
  // return kWaiting.
  if (RdKafka::ErrorCode e = member->consumer->subscribe({options.Topic}); e) {
    return record::Error(
        record::Sprintf("kafka reader: subscribe to topic %q: %s", options.Topic,
                        RdKafka::err2str(e)));
  }
  return std::unique_ptr<Reader>(new Reader(std::move(member)));
}

Reader::Reader(std::unique_ptr<Member> member) : member_(std::move(member)) {}

Reader::~Reader() { Close(); }

record::Result<Reader::Next> Reader::Poll(std::chrono::milliseconds wait) {
  Member& m = *member_;
  if (!m.consumer) return record::Error("kafka reader: closed");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0, so a deadline already passed still gets one consume call that does not block,
    // as with a wait of 0.
    std::unique_ptr<RdKafka::Message> msg(
        m.consumer->consume(static_cast<int>(std::max<int64_t>(0, left.count()))));
    if (msg && msg->err() == RdKafka::ERR_NO_ERROR) {
      // The partition has grown since its end was noted, so it must reach its end again.
      m.atEnd_.erase(msg->partition());
      return Next{State::kRecord, MessageOf(*msg)};
    }
    if (msg && msg->err() == RdKafka::ERR__PARTITION_EOF) {
      // An end of a partition no longer held is ignored. With 0 and 1 held and 0 ended, counting a
      // stale 5 would make the sizes 2 and 2 and report the end with 1 unread.
      if (m.held_.count(msg->partition())) m.atEnd_.insert(msg->partition());
    } else if (msg && msg->err() != RdKafka::ERR__TIMED_OUT) {
      return record::Error(record::Sprintf("brokers %s: reading topic %q: %s", m.brokers_,
                                           m.options_.Topic, msg->errstr()));
    }
    // Equal sizes mean equal sets, since atEnd_ holds nothing outside held_. A member assigned no
    // partitions is therefore at its end at once.
    if (m.assigned_ && m.atEnd_.size() == m.held_.size()) return Next{State::kEnd, {}};
    // Tested after the end, so an end found on the last pass is still reported as kEnd.
    if (std::chrono::steady_clock::now() >= deadline) return Next{State::kWaiting, {}};
  }
}

record::Error Reader::Commit(int32_t partition, int64_t next) {
  Member& m = *member_;
  if (!m.consumer) return record::Error("kafka reader: closed");
  rd_kafka_t* rk = m.consumer->c_ptr();
  rd_kafka_topic_partition_list_t* offsets = rd_kafka_topic_partition_list_new(1);
  // The position is the next offset to read: after taking the record at 41, the caller passes 42.
  rd_kafka_topic_partition_list_add(offsets, m.options_.Topic.c_str(), partition)->offset = next;
  // A queue of its own brings the result to this call and lets the wait be bounded by
  // RequestTimeout.
  rd_kafka_queue_t* queue = rd_kafka_queue_new(rk);
  rd_kafka_resp_err_t err = rd_kafka_commit_queue(rk, offsets, queue, nullptr, nullptr);
  rd_kafka_topic_partition_list_destroy(offsets);
  std::string failure;
  // Set when the commit could not even be started; no event is waited for then.
  if (err) {
    failure = rd_kafka_err2str(err);
  } else if (rd_kafka_event_t* ev =
                 rd_kafka_queue_poll(queue, static_cast<int>(m.options_.RequestTimeout.count()))) {
    if (rd_kafka_event_error(ev)) {
      failure = rd_kafka_event_error_string(ev);
    } else if (const rd_kafka_topic_partition_list_t* done =
                   rd_kafka_event_topic_partition_list(ev)) {
      // The commit as a whole may succeed while the partition's own entry carries an error.
      for (int i = 0; i < done->cnt; ++i) {
        if (done->elems[i].err) failure = rd_kafka_err2str(done->elems[i].err);
      }
    }
    rd_kafka_event_destroy(ev);
  } else {
    // The coordinator may still have applied the commit, so this failure does not prove that the
    // position is unchanged.
    failure = record::Sprintf("no answer within %dms", m.options_.RequestTimeout.count());
  }
  rd_kafka_queue_destroy(queue);
  if (failure.empty()) return {};
  return record::Error(record::Sprintf("brokers %s: commit offset %d of %s[%d] for group %q: %s",
                                       m.brokers_, next, m.options_.Topic, partition,
                                       m.options_.Group, failure));
}

void Reader::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (!member_ || !member_->consumer) return;
  // Closing can still run the rebalance callback, so the Member has to be alive until it returns.
  member_->consumer->close();
  member_->consumer.reset();
}

}  // namespace kafka
