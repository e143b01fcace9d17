// The push ledger through a real worker: with its Redis stopped under the running worker every
// request still goes out (once or more, never lost) and the ledger works again once Redis is
// back; a request handed out again after an orderly stop, by rewinding the group's committed
// offset, pushes nothing; a new message at the offset of one pushed before, after the topic was
// made again, is pushed, and only its own redelivery is not.
//
// After an orderly stop the test broker holds the group's next member for the session less a
// second (the rebalance the leave started runs out first), and the rewind is a member of its
// own: each redelivery costs two of the tests' short sessions.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record/print.h"

#include "pkg/redis/client.h"

#include "testing/env.h"
#include "testing/kafka_cluster.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using namespace std::chrono_literals;
using reliability::Count;
using reliability::Producer;
using reliability::Pushes;
using reliability::StopInOrder;
using reliability::WaitFor;
using ::testing::HasSubstr;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kApp = "app-ledger";
constexpr int64_t kUser = 41;

std::string request(const std::string& content) {
  return record::Sprintf(R"({"game_user_id":[%d],"title":"ledger","content":"%s"})", kUser,
                         content);
}

// The ledger hash of the message at partition/offset.
std::string hashOf(const StackOptions& o, int32_t partition, int64_t offset) {
  return record::Sprintf("pushworker:ledger:%s:%s:%d:%d", o.group, o.topic, partition, offset);
}

// The ledger hash and push of the one alias push of the request at partition/offset, as the
// ledger's lines name it.
std::string keyOf(const StackOptions& o, int32_t partition, int64_t offset) {
  return hashOf(o, partition, offset) + ":push:0-0";
}

std::string skipped(const std::string& key) {
  return "push ledger: " + key + " was already made, not pushed again";
}
std::string unreadable(const std::string& key) {
  return "push ledger unreadable for " + key + ", pushing regardless";
}
std::string unwritten(const std::string& key) { return "push ledger not written for " + key; }

std::multiset<std::pair<std::string, std::string>> each(const std::vector<std::string>& contents) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& c : contents) out.emplace(c, kApp);
  return out;
}

// One user on the default pack; the ledger on the default ttl.
struct OneUser {
  OneUser() {
    if (!db.Ready()) return;
    db.AddUser(kUser, 1001, 0, "u41");
    options.mysqlDatabase = db.Name();
    options.packs = {{"0-0", {kApp, "secret-ledger"}}};
  }
  reliability::Database db;
  StackOptions options;
};

// The ledger's Redis (only the "redis" section points at it) stops while requests flow and
// comes back: the requests of that time are pushed regardless, each once, with a warning for
// the failed write of each; afterwards the ledger records again. They are within the claim the
// worker made at its first request, so none of them needed a look-up, and none is unreadable.
TEST(ReliabilityLedgerTest, RedisStoppedUnderARunningWorkerLosesNoPushAndRecordsAgainAfter) {
  const auto dir = reliability::TempDir("ledger-redis");
  ASSERT_FALSE(dir.empty());
  reliability::RedisServer server(dir);
  ASSERT_TRUE(server.Start());
  OneUser setup;
  ASSERT_TRUE(setup.db.Ready());
  setup.options.redisAddr = server.Addr();
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  const StackOptions& o = stack.Options();
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  auto redisEnv = testenv::RequireRedis();
  ASSERT_TRUE(brokers && redisEnv);
  redis::Client ledger(redis::Options{.Addr = server.Addr(), .Password = redisEnv->password});
  // The message's hash holds the push, under the message's identity.
  auto recorded = [&](const std::string& hash) {
    auto got = ledger.HKeys(hash);
    if (!got.ok()) return false;
    return std::any_of(got->begin(), got->end(),
                       [](const std::string& field) { return field.ends_with(":push:0-0"); });
  };

  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, o.topic);
  // Offsets by phase: before the stop, while Redis is away, after it is back.
  std::map<std::string, std::vector<int64_t>> offsets;
  std::vector<std::string> sent;
  auto send = [&](const std::string& phase) {
    for (int i = 0; i < 3; ++i) {
      const std::string content = record::Sprintf("%s-%d", phase, i);
      const int64_t offset = producer.Send(request(content));
      ASSERT_GE(offset, 0);
      offsets[phase].push_back(offset);
      sent.push_back(content);
    }
  };

  send("before");
  ASSERT_TRUE(WaitFor(worker, [&] {
    for (int64_t offset : offsets["before"]) {
      if (!recorded(hashOf(o, 0, offset))) return false;
    }
    return true;
  })) << "the ledger records while Redis is there\n"
      << worker.Out();

  server.Stop();
  send("away");
  ASSERT_TRUE(WaitFor(worker, [&] { return velpush.Requests(kAliasPath).size() >= 6; }))
      << worker.Out();
  ASSERT_TRUE(WaitFor(worker, [&] {
    return Count(worker.Out(), "push ledger not written for ") >= 3;
  })) << worker.Out();

  ASSERT_TRUE(server.Start());
  send("back");
  ASSERT_TRUE(WaitFor(worker, [&] {
    for (int64_t offset : offsets["back"]) {
      if (!recorded(hashOf(o, 0, offset))) return false;
    }
    return true;
  })) << "the ledger records again once Redis is back\n"
      << worker.Out();
  worker.ReadFor(500ms);
  EXPECT_EQ(Pushes(velpush, kAliasPath), each(sent));
  for (const auto& [phase, list] : offsets) {
    for (int64_t offset : list) {
      SCOPED_TRACE(record::Sprintf("%s, offset %d", phase, offset));
      const std::string key = keyOf(o, 0, offset);
      const size_t failures = phase == "away" ? 1 : 0;
      EXPECT_EQ(Count(worker.Out(), unreadable(hashOf(o, 0, offset))), 0u) << worker.Out();
      EXPECT_EQ(Count(worker.Out(), unwritten(key)), failures) << worker.Out();
    }
  }
  EXPECT_EQ(Count(worker.Out(), "push ledger unreadable for "), 0u);
  EXPECT_EQ(Count(worker.Out(), "push ledger not written for "), 3u);
  StopInOrder(worker);
  EXPECT_EQ(reliability::CommittedOffset(*brokers, o.group, o.topic), offsets["back"].back() + 1);
  server.Stop();
}

constexpr int kRequests = 24;

// A worker handles every request and stops in order, committing them; the group's offsets are
// rewound to the first request of each partition, and the next worker of the group receives
// every request again, pushes none of them and commits up to the end.
void redeliveredAfterAnOrderlyStop(int partitions, int64_t concurrency) {
  auto cluster = testenv::KafkaCluster::Start(1, {record::Sprintf("ledger:%d", partitions)});
  ASSERT_TRUE(cluster);
  OneUser setup;
  ASSERT_TRUE(setup.db.Ready());
  setup.options.kafkaBrokers = cluster->Bootstraps();
  setup.options.topic = "ledger";
  setup.options.concurrency = concurrency;
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  const StackOptions& o = stack.Options();
  auto& velpush = stack.VelPush();

  Producer producer(cluster->Bootstraps(), o.topic);
  std::vector<std::string> sent;
  for (int i = 0; i < kRequests; ++i) {
    sent.push_back(record::Sprintf("req-%d", i));
    ASSERT_TRUE(producer.Queue(request(sent.back()), i, i % partitions));
  }
  ASSERT_TRUE(producer.Flush());
  const auto offsets = producer.Offsets();
  ASSERT_EQ(offsets.size(), static_cast<size_t>(kRequests));
  std::map<int32_t, int64_t> first, end;
  for (const auto& [i, offset] : offsets) {
    const int32_t p = static_cast<int32_t>(i % partitions);
    first.try_emplace(p, offset);
    first[p] = std::min(first[p], offset);
    end[p] = std::max(end[p], offset + 1);
  }
  auto committed = [&] {
    std::map<int32_t, int64_t> out;
    for (const auto& [p, unused] : end) {
      out[p] = reliability::CommittedOffset(cluster->Bootstraps(), o.group, o.topic, p);
    }
    return out;
  };

  {
    Worker worker(stack.Dir(), stack.Environment());
    ASSERT_TRUE(WaitFor(worker, [&] {
      return velpush.Requests(kAliasPath).size() >= static_cast<size_t>(kRequests);
    })) << worker.Out();
    worker.ReadFor(500ms);
    StopInOrder(worker);
  }
  ASSERT_EQ(Pushes(velpush, kAliasPath), each(sent));
  ASSERT_EQ(committed(), end) << "the orderly stop commits what it handled";

  ASSERT_TRUE(reliability::CommitOffsets(cluster->Bootstraps(), o.group, o.topic, first));
  ASSERT_EQ(committed(), first);
  Worker next(stack.Dir(), stack.Environment());
  ASSERT_TRUE(WaitFor(next, [&] {
    return Count(next.Out(), "was already made, not pushed again") >= kRequests;
  })) << next.Out();
  next.ReadFor(1s);
  EXPECT_EQ(velpush.Requests(kAliasPath).size(), static_cast<size_t>(kRequests))
      << "a redelivered request pushed again\n"
      << next.Out();
  for (const auto& [i, offset] : offsets) {
    SCOPED_TRACE(sent[i]);
    EXPECT_THAT(next.Out(), HasSubstr(record::Sprintf("【getui】:%s", request(sent[i]))));
    EXPECT_EQ(Count(next.Out(), skipped(keyOf(o, static_cast<int32_t>(i % partitions), offset))),
              1u);
  }
  StopInOrder(next);
  EXPECT_EQ(committed(), end);
}

TEST(ReliabilityLedgerTest, ARequestRedeliveredAfterAnOrderlyStopPushesNothing) {
  struct Row {
    int partitions;
    int64_t concurrency;
  };
  // Side by side: each row spends most of its minute waiting for its broker to let the next
  // member of its group in.
  std::vector<std::jthread> rows;
  for (const Row row : {Row{1, 1}, Row{12, 12}}) {
    rows.emplace_back([row] {
      SCOPED_TRACE(record::Sprintf("%d partitions, concurrency %d", row.partitions,
                                   row.concurrency));
      redeliveredAfterAnOrderlyStop(row.partitions, row.concurrency);
    });
  }
}

// The test broker cannot delete a topic, so the topic is made again the way a replaced cluster
// makes it: the first cluster goes, a new one comes with the same topic, its offsets from 0
// again and no committed offsets. The group, topic, partition and offset of the new message are
// those of the message pushed on the first cluster, within the ledger's ttl; only its value and
// timestamp differ. It is pushed; handed out again (the group's offset rewound), it is not.
TEST(ReliabilityLedgerTest, ANewMessageAtAnOffsetOfARecreatedTopicIsPushedAndItsRedeliveryIsNot) {
  OneUser setup;
  ASSERT_TRUE(setup.db.Ready());
  setup.options.topic = "ledger";
  setup.options.group = record::Sprintf("g-recreated-%d", static_cast<int64_t>(::getpid()));
  int64_t offset = -1;
  {
    auto first = testenv::KafkaCluster::Start(1, {"ledger:1"});
    ASSERT_TRUE(first);
    setup.options.kafkaBrokers = first->Bootstraps();
    Stack stack(setup.options);
    ASSERT_TRUE(stack.Ready());
    offset = Producer(first->Bootstraps(), "ledger").Send(request("before"));
    ASSERT_GE(offset, 0);
    Worker worker(stack.Dir(), stack.Environment());
    ASSERT_TRUE(WaitFor(worker, [&] { return stack.VelPush().Requests(kAliasPath).size() >= 1; }))
        << worker.Out();
    StopInOrder(worker);
    ASSERT_EQ(Pushes(stack.VelPush(), kAliasPath), each({"before"}));
  }

  auto again = testenv::KafkaCluster::Start(1, {"ledger:1"});
  ASSERT_TRUE(again);
  setup.options.kafkaBrokers = again->Bootstraps();
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  const StackOptions& o = stack.Options();
  ASSERT_EQ(Producer(again->Bootstraps(), o.topic).Send(request("after")), offset)
      << "the topic made again hands out the same offset";
  {
    Worker worker(stack.Dir(), stack.Environment());
    ASSERT_TRUE(WaitFor(worker, [&] { return stack.VelPush().Requests(kAliasPath).size() >= 1; }))
        << worker.Out();
    worker.ReadFor(500ms);
    StopInOrder(worker);
    EXPECT_EQ(Count(worker.Out(), "was already made, not pushed again"), 0u) << worker.Out();
  }
  ASSERT_EQ(Pushes(stack.VelPush(), kAliasPath), each({"after"}));

  ASSERT_TRUE(reliability::CommitOffsets(again->Bootstraps(), o.group, o.topic, {{0, offset}}));
  Worker next(stack.Dir(), stack.Environment());
  ASSERT_TRUE(WaitFor(next, [&] { return Count(next.Out(), skipped(keyOf(o, 0, offset))) >= 1; }))
      << next.Out();
  next.ReadFor(1s);
  EXPECT_EQ(Pushes(stack.VelPush(), kAliasPath), each({"after"}))
      << "the redelivered message pushed again\n"
      << next.Out();
  StopInOrder(next);
}

}  // namespace
