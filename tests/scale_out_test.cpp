// Scaling out: three workers in one consumer group on a topic of twelve partitions. They split
// the partitions without overlap; while the membership is stable every request is handled
// exactly once, by the worker holding its partition; when one worker is stopped with SIGTERM it
// commits what it handled, the other two take over its partitions and nothing is lost; within
// each partition no request begins before the one ahead of it has been answered. It runs with
// one request in hand per worker and with twelve.
//
// The broker holds every rebalance for the session (30 s) less a second: the two workers that
// join the first cost one, the stop another, so each run takes a little over a minute.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include "lib/record/print.h"

#include "testing/env.h"
#include "testing/kafka_cluster.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using namespace std::chrono_literals;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;

constexpr const char* kTopic = "scale";
constexpr int kPartitions = 12;
constexpr int kPerPartition = 2;
constexpr const char* kAllPath = "/v1/message/push/all";
// Only a hung worker or broker reaches it.
constexpr auto kLimit = 120s;

// The partitions of the topic the worker holds after its last rebalance line
// ("... kafka consumer rebalance: {rebalance OK CLAIMED RELEASED map[scale:[0 1 2]]}"); nothing
// before its first.
std::optional<std::set<int>> held(const std::string& out) {
  const size_t line = out.rfind("kafka consumer rebalance: {");
  if (line == std::string::npos) return std::nullopt;
  const size_t end = out.find('\n', line);
  const std::string text = out.substr(line, end - line);
  if (text.find("rebalance OK") == std::string::npos) return std::set<int>{};
  const size_t current = text.rfind("map[");
  std::set<int> parts;
  const std::string key = std::string(kTopic) + ":[";
  const size_t at = text.find(key, current);
  if (at == std::string::npos) return parts;
  std::istringstream list(text.substr(at + key.size(), text.find(']', at) - at - key.size()));
  for (int p; list >> p;) parts.insert(p);
  return parts;
}

// Whether the workers' holdings split every partition without overlap, each holding some.
bool split(const std::vector<std::optional<std::set<int>>>& holdings) {
  std::multiset<int> all;
  for (const auto& h : holdings) {
    if (!h || h->empty()) return false;
    all.insert(h->begin(), h->end());
  }
  if (all.size() != kPartitions) return false;
  for (int p = 0; p < kPartitions; ++p) {
    if (all.count(p) != 1) return false;
  }
  return true;
}

// Request number -> how many pushes carried it, over every fake; and where each went.
struct Pushes {
  std::map<int, int> count;
  std::map<int, size_t> by;  // request number -> index of the worker whose fake got it
};

Pushes pushes(std::vector<std::unique_ptr<Stack>>& stacks) {
  Pushes out;
  for (size_t w = 0; w < stacks.size(); ++w) {
    for (const auto& r : stacks[w]->VelPush().Requests(kAllPath)) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_discarded()) continue;
      const std::string content = body["message"]["notification"]["content"].get<std::string>();
      if (!content.starts_with("req-")) continue;
      const int n = std::stoi(content.substr(4));
      ++out.count[n];
      out.by[n] = w;
    }
  }
  return out;
}

// The group's committed offset of every partition of the topic (-1 where none).
std::vector<int64_t> committed(const std::string& brokers, const std::string& group) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"bootstrap.servers", brokers}, {"group.id", group}, {"log_level", "3"}}) {
    EXPECT_EQ(conf->set(key, value, err), RdKafka::Conf::CONF_OK) << key << ": " << err;
  }
  // Never subscribes, so it asks the coordinator without joining the group.
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<int64_t> out(kPartitions, -1);
  if (!consumer) {
    ADD_FAILURE() << err;
    return out;
  }
  std::vector<RdKafka::TopicPartition*> tps;
  for (int p = 0; p < kPartitions; ++p) tps.push_back(RdKafka::TopicPartition::create(kTopic, p));
  if (consumer->committed(tps, 10000) == RdKafka::ERR_NO_ERROR) {
    for (int p = 0; p < kPartitions; ++p) out[p] = tps[p]->offset();
  }
  RdKafka::TopicPartition::destroy(tps);
  consumer->close();
  return out;
}

std::string request(int n) {
  return record::Sprintf(R"({"push_to_all":true,"push_to_all_data":["0-0"],"content":"req-%d"})",
                         n);
}

void scaleOut(int64_t concurrency) {
  auto cluster = testenv::KafkaCluster::Start(1, {record::Sprintf("%s:%d", kTopic, kPartitions)});
  ASSERT_TRUE(cluster);
  std::vector<std::unique_ptr<Stack>> stacks;
  std::vector<std::unique_ptr<Worker>> workers;
  const std::string group = testenv::UniqueName("scale");
  for (int i = 0; i < 3; ++i) {
    StackOptions options;
    options.topic = kTopic;
    options.group = group;
    options.kafkaBrokers = cluster->Bootstraps();
    options.packs = {{"0-0", {"app-default", "secret-default"}}};
    options.concurrency = concurrency;
    stacks.push_back(std::make_unique<Stack>(options));
    ASSERT_TRUE(stacks.back()->Ready());
    // Long enough that a request started beside the one ahead of it in its partition shows.
    stacks.back()->VelPush().SetReply(kAllPath, fakevelpush::Reply::Slow(20ms));
  }
  auto startWorker = [&](size_t i) {
    workers[i] = std::make_unique<Worker>(stacks[i]->Dir(), stacks[i]->Environment());
  };
  workers.resize(stacks.size());
  // Reads every worker's output until done() or the limit.
  auto waitUntil = [&](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kLimit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      for (auto& w : workers) {
        if (w) w->ReadFor(50ms);
      }
    }
    return true;
  };
  auto holdings = [&](const std::vector<size_t>& which) {
    std::vector<std::optional<std::set<int>>> out;
    for (size_t w : which) out.push_back(held(workers[w]->Out()));
    return out;
  };
  auto describe = [&] {
    std::string text;
    for (size_t w = 0; w < workers.size(); ++w) {
      if (!workers[w]) continue;
      auto h = held(workers[w]->Out());
      text += record::Sprintf("worker %d: %s\n", w,
                              h ? ::testing::PrintToString(*h) : std::string("no rebalance"));
    }
    return text;
  };

  // One worker first, then two more at once: their joins fall into one rebalance.
  startWorker(0);
  ASSERT_TRUE(waitUntil([&] { return split(holdings({0})); })) << describe();
  startWorker(1);
  startWorker(2);
  ASSERT_TRUE(waitUntil([&] { return split(holdings({0, 1, 2})); })) << describe();
  const auto first = holdings({0, 1, 2});

  // While the membership is stable: every request once, by the holder of its partition.
  reliability::Producer producer(cluster->Bootstraps(), kTopic);
  const int batch = kPartitions * kPerPartition;
  for (int n = 0; n < batch; ++n) EXPECT_TRUE(producer.Queue(request(n), -1, n % kPartitions));
  EXPECT_TRUE(producer.Flush());
  ASSERT_TRUE(waitUntil([&] { return pushes(stacks).count.size() == static_cast<size_t>(batch); }))
      << describe();
  Pushes stable = pushes(stacks);
  for (int n = 0; n < batch; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(stable.count[n], 1);
    EXPECT_EQ(first[stable.by[n]]->count(n % kPartitions), 1u) << describe();
  }

  // Every worker has committed what it handled (the background commit runs every second), so
  // what the next rebalance moves starts after it.
  ASSERT_TRUE(waitUntil([&] {
    return committed(cluster->Bootstraps(), group) ==
           std::vector<int64_t>(kPartitions, kPerPartition);
  })) << ::testing::PrintToString(committed(cluster->Bootstraps(), group));

  // The third worker stops in order; the other two take over its partitions.
  workers[2]->Signal(SIGTERM);
  const int status = workers[2]->Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << workers[2]->Err();
  workers[2].reset();
  // Produced during the rebalance, also to the partitions that were the third worker's.
  for (int n = batch; n < 2 * batch; ++n)
    EXPECT_TRUE(producer.Queue(request(n), -1, n % kPartitions));
  EXPECT_TRUE(producer.Flush());
  ASSERT_TRUE(waitUntil([&] {
    return pushes(stacks).count.size() == static_cast<size_t>(2 * batch) && split(holdings({0, 1}));
  })) << describe();

  const Pushes after = pushes(stacks);
  for (int n = 0; n < 2 * batch; ++n) {
    SCOPED_TRACE(n);
    EXPECT_GE(after.count.at(n), 1);  // nothing lost
  }
  // The stopped worker committed what it had handled: its requests were not pushed again.
  for (int n = 0; n < batch; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(after.count.at(n), 1);
  }
  const auto last = holdings({0, 1});
  for (int p : *first[2]) {
    EXPECT_TRUE(last[0]->count(p) + last[1]->count(p) == 1) << "partition " << p << "\n"
                                                            << describe();
  }

  for (size_t w = 0; w < 2; ++w) {
    workers[w]->Signal(SIGTERM);
    const int s = workers[w]->Wait();
    ASSERT_TRUE(WIFEXITED(s)) << s;
    EXPECT_EQ(WEXITSTATUS(s), 0) << workers[w]->Err();
  }

  // Order within each partition, across the workers and the hand-over: no request began before
  // the one ahead of it in its partition had been answered.
  std::map<int, std::vector<fakevelpush::Request>> byPartition;
  for (auto& stack : stacks) {
    for (auto& r : stack->VelPush().Requests(kAllPath)) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_discarded()) continue;
      const std::string content = body["message"]["notification"]["content"].get<std::string>();
      if (content.starts_with("req-")) {
        byPartition[std::stoi(content.substr(4)) % kPartitions].push_back(r);
      }
    }
  }
  for (auto& [partition, list] : byPartition) {
    SCOPED_TRACE(record::Sprintf("partition %d", partition));
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
    for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i].arrived, list[i - 1].answered);
  }
}

TEST(ScaleOutTest, ThreeWorkersSplitTwelvePartitionsAndTakeOverFromAStoppedOne) {
  for (int64_t concurrency : {1, 12}) {
    SCOPED_TRACE(record::Sprintf("concurrency %d", concurrency));
    scaleOut(concurrency);
  }
}

}  // namespace
