// The worker's main job end to end: a built pushworker process with the test MariaDB, Redis and
// Kafka broker, its settings from the fake configuration service, its pushes to the fake
// VelPush. Push requests are produced to the worker's topic with a real Kafka client; what
// arrives at the fake, in Redis and in MySQL is checked, and so are the start-up failures of
// MySQL and Redis.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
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
using reliability::Database;
using reliability::Producer;
using reliability::UnixNow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kBatchPath = "/v1/message/push/alias/batch";
constexpr auto kLimit = workertest::kLimit;

// Inviting users no other run against the same Redis uses, below 2^31.
uint32_t uniqueMaster() {
  static uint32_t counter = 0;
  return (static_cast<uint32_t>(::getpid()) % 100000) * 1000 + 3000000 + ++counter;
}

// The worker's "redis8" database, as the test reads it.
class Redis8 {
 public:
  Redis8() {
    auto env = testenv::RequireRedis();
    if (!env) return;
    client_ = std::make_unique<redis::Client>(
        redis::Options{.Addr = env->addr, .Password = env->password, .DB = 8});
  }
  bool Ready() const { return client_ != nullptr; }
  redis::Client& Client() { return *client_; }

  std::optional<std::string> Get(const std::string& key) {
    auto got = client_->Get(key);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : std::nullopt;
  }
  std::optional<std::string> Index(const std::string& key) {
    auto got = client_->HGet("wechat_subscribe_redis", key);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : std::nullopt;
  }
  // The index entry of a relay record that is already there: the worker writes it with a second
  // command just after the record, so it may lag the record by a moment.
  std::optional<std::string> WaitForIndex(const std::string& key) {
    const auto deadline = Clock::now() + kLimit;
    for (;;) {
      auto value = Index(key);
      if (value || Clock::now() >= deadline) return value;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits for the relay record of master written at a second from `from` on; its key and text.
  std::optional<std::pair<std::string, std::string>> WaitForRelay(uint32_t master, int64_t from) {
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline) {
      for (int64_t s = from - 1; s <= UnixNow() + 1; ++s) {
        const std::string key = record::Sprintf("wechat_subscribe-%d-%d", master, s);
        if (auto text = Get(key)) return std::pair{key, *text};
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<redis::Client> client_;
};

// "YYYY-MM-DD hh:mm:ss" of the relay key's second, in local time.
std::string localTimeOfKey(const std::string& key) {
  const time_t t = std::stoll(key.substr(key.rfind('-') + 1));
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

TEST(DispatchE2ETest, PushRequestsReachVelPushRedisAndMySQL) {
  Database db;
  ASSERT_TRUE(db.Ready());
  Redis8 redis8;
  ASSERT_TRUE(redis8.Ready());
  StackOptions options;
  options.brandID = 1;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-default", "secret-0"}}, {"1003-0", {"app-1003", "secret-1"}}};
  options.contents = {{1, "XXXXX invites you"}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);

  const uint32_t inviter = uniqueMaster();
  const uint32_t lowInviter = uniqueMaster();
  const uint32_t busyInviter = uniqueMaster();
  db.AddUser(inviter, 1001, 0, "阿明");
  db.AddUser(lowInviter, 1001, 0, "low");
  db.AddUser(101, 1003, 0, "u101");
  db.AddUser(102, 2000, 0, "u102");
  db.AddUser(103, 2000, 0, "u103");
  db.AddSubscription(101, "t1");
  db.AddSubscription(102, "t2");
  db.AddSubscription(104, "t-not-addressed");
  db.AddSubscription(106, "t-busy");

  // The relay keys of the busy inviter for the next two minutes are taken already, as if an
  // earlier relay had been written in the same second.
  const int64_t start = UnixNow();
  const std::string earlier = R"({"subscribe_data":[],"content":"earlier","page":"p0"})";
  for (int64_t s = start - 1; s <= start + 120; ++s) {
    ASSERT_FALSE(redis8.Client().Set(record::Sprintf("wechat_subscribe-%d-%d", busyInviter, s),
                                     earlier, 600s));
  }

  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, stack.Options().topic);
  producer.Send("not json");
  producer.Send(record::Sprintf(
      R"({"game_user_id":[101,102,103],"from_game_user_id":%d,"club_friends_id":21001,)"
      R"("union":7,"sub_page":"pages/club?id=21001","sub_game":"牌","sub_fullgame":"牌局"})",
      inviter));
  producer.Send(record::Sprintf(R"({"game_user_id":[105],"from_game_user_id":%d,"sub_page":"p"})",
                                (int64_t{5} << 32) + lowInviter));
  producer.Send(record::Sprintf(R"({"game_user_id":[106],"from_game_user_id":%d,"sub_page":"p"})",
                                busyInviter));

  // The request naming users 101 to 103: one single push through 1003-0, one list push through
  // the default pack, each with its own app number in the command.
  auto& velpush = stack.VelPush();
  ASSERT_EQ(velpush.WaitForRequests(kAliasPath, 1, kLimit), 1u) << worker.Out();
  ASSERT_EQ(velpush.WaitForRequests(kBatchPath, 1, kLimit), 1u) << worker.Out();
  auto single = Json::parse(velpush.Requests(kAliasPath)[0].body);
  EXPECT_EQ(single["aliases"], Json::array({"101"}));
  EXPECT_EQ(single["action"]["cmd"], "pelomi1003://openClub?clubid=21001&union=7");
  EXPECT_EQ(single["message"]["notification"]["content"], "阿明 invites you");
  EXPECT_EQ(single["message"]["notification"]["title"], "Club");
  auto list = Json::parse(velpush.Requests(kBatchPath)[0].body);
  EXPECT_EQ(list["aliases"], Json::array({"102", "103"}));
  EXPECT_EQ(list["action"]["cmd"], "pelomi1001://openClub?clubid=21001&union=7");

  // Its relay record, index field and marks.
  auto relay = redis8.WaitForRelay(inviter, start);
  ASSERT_TRUE(relay) << worker.Out();
  EXPECT_EQ(relay->second,
            R"({"subscribe_data":[)"
            R"({"user_id":101,"app_id":1001,"channel_id":0,"open_id":"open-101",)"
            R"("template_id":"t1","tag":"club"},)"
            R"({"user_id":102,"app_id":1001,"channel_id":0,"open_id":"open-102",)"
            R"("template_id":"t2","tag":"club"}],)"
            R"("content":"好友【阿明】邀请您加入【牌局】","page":"pages/club?id=21001"})");
  EXPECT_EQ(redis8.WaitForIndex(relay->first), localTimeOfKey(relay->first));

  // The inviter above 2^32 through its lower 32 bits; no pending subscriptions, still a record.
  auto low = redis8.WaitForRelay(lowInviter, start);
  ASSERT_TRUE(low) << worker.Out();
  EXPECT_EQ(low->second,
            R"({"subscribe_data":[],"content":"好友【low】邀您上线来玩游戏啦~","page":"p"})");
  EXPECT_EQ(redis8.WaitForIndex(low->first), localTimeOfKey(low->first));

  // The busy inviter's key was taken: the earlier record stays, its subscription stays pending.
  ASSERT_TRUE(worker.WaitForOutput("already taken")) << worker.Out();
  const std::string out = worker.Out();
  const std::string prefix =
      record::Sprintf("[redis.set]redisKey:wechat_subscribe-%d-", busyInviter);
  const size_t at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t keyAt = at + std::string_view("[redis.set]redisKey:").size();
  const std::string busyKey = out.substr(keyAt, out.find(' ', keyAt) - keyAt);
  EXPECT_EQ(redis8.Get(busyKey), earlier);
  EXPECT_FALSE(redis8.Index(busyKey));

  EXPECT_THAT(db.Subscriptions(),
              ElementsAre("101/t1/1", "102/t2/1", "104/t-not-addressed/0", "106/t-busy/0"));
  EXPECT_THAT(out, HasSubstr("json getui send msg:not json err:"));
  EXPECT_EQ(velpush.Requests(kAliasPath).size() + velpush.Requests(kBatchPath).size(), 2u)
      << "users 105 and 106 are not registered with VelPush; the text that is not JSON sends "
         "nothing";

  worker.Signal(SIGINT);
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Err();
  EXPECT_THAT(worker.Out(), HasSubstr("db close success!"));
  // All four, the unreadable one too, were committed when the worker left its group.
  EXPECT_EQ(reliability::CommittedOffset(*brokers, stack.Options().group, stack.Options().topic),
            4);
}

TEST(DispatchE2ETest, OtherBrandsRelayNothing) {
  Database db;
  ASSERT_TRUE(db.Ready());
  Redis8 redis8;
  ASSERT_TRUE(redis8.Ready());
  StackOptions options;
  options.brandID = 2;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-default", "secret-0"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  const uint32_t inviter = uniqueMaster();
  db.AddUser(inviter, 1001, 0, "bob");
  db.AddUser(201, 1001, 0, "u201");
  db.AddSubscription(201, "t1");

  const int64_t start = UnixNow();
  Worker worker(stack.Dir(), stack.Environment());
  Producer producer(*brokers, stack.Options().topic);
  producer.Send(record::Sprintf(
      R"({"game_user_id":[201],"from_game_user_id":%d,"sub_page":"p","cmd":"pelomi1003://x"})",
      inviter));
  ASSERT_EQ(stack.VelPush().WaitForRequests(kAliasPath, 1, kLimit), 1u) << worker.Out();
  auto body = Json::parse(stack.VelPush().Requests(kAliasPath)[0].body);
  EXPECT_EQ(body["action"]["cmd"], "pelomi1001://x&union=0");
  // The relay would have come before the push.
  for (int64_t s = start - 1; s <= UnixNow() + 1; ++s) {
    const std::string key = record::Sprintf("wechat_subscribe-%d-%d", inviter, s);
    EXPECT_FALSE(redis8.Get(key)) << key;
    EXPECT_FALSE(redis8.Index(key)) << key;
  }
  EXPECT_THAT(db.Subscriptions(), ElementsAre("201/t1/0"));
  EXPECT_THAT(worker.Out(), Not(HasSubstr("订阅消息")));
  worker.Signal(SIGTERM);
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Err();
}

// A start-up failure's line, on standard output where the logger writes without a log file.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DispatchE2ETest, UnreachableMySQLEndsStartUpBeforeRedis) {
  Database db;
  ASSERT_TRUE(db.Ready());
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.mysqlHost = "127.0.0.1:1";
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  Worker worker(stack.Dir(), stack.Environment());
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string& out = worker.Out();
  EXPECT_EQ(count(out, "server start failed when mysql init:"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("[ERR]"));
  EXPECT_THAT(out, Not(HasSubstr("redis err:")));
  EXPECT_THAT(out, Not(HasSubstr("db close success!")));
  EXPECT_THAT(out, Not(HasSubstr("【velpush.Client】")));
}

TEST(DispatchE2ETest, UnreachableRedis8ClosesThePoolAndEndsStartUp) {
  Database db;
  ASSERT_TRUE(db.Ready());
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.redis8Addr = "127.0.0.1:1";
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  Worker worker(stack.Dir(), stack.Environment());
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string& out = worker.Out();
  // The default client came up; the second did not.
  EXPECT_THAT(out, HasSubstr("redis err:<nil>"));
  EXPECT_EQ(count(out, "server start failed when redis init:"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("db close success!"));
  EXPECT_LT(out.find("server start failed when redis init:"), out.find("db close success!"));
  EXPECT_THAT(out, Not(HasSubstr("【velpush.Client】")));
}

}  // namespace
