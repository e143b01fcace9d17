// A real worker while a service it needs fails for a few seconds: VelPush answers 503 or
// refuses connections, MariaDB or Redis restart. Within the retry budget every request still
// reaches every pack, and exactly once; a permanent failure is not tried again; a stop during a
// back-off, or with a push held up at VelPush, leaves the request for the next worker. Each
// test owns the service it breaks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/record/print.h"

#include "pkg/redis/client.h"

#include "testing/env.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using namespace std::chrono_literals;
using reliability::Count;
using reliability::Producer;
using reliability::Pushes;
using reliability::StopInOrder;
using reliability::TempDir;
using reliability::UnixNow;
using reliability::WaitFor;
using ::testing::HasSubstr;
using ::testing::Not;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kBatchPath = "/v1/message/push/alias/batch";
constexpr const char* kBusyBody = R"({"code":503,"msg":"busy","data":""})";

// Three packs; each request names four users: one alone on "0-0", one alone on "1003-0", and
// two on "1001-0", whose push goes out as a batch between the other two.
struct ThreePacks {
  explicit ThreePacks(std::optional<reliability::MySqlServer> server = std::nullopt,
                      std::string mysqlHost = "")
      : db(server) {
    if (!db.Ready()) return;
    db.AddUser(51, 1001, 0, "u51");
    db.AddUser(54, 1001, 0, "u54");
    db.AddUser(52, 1003, 0, "u52");
    db.AddUser(53, 1005, 0, "u53");  // no pack of its own
    options.mysqlDatabase = db.Name();
    options.mysqlHost = std::move(mysqlHost);
    options.packs = {{"0-0", {"app-default", "secret-default"}},
                     {"1001-0", {"app-1001", "secret-1001"}},
                     {"1003-0", {"app-1003", "secret-1003"}}};
  }

  static std::string Request(const std::string& content) {
    return record::Sprintf(R"({"game_user_id":[51,52,54,53],"title":"retry","content":"%s"})",
                           content);
  }

  // Every request's pushes, each once: two alias pushes and one batch.
  static void ExpectEachOnce(fakevelpush::FakeVelPush& velpush,
                             const std::vector<std::string>& contents, size_t batchFrom = 0) {
    std::multiset<std::pair<std::string, std::string>> alias, batch;
    for (const auto& c : contents) {
      alias.emplace(c, "app-default");
      alias.emplace(c, "app-1003");
      batch.emplace(c, "app-1001");
    }
    EXPECT_EQ(Pushes(velpush, kAliasPath), alias);
    EXPECT_EQ(Pushes(velpush, kBatchPath, batchFrom), batch);
  }

  reliability::Database db;
  StackOptions options;
};

std::vector<std::string> contents(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(record::Sprintf("%s-%d", prefix, i));
  return out;
}

// VelPush answers the batch push 503 four times in a row (several seconds of back-off), then
// well: the batch is sent again until it goes through, and the alias pushes before and after
// it in the same request are not sent twice.
TEST(ReliabilityRetryTest, VelPushBusyForSecondsThenEveryPackGetsEveryRequestOnce) {
  ThreePacks setup;
  ASSERT_TRUE(setup.db.Ready());
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  constexpr size_t kBusy = 4;
  for (size_t i = 0; i < kBusy; ++i) {
    velpush.SetReplyOnce(kBatchPath, fakevelpush::Reply::Custom(503, kBusyBody));
  }
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);

  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, stack.Options().topic);
  const auto sent = contents("busy", 10);
  for (const auto& c : sent) ASSERT_GE(producer.Send(ThreePacks::Request(c)), 0);
  ASSERT_TRUE(WaitFor(worker, [&] {
    return velpush.Requests(kAliasPath).size() >= 20 &&
           velpush.Requests(kBatchPath).size() >= 10 + kBusy;
  })) << worker.Out();
  worker.ReadFor(1s);
  ThreePacks::ExpectEachOnce(velpush, sent, kBusy);
  EXPECT_EQ(velpush.Requests(kBatchPath).size(), 10 + kBusy);
  EXPECT_EQ(Count(worker.Out(), "retry: velpush alias batch push of app app-1001 failed"), kBusy)
      << worker.Out();
  EXPECT_THAT(worker.Out(), Not(HasSubstr("giving up")));
  StopInOrder(worker);
}

// VelPush is away for a few seconds (nothing listens on its port), then back on it.
TEST(ReliabilityRetryTest, VelPushRefusingConnectionsThenEveryPackGetsEveryRequestOnce) {
  ThreePacks setup;
  ASSERT_TRUE(setup.db.Ready());
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);

  Worker worker(stack.Dir(), stack.Environment());
  ASSERT_TRUE(worker.WaitForOutput("starts up kafka consumer")) << worker.Out();
  velpush.Stop();
  Producer producer(*brokers, stack.Options().topic);
  const auto sent = contents("away", 5);
  for (const auto& c : sent) ASSERT_GE(producer.Send(ThreePacks::Request(c)), 0);
  ASSERT_TRUE(WaitFor(worker, [&] { return Count(worker.Out(), "retry: velpush") >= 2; }))
      << worker.Out();
  worker.ReadFor(2s);
  ASSERT_FALSE(velpush.Restart());
  ASSERT_TRUE(WaitFor(worker, [&] {
    return velpush.Requests(kAliasPath).size() >= 10 && velpush.Requests(kBatchPath).size() >= 5;
  })) << worker.Out();
  worker.ReadFor(1s);
  ThreePacks::ExpectEachOnce(velpush, sent);
  EXPECT_THAT(worker.Out(), HasSubstr("(attempt 1, no_answer)"));
  StopInOrder(worker);
}

// MariaDB restarts while requests wait for it: each lookup is run again until the server is
// back, and every request is pushed.
TEST(ReliabilityRetryTest, MariaDBRestartDelaysTheRequestsAndPushesEveryOne) {
  const fs::path dir = TempDir("retry-mariadb");
  ASSERT_FALSE(dir.empty());
  reliability::MariaDBServer server(dir);
  ASSERT_TRUE(server.Start());
  std::optional<ThreePacks> setup;
  setup.emplace(server.Server(), server.HostPort());
  ASSERT_TRUE(setup->db.Ready());
  Stack stack(setup->options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);

  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, stack.Options().topic);
  const auto sent = contents("mysql", 6);
  ASSERT_GE(producer.Send(ThreePacks::Request(sent[0])), 0);
  ASSERT_TRUE(WaitFor(worker, [&] { return velpush.Requests(kBatchPath).size() >= 1; }))
      << worker.Out();
  server.Stop();
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_GE(producer.Send(ThreePacks::Request(sent[i])), 0);
  }
  ASSERT_TRUE(WaitFor(worker, [&] { return Count(worker.Out(), "retry: GetUserAppChannel") >= 1; }))
      << worker.Out();
  worker.ReadFor(2s);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitFor(worker, [&] {
    return velpush.Requests(kBatchPath).size() >= sent.size();
  })) << worker.Out();
  worker.ReadFor(1s);
  ThreePacks::ExpectEachOnce(velpush, sent);
  EXPECT_THAT(worker.Out(), Not(HasSubstr("GetUserAppChannel sql:")))
      << "no lookup gave up";
  StopInOrder(worker);
  setup.reset();
}

// Redis restarts while relays wait for it: every relay record is stored once, indexed once, and
// its subscriptions are marked.
TEST(ReliabilityRetryTest, RedisRestartDelaysTheRelaysAndStoresEachOnce) {
  const fs::path dir = TempDir("retry-redis");
  ASSERT_FALSE(dir.empty());
  reliability::RedisServer server(dir);
  ASSERT_TRUE(server.Start());
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  // Inviters of their own, so each relay has a key of its own whatever the second.
  const int64_t base = 5000000 + ::getpid() % 100000 * 10;
  constexpr int kRelays = 4;
  for (int i = 0; i < kRelays; ++i) {
    db.AddUser(base + i, 1001, 0, record::Sprintf("inviter%d", i));
    db.AddUser(61 + i, 1001, 0, record::Sprintf("u%d", 61 + i));
    db.AddSubscription(61 + i, record::Sprintf("t%d", 61 + i));
  }
  StackOptions options;
  options.brandID = 1;
  options.mysqlDatabase = db.Name();
  options.redis8Addr = server.Addr();
  options.packs = {{"0-0", {"app-redis", "secret-redis"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  auto redisEnv = testenv::RequireRedis();
  ASSERT_TRUE(brokers && redisEnv);

  Worker worker(stack.Dir(), stack.Environment());
  ASSERT_TRUE(worker.WaitForOutput("starts up kafka consumer")) << worker.Out();
  server.Stop();
  const int64_t from = UnixNow();
  Producer producer(*brokers, stack.Options().topic);
  for (int i = 0; i < kRelays; ++i) {
    ASSERT_GE(producer.Send(record::Sprintf(
                  R"({"game_user_id":[%d],"from_game_user_id":%d,"content":"c","sub_page":"p"})",
                  61 + i, base + i)),
              0);
  }
  ASSERT_TRUE(WaitFor(worker, [&] { return Count(worker.Out(), "retry: redis8 SET") >= 1; }))
      << worker.Out();
  worker.ReadFor(2s);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitFor(worker, [&] { return velpush.Requests(kAliasPath).size() >= kRelays; }))
      << worker.Out();
  worker.ReadFor(1s);

  const int64_t until = UnixNow();
  redis::Client redis8(
      redis::Options{.Addr = server.Addr(), .Password = redisEnv->password, .DB = 8});
  for (int i = 0; i < kRelays; ++i) {
    SCOPED_TRACE(i);
    size_t stored = 0;
    for (int64_t s = from - 1; s <= until + 1; ++s) {
      const std::string key = record::Sprintf("wechat_subscribe-%d-%d", base + i, s);
      auto held = redis8.Get(key);
      ASSERT_TRUE(held.ok()) << held.error().text();
      if (!held->has_value()) continue;
      ++stored;
      EXPECT_THAT(**held, HasSubstr(record::Sprintf(R"("template_id":"t%d")", 61 + i)));
      auto indexed = redis8.HGet("wechat_subscribe_redis", key);
      ASSERT_TRUE(indexed.ok()) << indexed.error().text();
      EXPECT_TRUE(indexed->has_value()) << key;
    }
    EXPECT_EQ(stored, 1u);
  }
  std::vector<std::string> marked;
  for (int i = 0; i < kRelays; ++i) marked.push_back(record::Sprintf("%d/t%d/1", 61 + i, 61 + i));
  EXPECT_EQ(db.Subscriptions(), marked);
  EXPECT_EQ(Count(worker.Out(), "[redis.set]redisKey:"), 0u) << "no relay gave up";
  StopInOrder(worker);
  server.Stop();
}

// A request to one user on the default pack, with its own text.
std::string single(const std::string& content) {
  return record::Sprintf(R"({"game_user_id":[41],"title":"retry","content":"%s"})", content);
}

struct OnePack {
  OnePack() {
    if (!db.Ready()) return;
    db.AddUser(41, 1001, 0, "u41");
    options.mysqlDatabase = db.Name();
    options.packs = {{"0-0", {"app-one", "secret-one"}}};
  }
  reliability::Database db;
  StackOptions options;
};

size_t pushesOf(fakevelpush::FakeVelPush& velpush, const std::string& content) {
  return Pushes(velpush, kAliasPath).count({content, "app-one"});
}

// An answer that refuses the push, or one that cannot be read, is the push's outcome: it is
// not sent again, and the next request goes out as usual.
TEST(ReliabilityRetryTest, PermanentFailuresAreNotTriedAgain) {
  OnePack setup;
  ASSERT_TRUE(setup.db.Ready());
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, stack.Options().topic);
  struct Case {
    std::string name;
    fakevelpush::Reply reply;
  };
  const std::vector<Case> cases = {
      {"400", fakevelpush::Reply::Custom(400, R"({"code":400,"msg":"bad request","data":""})")},
      {"500", fakevelpush::Reply::ServerError()},
      {"refusal code", fakevelpush::Reply::Refuse(10001, "invalid token")},
      {"not JSON", fakevelpush::Reply::Garbage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velpush.SetReplyOnce(kAliasPath, c.reply);
    ASSERT_GE(producer.Send(single(c.name)), 0);
    ASSERT_GE(producer.Send(single(c.name + " then ok")), 0);
    ASSERT_TRUE(WaitFor(worker, [&] { return pushesOf(velpush, c.name + " then ok") > 0; }))
        << worker.Out();
    EXPECT_EQ(pushesOf(velpush, c.name), 1u);
  }
  EXPECT_THAT(worker.Out(), Not(HasSubstr("retry: "))) << worker.Out();
  StopInOrder(worker);
}

// After a worker stopped with the request "held" unmarked: VelPush answers again, and the next
// worker pushes it, once.
void nextWorkerPushesTheHeldRequest(Stack& stack) {
  auto& velpush = stack.VelPush();
  const size_t before = velpush.Requests(kAliasPath).size();
  velpush.ClearReplies();
  Worker second(stack.Dir(), stack.Environment());
  ASSERT_TRUE(WaitFor(second, [&] { return velpush.Requests(kAliasPath).size() > before; }))
      << second.Out();
  second.ReadFor(1s);
  EXPECT_EQ(Pushes(velpush, kAliasPath, before),
            (std::multiset<std::pair<std::string, std::string>>{{"held", "app-one"}}));
  EXPECT_THAT(second.Out(), HasSubstr("velpush to single cid:41 result:{Code:0 Msg:success"));
  StopInOrder(second);
}

// SIGTERM while a push waits for its next attempt: the wait ends at once, the worker shuts down
// in order within its limits, and the request, left unmarked, is pushed by the next worker.
TEST(ReliabilityRetryTest, StopDuringABackOffLeavesTheRequestToTheNextWorker) {
  OnePack setup;
  ASSERT_TRUE(setup.db.Ready());
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Custom(503, kBusyBody));
  Producer producer(*brokers, stack.Options().topic);
  {
    Worker first(stack.Dir(), stack.Environment());
    ASSERT_GE(producer.Send(single("held")), 0);
    ASSERT_TRUE(first.WaitForOutput("retry: velpush alias push of app app-one failed (attempt 2"))
        << first.Out();
    const auto signalled = Clock::now();
    first.Signal(SIGTERM);
    const int status = first.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << first.Err();
    // The consumer's close and the logger's drain have limits of their own; the wait has none.
    EXPECT_LT(Clock::now() - signalled, 20s);
    EXPECT_THAT(first.Out(), HasSubstr("stop during the wait, left to the next owner"));
    EXPECT_THAT(first.Err(), HasSubstr("Waitgroup all kafka done"));
  }
  nextWorkerPushesTheHeldRequest(stack);
}

// SIGTERM while a push is held up at VelPush (an answer that never comes): the worker waits
// out its stop grace, not the push's own 30 s limit; then it cuts the push, names the request
// it leaves uncommitted and closes in order, with no thread left. The next worker pushes it.
TEST(ReliabilityRetryTest, StopWithAPushHeldAtVelPushEndsAfterTheGraceAndLeavesItToTheNextWorker) {
  OnePack setup;
  ASSERT_TRUE(setup.db.Ready());
  Stack stack(setup.options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Hang());
  Producer producer(*brokers, stack.Options().topic);
  constexpr auto kGrace = 2s;
  {
    std::vector<std::string> env = stack.Environment();
    env.push_back("PUSHWORKER_STOP_GRACE_MS=2000");
    Worker first(stack.Dir(), env);
    const int64_t offset = producer.Send(single("held"));
    ASSERT_GE(offset, 0);
    ASSERT_TRUE(WaitFor(first, [&] { return velpush.Requests(kAliasPath).size() == 1; }))
        << first.Out();
    const auto signalled = Clock::now();
    first.Signal(SIGTERM);
    const int status = first.Wait();
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << first.Err();
    // The grace is waited out for the request in hand, and no more than the closing after it.
    EXPECT_GE(took, kGrace - 200ms);
    EXPECT_LT(took, kGrace + 8s);
    EXPECT_THAT(first.Out(),
                HasSubstr(record::Sprintf("request of %s/0 at offset %d still in hand at the end "
                                          "of the stop's grace, left uncommitted for the next "
                                          "owner",
                                          stack.Options().topic, offset)))
        << first.Out();
    EXPECT_THAT(first.Out(), Not(HasSubstr("velpush to single cid:41 result:{Code:0")));
    EXPECT_THAT(first.Err(), HasSubstr("Waitgroup all kafka done"));
    EXPECT_THAT(first.Err(), Not(HasSubstr("threads still running at exit")));
  }
  nextWorkerPushesTheHeldRequest(stack);
}

}  // namespace
