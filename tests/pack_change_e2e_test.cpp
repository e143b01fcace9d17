// Pack file changes through a real worker: a pack added while it runs pushes its users from the
// next request on, with a token taken when the file changed; a changed secret takes a new token
// and the next push carries it.
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "lib/record/print.h"

#include "testing/env.h"
#include "testing/stack/worker.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using reliability::Count;
using ::testing::HasSubstr;
using ::testing::Not;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kTokenPath = "/v1/auth/token";
constexpr const char* kNewClientLine = "【velpush.Client】 key:1003-0 ";

// Writes the file next to its place and renames it there, as an editor saves.
void replaceFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".new";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

TEST(PackChangeE2ETest, AddedPackPushesOnTheNextRequestAndAChangedSecretTakesANewToken) {
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(81, 1001, 0, "inviter");
  db.AddUser(82, 1003, 0, "u82");
  StackOptions options;
  options.mysqlDatabase = db.Name();
  std::map<std::string, workertest::Pack> packs = {{"0-0", {"app-default", "secret-0"}}};
  options.packs = packs;
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  auto& velpush = stack.VelPush();
  const fs::path packFile = stack.Dir() / "getui_test.yaml";
  auto writePacks = [&] {
    replaceFile(packFile, stack::PackYAML(options.title, options.contents, packs));
  };

  Worker worker(stack.Dir(), stack.Environment());
  reliability::Producer producer(*brokers, stack.Options().topic);
  const std::string request = R"({"game_user_id":[82],"from_game_user_id":81,"sub_page":"p"})";
  auto pushed = [&](size_t n) {
    return reliability::WaitFor(worker, [&] { return velpush.Requests(kAliasPath).size() >= n; });
  };
  auto lastPushToken = [&] {
    auto sent = velpush.Requests(kAliasPath);
    return sent.empty() ? std::string() : sent.back().Header("token").value_or("");
  };

  // Without a pack of its own, app 1003 is served by the default pack.
  ASSERT_GE(producer.Send(request), 0);
  ASSERT_TRUE(pushed(1)) << worker.Out() << worker.Err();
  EXPECT_THAT(lastPushToken(), ::testing::StartsWith("tok-app-default-"));

  // Its own pack added: the client and its token come with the file change, the next request
  // pushes through it.
  packs["1003-0"] = {"app-1003", "secret-1"};
  writePacks();
  ASSERT_TRUE(reliability::WaitFor(worker, [&] { return Count(worker.Out(), kNewClientLine) >= 1; }))
      << worker.Out();
  EXPECT_THAT(worker.Out(), HasSubstr(std::string(kNewClientLine) +
                                      "GeTuiClient(AppId: app-1003, AppSecret：*** authToken: ***)"
                                      "  err:<nil>"));
  const std::string firstToken = velpush.Tokens().back();
  ASSERT_THAT(firstToken, ::testing::StartsWith("tok-app-1003-"));
  ASSERT_GE(producer.Send(request), 0);
  ASSERT_TRUE(pushed(2)) << worker.Out() << worker.Err();
  EXPECT_EQ(lastPushToken(), firstToken);

  // Its secret changed: a token requested with the new secret, and the next push carries it.
  packs["1003-0"] = {"app-1003", "secret-2"};
  writePacks();
  ASSERT_TRUE(reliability::WaitFor(worker, [&] { return Count(worker.Out(), kNewClientLine) >= 2; }))
      << worker.Out();
  const auto tokenRequests = velpush.Requests(kTokenPath);
  ASSERT_FALSE(tokenRequests.empty());
  EXPECT_EQ(Json::parse(tokenRequests.back().body)["app_secret"], "secret-2");
  const std::string secondToken = velpush.Tokens().back();
  ASSERT_THAT(secondToken, ::testing::StartsWith("tok-app-1003-"));
  ASSERT_NE(secondToken, firstToken);
  ASSERT_GE(producer.Send(request), 0);
  ASSERT_TRUE(pushed(3)) << worker.Out() << worker.Err();
  EXPECT_EQ(lastPushToken(), secondToken);

  EXPECT_THAT(worker.Out(), Not(HasSubstr("velpush no client for pack key")));
  EXPECT_EQ(velpush.Requests(kAliasPath).size(), 3u) << "one push per request";
  reliability::StopInOrder(worker);
}

}  // namespace
