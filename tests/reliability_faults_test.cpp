// A real worker while the services it talks to fail under it: the Kafka brokers go down and up,
// MariaDB and Redis restart, VelPush answers badly or not at all, the configuration service goes
// away for a while. Each test owns the service it breaks (a private Kafka cluster, MariaDB or
// Redis server); the shared ones serve other tests at the same time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using reliability::StopInOrder;
using reliability::TempDir;
using reliability::UnixNow;
using reliability::WaitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr auto kLimit = workertest::kLimit;

// A request to one user with its own text, so its push can be found.
std::string request(int64_t user, const std::string& content) {
  // The text goes into the JSON without escaping, so callers must pass content free of quotes and
  // backslashes, such as "k-3".
  return record::Sprintf(R"({"game_user_id":[%d],"title":"fault","content":"%s"})", user, content);
}

// The texts of the pushes received so far.
std::vector<std::string> pushedContents(fakevelpush::FakeVelPush& velpush) {
  std::vector<std::string> out;
  for (const auto& r : velpush.Requests(kAliasPath)) {
    // With exceptions turned off, a bad body comes back as a discarded value. It still gets a
    // placeholder, so the result keeps one entry per request, in arrival order, and a comparison
    // shows where the bad one was.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded()) {
      out.push_back("<not JSON>");
      continue;
    }
    out.push_back(body["message"]["notification"]["content"].get<std::string>());
  }
  return out;
}

// Here n is the total since VelPush started, not the number of new arrivals, so callers pass a
// running count. Requests that VelPush answers with an error count too. More than n also passes,
// so a test that must rule out duplicates has to check the contents afterwards.
bool waitForPushes(Worker& worker, fakevelpush::FakeVelPush& velpush, size_t n,
                   std::chrono::milliseconds limit = kLimit) {
  return WaitFor(
      worker, [&] { return velpush.Requests(kAliasPath).size() >= n; }, limit);
}

// Five requests go out before the outage, five are queued during it and five follow it. The
// numbered texts k-0 to k-14 then reveal a lost, repeated or reordered request in a single
// comparison.
TEST(ReliabilityFaultsTest, KafkaBrokersDownAndUpLoseNothing) {
  auto cluster = testenv::KafkaCluster::Start(3, {"faults:2"});
  ASSERT_TRUE(cluster);
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(11, 1001, 0, "u11");
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-kafka", "secret-kafka"}}};
  // Worker and producer both have to use the private cluster. Taking down the shared brokers would
  // break the tests running beside this one.
  options.kafkaBrokers = cluster->Bootstraps();
  options.topic = "faults";
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();

  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(cluster->Bootstraps(), "faults");
  for (int i = 0; i < 5; ++i) ASSERT_GE(producer.Send(request(11, record::Sprintf("k-%d", i))), 0);
  ASSERT_TRUE(waitForPushes(worker, velpush, 5)) << worker.Out();

  // Every broker goes away; requests written meanwhile wait in the producer.
  ASSERT_TRUE(cluster->Control("down all"));
  // Queue is used here because Send yields the record's offset, which no broker can give while all
  // are down.
  for (int i = 5; i < 10; ++i)
    ASSERT_TRUE(producer.Queue(request(11, record::Sprintf("k-%d", i)), i));
  worker.ReadFor(8s);
  EXPECT_EQ(velpush.Requests(kAliasPath).size(), 5u);
  ASSERT_TRUE(cluster->Control("up all"));
  // The queued requests must be written before k-10 is sent, or the order expected below would not
  // hold.
  ASSERT_TRUE(producer.Flush());
  for (int i = 10; i < 15; ++i)
    ASSERT_GE(producer.Send(request(11, record::Sprintf("k-%d", i))), 0);
  // The worker has to find the brokers again before it can read on, hence 120 s in place of the
  // usual limit.
  ASSERT_TRUE(waitForPushes(worker, velpush, 15, 120s)) << worker.Out();

  std::vector<std::string> expected;
  for (int i = 0; i < 15; ++i) expected.push_back(record::Sprintf("k-%d", i));
  // The wait above ends at the fifteenth push. Two more seconds of reading give a repeated push
  // time to arrive and spoil the comparison.
  worker.ReadFor(2s);
  EXPECT_EQ(pushedContents(velpush), expected) << "each request once, in order";
  EXPECT_THAT(worker.Out(), HasSubstr("kafka consumer error")) << "the outage is logged";
  StopInOrder(worker);
  int64_t committed = 0;
  // A committed offset is the next one to read, and this new topic starts at 0, so the sum over
  // both partitions equals the number of requests handled: 8 and 7 give 15. The max turns the
  // negative answer of a partition without a commit into 0, so 15 and none still give 15.
  for (int32_t p : {0, 1}) {
    committed += std::max<int64_t>(
        0, reliability::CommittedOffset(cluster->Bootstraps(), stack.Options().group, "faults", p));
  }
  EXPECT_EQ(committed, 15);
}

// The database server stops between two good requests. The request sent meanwhile is dropped after
// its failed lookups, and the one after the restart must succeed in the same worker process, which
// shows that it connects again by itself.
TEST(ReliabilityFaultsTest, MariaDBRestartFailsTheLookupsOfThatMomentOnly) {
  const fs::path dir = TempDir("mariadb");
  ASSERT_FALSE(dir.empty());
  reliability::MariaDBServer server(dir);
  ASSERT_TRUE(server.Start());
  // The optional lets the database be set up once the server runs, and be released at the end of
  // the test, after the worker has stopped using it and while the server object still exists.
  std::optional<reliability::Database> db;
  db.emplace(server.Server());
  ASSERT_TRUE(db->Ready());
  db->AddUser(21, 1001, 0, "inviter");
  db->AddUser(22, 1001, 0, "u22");
  StackOptions options;
  // One attempt per step, as without retries: this test is about what a single failure does.
  options.retryBudgetSeconds = 0;
  options.mysqlDatabase = db->Name();
  options.mysqlHost = server.HostPort();
  options.packs = {{"0-0", {"app-mysql", "secret-mysql"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);

  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, stack.Options().topic);
  // No text: the default one with the sender's name, read from club_user.
  const std::string named = R"({"game_user_id":[22],"from_game_user_id":21,"title":"t"})";
  ASSERT_GE(producer.Send(named), 0);
  ASSERT_TRUE(waitForPushes(worker, velpush, 1)) << worker.Out();
  EXPECT_EQ(pushedContents(velpush)[0], "Your club is waiting");

  server.Stop();
  ASSERT_GE(producer.Send(named), 0);
  // Only this line is waited for. The GetEasyUser line is checked straight afterwards, so it has
  // to be in the output by then.
  ASSERT_TRUE(WaitFor(worker, [&] { return Count(worker.Out(), "GetUserAppChannel sql:") > 0; }))
      << worker.Out();
  EXPECT_THAT(worker.Out(), HasSubstr("GetEasyUser sql:"));
  EXPECT_EQ(velpush.Requests(kAliasPath).size(), 1u) << "a failed lookup pushes nothing";

  ASSERT_TRUE(server.Start());
  ASSERT_GE(producer.Send(request(22, "after")), 0);
  ASSERT_TRUE(waitForPushes(worker, velpush, 2)) << worker.Out();
  EXPECT_THAT(pushedContents(velpush), ElementsAre("Your club is waiting", "after"));
  // Still one such line after the restart: the lookup for "after" worked at its first attempt.
  EXPECT_EQ(Count(worker.Out(), "GetUserAppChannel sql:"), 1u) << worker.Out();
  StopInOrder(worker);
  EXPECT_THAT(worker.Out(), HasSubstr("db close success!"));
  db.reset();
}

// The rows read user/template/state. A relay that reached Redis moves the state from 0 to 1, and a
// failed one must leave it at 0 so that a later invitation can relay it.
TEST(ReliabilityFaultsTest, RedisRestartFailsTheRelaysOfThatMomentAndLeavesThemPending) {
  const fs::path dir = TempDir("redis");
  ASSERT_FALSE(dir.empty());
  reliability::RedisServer server(dir);
  ASSERT_TRUE(server.Start());
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  // The process id gives an inviter from 4000000 to 4099999, for example 4023456 for process
  // 123456. That stays clear of users 31 and 32 and sets this run's Redis keys apart.
  const int64_t inviter = 4000000 + ::getpid() % 100000;
  db.AddUser(inviter, 1001, 0, "inviter");
  db.AddUser(31, 1001, 0, "u31");
  db.AddUser(32, 1001, 0, "u32");
  db.AddSubscription(31, "t31");
  db.AddSubscription(32, "t32");
  StackOptions options;
  // One attempt per step, as without retries: this test is about what a single failure does.
  options.retryBudgetSeconds = 0;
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
  redis::Client redis8(
      redis::Options{.Addr = server.Addr(), .Password = redisEnv->password, .DB = 8});
  // The key ends in the Unix second at which the worker wrote it, which the test can't know
  // exactly. So each second from one before the start to one after now is tried: a start of 1000
  // checked at 1003 covers 999 to 1004. An error or an absent key just moves on to the next
  // second.
  auto relayed = [&](int64_t from) {
    for (int64_t s = from - 1; s <= UnixNow() + 1; ++s) {
      auto got = redis8.Get(record::Sprintf("wechat_subscribe-%d-%d", inviter, s));
      if (got.ok() && *got) return true;
    }
    return false;
  };
  auto invite = [&](int64_t user) {
    return record::Sprintf(
        R"({"game_user_id":[%d],"from_game_user_id":%d,"content":"c","sub_page":"p"})", user,
        inviter);
  };

  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, stack.Options().topic);
  int64_t start = UnixNow();
  ASSERT_GE(producer.Send(invite(31)), 0);
  ASSERT_TRUE(waitForPushes(worker, velpush, 1)) << worker.Out();
  EXPECT_TRUE(relayed(start));
  EXPECT_THAT(db.Subscriptions(), ElementsAre("31/t31/1", "32/t32/0"));

  server.Stop();
  ASSERT_GE(producer.Send(invite(32)), 0);
  ASSERT_TRUE(waitForPushes(worker, velpush, 2)) << "the push goes out without the relay\n"
                                                 << worker.Out();
  EXPECT_THAT(worker.Out(), HasSubstr("[redis.set]redisKey:wechat_subscribe-"));
  EXPECT_THAT(db.Subscriptions(), ElementsAre("31/t31/1", "32/t32/0")) << "still pending";

  ASSERT_TRUE(server.Start());
  // The key holds the inviter and the second but not the user, so the search must start afresh
  // here. With the old start, the key written for user 31 could pass for this one.
  start = UnixNow();
  ASSERT_GE(producer.Send(invite(32)), 0);
  ASSERT_TRUE(waitForPushes(worker, velpush, 3)) << worker.Out();
  EXPECT_TRUE(relayed(start)) << worker.Out();
  EXPECT_THAT(db.Subscriptions(), ElementsAre("31/t31/1", "32/t32/1"));
  // Three invitations and one failed write: with a single attempt per step, the outage leaves
  // exactly one such line.
  EXPECT_EQ(Count(worker.Out(), "[redis.set]redisKey:"), 1u) << worker.Out();
  StopInOrder(worker);
  server.Stop();
}

// VelPush answers every way but the right one; the worker logs each and handles the next
// request, within its time limits.
TEST(ReliabilityFaultsTest, VelPushFaultsAreLoggedAndTheWorkerGoesOn) {
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(41, 1001, 0, "u41");
  StackOptions options;
  // One attempt per step, as without retries: this test is about what a single failure does.
  options.retryBudgetSeconds = 0;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-velpush", "secret-velpush"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);

  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, stack.Options().topic);
  struct Case {
    std::string name;
    fakevelpush::Reply reply;
    std::string line;  // in the worker's output afterwards
  };
  const std::vector<Case> cases = {
      {"server error", fakevelpush::Reply::ServerError(), "result:{Code:500 Msg:internal"},
      {"garbage", fakevelpush::Reply::Garbage(), "json umarshal response body failed"},
      {"cut off", fakevelpush::Reply::Truncated(), "VelPushSingle result:"},
      // Past the 30 s limit of a request.
      {"slow", fakevelpush::Reply::Slow(40s), "timed out"},
  };
  // Counts faulty and good answers alike. Without retries each request makes one push, so each
  // case adds two and the four cases end at eight.
  size_t pushes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velpush.SetReplyOnce(kAliasPath, c.reply);
    // The output is cumulative and an earlier case may have printed the same text, so the count is
    // taken before sending and has to grow.
    const size_t before = Count(worker.Out(), c.line);
    const auto sent = Clock::now();
    ASSERT_GE(producer.Send(request(41, c.name)), 0);
    ASSERT_TRUE(waitForPushes(worker, velpush, ++pushes)) << worker.Out();
    // The push reaches VelPush before the worker has dealt with the answer; in the slow case the
    // line follows only after the 30 s limit.
    ASSERT_TRUE(WaitFor(worker, [&] { return Count(worker.Out(), c.line) > before; }))
        << worker.Out();
    // And the next request goes through.
    ASSERT_GE(producer.Send(request(41, c.name + " then ok")), 0);
    ASSERT_TRUE(waitForPushes(worker, velpush, ++pushes)) << worker.Out();
    // Covers both requests of the case: the slow one uses up 30 s, which leaves 20 s for the one
    // behind it.
    EXPECT_LT(Clock::now() - sent, 50s) << "held past the request's time limit";
  }
  EXPECT_THAT(worker.Out(), HasSubstr("velpush to single cid:41 result:{Code:0 Msg:success"));

  // Nothing listens any more: the connection is refused at once.
  velpush.Stop();
  const size_t before = Count(worker.Out(), "VelPushSingle result:");
  ASSERT_GE(producer.Send(request(41, "refused")), 0);
  ASSERT_TRUE(WaitFor(worker, [&] {
    return Count(worker.Out(), "VelPushSingle result:") > before;
  })) << worker.Out();
  EXPECT_THAT(worker.Out(), HasSubstr("Couldn't connect"));
  // With VelPush stopped, no push can show that the worker goes on. A request that already fails
  // at parsing leaves a log line of its own instead.
  ASSERT_GE(producer.Send("not json either"), 0);
  ASSERT_TRUE(WaitFor(
      worker, [&] { return Count(worker.Out(), "json getui send msg:not json either err:") > 0; }))
      << "the worker goes on with the next request\n"
      << worker.Out();
  StopInOrder(worker);
}

// The settings change while the service refuses connections and are not served again afterwards,
// so the worker can only learn of the change by asking again once the service is back.
TEST(ReliabilityFaultsTest, ConfigurationServiceAwayKeepsTheSettingsAndCatchesUpAfter) {
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(51, 1001, 0, "u51");
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-apollo", "secret-apollo"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);

  Worker worker(stack.Dir(), stack.Environment());
  ASSERT_TRUE(worker.WaitForOutput("】setting: ")) << worker.Out();
  ASSERT_FALSE(stack.Apollo().SetRefusing(true));
  // The baseline for the later check that polls have reached the service again.
  const int64_t polls = stack.Apollo().Requests(fakeapollo::Endpoint::kNotifications);
  // A change made while the service cannot be reached.
  std::string yaml = stack.SettingsYAML();
  // 14 is the length of "run_mode: test". If the settings lacked that text, replace would throw
  // and the test would fail here.
  yaml.replace(yaml.find("run_mode: test"), 14, "run_mode: changed-while-away");
  stack.ServeSettings(yaml);
  worker.ReadFor(6s);

  Producer producer(*brokers, stack.Options().topic);
  ASSERT_GE(producer.Send(request(51, "while away")), 0);
  ASSERT_TRUE(waitForPushes(worker, velpush, 1)) << "the settings it has serve on\n"
                                                 << worker.Out();
  // Only the load at start-up: the outage must not set off another one.
  EXPECT_EQ(Count(worker.Out(), "====load config start"), 1u);
  EXPECT_THAT(worker.Out(), ::testing::Not(HasSubstr("changed-while-away")));

  ASSERT_FALSE(stack.Apollo().SetRefusing(false));
  ASSERT_TRUE(worker.WaitForOutput(" RunMode:changed-while-away")) << worker.Out();
  EXPECT_GT(stack.Apollo().Requests(fakeapollo::Endpoint::kNotifications), polls);
  ASSERT_GE(producer.Send(request(51, "after")), 0);
  ASSERT_TRUE(waitForPushes(worker, velpush, 2)) << worker.Out();
  EXPECT_THAT(worker.Out(), ::testing::Not(HasSubstr("change config err")));
  StopInOrder(worker);
}

}  // namespace
