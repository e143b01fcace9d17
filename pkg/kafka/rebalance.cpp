/*
 * Turns the client's rebalance callbacks into assign and unassign calls, notices to the attached
 * loop, and events. A revoke lets the loop finish before the client drops the partitions and
 * leaves held_ alone; the assignment after it is compared with held_, reported as a difference,
 * and becomes the new held_.
 */
#include "pkg/kafka/rebalance.h"

#include <algorithm>
#include <string>

#include "pkg/kafka/metrics.h"

namespace kafka {
namespace {

Partitions byTopic(const std::vector<RdKafka::TopicPartition*>& list) {
  Partitions out;
  for (const RdKafka::TopicPartition* tp : list) out[tp->topic()].push_back(tp->partition());
  // Sorted because minus looks partitions up by binary search.
  for (auto& [topic, parts] : out) std::sort(parts.begin(), parts.end());
  return out;
}

// The partitions of a that b does not hold.
Partitions minus(const Partitions& a, const Partitions& b) {
  Partitions out;
  for (const auto& [topic, parts] : a) {
    auto other = b.find(topic);
    for (int32_t p : parts) {
      // With 0, 1, 2 in a and 1, 2, 3 in b, only 0 is kept. A topic with nothing left gets no
      // entry.
      if (other == b.end() || !std::binary_search(other->second.begin(), other->second.end(), p)) {
        out[topic].push_back(p);
      }
    }
  }
  return out;
}

}  // namespace

void Rebalancer::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                              std::vector<RdKafka::TopicPartition*>& partitions) {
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

void Rebalancer::apply(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                       std::vector<RdKafka::TopicPartition*>& partitions) {
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    if (loop_ != nullptr) loop_->Assigned(partitions);
    RdKafka::ErrorCode assignErr = consumer->assign(partitions);
    // A failed assignment counts as holding nothing, so everything held before is reported as
    // released.
    Partitions now = assignErr ? Partitions{} : byTopic(partitions);
    if (assignErr) {
      events_.Push(Event::Error("assign partitions: " + RdKafka::err2str(assignErr)));
    }
    // Built before held_ is replaced, since both differences need the old value.
    Notification n{.Type = assignErr ? "rebalance error" : "rebalance OK",
                   .Claimed = minus(now, held_),
                   .Released = minus(held_, now),
                   .Current = now};
    held_ = std::move(now);
    if (counts_ != nullptr) counts_->Membership(!assignErr);
    events_.Push(Event::Rebalance(std::move(n)));
    return;
  }
  // Revoked: the group is dividing its partitions anew, and none is ours until it has.
  if (counts_ != nullptr) counts_->Membership(false);
  if (loop_ != nullptr) {
    // Only a revoke names the partitions to give up; for other errors everything held is released.
    loop_->Released(err == RdKafka::ERR__REVOKE_PARTITIONS ? byTopic(partitions) : held_);
  }
  // Comes after Released, so the loop can still commit for these partitions while they are
  // assigned.
  consumer->unassign();
  if (err == RdKafka::ERR__REVOKE_PARTITIONS) return;  // held_ stays for the next report
  events_.Push(Event::Error("rebalance: " + RdKafka::err2str(err)));
  Notification n{.Type = "rebalance error", .Claimed = {}, .Released = held_, .Current = {}};
  // Cleared so that the next assignment reports all its partitions as claimed.
  held_.clear();
  events_.Push(Event::Rebalance(std::move(n)));
}

}  // namespace kafka
