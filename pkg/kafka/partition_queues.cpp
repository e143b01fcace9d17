#include "pkg/kafka/partition_queues.h"

#include <algorithm>
#include <utility>

#include "lib/logs/logs.h"
#include "lib/record/print.h"

#include "pkg/kafka/message.h"
#include "pkg/kafka/offsets.h"

namespace kafka {
namespace {

// A message taken with the client's own, which its offset is stored through; copied out of
// the client when the worker opens it.
struct ClientTaken final : Taken {
  void Open() override {
    std::stop_token released = std::move(message.Released);
    const uint64_t tenure = message.Tenure;
    message = MessageOf(*raw);
    message.Released = std::move(released);
    message.Tenure = tenure;
  }
  int64_t Offset() const override { return raw->offset(); }

  std::unique_ptr<RdKafka::Message> raw;
};

std::unique_ptr<Taken> taken(std::unique_ptr<RdKafka::Message> msg) {
  auto out = std::make_unique<ClientTaken>();
  out->raw = std::move(msg);
  return out;
}

}  // namespace

PartitionQueues::PartitionQueues(Member& member, Wakeup& wakeup, std::string label)
    : member_(member), wakeup_(wakeup), label_(std::move(label)) {
  consumerQueue_ = rd_kafka_queue_get_consumer(member_.consumer->c_ptr());
  // Wakes the consumer task's wait when the client queues a message or an event.
  if (consumerQueue_ != nullptr) {
    rd_kafka_queue_cb_event_enable(consumerQueue_, &PartitionQueues::queued, this);
  }
}

PartitionQueues::~PartitionQueues() {
  locks::MutexLock lock(mu_);
  if (consumerQueue_ != nullptr) {
    rd_kafka_queue_cb_event_enable(consumerQueue_, nullptr, nullptr);
    rd_kafka_queue_destroy(consumerQueue_);
  }
  for (auto& [key, q] : queues_) {
    rd_kafka_queue_cb_event_enable(q.events, nullptr, nullptr);
    rd_kafka_queue_destroy(q.events);
  }
}

void PartitionQueues::queued(rd_kafka_t*, void* opaque) {
  static_cast<PartitionQueues*>(opaque)->wakeup_.Notify();
}

void PartitionQueues::Assign(const std::vector<RdKafka::TopicPartition*>& partitions) {
  locks::MutexLock lock(mu_);
  for (const RdKafka::TopicPartition* tp : partitions) {
    const PartitionKey key{tp->topic(), tp->partition()};
    partitions_[key].queue = queueOf(key);
  }
}

void PartitionQueues::Accept(std::unique_ptr<RdKafka::Message> msg) {
  const PartitionKey key{msg->topic_name(), msg->partition()};
  locks::MutexLock lock(mu_);
  Partition& p = partitions_[key];
  p.backlog.push_back(std::move(msg));
  if (p.backlog.size() >= kBacklogPerPartition && !p.paused) p.paused = pause(key, true);
}

void PartitionQueues::Release(const std::vector<PartitionKey>& partitions) {
  std::vector<RdKafka::TopicPartition*> resume;
  locks::MutexLock lock(mu_);
  for (const PartitionKey& key : partitions) {
    auto it = partitions_.find(key);
    if (it == partitions_.end()) continue;
    // A partition paused here would stay paused when the group gives it back.
    if (it->second.paused) {
      resume.push_back(RdKafka::TopicPartition::create(key.first, key.second));
    }
    partitions_.erase(it);
  }
  if (!resume.empty()) {
    member_.consumer->resume(resume);
    RdKafka::TopicPartition::destroy(resume);
  }
}

// What came through the consumer's queue first (it is older), then the partition's own queue,
// which is read without the lock: the scheduler asks for one partition at a time, and a queue
// once taken lives as long as this object.
std::unique_ptr<Taken> PartitionQueues::Next(const PartitionKey& key) {
  RdKafka::Queue* queue = nullptr;
  {
    locks::MutexLock lock(mu_);
    auto it = partitions_.find(key);
    if (it == partitions_.end()) return nullptr;
    Partition& p = it->second;
    if (!p.backlog.empty()) {
      std::unique_ptr<RdKafka::Message> msg = std::move(p.backlog.front());
      p.backlog.pop_front();
      if (p.paused && p.backlog.size() < kBacklogPerPartition / 2) p.paused = !pause(key, false);
      return taken(std::move(msg));
    }
    queue = p.queue;
  }
  if (queue == nullptr) return nullptr;
  for (;;) {
    std::unique_ptr<RdKafka::Message> msg(queue->consume(0));
    if (!msg || msg->err() == RdKafka::ERR__TIMED_OUT) return nullptr;
    if (msg->err() == RdKafka::ERR__PARTITION_EOF) continue;
    if (msg->err() != RdKafka::ERR_NO_ERROR) {
      logs::Errorf("[%s] kafka consumer error: %s", label_, msg->errstr());
      continue;
    }
    return taken(std::move(msg));
  }
}

void PartitionQueues::Store(const Taken& t) {
  StoreOffset(*static_cast<const ClientTaken&>(t).raw, label_);
}

void PartitionQueues::Commit() { CommitStored(*member_.consumer, label_); }

std::string PartitionQueues::Name() const { return member_.String(); }

// The partition's queue, taken apart from the consumer's on first use; null when the client
// has none to give.
RdKafka::Queue* PartitionQueues::queueOf(const PartitionKey& key) {
  if (auto it = queues_.find(key); it != queues_.end()) return it->second.messages.get();
  std::unique_ptr<RdKafka::TopicPartition> tp(
      RdKafka::TopicPartition::create(key.first, key.second));
  std::unique_ptr<RdKafka::Queue> messages(member_.consumer->get_partition_queue(tp.get()));
  if (!messages) return nullptr;
  rd_kafka_queue_t* events =
      rd_kafka_queue_get_partition(member_.consumer->c_ptr(), key.first.c_str(), key.second);
  if (events == nullptr) return nullptr;
  rd_kafka_queue_cb_event_enable(events, &PartitionQueues::queued, this);
  // Whatever arrives from now on waits in the partition's queue.
  if (RdKafka::ErrorCode err = messages->forward(nullptr); err) {
    rd_kafka_queue_cb_event_enable(events, nullptr, nullptr);
    rd_kafka_queue_destroy(events);
    logs::Errorf(
        "[%s] kafka consumer error: %s", label_,
        record::Sprintf("queue of %s[%d]: %s", key.first, key.second, RdKafka::err2str(err)));
    return nullptr;
  }
  RdKafka::Queue* out = messages.get();
  queues_[key] = Queue{std::move(messages), events};
  return out;
}

bool PartitionQueues::pause(const PartitionKey& key, bool on) {
  std::vector<RdKafka::TopicPartition*> list{
      RdKafka::TopicPartition::create(key.first, key.second)};
  RdKafka::ErrorCode err = on ? member_.consumer->pause(list) : member_.consumer->resume(list);
  RdKafka::TopicPartition::destroy(list);
  if (err) {
    logs::Errorf("[%s] kafka consumer error: %s", label_,
                 record::Sprintf("%s %s[%d]: %s", on ? "pause" : "resume", key.first, key.second,
                                 RdKafka::err2str(err)));
  }
  return !err;
}

}  // namespace kafka
