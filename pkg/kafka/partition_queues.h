// The client's side of the scheduler: each partition the member is assigned gets a queue of
// the client's own, no longer forwarded to the consumer's, into which the client fetches up to
// its prefetch limit; the scheduler takes the partition's next message from it once the one in
// hand has been handled. Pausing a partition instead would make the client drop what it had
// fetched of it and fetch it again after the resume, which it starts only with its next fetch
// round (up to fetch.wait.max.ms later), so a partition with a backlog stalled for a good part
// of a second every few dozen messages. A message of a partition whose queue could not be had
// still comes through the consumer's queue: it is filed behind the one in hand, and that
// partition is paused while its backlog is full.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "lib/locks/locks.h"

#include "pkg/kafka/client.h"
#include "pkg/kafka/scheduler.h"

namespace kafka {

// Built and used on the consumer task, apart from Next, Store and Name (any thread). The member
// and the wakeup must outlive it: the client's threads notify the wakeup when a message or an
// event arrives, until the destructor, which lets go of the client's queues.
class PartitionQueues final : public Source {
 public:
  PartitionQueues(Member& member, Wakeup& wakeup, std::string label);
  PartitionQueues(const PartitionQueues&) = delete;
  PartitionQueues& operator=(const PartitionQueues&) = delete;
  ~PartitionQueues() override;

  // Inside the client's rebalance callback, before it assigns these partitions: each gets its
  // own queue. A queue stays apart from the consumer's once taken (the client never forwards
  // it again), so it is kept for a partition that comes back.
  void Assign(const std::vector<RdKafka::TopicPartition*>& partitions);
  // A message that came through the consumer's queue: filed behind its partition's backlog.
  void Accept(std::unique_ptr<RdKafka::Message> msg);
  // Inside the client's rebalance callback: drops what waits for these partitions (the next
  // owner reads it) and resumes those paused, before the client lets them go.
  void Release(const std::vector<PartitionKey>& partitions);

  std::unique_ptr<Taken> Next(const PartitionKey& partition) override;
  void Store(const Taken& taken) override;
  void Commit() override;
  std::string Name() const override;

 private:
  // Messages kept per partition behind the one in hand before the partition is paused.
  static constexpr size_t kBacklogPerPartition = 64;

  struct Partition {
    // The partition's own queue (owned by queues_) while it is assigned; null otherwise, or
    // when it could not be had and the messages come through the consumer's queue.
    RdKafka::Queue* queue = nullptr;
    std::deque<std::unique_ptr<RdKafka::Message>> backlog;
    bool paused = false;
  };
  // A partition's queue: its messages, and the same queue as a handle of the C API, on which
  // the client calls `queued` when something arrives.
  struct Queue {
    std::unique_ptr<RdKafka::Queue> messages;
    rd_kafka_queue_t* events = nullptr;
  };

  static void queued(rd_kafka_t*, void* opaque);
  RdKafka::Queue* queueOf(const PartitionKey& key) PW_REQUIRES(mu_);
  bool pause(const PartitionKey& key, bool on);

  Member& member_;
  Wakeup& wakeup_;
  const std::string label_;
  // The consumer's queue, on which the client calls `queued` as well.
  rd_kafka_queue_t* consumerQueue_ = nullptr;
  locks::Mutex mu_;
  std::map<PartitionKey, Partition> partitions_ PW_GUARDED_BY(mu_);
  std::map<PartitionKey, Queue> queues_ PW_GUARDED_BY(mu_);
};

}  // namespace kafka
