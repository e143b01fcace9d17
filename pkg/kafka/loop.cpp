// The consumer loop: the consumer task polls the client, logs what it reports and hands
// messages out through the scheduler, also while requests are in hand, so the member keeps its
// heartbeats, its rebalances and its poll interval whatever a request takes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <librdkafka/rdkafkacpp.h>

#include "lib/logs/logs.h"

#include "pkg/kafka/client.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/events.h"
#include "pkg/kafka/metrics.h"
#include "pkg/kafka/partition_queues.h"
#include "pkg/kafka/rebalance.h"
#include "pkg/kafka/scheduler.h"

namespace kafka {
namespace {

// How long one wait may last, so the loop sees the end of its scope soon.
constexpr std::chrono::milliseconds kPollSlice{100};

std::vector<PartitionKey> keys(const Partitions& partitions) {
  std::vector<PartitionKey> out;
  for (const auto& [topic, list] : partitions) {
    for (int32_t p : list) out.emplace_back(topic, p);
  }
  return out;
}

// How long a rebalance waits for the requests in hand of the partitions it takes away: the
// group waits for a member's revocation as long as it waits between two polls, so somewhat
// less than that.
std::chrono::milliseconds releaseLimit(std::chrono::milliseconds maxPoll) {
  constexpr std::chrono::milliseconds kMargin{60 * 1000};
  return maxPoll > 2 * kMargin ? maxPoll - kMargin : maxPoll / 2;
}

class Loop final : public Assignment {
 public:
  Loop(Member& member, const Handler& handler, const Options& options, std::stop_token scope)
      : member_(member),
        label_(options.GroupID),
        releaseLimit_(releaseLimit(options.MaxPollInterval)),
        stopGrace_(std::max(options.StopGrace, std::chrono::milliseconds(0))),
        abort_(options.Abort),
        queues_(member, wakeup_, label_),
        scheduler_(Workers(options.Concurrency), queues_, handler, wakeup_, options.InFlight,
                   label_, scope) {
    member_.rebalancer.Attach(this);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { member_.rebalancer.Attach(nullptr); }

  void Run(const std::stop_token& scope) {
    while (!scope.stop_requested()) {
      poll();
      if (!scheduler_.Dispatch()) break;
      scheduler_.Wait(std::chrono::steady_clock::now() + kPollSlice);
    }
    // No further request starts; those in hand may finish within the grace, while the member
    // goes on polling. What waits behind them is left for the next owner.
    const auto graceEnd = std::chrono::steady_clock::now() + stopGrace_;
    while (scheduler_.Busy() && std::chrono::steady_clock::now() < graceEnd) {
      poll();
      scheduler_.Wait(std::min(std::chrono::steady_clock::now() + kPollSlice, graceEnd));
    }
    // Those still in hand are given up, and what they wait on is cut; their handlers return
    // soon after, within the time limits of their own calls.
    if (scheduler_.Abandon() > 0 && abort_.stop_possible()) abort_.request_stop();
    while (scheduler_.Busy()) {
      poll();
      scheduler_.Wait(std::chrono::steady_clock::now() + kPollSlice);
    }
    // The close's own revocation finds nothing in hand and commits what the requests stored.
    logs::Infof("[%s] stop kafka consumer...", label_);
    RdKafka::ErrorCode err = member_.consumer->close();
    LogEvents(member_.events, label_);
    if (err) logs::Errorf("[%s] stop kafka consumer error: %s", label_, RdKafka::err2str(err));
  }

  void Assigned(const std::vector<RdKafka::TopicPartition*>& partitions) override {
    queues_.Assign(partitions);
    std::vector<PartitionKey> list;
    for (const RdKafka::TopicPartition* tp : partitions) {
      list.emplace_back(tp->topic(), tp->partition());
    }
    scheduler_.Assign(list);
  }

  void Released(const Partitions& partitions) override {
    const std::vector<PartitionKey> list = keys(partitions);
    scheduler_.Release(list, releaseLimit_);
    queues_.Release(list);
  }

 private:
  // Everything the client has queued: its events, and the messages of partitions without a
  // queue of their own.
  void poll() {
    for (;;) {
      std::unique_ptr<RdKafka::Message> msg(member_.consumer->consume(0));
      if (!msg || msg->err() == RdKafka::ERR__TIMED_OUT) break;
      if (msg->err() == RdKafka::ERR__PARTITION_EOF) continue;
      if (msg->err() != RdKafka::ERR_NO_ERROR) {
        logs::Errorf("[%s] kafka consumer error: %s", label_, msg->errstr());
        continue;
      }
      queues_.Accept(std::move(msg));
    }
    LogEvents(member_.events, label_);
  }

  Member& member_;
  const std::string label_;
  const std::chrono::milliseconds releaseLimit_;
  const std::chrono::milliseconds stopGrace_;
  std::stop_source abort_;
  // In this order: the client's threads notify the wakeup until the queues are gone, and the
  // scheduler's workers use the queues until they are joined.
  Wakeup wakeup_;
  PartitionQueues queues_;
  Scheduler scheduler_;
};

}  // namespace

size_t Workers(int64_t concurrency) {
  if (concurrency <= 1) return 1;
  return static_cast<size_t>(std::min<int64_t>(concurrency, kMaxConcurrency));
}

void StartKafkaConsumer(std::stop_token scope, const Handler& handler, const Options& options) {
  const std::string& label = options.GroupID;
  logs::Infof("[%s] starts up kafka consumer...", label);
  auto created = getKafkaConsumer(options);
  if (!created.ok()) {
    logs::Errorf("%s", created.error().text());
    if (options.Counts != nullptr) options.Counts->Loop(false);
    return;
  }
  Member& member = **created;
  if (options.Counts != nullptr) options.Counts->Loop(true);
  Loop(member, handler, options, scope).Run(scope);
  if (options.Counts != nullptr) {
    options.Counts->Membership(false);
    options.Counts->ConsumerLag({});
    options.Counts->Loop(false);
  }
}

}  // namespace kafka
