// The group's rebalances as this member applies them: the client's rebalance callback, which
// tells the consumer loop what it gains and loses and reports each completed rebalance once.
#pragma once

#include <vector>

#include <librdkafka/rdkafkacpp.h>

#include "pkg/kafka/events.h"

namespace kafka {

// What a rebalance asks of the consumer loop. Called on the consumer task, inside the client's
// poll or close.
class Assignment {
 public:
  // Before the client starts fetching these partitions.
  virtual void Assigned(const std::vector<RdKafka::TopicPartition*>& partitions) = 0;
  // Before the client lets these partitions go: the requests in hand of theirs end first and
  // what they stored is committed.
  virtual void Released(const Partitions& partitions) = 0;

 protected:
  ~Assignment() = default;
};

class Metrics;

// Applies the group's decisions with the eager protocol of the range strategy: every rebalance
// revokes the whole assignment and then assigns the new one. The revoke is not reported on its
// own; the assignment that follows is reported once, as the difference to what was held before.
class Rebalancer : public RdKafka::RebalanceCb {
 public:
  // counts null: the membership is not counted.
  Rebalancer(Events& events, const Metrics* counts) : events_(events), counts_(counts) {}

  // The loop that the next rebalances are applied to; null: none. Consumer task only, before
  // the first poll and after the close.
  void Attach(Assignment* loop) { loop_ = loop; }

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;

 private:
  void apply(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
             std::vector<RdKafka::TopicPartition*>& partitions);

  Events& events_;
  const Metrics* const counts_;
  // Touched only by the callback and Attach, both on the consumer task.
  Assignment* loop_ = nullptr;
  // What the last assignment gave this member.
  Partitions held_;
};

}  // namespace kafka
