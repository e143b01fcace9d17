// Send against the test MariaDB and Redis, with VelPush clients talking to the fake VelPush
// service in-process. Every test gets a database of its own with the tables of dev/schema.sql;
// relay keys carry an inviting user of their own, so runs against the same Redis never meet.
// Log lines are read from standard output, where the logger writes them without a log file.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include "lib/clocks/clock.h"
#include "lib/db/db.h"
#include "lib/metrics/metrics.h"
#include "lib/record/print.h"
#include "lib/retry/metrics.h"

#include "config/entity.h"
#include "config/settings.h"
#include "pkg/redis/client.h"
#include "pkg/redis/metrics.h"
#include "tools/tools.h"

#include "internal/handler/kafkagetui/dispatch.h"
#include "internal/handler/kafkagetui/ledger.h"
#include "internal/handler/kafkagetui/velpush_delivery.h"
#include "internal/handler/wechat/wechat.h"
#include "internal/models/models.h"

#include "testing/env.h"
#include "testing/fakevelpush/capture_stdout.h"
#include "testing/fakevelpush/fake_velpush.h"
#include "testing/secret_faults.h"
#include "testing/stack/servers.h"

namespace kafkagetui {
namespace {

using fakevelpush::CaptureStdout;
using fakevelpush::FakeVelPush;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kBatchPath = "/v1/message/push/alias/batch";
constexpr const char* kAllPath = "/v1/message/push/all";

// The relay's "now", fixed per test so two relays can share one second.
std::chrono::system_clock::time_point fixedNow;

// The requests' clock: fixedNow, and a hook run at every reading, through which a test can act
// at the moment the relay reads the time, in the middle of a request.
class RelayClock final : public clocks::Clock {
 public:
  clocks::WallTime Now() const override {
    if (onRead) onRead();
    return fixedNow;
  }
  clocks::SteadyTime SteadyNow() const override { return clocks::System()->SteadyNow(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const override {
    return clocks::System()->SleepFor(d, stop);
  }

  std::function<void()> onRead;
};

// An inviting user no other run uses: below 2^31, from the process id and a counter.
uint32_t uniqueMaster() {
  static uint32_t counter = 0;
  return (static_cast<uint32_t>(::getpid()) % 100000) * 10000 + 1000000 + ++counter;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testenv::RequireMySql();
    ASSERT_TRUE(env);
    auto redisEnv = testenv::RequireRedis();
    ASSERT_TRUE(redisEnv);
    db::Options o;
    o.Host = env->host;
    o.Port = static_cast<unsigned>(env->port);
    o.User = env->user;
    o.Password = env->password;
    o.Database = env->db;
    auto admin = db::Database::Open(o);
    ASSERT_TRUE(admin.ok());
    admin_ = *admin;
    name_ = testenv::UniqueName(env->db + "_dispatch");
    ASSERT_FALSE(admin_.Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").error());
    o.Database = name_;
    auto opened = db::Database::Open(o);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    ctx_.db = std::make_shared<db::Database>(*opened);
    ctx_.db->SetMaxIdleConns(2);
    ctx_.db->SetMaxOpenConns(4);
    auto schema = stack::LoadSchema({env->host, env->port, env->user, env->password, name_});
    ASSERT_FALSE(schema) << schema.text();
    UseRedis8(8);
    ASSERT_FALSE(fake_.Start());
    fixedNow = std::chrono::system_clock::now();
    ctx_.settings = &settings_;
    ctx_.clock = clock_;
    SetBrand(2);
  }

  void TearDown() override {
    if (ctx_.db) ctx_.db->Close();
    if (!name_.empty()) (void)admin_.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    admin_.Close();
  }

  // The "redis8" client of the requests: database db of the test Redis.
  void UseRedis8(int64_t db) {
    auto env = testenv::RequireRedis();
    ASSERT_TRUE(env);
    auto client =
        std::make_shared<redis::Client>(redis::Options{.Addr = env->addr,
                                                       .Password = env->password,
                                                       .DB = db,
                                                       .PoolSize = 2,
                                                       .ReadTimeout = std::chrono::seconds(3)});
    ASSERT_FALSE(client->Ping());
    ctx_.redis8 = std::move(client);
  }

  void Exec(const std::string& sql) {
    auto res = ctx_.db->Exec(sql);
    ASSERT_TRUE(res.ok()) << res.error().text() << "\n" << sql;
  }

  void SetBrand(int64_t id) {
    config::EntityServer s;
    s.Brand = std::make_shared<config::EntityBrand>();
    s.Brand->ID = id;
    settings_.SetServer(s);
  }

  // Pack settings with these keys; the ones in withClient also get a VelPush client of app
  // "app-KEY" at the fake.
  void SetPacks(const std::vector<std::string>& keys, const std::vector<std::string>& withClient,
                std::map<int64_t, std::string> content = {{1, "default XXXXX"}}) {
    config::getuiConf c;
    for (const auto& k : keys) c.VelPushData[k] = config::VelpushPackData{"app-" + k, "sec"};
    c.Content = std::move(content);
    c.Title = "default title";
    settings_.SetPack(std::move(c));
    VelClientRegistry::Map clients;
    for (const auto& k : withClient) {
      auto made = velpush::NewVelPushClient("app-" + k, "sec", {.Endpoint = fake_.Endpoint()});
      ASSERT_FALSE(made.Err) << made.Err.text();
      clients[k] = std::move(made.Client);
    }
    auto velClients = std::make_shared<VelClientRegistry>();
    velClients->Replace(std::move(clients));
    settings_.SetClients(std::move(velClients));
    fake_.ClearRequests();
  }

  // A club user on app-channel, registered with VelPush unless velpush is false.
  void AddUser(int64_t id, int64_t app, int64_t channel, const std::string& name = "",
               bool velpush = true) {
    Exec(record::Sprintf(
        "INSERT INTO club_user (user_id, user_name, app_id, channel_id) VALUES (%d, '%s', %d, %d)",
        id, name, app, channel));
    if (velpush) {
      Exec(record::Sprintf("INSERT INTO club_velpush (user_id, is_velpush) VALUES (%d, 1)", id));
    }
  }

  void AddSubscription(int64_t user, const std::string& templateID, int sendType = 0) {
    Exec(record::Sprintf(
        "INSERT INTO wechat_subscription_log (user_id, app_id, channel_id, template_id, tag, "
        "open_id, send_type) VALUES (%d, 1001, 2, '%s', 'tag<&>', 'open-%d', %d)",
        user, templateID, user, sendType));
  }

  // Subscriptions as "user/template/send_type", in insertion order.
  std::vector<std::string> Subscriptions() {
    auto rows = ctx_.db->Select(
        "SELECT user_id, template_id, send_type FROM wechat_subscription_log ORDER BY id");
    std::vector<std::string> out;
    for (const auto& r : *rows) {
      out.push_back(r.Get("user_id") + "/" + r.Get("template_id") + "/" + r.Get("send_type"));
    }
    return out;
  }

  // The app whose token a push carried ("tok-APP-N").
  static std::string SenderApp(const fakevelpush::Request& r) {
    std::string token = r.Header("token").value_or("");
    if (!token.starts_with("tok-")) return "";
    return token.substr(4, token.rfind('-') - 4);
  }

  std::string RelayKey(uint32_t master) const { return wechat::RelayKey(master, fixedNow); }

  std::optional<std::string> Get(const std::string& key) {
    auto got = ctx_.redis8->Get(key);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : std::nullopt;
  }
  std::optional<std::string> IndexValue(const std::string& key) {
    auto got = ctx_.redis8->HGet(wechat::kIndexKey, key);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : std::nullopt;
  }

  // The key's remaining lifetime in seconds, asked of the server directly.
  static int64_t TTL(const std::string& key) {
    auto env = testenv::RequireRedis();
    if (!env) return -3;
    redisContext* c = redisConnectWithTimeout(env->host.c_str(), env->port, {5, 0});
    if (c == nullptr || c->err) {
      ADD_FAILURE() << "redis connect";
      if (c) redisFree(c);
      return -3;
    }
    redisSetTimeout(c, {5, 0});
    int64_t ttl = -3;
    const char* auth[] = {"AUTH", env->password.c_str()};
    const char* select[] = {"SELECT", "8"};
    const char* ask[] = {"TTL", key.c_str()};
    for (auto* argv : {auth, select, ask}) {
      auto* reply = static_cast<redisReply*>(redisCommandArgv(c, 2, argv, nullptr));
      if (reply == nullptr) break;
      if (argv == ask && reply->type == REDIS_REPLY_INTEGER) ttl = reply->integer;
      freeReplyObject(reply);
    }
    redisFree(c);
    return ttl;
  }

  std::string SendWith(const std::string& message, const Origin& origin) {
    CaptureStdout out;
    // The message's own value is its identity, as the consumer hands it.
    Origin withValue = origin;
    if (withValue.value.empty()) withValue.value = message;
    last_ = Send(ctx_, message, withValue);
    EXPECT_TRUE(last_.Commit());
    return out.Stop();
  }

  std::string SendCaptured(const std::string& message) {
    CaptureStdout out;
    last_ = Send(ctx_, message);
    EXPECT_TRUE(last_.Commit());
    return out.Stop();
  }

  // The result of the last SendWith or SendCaptured.
  RequestResult last_;
  db::Database admin_;
  std::string name_;
  FakeVelPush fake_;
  // What the requests are handed: the test's own settings, database, "redis8" client, VelPush
  // clients and clock.
  config::Settings settings_;
  std::shared_ptr<RelayClock> clock_ = std::make_shared<RelayClock>();
  Context ctx_;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A message handed out again (after a crash, before its offset was committed) makes none of
// the pushes and relays the ledger holds for it; everything else about the ledger only ever
// lets a push go out again, never leaves one out.
TEST_F(DispatchTest, TheLedgerSkipsWhatARedeliveredMessageAlreadyPushed) {
  auto env = testenv::RequireRedis();
  ASSERT_TRUE(env);
  redis::Options here;
  here.Addr = env->addr;
  here.Password = env->password;
  auto reachable = std::make_shared<redis::Client>(here);
  ASSERT_FALSE(reachable->Ping());
  // Nothing listens on port 1: every command fails at once.
  redis::Options away;
  away.Addr = "127.0.0.1:1";
  away.ConnectTimeout = std::chrono::milliseconds(200);
  auto unreachable = std::make_shared<redis::Client>(away);
  struct Case {
    std::string name;
    std::shared_ptr<redis::Client> ledger;
    int64_t ttl;
    int64_t secondOffset;  // the redelivery's offset; -1: no origin at all
    size_t pushesPerSend;  // of the second Send
    std::string line;      // in the second Send's output
  };
  const std::vector<Case> cases = {
      {"redelivered", reachable, 3600, 7, 0, "was already made, not pushed again"},
      {"ledger off", reachable, 0, 7, 1, ""},
      {"another message", reachable, 3600, 8, 1, ""},
      {"no origin", reachable, 3600, -1, 1, ""},
      {"no client", nullptr, 3600, 7, 1, ""},
      {"redis away", unreachable, 3600, 7, 1, "push ledger unreadable"},
  };
  const std::string group = testenv::UniqueName("ledger");
  int64_t partition = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::EntityServer server;
    server.Brand = std::make_shared<config::EntityBrand>();
    server.Brand->ID = 1;
    server.Ledger = std::make_shared<config::EntityLedger>();
    server.Ledger->TtlSeconds = c.ttl;
    settings_.SetServer(server);
    SetPacks({"0-0", "1003-0"}, {"0-0", "1003-0"});
    ctx_.ledger = c.ledger;
    // Each case on its own partition: its keys are its own.
    const std::string topic = "getui";
    const Origin first{.group = group, .topic = topic, .partition = static_cast<int32_t>(++partition),
                       .offset = 7, .value = {}, .timestamp = -1};
    Origin second = first;
    second.offset = c.secondOffset;
    Origin secondAll = second;
    secondAll.topic = "all";
    if (c.secondOffset < 0) second = secondAll = Origin{};
    const uint32_t master = uniqueMaster();
    const std::string toUsers = record::Sprintf(
        R"({"game_user_id":[%d],"from_game_user_id":%d,"sub_page":"p"})", 100 + partition, master);
    AddUser(100 + partition, 1003, 0);
    const std::string toAll = R"({"push_to_all":true,"push_to_all_data":["0-0"]})";
    SendWith(toUsers, first);
    SendWith(toAll, {.group = group, .topic = "all", .partition = first.partition, .offset = 7,
                     .value = {}, .timestamp = -1});
    ASSERT_EQ(fake_.Requests(kAliasPath).size(), 1u);
    ASSERT_EQ(fake_.Requests(kAllPath).size(), 2u);
    fake_.ClearRequests();

    const std::string printed = SendWith(toUsers, second) + SendWith(toAll, secondAll);
    EXPECT_EQ(fake_.Requests(kAliasPath).size(), c.pushesPerSend) << printed;
    EXPECT_EQ(fake_.Requests(kAllPath).size(), 2 * c.pushesPerSend) << printed;
    EXPECT_EQ(count(printed, "订阅消息"), c.pushesPerSend) << printed;
    if (!c.line.empty()) {
      EXPECT_THAT(printed, HasSubstr(c.line));
    }
  }

  // A push VelPush refused (busy, or a refusal code) reached nobody: not recorded, so the
  // redelivery sends it.
  ctx_.ledger = reachable;
  // The busy answer is sent again until the request's budget runs out; a short one is enough
  // to see it not recorded, where the default would hold the test for a minute.
  config::EntityServer refusing;
  refusing.Brand = std::make_shared<config::EntityBrand>();
  refusing.Brand->ID = 2;
  refusing.Retry = std::make_shared<config::EntityRetry>();
  refusing.Retry->BudgetSeconds = 2;
  // Given up at the budget, as without a hold: no max age.
  refusing.Retry->MaxAgeSeconds = 0;
  settings_.SetServer(refusing);
  SetPacks({"1003-0"}, {"1003-0"});
  const fakevelpush::Reply refusals[] = {
      fakevelpush::Reply::Custom(503, R"({"code":503,"msg":"busy","data":""})"),
      fakevelpush::Reply::Custom(200, R"({"code":10002,"msg":"refused","data":""})"),
  };
  for (const auto& refusal : refusals) {
    const Origin origin{.group = group, .topic = "refused", .partition = static_cast<int32_t>(++partition),
                        .offset = 7, .value = {}, .timestamp = -1};
    AddUser(100 + partition, 1003, 0);
    const std::string message = record::Sprintf(R"({"game_user_id":[%d]})", 100 + partition);
    fake_.SetReply(kAliasPath, refusal);
    (void)SendWith(message, origin);
    fake_.ClearReplies();
    fake_.ClearRequests();
    const std::string printed = SendWith(message, origin);
    EXPECT_EQ(fake_.Requests(kAliasPath).size(), 1u) << printed;
    EXPECT_THAT(printed, HasSubstr("result:{Code:0 Msg:success"));
  }
}

TEST_F(DispatchTest, UnreadableRequestsAreCommittedAndSendNothing) {
  SetPacks({"0-0"}, {"0-0"});
  AddUser(5, 1003, 0);
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"not json", "json getui send msg:not json err:"},
      {R"({"game_user_id":"5"})", "json getui send msg:"},
      {R"({"game_user_id":[5],"club_friends_id":1.5})", "json getui send msg:"},
      {R"([5])", "json getui send msg:[5] err:"},
      {"null", "getui not game users msg:null err:<nil>"},
      {R"({"game_user_id":[]})", "getui not game users msg:{\"game_user_id\":[]} err:<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string printed = SendCaptured(c.message);
    EXPECT_THAT(printed, HasSubstr("[INF]"));
    EXPECT_THAT(printed, HasSubstr("【getui】:" + c.message));
    EXPECT_THAT(printed, HasSubstr(c.line));
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

// The line about a request that does not read shows the request, as it always has, and the
// reader's error after it names the place and the fault without repeating the text read.
TEST_F(DispatchTest, UnreadableRequestsErrorNamesThePlaceNotTheText) {
  SetPacks({"0-0"}, {"0-0"});
  struct Case {
    std::string name;
    std::string message;
    std::string error;
  };
  std::vector<Case> cases;
  for (const auto& f : secretfaults::Faults()) {
    if (f.name == "a byte that is not UTF-8") continue;  // read as U+FFFD, and pushed
    cases.push_back({f.name, secretfaults::Document(f, R"({"game_user_id":[5],"title":")", "}"),
                     "json: parse error at line 1, column "});
  }
  cases.push_back({"nested too deeply",
                   R"({"game_user_id":[5],"title":")" + std::string(secretfaults::kSecret) +
                       R"(","x":)" + std::string(65, '[') + std::string(65, ']') + "}",
                   "json: document nested deeper than 64 levels"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string printed = SendCaptured(c.message);
    const auto at = printed.find("json getui send msg:");
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string line = printed.substr(at, printed.find('\n', at) - at);
    const auto err = line.rfind(" err:");
    ASSERT_NE(err, std::string::npos) << line;
    EXPECT_FALSE(secretfaults::Holds(line.substr(err))) << line;
    EXPECT_THAT(line.substr(err), HasSubstr(c.error));
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(DispatchTest, GroupsGetTheirOwnCommandAndPushPath) {
  // 1003-0: one user; 0-0: the users of packs without an entry; 1005-1: a pack without client.
  SetPacks({"0-0", "1003-0", "1005-1"}, {"0-0", "1003-0"});
  AddUser(11, 1003, 0);
  AddUser(12, 2000, 0);
  AddUser(13, 2002, 7);
  AddUser(14, 1005, 1);
  AddUser(15, 1005, 1);
  AddUser(16, 1003, 0, "", false);  // not registered with VelPush: in no group
  // The click URL's time is the worker's clock's, not the machine's.
  fixedNow = std::chrono::system_clock::from_time_t(1700000000);
  const std::string printed =
      SendCaptured(R"({"GAME_USER_ID":[11,12,13,14,15,16,17],"club_friends_id":21001,"union":7,)"
                   R"("Title":"hello","unknown":{"x":1}})");

  auto single = fake_.Requests(kAliasPath);
  ASSERT_EQ(single.size(), 1u) << printed;
  EXPECT_EQ(SenderApp(single[0]), "app-1003-0");
  auto body = Json::parse(single[0].body);
  EXPECT_EQ(body["aliases"], Json::array({"11"}));
  EXPECT_EQ(body["action"]["cmd"], "pelomi1003://openClub?clubid=21001&union=7");
  EXPECT_EQ(body["message"]["notification"]["title"], "hello");
  EXPECT_EQ(body["message"]["notification"]["content"], "default ");
  const std::string url = body["action"]["url"];
  EXPECT_EQ(url, "getui://openClub?clubid=21001&union=7&time=1700000000");

  auto list = fake_.Requests(kBatchPath);
  ASSERT_EQ(list.size(), 1u) << printed;
  EXPECT_EQ(SenderApp(list[0]), "app-0-0");
  body = Json::parse(list[0].body);
  EXPECT_EQ(body["aliases"], Json::array({"12", "13"}));
  EXPECT_EQ(body["action"]["cmd"], "pelomi1001://openClub?clubid=21001&union=7");
  EXPECT_EQ(body["message"]["config"]["click_action"]["url"],
            "pelomi1001://openClub?clubid=21001&union=7");

  EXPECT_THAT(printed, HasSubstr("[WRN]"));
  EXPECT_THAT(printed, HasSubstr("velpush no client for pack key:1005-1, 2 users skipped"));
  EXPECT_THAT(printed, Not(HasSubstr("订阅消息")));
}

// The click command's time, the default text's draw and the counts are the context's: a clock
// set years back, a source whose every draw is fixed, and a registry of the test's own.
TEST_F(DispatchTest, TimeDrawAndCountsComeFromTheContext) {
  SetBrand(1);
  SetPacks({"1003-0"}, {"1003-0"}, {{1, "one"}, {2, "two"}, {3, "three"}});
  AddUser(81, 1003, 0);
  AddUser(82, 1005, 1);  // a pack without a client
  fixedNow = std::chrono::system_clock::from_time_t(1500000000);
  struct Fixed final : tools::Random {
    uint64_t Below(uint64_t span) override { return span > 1 ? 1 : 0; }
  };
  ctx_.random = std::make_shared<Fixed>();
  metrics::Registry registry;
  const Metrics requests(registry);
  const models::Metrics store(registry);
  const wechat::Metrics relays(registry);
  const redis::Metrics redis8(registry);
  const retry::Metrics retries(registry);
  ctx_.metrics = &requests;
  ctx_.store = &store;
  ctx_.relays = &relays;
  ctx_.redis = &redis8;
  ctx_.retries = &retries;
  ASSERT_FALSE(registry.Start("127.0.0.1:0", {"1003-0"}));
  const uint32_t master = uniqueMaster();
  const std::string printed = SendCaptured(record::Sprintf(
      R"({"game_user_id":[81,82],"from_game_user_id":%d,"sub_page":"p","club_friends_id":4,"union":2})",
      master));

  auto sent = fake_.Requests(kAliasPath);
  ASSERT_EQ(sent.size(), 1u) << printed;
  auto body = Json::parse(sent[0].body);
  EXPECT_EQ(body["action"]["url"], "getui://openClub?clubid=4&union=2&time=1500000000");
  // Entries 1 to 3 are drawn from: a draw of 1 past the first is entry 2.
  EXPECT_EQ(body["message"]["notification"]["content"], "two");
  EXPECT_TRUE(Get(RelayKey(master))) << "the relay's key is of the same clock";
  const std::string text = registry.Scrape();
  EXPECT_THAT(text, HasSubstr(R"(pushworker_requests_total{outcome="delivered"} 1)"));
  EXPECT_THAT(text, HasSubstr("pushworker_users_skipped_total 1"));
  EXPECT_THAT(text, HasSubstr(R"(pushworker_relay_records_total{result="no_pending"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(pushworker_sql_errors_total{operation="GetUserAppChannel"} 0)"));
  EXPECT_EQ(registry.NotReady(), "consumer loop not running") << "no MySQL or redis8 failure";
}

TEST_F(DispatchTest, ManyUsersAreLookedUpInBatchesAndPushedAsOneList) {
  SetPacks({"1001-0"}, {"1001-0"});
  std::string values;
  std::vector<std::string> ids;
  for (int64_t id = 1; id <= 361; ++id) {
    if (!values.empty()) values += ",";
    values += record::Sprintf("(%d, 1001, 0)", id);
    ids.push_back(std::to_string(id));
  }
  Exec("INSERT INTO club_user (user_id, app_id, channel_id) VALUES " + values);
  Exec("INSERT INTO club_velpush (user_id, is_velpush) SELECT user_id, 1 FROM club_user");
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
  SendCaptured(R"({"game_user_id":[)" + list + R"(],"cmd":"game1002://x"})");
  auto sent = fake_.Requests(kBatchPath);
  ASSERT_EQ(sent.size(), 1u);
  auto body = Json::parse(sent[0].body);
  EXPECT_EQ(body["aliases"].get<std::vector<std::string>>(), ids);
  EXPECT_EQ(body["action"]["cmd"], "game1001://x&union=0");
}

TEST_F(DispatchTest, BroadcastReachesEachMatchingClientOnce) {
  const std::vector<std::string> keys = {"0-0", "1001-0", "1001-5", "1003-5"};
  SetPacks(keys, keys);
  const std::string printed = SendCaptured(
      R"({"push_to_all":true,"push_to_all_data":["0-5","1001-0","1001-5"],"title":"T",)"
      R"("content":"C","cmd":"pelomi1001://x","game_user_id":[1]})");
  std::multiset<std::string> apps;
  for (const auto& r : fake_.Requests(kAllPath)) {
    apps.insert(SenderApp(r));
    auto body = Json::parse(r.body);
    EXPECT_EQ(body["message"]["notification"]["title"], "T");
    EXPECT_EQ(body["message"]["config"]["click_action"]["url"], "pelomi1001://x");
  }
  EXPECT_EQ(apps, (std::multiset<std::string>{"app-1001-5", "app-1003-5", "app-1001-0"}));
  EXPECT_TRUE(fake_.Requests(kBatchPath).empty());
  EXPECT_THAT(printed, HasSubstr("【veltoall】:,tmp:[0 5]"));
  EXPECT_THAT(printed, HasSubstr(",mcl:map[0-0:GeTuiClient(AppId: app-0-0"));

  fake_.ClearRequests();
  SendCaptured(R"({"push_to_all":true,"push_to_all_data":[]})");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(DispatchTest, BrandOneRelaysBeforeTheLookupAndMarksTheRelayed) {
  SetBrand(1);
  SetPacks({"0-0"}, {"0-0"});
  const uint32_t master = uniqueMaster();
  AddUser(master, 1001, 0, "Ä<b>");
  AddUser(21, 1001, 0);
  AddUser(22, 1001, 0);
  AddUser(23, 1001, 0);
  AddSubscription(21, "t1");
  AddSubscription(21, "t2");
  AddSubscription(22, "t3", 1);  // relayed before
  AddSubscription(23, "t4");     // not addressed
  const std::string printed = SendCaptured(record::Sprintf(
      R"({"game_user_id":[21,22],"from_game_user_id":%d,"sub_page":"pages/club?id=1&x=2",)"
      R"("sub_game":"牌","sub_fullgame":"牌局"})",
      master));

  const std::string text = "好友【Ä<b>】邀请您加入【牌局】";
  auto stored = Get(RelayKey(master));
  ASSERT_TRUE(stored) << printed;
  EXPECT_EQ(*stored,
            R"({"subscribe_data":[)"
            R"({"user_id":21,"app_id":1001,"channel_id":2,"open_id":"open-21","template_id":"t1",)"
            R"("tag":"tag\u003c\u0026\u003e"},)"
            R"({"user_id":21,"app_id":1001,"channel_id":2,"open_id":"open-21","template_id":"t2",)"
            R"("tag":"tag\u003c\u0026\u003e"}],)"
            R"("content":"好友【Ä\u003cb\u003e】邀请您加入【牌局】",)"
            R"("page":"pages/club?id=1\u0026x=2"})");
  EXPECT_EQ(IndexValue(RelayKey(master)), wechat::LocalTimeText(fixedNow));
  const int64_t ttl = TTL(RelayKey(master));
  EXPECT_GT(ttl, 18000 - 60);
  EXPECT_LE(ttl, 18000);
  EXPECT_THAT(Subscriptions(), ElementsAre("21/t1/1", "21/t2/1", "22/t3/1", "23/t4/0"));

  const size_t relayLine = printed.find(record::Sprintf(
      "订阅消息: {MasterID:%d UserID:[21 22] Content:%s Page:pages/club?id=1&x=2}", master, text));
  ASSERT_NE(relayLine, std::string::npos) << printed;
  const size_t pushLine = printed.find("推送结果:velpush to single Cids:[21 22]");
  ASSERT_NE(pushLine, std::string::npos) << printed;
  EXPECT_LT(relayLine, pushLine) << "the relay comes before the app pushes";
}

TEST_F(DispatchTest, OtherBrandsAndPagesRelayNothing) {
  SetPacks({"0-0"}, {"0-0"});
  const uint32_t master = uniqueMaster();
  AddUser(master, 1001, 0, "bob");
  AddUser(21, 1001, 0);
  AddSubscription(21, "t1");
  struct Case {
    int64_t brand;
    std::string page;
  } cases[] = {{2, "pages/a"}, {0, "pages/a"}, {1, "nil"}, {1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(record::Sprintf("brand %d page %q", c.brand, c.page));
    SetBrand(c.brand);
    const std::string printed = SendCaptured(record::Sprintf(
        R"({"game_user_id":[21],"from_game_user_id":%d,"sub_page":%q})", master, c.page));
    EXPECT_THAT(printed, Not(HasSubstr("订阅消息")));
    EXPECT_FALSE(Get(RelayKey(master)));
    EXPECT_FALSE(IndexValue(RelayKey(master)));
    EXPECT_THAT(Subscriptions(), ElementsAre("21/t1/0"));
  }
  EXPECT_EQ(fake_.Requests(kAliasPath).size(), 4u) << "the app pushes go out all the same";
}

TEST_F(DispatchTest, UsersWithoutPendingSubscriptionsStillGetARecord) {
  SetBrand(1);
  SetPacks({}, {});
  const uint32_t master = uniqueMaster();
  SendCaptured(
      record::Sprintf(R"({"game_user_id":[31,32],"from_game_user_id":%d,"sub_page":"p"})", master));
  // No such inviting user: the online text with an empty name.
  EXPECT_EQ(Get(RelayKey(master)),
            R"({"subscribe_data":[],"content":"好友【】邀您上线来玩游戏啦~","page":"p"})");
  EXPECT_EQ(IndexValue(RelayKey(master)), wechat::LocalTimeText(fixedNow));
}

TEST_F(DispatchTest, SecondRelayInTheSameSecondKeepsTheFirstAndLeavesItsOwnPending) {
  SetBrand(1);
  SetPacks({}, {});
  const uint32_t master = uniqueMaster();
  AddSubscription(41, "first");
  SendCaptured(
      record::Sprintf(R"({"game_user_id":[41],"from_game_user_id":%d,"sub_page":"one"})", master));
  const auto first = Get(RelayKey(master));
  ASSERT_TRUE(first);
  AddSubscription(42, "second");
  const std::string printed = SendCaptured(
      record::Sprintf(R"({"game_user_id":[42],"from_game_user_id":%d,"sub_page":"two"})", master));

  EXPECT_EQ(Get(RelayKey(master)), first);
  EXPECT_THAT(*first, HasSubstr(R"("page":"one")"));
  EXPECT_THAT(Subscriptions(), ElementsAre("41/first/1", "42/second/0"));
  EXPECT_THAT(printed, HasSubstr("[WRN]"));
  EXPECT_THAT(printed, HasSubstr("[redis.set]redisKey:" + RelayKey(master) +
                                 " already taken, 1 subscriptions left pending"));
}

TEST_F(DispatchTest, InviterAbove32BitsIsReadThroughItsLowerBits) {
  SetBrand(1);
  SetPacks({}, {});
  const uint32_t master = uniqueMaster();
  AddUser(master, 1001, 0, "一二三四五六七");
  const int64_t from = (int64_t{3} << 32) + master;
  SendCaptured(
      record::Sprintf(R"({"game_user_id":[51],"from_game_user_id":%d,"sub_page":"p"})", from));
  EXPECT_EQ(
      Get(RelayKey(master)),
      R"({"subscribe_data":[],"content":"好友【一二三四..】邀您上线来玩游戏啦~","page":"p"})");
}

// A pack file reload that lands while a request is in hand: the relay reads the clock after
// the defaults and before the lookup, so the reload is published right between the two.
TEST_F(DispatchTest, PackReloadDuringARequestLeavesItWithTheSettingsItBeganWith) {
  SetBrand(1);
  SetPacks({"0-0"}, {"0-0", "1003-0"});
  AddUser(71, 1003, 0);
  bool reloaded = false;
  clock_->onRead = [&] {
    if (reloaded) return;
    reloaded = true;
    // As the watcher applies a changed file: pack 1003-0 added, the title changed.
    EXPECT_FALSE(settings_.FillPack(Json::parse(
        R"({"title":"reloaded","velpushdata":{"1003-0":{"appid":"app-1003-0","secret":"s"}}})")));
  };
  const auto request = [](uint32_t master) {
    return record::Sprintf(R"({"game_user_id":[71],"from_game_user_id":%d,"sub_page":"p"})",
                           master);
  };

  std::string printed = SendCaptured(request(uniqueMaster()));
  ASSERT_TRUE(reloaded) << printed;
  auto sent = fake_.Requests(kAliasPath);
  ASSERT_EQ(sent.size(), 1u) << printed;
  EXPECT_EQ(SenderApp(sent[0]), "app-0-0") << "grouped by the pack settings the request began with";
  EXPECT_EQ(Json::parse(sent[0].body)["message"]["notification"]["title"], "default title");

  fake_.ClearRequests();
  printed = SendCaptured(request(uniqueMaster()));
  sent = fake_.Requests(kAliasPath);
  ASSERT_EQ(sent.size(), 1u) << printed;
  EXPECT_EQ(SenderApp(sent[0]), "app-1003-0") << "the next request takes the reloaded version";
  EXPECT_EQ(Json::parse(sent[0].body)["message"]["notification"]["title"], "reloaded");
}

TEST_F(DispatchTest, FailedIndexWriteLeavesTheSubscriptionsPending) {
  SetBrand(1);
  SetPacks({}, {});
  // A database of its own, where the index key holds a text, so HSET fails.
  UseRedis8(9);
  ASSERT_FALSE(ctx_.redis8->Set(wechat::kIndexKey, "not a hash", std::chrono::seconds(60)));
  const uint32_t master = uniqueMaster();
  AddSubscription(61, "t");
  const std::string printed = SendCaptured(
      record::Sprintf(R"({"game_user_id":[61],"from_game_user_id":%d,"sub_page":"p"})", master));
  EXPECT_THAT(printed, HasSubstr("[ERR]"));
  EXPECT_THAT(printed, HasSubstr("[redis.HSet] key:wechat_subscribe_redis redisKey:" +
                                 RelayKey(master) + " err:WRONGTYPE"));
  EXPECT_TRUE(Get(RelayKey(master))) << "the record stays until it expires";
  EXPECT_THAT(Subscriptions(), ElementsAre("61/t/0"));
}

// The ledger of the test Redis on database db, with the settings' ttl on.
std::shared_ptr<redis::Client> ledgerClient(int64_t db = 0, int64_t poolSize = 0) {
  auto env = testenv::RequireRedis();
  if (!env) return nullptr;
  auto client = std::make_shared<redis::Client>(redis::Options{
      .Addr = env->addr, .Password = env->password, .DB = db, .PoolSize = poolSize});
  return client->Ping() ? nullptr : client;
}

void SetLedgerTtl(config::Settings& settings, int64_t brand, int64_t ttl) {
  config::EntityServer server;
  server.Brand = std::make_shared<config::EntityBrand>();
  server.Brand->ID = brand;
  server.Ledger = std::make_shared<config::EntityLedger>();
  server.Ledger->TtlSeconds = ttl;
  settings.SetServer(server);
}

// A reused offset (a topic made again, a replaced cluster) carries another message: it is
// pushed. The same message again at that offset is not.
TEST_F(DispatchTest, TheLedgerTellsAnotherMessageAtTheSameOffsetFromARedelivery) {
  auto ledger = ledgerClient();
  ASSERT_TRUE(ledger);
  ctx_.ledger = ledger;
  SetLedgerTtl(settings_, 2, 3600);
  SetPacks({"1003-0"}, {"1003-0"});
  AddUser(31, 1003, 0);
  const std::string group = testenv::UniqueName("reused");
  const Origin at{.group = group, .topic = "getui", .partition = 0, .offset = 5, .value = {},
                  .timestamp = 1000};
  const std::string first = R"({"game_user_id":[31],"content":"first"})";
  const std::string other = R"({"game_user_id":[31],"content":"other"})";
  struct Step {
    const std::string* message;
    int64_t timestamp;
    size_t pushed;
  };
  const Step steps[] = {
      {&first, 1000, 1},  // the first delivery
      {&other, 2000, 1},  // another message at the reused offset
      {&first, 1000, 0},  // a redelivery of the first
      {&other, 2000, 0},  // a redelivery of the other
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(*st.message + " at " + std::to_string(st.timestamp));
    fake_.ClearRequests();
    Origin origin = at;
    origin.timestamp = st.timestamp;
    const std::string printed = SendWith(*st.message, origin);
    EXPECT_EQ(fake_.Requests(kAliasPath).size(), st.pushed) << printed;
    EXPECT_EQ(last_.delivery(), Delivery::kDelivered);
  }
}

// A stop that cuts the mark's back-off short comes after the relay record was stored: the
// ledger holds the relay, so the redelivery relays nothing again.
TEST_F(DispatchTest, AStopDuringTheMarksBackOffStillRecordsTheRelay) {
  auto ledger = ledgerClient();
  ASSERT_TRUE(ledger);
  ctx_.ledger = ledger;
  SetLedgerTtl(settings_, 1, 3600);
  SetPacks({}, {});
  const uint32_t master = uniqueMaster();
  AddSubscription(62, "t");
  const std::string group = testenv::UniqueName("mark");
  const Origin origin{.group = group, .topic = "getui", .partition = 0,
                      .offset = 9, .value = {}, .timestamp = 1};
  const std::string message =
      record::Sprintf(R"({"game_user_id":[62],"from_game_user_id":%d,"sub_page":"p"})", master);
  std::stop_source stop;
  ctx_.stop = stop.get_token();
  // The request's statements on one connection that waits a second for a row lock.
  ctx_.db->SetMaxOpenConns(1);
  ctx_.db->SetMaxIdleConns(1);
  Exec("SET SESSION innodb_lock_wait_timeout = 1");
  auto env = testenv::RequireMySql();
  ASSERT_TRUE(env);
  auto locker = db::Database::Open({.Host = env->host,
                                    .Port = static_cast<unsigned>(env->port),
                                    .User = env->user,
                                    .Password = env->password,
                                    .Database = name_});
  ASSERT_TRUE(locker.ok()) << locker.error().text();
  locker->SetMaxOpenConns(1);
  locker->SetMaxIdleConns(1);
  std::thread stopper;
  // As the relay takes its time, between reading the subscriptions and storing the record,
  // another session locks them: the mark waits out its lock and backs off; the stop comes then.
  bool fired = false;
  clock_->onRead = [&] {
    if (fired) return;
    fired = true;
    ASSERT_TRUE(locker->Exec("START TRANSACTION").ok());
    auto held = locker->Select("SELECT id FROM wechat_subscription_log FOR UPDATE");
    ASSERT_TRUE(held.ok()) << held.error().text();
    stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      stop.request_stop();
    });
  };
  Origin withValue = origin;
  withValue.value = message;
  CaptureStdout out;
  const RequestResult stopped = Send(ctx_, message, withValue);
  const std::string printed = out.Stop();
  if (stopper.joinable()) stopper.join();
  clock_->onRead = nullptr;
  (void)locker->Exec("ROLLBACK");
  locker->Close();
  ASSERT_EQ(stopped.delivery(), Delivery::kStopped) << printed;
  EXPECT_FALSE(stopped.Commit());
  EXPECT_THAT(printed, HasSubstr("retry: UpdateSubscriptionSendType failed")) << printed;
  EXPECT_TRUE(Get(RelayKey(master)));
  EXPECT_THAT(Subscriptions(), ElementsAre("62/t/0")) << "the mark was cut short";

  // The next owner: no stop, the same message at the same offset.
  ctx_.stop = std::stop_token();
  fixedNow += std::chrono::seconds(1);
  const std::string again = SendWith(message, origin);
  EXPECT_THAT(again, Not(HasSubstr("订阅消息"))) << again;
  EXPECT_THAT(again, HasSubstr(":wechat was already made, not pushed again"));
  EXPECT_FALSE(Get(RelayKey(master))) << "no second relay record";
  EXPECT_EQ(last_.delivery(), Delivery::kDelivered);
}

// Pushes that end at once on their threads are all recorded, whichever write carries them,
// and every answer is read by Finish: a redelivery skips each of them.
TEST_F(DispatchTest, TheLedgerRecordsPushesThatEndAtOnce) {
  auto client = ledgerClient();
  ASSERT_TRUE(client);
  const std::string group = testenv::UniqueName("together");
  const Origin origin{.group = group, .topic = "getui", .partition = 0, .offset = 5,
                      .value = "v", .timestamp = 1};
  constexpr int kPushes = 8;
  {
    Ledger ledger(client, std::chrono::seconds(3600), origin, nullptr);
    ledger.Begin();
    ledger.Load();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    for (int i = 0; i < kPushes; ++i) {
      threads.emplace_back([&, i] {
        start.wait();
        ledger.Record("push:" + std::to_string(i));
      });
    }
    go.set_value();
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(ledger.Unconfirmed());
    ledger.Finish();
    EXPECT_FALSE(ledger.Unconfirmed());
  }
  Ledger again(client, std::chrono::seconds(3600), origin, nullptr);
  for (int i = 0; i < kPushes; ++i) EXPECT_TRUE(again.Made("push:" + std::to_string(i))) << i;
}

// The entry of a request's last push goes out with the next command on its connection, the next
// request's look-up, whose reader reads its answer; the entries before it go out at once.
TEST_F(DispatchTest, TheLastEntryOfARequestGoesOutWithTheNextLookUp) {
  auto client = ledgerClient(0, 1);  // one connection: the next request takes the one left
  auto watcher = ledgerClient();
  ASSERT_TRUE(client && watcher);
  const std::string group = testenv::UniqueName("carried");
  const Origin first{.group = group, .topic = "getui", .partition = 0, .offset = 1,
                     .value = "v1", .timestamp = 1};
  const Origin second{.group = group, .topic = "getui", .partition = 0, .offset = 2,
                      .value = "v2", .timestamp = 1};
  auto ledger = std::make_shared<Ledger>(client, std::chrono::seconds(3600), first, nullptr);
  ledger->Begin();
  ledger->Load();
  ledger->Expect(2);
  ledger->Record("push:a");
  ledger->StepEnded();
  ledger->Record("push:b");
  ledger->StepEnded();
  ledger->GiveBack();
  auto fields = [&] {
    auto got = watcher->HKeys(ledger->Key());
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::set<std::string>(got->begin(), got->end()) : std::set<std::string>();
  };
  // The first went out at once, on its own; the last waits for the next command.
  for (int i = 0; i < 200 && fields().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fields(), std::set<std::string>{ledger->Field("push:a")});
  EXPECT_FALSE(ledger->FinishIfAnswered()) << "answered before it was written";

  Ledger next(client, std::chrono::seconds(3600), second, nullptr);
  next.Begin();
  next.Load();
  EXPECT_EQ(fields(), (std::set<std::string>{ledger->Field("push:a"), ledger->Field("push:b")}));
  EXPECT_TRUE(ledger->FinishIfAnswered()) << "its answers were read with the look-up's";
  EXPECT_FALSE(ledger->Unconfirmed());
  auto ttl = watcher->TTL(ledger->Key());
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, 3500);
}

// A message is looked up only when an earlier holding of its partition (of this member or
// another) can have handed it out: below what the claim key held when the holding began, after
// the holding's offsets went back, after another member raised the key past this one's claim,
// in a Redis the holding has not claimed in, and without a holding. Each step's message has an
// entry already, so a look-up finds it made and a message taken as new does not.
TEST_F(DispatchTest, TheLedgerLooksUpOnlyWhatAnEarlierHoldingCanHaveHandedOut) {
  auto client = ledgerClient();
  auto other = ledgerClient(3);  // another Redis, as after a change of the redis section
  ASSERT_TRUE(client && other);
  const std::string group = testenv::UniqueName("claimed");
  const std::string claimKey = Claims::Key(group, "getui", 0);
  ASSERT_FALSE(other->Set(claimKey, "9999", std::chrono::seconds(600)));
  auto clock = std::make_shared<clocks::Manual>();
  Claims a(clock);
  Claims b(clock);  // another member
  const auto ttl = std::chrono::seconds(3600);
  struct Step {
    Claims* member;
    uint64_t tenure;
    int64_t offset;
    bool lookedUp;
    const char* why;
    std::shared_ptr<redis::Client> redis = nullptr;  // null: client
  };
  const Step steps[] = {
      {&a, 1, 10, false, "the first holding of a partition nobody claimed"},
      {&a, 1, 11, false, "the next message"},
      {&a, 1, 5, true, "offsets went back"},
      {&a, 1, 12, true, "after they went back"},
      {&b, 2, 12, true, "below what the first member had claimed"},
      {&b, 2, 10 + 1 + kClaimBlock, false, "at the claim the second member found"},
      {&b, 2, 12 + 1 + kClaimBlock, false, "past its own first claim, raised again"},
      {&a, 3, 3000, false, "the first member's new holding, past every claim"},
      {&b, 2, 14 + 2 * kClaimBlock, true, "the second member finds the key raised past it"},
      {&b, 2, 5000, false, "past what the other member had claimed"},
      {&b, 2, 5001, true, "in a Redis it has not claimed in", other},
      {&b, 0, 5002, true, "no holding"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.why);
    const auto redis = st.redis != nullptr ? st.redis : client;
    const Origin origin{.group = group, .topic = "getui", .partition = 0, .offset = st.offset,
                        .value = "v", .timestamp = 1, .tenure = st.tenure};
    Ledger ledger(redis, ttl, origin, nullptr, st.member);
    ASSERT_TRUE(redis->HSet(ledger.Key(), ledger.Field("push:a"), "1").ok());
    EXPECT_EQ(ledger.Made("push:a"), st.lookedUp) << "at offset " << st.offset;
  }
  // The key lives three ttls, renewed once a ttl has passed.
  EXPECT_GT(client->TTL(claimKey).value(), 3 * 3600 - 60);
  auto fresh = [&](int64_t offset, const std::shared_ptr<redis::Client>& redis = nullptr) {
    return a.Fresh(redis != nullptr ? redis : client, ttl, claimKey, offset, 3);
  };
  ASSERT_FALSE(client->Set(claimKey, "5000000", std::chrono::seconds(10)));
  EXPECT_FALSE(fresh(6000)) << "the key raised by another member";
  ASSERT_FALSE(client->Set(claimKey, "5000000", std::chrono::seconds(10)));
  EXPECT_FALSE(fresh(6001));
  EXPECT_LE(client->TTL(claimKey).value(), 10) << "renewed before a ttl had passed";
  clock->Advance(ttl + std::chrono::seconds(1));
  EXPECT_FALSE(fresh(6002));
  EXPECT_GT(client->TTL(claimKey).value(), 3 * 3600 - 60) << "not renewed after a ttl";

  // A claim that cannot be raised takes nothing as new.
  redis::Options away;
  away.Addr = "127.0.0.1:1";
  away.ConnectTimeout = std::chrono::milliseconds(200);
  EXPECT_FALSE(fresh(7000, std::make_shared<redis::Client>(away)));
}

// A change of the redis section replaces the default client; the ledger writes into the new one
// from the next request on.
TEST_F(DispatchTest, TheLedgerFollowsAChangeOfTheRedisSection) {
  auto env = testenv::RequireRedis();
  ASSERT_TRUE(env);
  ctx_.ledgerSource = [] { return redis::DefaultClient(); };
  SetLedgerTtl(settings_, 2, 3600);
  SetPacks({"1003-0"}, {"1003-0"});
  AddUser(33, 1003, 0);
  const std::string group = testenv::UniqueName("follow");
  auto send = [&](int64_t offset) {
    const std::string message =
        record::Sprintf(R"({"game_user_id":[33],"content":"%d"})", offset);
    (void)SendWith(message, {.group = group, .topic = "getui", .partition = 0, .offset = offset,
                             .value = {}, .timestamp = 1});
    return record::Sprintf("pushworker:ledger:%s:getui:0:%d", group, offset);
  };
  auto holds = [](int64_t db, const std::string& key) {
    auto client = ledgerClient(db);
    if (!client) return false;
    auto fields = client->HKeys(key);
    return fields.ok() && fields->size() == 1 && fields->front().ends_with(":push:1003-0");
  };
  CaptureStdout quiet;
  ASSERT_FALSE(redis::Init(env->addr, env->password, 10, 2, 3));
  ASSERT_FALSE(redis::Init(env->addr, env->password, 11, 2, 3));
  (void)quiet.Stop();
  const std::string before = send(1);
  CaptureStdout quietAgain;
  ASSERT_FALSE(redis::Init(env->addr, env->password, 12, 2, 3));
  (void)quietAgain.Stop();
  const std::string after = send(2);
  EXPECT_TRUE(holds(11, before));
  EXPECT_FALSE(holds(12, before));
  EXPECT_TRUE(holds(12, after)) << "the key is in the new Redis";
  EXPECT_FALSE(holds(11, after));
}

// A user named twice, further apart than one lookup holds, is looked up and pushed once.
TEST_F(DispatchTest, AUserNamedTwiceIsPushedOnce) {
  SetPacks({"1003-0"}, {"1003-0"});
  AddUser(34, 1003, 0);
  std::string ids = "34";
  for (int i = 0; i < 199; ++i) ids += "," + std::to_string(50000 + i);
  ids += ",34";
  const std::string printed = SendCaptured(R"({"game_user_id":[)" + ids + "]}");
  EXPECT_TRUE(fake_.Requests(kBatchPath).empty()) << printed;
  const auto single = fake_.Requests(kAliasPath);
  ASSERT_EQ(single.size(), 1u) << printed;
  EXPECT_EQ(Json::parse(single[0].body)["aliases"], Json::array({"34"}));
}

// The result tells a request that reached everyone from one that lost a push, and names it.
TEST_F(DispatchTest, TheResultNamesThePushesNotMade) {
  SetPacks({"0-0", "1003-0"}, {"0-0", "1003-0"});
  AddUser(35, 1003, 0);
  AddUser(36, 2000, 0);
  AddUser(37, 2000, 0);
  const std::string message = R"({"game_user_id":[35,36,37]})";
  (void)SendCaptured(message);
  EXPECT_EQ(last_.delivery(), Delivery::kDelivered);
  EXPECT_FALSE(last_.Error());

  fake_.SetReply(kBatchPath, fakevelpush::Reply::Custom(400, R"({"code":400,"msg":"no","data":""})"));
  const std::string printed = SendCaptured(message);
  EXPECT_EQ(last_.delivery(), Delivery::kPartlyDelivered) << printed;
  EXPECT_TRUE(last_.Commit());
  EXPECT_THAT(last_.Error().text(), HasSubstr("partly delivered: push:0-0 refused"));
  ASSERT_EQ(last_.Unmade().size(), 1u);
  EXPECT_EQ(last_.Unmade()[0].step, "push:0-0");

  fake_.SetReply(kAliasPath, fakevelpush::Reply::Custom(400, R"({"code":400,"msg":"no","data":""})"));
  (void)SendCaptured(message);
  EXPECT_EQ(last_.delivery(), Delivery::kNotDelivered);
  EXPECT_EQ(last_.Unmade().size(), 2u);
}

// A push still failing when the retry budget is spent is held, tried again at the longest
// back-off on the worker's clock, until it goes through or the request reaches its max age. One
// given up for age is told apart from one VelPush refused; the request's other pushes are made.
TEST_F(DispatchTest, AHeldPushEndsMadeOrGivenUpForAgeAndTheResultTellsItFromARefusal) {
  SetPacks({"0-0", "1003-0", "1005-0"}, {"0-0", "1003-0", "1005-0"});
  AddUser(35, 1003, 0);
  AddUser(36, 2000, 0);
  AddUser(37, 2000, 0);
  AddUser(38, 1005, 0);
  config::EntityServer server;
  server.Brand = std::make_shared<config::EntityBrand>();
  server.Brand->ID = 2;
  server.Retry = std::make_shared<config::EntityRetry>();
  server.Retry->BudgetSeconds = 2;
  server.Retry->MaxAgeSeconds = 60;
  settings_.SetServer(server);
  auto manual = std::make_shared<clocks::Manual>(std::chrono::system_clock::now());
  ctx_.clock = manual;
  const std::string busy = R"({"code":503,"msg":"busy","data":""})";
  struct Case {
    std::string name;
    size_t busy;  // 503 answers to the batch of 0-0 before it goes through; 0: for good
    Delivery delivery;
  };
  const Case cases[] = {
      {"back within the max age", 8, Delivery::kDelivered},
      {"busy past the max age", 0, Delivery::kPartlyDelivered},
  };
  size_t sleeps = 0;  // numbered over the clock's life
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearReplies();
    fake_.ClearRequests();
    if (c.busy == 0) {
      fake_.SetReply(kBatchPath, fakevelpush::Reply::Custom(503, busy));
      // The first alias push (1003-0, after the batch of 0-0) is refused for good.
      fake_.SetReplyOnce(kAliasPath,
                         fakevelpush::Reply::Custom(400, R"({"code":400,"msg":"no","data":""})"));
    } else {
      for (size_t i = 0; i < c.busy; ++i) {
        fake_.SetReplyOnce(kBatchPath, fakevelpush::Reply::Custom(503, busy));
      }
    }
    const clocks::SteadyTime begun = manual->SteadyNow();
    CaptureStdout out;
    auto done = std::async(std::launch::async,
                           [&] { return Send(ctx_, R"({"game_user_id":[35,36,37,38]})"); });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      auto wake = manual->WaitForSleep(sleeps + 1, std::chrono::milliseconds(100));
      if (!wake) continue;
      ++sleeps;
      manual->AdvanceTo(*wake);
    }
    const RequestResult result = done.get();
    const std::string printed = out.Stop();
    const auto held = manual->SteadyNow() - begun;
    EXPECT_EQ(result.delivery(), c.delivery) << printed;
    EXPECT_TRUE(result.Commit());
    EXPECT_THAT(printed, HasSubstr("retry budget of 2s spent, held (in hand"));
    const auto batches = fake_.Requests(kBatchPath);
    if (c.busy > 0) {
      EXPECT_EQ(batches.size(), c.busy + 1);
      EXPECT_FALSE(result.TooOld());
      EXPECT_TRUE(result.Unmade().empty());
      continue;
    }
    // Tried until the next wait would pass the max age, then given up: never refused.
    EXPECT_GT(held, std::chrono::seconds(50));
    EXPECT_LE(held, std::chrono::seconds(60));
    EXPECT_THAT(printed, HasSubstr("the max age of 60s is reached, giving up"));
    EXPECT_TRUE(result.TooOld());
    const auto unmade = result.Unmade();
    ASSERT_EQ(unmade.size(), 2u) << result.Error().text();
    EXPECT_EQ(unmade[0].step, "push:0-0");
    EXPECT_EQ(unmade[0].outcome, retry::Outcome::kNotSent);
    EXPECT_TRUE(unmade[0].tooOld);
    EXPECT_EQ(unmade[1].step, "push:1003-0");
    EXPECT_EQ(unmade[1].outcome, retry::Outcome::kRefused);
    EXPECT_FALSE(unmade[1].tooOld);
    EXPECT_EQ(fake_.Requests(kAliasPath).size(), 2u) << "1003-0 refused once, 1005-0 made";
  }
}

// The error lines of printed output; each must stay short whatever the request held.
std::vector<std::string> errorLines(const std::string& printed) {
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[ERR]") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A request of 50 000 users with pending subscriptions, on a server whose packet limit one
// statement of all their ids would exceed: the relay reads them in statements of 180 ids and
// marks them in parts, so everything is relayed once, nothing is retried, and no line grows
// with the request.
TEST_F(DispatchTest, ALargeRelayIsReadInBatchesWithinTheServersPacketLimit) {
  char dir[] = "/tmp/pw-packet.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto env = testenv::RequireMySql();
  ASSERT_TRUE(env);
  stack::MariaDB::Options mo;
  mo.dir = dir;
  mo.user = env->user;
  mo.password = env->password;
  mo.database = env->db;
  stack::MariaDB server(mo);
  ASSERT_FALSE(server.Start());
  ASSERT_FALSE(stack::LoadSchema(server.Login()));
  constexpr int64_t kUsers = 50000;
  constexpr int64_t kFirst = 1000000;  // seven digits: all ids in one statement are ~400 KB
  ASSERT_FALSE(server.RunAsAdmin(
      record::Sprintf("INSERT INTO wechat_subscription_log (user_id, app_id, channel_id, "
                      "template_id, tag, open_id) SELECT seq, 1001, 2, "
                      "'template-of-forty-three-characters-0123456', 'tag', "
                      "CONCAT('open-id-of-twenty-eight-', seq) FROM seq_%d_to_%d;"
                      "SET GLOBAL max_allowed_packet = 262144;",
                      kFirst, kFirst + kUsers - 1),
      env->db));
  // Connections made from now on get the small limit.
  db::Options o;
  o.Host = "127.0.0.1";
  o.Port = static_cast<unsigned>(server.Login().port);
  o.User = env->user;
  o.Password = env->password;
  o.Database = env->db;
  auto opened = db::Database::Open(o);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ctx_.db->Close();
  ctx_.db = std::make_shared<db::Database>(*opened);
  ctx_.db->SetMaxOpenConns(2);

  SetBrand(1);
  SetPacks({"0-0"}, {"0-0"});
  const uint32_t master = uniqueMaster();
  std::string ids;
  for (int64_t id = kFirst; id < kFirst + kUsers; ++id) {
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  const std::string printed = SendCaptured(record::Sprintf(
      R"({"game_user_id":[%s],"from_game_user_id":%d,"sub_page":"p"})", ids, master));

  EXPECT_EQ(count(printed, "retry:"), 0u);
  const auto errors = errorLines(printed);
  EXPECT_LE(errors.size(), 1u);
  for (const auto& line : errors) EXPECT_LT(line.size(), 4096u) << line.substr(0, 4096);
  auto stored = Get(RelayKey(master));
  ASSERT_TRUE(stored) << printed.substr(0, 4096);
  EXPECT_EQ(Json::parse(*stored)["subscribe_data"].size(), static_cast<size_t>(kUsers));
  (void)ctx_.redis8->Set(RelayKey(master), "", std::chrono::seconds(1));  // 5 MB less to keep
  auto pending = ctx_.db->Select(
      "SELECT COUNT(*) AS n FROM wechat_subscription_log WHERE "
      "send_type = 0");
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_EQ(pending->front().Get("n"), "0");
  ctx_.db->Close();
  server.Stop();
  std::filesystem::remove_all(dir);
}

// More ids than one request may carry: refused whole before any statement or push, committed,
// with one error line of bounded length.
TEST_F(DispatchTest, ARequestOfMoreIdsThanTheCapIsRefusedWhole) {
  SetBrand(1);
  SetPacks({"0-0"}, {"0-0"});
  std::string ids;
  for (size_t id = 1; id <= models::kMaxIdsPerRequest + 1; ++id) {
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  const uint32_t master = uniqueMaster();
  const std::string printed = SendCaptured(record::Sprintf(
      R"({"game_user_id":[%s],"from_game_user_id":%d,"sub_page":"p"})", ids, master));
  const auto errors = errorLines(printed);
  ASSERT_EQ(errors.size(), 1u) << printed.substr(0, 4096);
  EXPECT_THAT(errors[0], HasSubstr("request names 100001 user ids, more than the 100000"));
  EXPECT_LT(errors[0].size(), 4096u);
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(Get(RelayKey(master)));
}

}  // namespace
}  // namespace kafkagetui
