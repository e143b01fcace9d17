// A real worker while VelPush stays busy for longer than the retry budget: the request in hand
// is held (its push tried again at the longest back-off) instead of given up, the requests
// behind it on its partition wait, the group membership stays, and once VelPush is back every
// request goes out once, in order. A stop ends a hold and leaves the request to the next
// worker, and so does a rebalance that takes the request's partition away; a request older
// than retry.max_age_seconds is given up as at the budget.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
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
using reliability::Count;
using reliability::Producer;
using reliability::StopInOrder;
using reliability::WaitFor;
using ::testing::HasSubstr;
using ::testing::Not;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kBusyBody = R"({"code":503,"msg":"busy","data":""})";
constexpr const char* kHeld = "retry budget of 2s spent, held (in hand";
constexpr const char* kRebalance = "kafka consumer rebalance:";

std::string request(const std::string& content) {
  return record::Sprintf(R"({"game_user_id":[41],"title":"hold","content":"%s"})", content);
}

// One user on the default pack; every request is one alias push. A budget of 2 s, so the
// outage outlasts it within seconds.
struct OnePack {
  OnePack() {
    if (!db.Ready()) return;
    db.AddUser(41, 1001, 0, "u41");
    options.mysqlDatabase = db.Name();
    options.packs = {{"0-0", {"app-hold", "secret-hold"}}};
    options.retryBudgetSeconds = 2;
  }
  reliability::Database db;
  StackOptions options;
};

// The contents of the alias pushes VelPush received from index `from` on, in arrival order.
std::vector<std::string> contents(fakevelpush::FakeVelPush& velpush, size_t from = 0) {
  std::vector<std::string> out;
  const auto received = velpush.Requests(kAliasPath);
  for (size_t i = from; i < received.size(); ++i) {
    auto body = nlohmann::json::parse(received[i].body, nullptr, false);
    out.push_back(body.is_discarded()
                      ? "<not JSON>"
                      : body["message"]["notification"]["content"].get<std::string>());
  }
  return out;
}

// The worker's metrics listener at the address it logged: the status and body of a GET.
std::pair<int, std::string> get(const Worker& worker, const std::string& path) {
  const std::string marker = "metrics on http://";
  const size_t at = worker.Out().find(marker);
  if (at == std::string::npos) return {-1, ""};
  const size_t from = at + marker.size();
  const std::string addr = worker.Out().substr(from, worker.Out().find('/', from) - from);
  const size_t colon = addr.rfind(':');
  httplib::Client client(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto got = client.Get(path);
  if (!got) return {-1, ""};
  return {got->status, got->body};
}

// A sample without labels of the worker's exposition; -1 when absent.
double sample(const Worker& worker, const std::string& name) {
  const std::string body = "\n" + get(worker, "/metrics").second;
  const size_t at = body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(body.substr(at + name.size() + 2));
}

// VelPush answers 503 for longer than the budget and the group's session, on both partitions'
// first requests at once; the requests behind them wait. Then VelPush is back: every request is
// pushed once, each partition's in order, nothing was given up, the worker stayed the group's
// member throughout, and every offset is committed. Meanwhile the metrics show both holds and
// the age of the older, and /readyz stays ready.
TEST(ReliabilityHoldTest, VelPushBusyPastTheBudgetHoldsAndThenDeliversEveryRequestInOrder) {
  auto cluster = testenv::KafkaCluster::Start(1, {"hold:2"});
  ASSERT_TRUE(cluster);
  OnePack setup;
  ASSERT_TRUE(setup.db.Ready());
  setup.options.kafkaBrokers = cluster->Bootstraps();
  setup.options.topic = "hold";
  setup.options.concurrency = 2;
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Custom(503, kBusyBody));

  std::vector<std::string> env = stack.Environment();
  env.push_back("PUSHWORKER_METRICS_ADDR=127.0.0.1:0");
  Worker worker(stack.Dir(), env);
  ASSERT_TRUE(WaitFor(worker, [&] { return Count(worker.Out(), kRebalance) > 0; }))
      << worker.Out();
  EXPECT_EQ(sample(worker, "pushworker_requests_held"), 0);
  Producer producer(cluster->Bootstraps(), "hold");
  const std::map<int32_t, std::vector<std::string>> sent = {
      {0, {"p0-0", "p0-1", "p0-2"}}, {1, {"p1-0", "p1-1", "p1-2"}}};
  for (const auto& [partition, list] : sent) {
    for (const auto& c : list) ASSERT_GE(producer.Send(request(c), partition), 0);
  }
  ASSERT_TRUE(WaitFor(worker, [&] { return Count(worker.Out(), kHeld) >= 2; })) << worker.Out();
  const size_t rebalances = Count(worker.Out(), kRebalance);
  // Held past the group's session (6 s) as well.
  const auto outageFrom = Clock::now();
  while (Clock::now() - outageFrom < 10s) worker.ReadFor(1s);
  const std::vector<std::string> busy = contents(velpush);
  const std::set<std::string> tried(busy.begin(), busy.end());
  EXPECT_EQ(tried, (std::set<std::string>{"p0-0", "p1-0"}))
      << "only each partition's first request is in hand; the others wait behind it";
  EXPECT_EQ(sample(worker, "pushworker_requests_held"), 2);
  // In hand since before its hold began and for the 10 s since, within a second's refresh. The
  // hold begins at the first wait that would end past the budget, which may be a second or more
  // before the budget's end, so the budget itself adds nothing certain.
  EXPECT_GE(sample(worker, "pushworker_requests_held_oldest_seconds"), 9);
  EXPECT_EQ(get(worker, "/readyz").first, 200) << "a held worker is alive and ready";

  // Back: stopped first, so no busy answer arrives after the count.
  velpush.Stop();
  const size_t from = velpush.Requests(kAliasPath).size();
  velpush.ClearReplies();
  ASSERT_FALSE(velpush.Restart());
  ASSERT_TRUE(WaitFor(worker, [&] { return velpush.Requests(kAliasPath).size() >= from + 6; }))
      << worker.Out();
  worker.ReadFor(1s);
  const std::vector<std::string> pushed = contents(velpush, from);
  EXPECT_EQ(std::multiset<std::string>(pushed.begin(), pushed.end()),
            (std::multiset<std::string>{"p0-0", "p0-1", "p0-2", "p1-0", "p1-1", "p1-2"}));
  for (const auto& [partition, list] : sent) {
    std::vector<std::string> order;
    for (const auto& c : pushed) {
      if (c.starts_with(record::Sprintf("p%d-", partition))) order.push_back(c);
    }
    EXPECT_EQ(order, list) << "partition " << partition;
  }
  EXPECT_THAT(worker.Out(), Not(HasSubstr("giving up")));
  EXPECT_EQ(Count(worker.Out(), kRebalance), rebalances) << "the membership held\n" << worker.Out();
  EXPECT_EQ(sample(worker, "pushworker_requests_held"), 0);
  EXPECT_EQ(sample(worker, "pushworker_requests_held_oldest_seconds"), 0);
  StopInOrder(worker);
  for (int32_t p : {0, 1}) {
    EXPECT_EQ(reliability::CommittedOffset(cluster->Bootstraps(), stack.Options().group, "hold", p),
              3)
        << "partition " << p;
  }
}

// SIGTERM during a hold: the wait ends at once, the worker stops in order, the request is not
// committed, and the next worker pushes it once VelPush is back.
TEST(ReliabilityHoldTest, AStopDuringAHoldLeavesTheRequestToTheNextWorker) {
  OnePack setup;
  ASSERT_TRUE(setup.db.Ready());
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Custom(503, kBusyBody));
  Producer producer(*brokers, stack.Options().topic);
  const int64_t offset = producer.Send(request("held"));
  ASSERT_GE(offset, 0);
  {
    Worker first(stack.Dir(), stack.Environment());
    ASSERT_TRUE(first.WaitForOutput(kHeld)) << first.Out();
    const auto signalled = Clock::now();
    first.Signal(SIGTERM);
    const int status = first.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << first.Err();
    EXPECT_LT(Clock::now() - signalled, 20s);
    EXPECT_THAT(first.Out(), HasSubstr("stop during the wait, left to the next owner"));
    EXPECT_THAT(first.Out(), Not(HasSubstr("giving up")));
  }
  EXPECT_LE(reliability::CommittedOffset(*brokers, stack.Options().group, stack.Options().topic),
            offset)
      << "the held request is not committed";
  const size_t refused = velpush.Requests(kAliasPath).size();
  velpush.ClearReplies();
  Worker second(stack.Dir(), stack.Environment());
  ASSERT_TRUE(WaitFor(second, [&] { return velpush.Requests(kAliasPath).size() > refused; }))
      << second.Out();
  second.ReadFor(1s);
  EXPECT_EQ(contents(velpush, refused), std::vector<std::string>{"held"});
  StopInOrder(second);
  EXPECT_EQ(reliability::CommittedOffset(*brokers, stack.Options().group, stack.Options().topic),
            offset + 1);
}

// A second worker joins the group while the first holds a request: the rebalance takes the
// partition away, which ends the hold at once (not committed) instead of keeping the whole
// group waiting; whichever worker owns the partition afterwards holds the request in turn and,
// once VelPush is back, pushes it once.
TEST(ReliabilityHoldTest, ARebalanceEndsAHoldAndTheRequestIsPushedOnce) {
  auto cluster = testenv::KafkaCluster::Start(1, {"handover:1"});
  ASSERT_TRUE(cluster);
  OnePack setup;
  ASSERT_TRUE(setup.db.Ready());
  setup.options.kafkaBrokers = cluster->Bootstraps();
  setup.options.topic = "handover";
  setup.options.group = testenv::UniqueName("handover");
  std::vector<std::unique_ptr<Stack>> stacks;
  for (int i = 0; i < 2; ++i) {
    stacks.push_back(std::make_unique<Stack>(setup.options));
    ASSERT_TRUE(stacks.back()->Ready());
    stacks.back()->VelPush().SetReply(kAliasPath, fakevelpush::Reply::Custom(503, kBusyBody));
  }
  std::vector<std::unique_ptr<Worker>> workers;
  auto readUntil = [&](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + workertest::kLimit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      for (auto& w : workers) w->ReadFor(50ms);
    }
    return true;
  };
  auto outputs = [&] {
    std::string text;
    for (size_t i = 0; i < workers.size(); ++i) {
      text += record::Sprintf("--- worker %d\n%s\n", i, workers[i]->Out());
    }
    return text;
  };
  workers.push_back(std::make_unique<Worker>(stacks[0]->Dir(), stacks[0]->Environment()));
  Producer producer(cluster->Bootstraps(), "handover");
  const int64_t offset = producer.Send(request("held"));
  ASSERT_GE(offset, 0);
  ASSERT_TRUE(readUntil([&] { return Count(workers[0]->Out(), kHeld) > 0; })) << outputs();

  const auto joined = Clock::now();
  workers.push_back(std::make_unique<Worker>(stacks[1]->Dir(), stacks[1]->Environment()));
  ASSERT_TRUE(readUntil([&] {
    return Count(workers[0]->Out(), "its partition was taken away during the hold") > 0;
  })) << outputs();
  EXPECT_LT(Clock::now() - joined, 30s) << "the rebalance waited for the hold";
  // Held again by whoever owns the partition now.
  ASSERT_TRUE(readUntil([&] {
    return Count(workers[0]->Out(), kHeld) + Count(workers[1]->Out(), kHeld) >= 2;
  })) << outputs();

  std::vector<size_t> from;
  for (auto& stack : stacks) {
    stack->VelPush().Stop();
    from.push_back(stack->VelPush().Requests(kAliasPath).size());
    stack->VelPush().ClearReplies();
    ASSERT_FALSE(stack->VelPush().Restart());
  }
  auto pushed = [&] {
    std::vector<std::string> all;
    for (size_t i = 0; i < stacks.size(); ++i) {
      for (const auto& c : contents(stacks[i]->VelPush(), from[i])) all.push_back(c);
    }
    return all;
  };
  ASSERT_TRUE(readUntil([&] { return !pushed().empty(); })) << outputs();
  for (auto& w : workers) w->ReadFor(1s);
  EXPECT_EQ(pushed(), std::vector<std::string>{"held"}) << outputs();
  EXPECT_THAT(outputs(), Not(HasSubstr("giving up")));
  for (auto& w : workers) StopInOrder(*w);
  EXPECT_EQ(reliability::CommittedOffset(cluster->Bootstraps(), setup.options.group, "handover"),
            offset + 1);
}

// A request whose push still fails when it reaches the max age is given up as at the budget
// (with a max age of 0, at the budget itself): committed, not pushed again, and the next
// request goes out.
TEST(ReliabilityHoldTest, ARequestPastTheMaxAgeIsGivenUp) {
  struct Case {
    int64_t maxAge;
    std::string line;
    bool held;
  };
  // A held wait is 5 to 10 s: a max age of 14 s holds the push once or twice past the budget.
  const Case cases[] = {
      {0, "retry budget of 2s spent, giving up", false},
      {14, "the max age of 14s is reached, giving up", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxAge);
    OnePack setup;
    ASSERT_TRUE(setup.db.Ready());
    setup.options.retryMaxAgeSeconds = c.maxAge;
    Stack stack(setup.options);
    ASSERT_TRUE(stack.Ready());
    auto& velpush = stack.VelPush();
    auto brokers = testenv::RequireKafkaBrokers();
    ASSERT_TRUE(brokers);
    velpush.SetReply(kAliasPath, fakevelpush::Reply::Custom(503, kBusyBody));
    Worker worker(stack.Dir(), stack.Environment());
    Producer producer(*brokers, stack.Options().topic);
    const int64_t offset = producer.Send(request("old"));
    ASSERT_GE(offset, 0);
    ASSERT_TRUE(WaitFor(worker, [&] { return Count(worker.Out(), "giving up") > 0; }))
        << worker.Out();
    EXPECT_THAT(worker.Out(), HasSubstr(c.line));
    EXPECT_EQ(Count(worker.Out(), kHeld) > 0, c.held) << worker.Out();
    const size_t tried = velpush.Requests(kAliasPath).size();
    velpush.ClearReplies();
    ASSERT_GE(producer.Send(request("next")), 0);
    ASSERT_TRUE(WaitFor(worker, [&] { return velpush.Requests(kAliasPath).size() > tried; }))
        << worker.Out();
    worker.ReadFor(1s);
    EXPECT_EQ(contents(velpush, tried), std::vector<std::string>{"next"});
    StopInOrder(worker);
    EXPECT_EQ(reliability::CommittedOffset(*brokers, stack.Options().group, stack.Options().topic),
              offset + 2);
  }
}

}  // namespace
