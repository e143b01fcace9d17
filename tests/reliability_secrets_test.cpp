// A real worker with known secrets in every place it takes them from: the database and Redis
// passwords and further secret settings from the configuration service, the VelPush and Getui
// secrets from the pack file, the tokens VelPush hands out. It starts (its configuration client
// set up by agollo.json, with the local backup file), takes a settings change, a pack file
// change, several token renewals and pushes, and stops. None of the secrets may appear in its
// standard output, its standard error or any log file; the backup file, which must hold the
// settings, is readable by its owner only.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "lib/record/print.h"

#include "testing/env.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using namespace std::chrono_literals;
using reliability::Count;
using ::testing::HasSubstr;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kAliasPath = "/v1/message/push/alias";

std::string packFile(const std::string& velpushSecret, const std::string& getuiSecret,
                     const std::string& masterSecret) {
  return record::Sprintf(
      "title: Club\n"
      "content: {\"1\": \"XXXXX is waiting\"}\n"
      "velpushdata:\n"
      "  \"0-0\": {appid: app-secrets, secret: %s}\n"
      "data:\n"
      "  \"1001\": {packname: p, appid: a, appkey: k, secret: %s, mastersecret: %s}\n",
      velpushSecret, getuiSecret, masterSecret);
}

// Writes the file next to its place and renames it there, as an editor saves.
void replaceFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".new";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

TEST(ReliabilitySecretsTest, NoSecretReachesAnOutputOrALogAndTheBackupIsPrivate) {
  const std::string tag = testenv::UniqueName("s");
  const std::string velpushSecret = "VelPushSecret" + tag;
  const std::string velpushSecret2 = "VelPushSecretChanged" + tag;
  const std::string getuiSecret = "GetuiSecret" + tag;
  const std::string masterSecret = "MasterSecret" + tag;
  const std::string aliSecret = "AliAccessKeySecret" + tag;
  const std::string aliSecret2 = "AliAccessKeySecretChanged" + tag;
  const std::string authKey = "GsdkAuthKey" + tag;
  const std::string zjPassword = "ZhanjiPassword" + tag;

  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(71, 1001, 0, "inviter");
  db.AddUser(72, 1001, 0, "u72");
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-secrets", velpushSecret}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto mysql = testenv::RequireMySql();
  auto redis = testenv::RequireRedis();
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(mysql && redis && brokers);

  // Every secret setting the worker knows, with log files as in production.
  std::string yaml = stack.SettingsYAML();
  yaml.replace(yaml.find("savefile: false"), 15, "savefile: true");
  const std::string extra = record::Sprintf(
      "mysql_zhanji: {host: 127.0.0.1:1, database: zj, username: zj, password: %s}\n"
      "alilog: {endpoint: e, accessKeyId: id, accessKeySecret: %s, project: p, topic: t}\n"
      "gsdk: {ip: 127.0.0.1, port: 1, app_id: \"3\", auth_key: %s}\n",
      zjPassword, aliSecret, authKey);
  stack.ServeSettings(yaml + extra);
  replaceFile(stack.Dir() / "getui_test.yaml", packFile(velpushSecret, getuiSecret, masterSecret));

  // The configuration client set up from agollo.json instead of the environment, with the
  // local backup file.
  auto env = stack.Environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("agollo_"); });
  std::ofstream(stack.Dir() / "agollo.json") << record::Sprintf(
      R"({"appId":"%s","cluster":"default","namespaceNames":["%s"],"ip":"%s",)"
      R"("oneNamespaceMode":true,"tagname":"yaml","enable_local_cache":true})",
      std::string(Stack::kAppID), std::string(Stack::kNamespace), stack.Apollo().Address());

  auto& velpush = stack.VelPush();
  velpush.SetExpireIn(3);  // renewed at 90 % of that: a few renewals while the test runs
  Worker worker(stack.Dir(), env);
  ASSERT_TRUE(worker.WaitForOutput("】setting: ")) << worker.Out() << worker.Err();
  reliability::Producer producer(*brokers, stack.Options().topic);
  ASSERT_GE(producer.Send(R"({"game_user_id":[72],"from_game_user_id":71,"sub_page":"p"})"), 0);
  // Reads the worker's output while it waits, so the worker never blocks on a full pipe.
  auto waitForPushes = [&](const char* path, size_t n) {
    const auto deadline = Clock::now() + workertest::kLimit;
    while (velpush.Requests(path).size() < n && Clock::now() < deadline) worker.ReadFor(100ms);
    return velpush.Requests(path).size() >= n;
  };
  ASSERT_TRUE(waitForPushes(kAliasPath, 1)) << worker.Out() << worker.Err();

  // A settings change with a new secret.
  std::string changed = yaml + extra;
  changed.replace(changed.find(aliSecret), aliSecret.size(), aliSecret2);
  changed.replace(changed.find("run_mode: test"), 14, "run_mode: changed");
  stack.ServeSettings(changed);
  ASSERT_TRUE(worker.WaitForOutput(" RunMode:changed")) << worker.Out();
  // A pack file change with a new secret.
  replaceFile(stack.Dir() / "getui_test.yaml", packFile(velpushSecret2, getuiSecret, masterSecret));
  ASSERT_TRUE(worker.WaitForOutput("configuration changes file src: ")) << worker.Out();
  // Token renewals, and pushes with the renewed tokens.
  const auto deadline = Clock::now() + workertest::kLimit;
  while (Count(worker.Out(), "token 重新加载") < 3 && Clock::now() < deadline) {
    worker.ReadFor(200ms);
  }
  ASSERT_GE(Count(worker.Out(), "token 重新加载"), 3u) << worker.Out();
  ASSERT_GE(producer.Send(R"({"game_user_id":[72],"content":"again"})"), 0);
  ASSERT_TRUE(waitForPushes(kAliasPath, 2)) << worker.Out() << worker.Err();
  ASSERT_GE(producer.Send(R"({"push_to_all":true,"push_to_all_data":["0-0"],"content":"all"})"), 0);
  ASSERT_TRUE(waitForPushes("/v1/message/push/all", 1)) << worker.Out() << worker.Err();

  worker.Signal(SIGTERM);
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Err();

  const std::vector<std::string> tokens = velpush.Tokens();
  ASSERT_GE(tokens.size(), 3u);
  // Each token went out in the "token" header of a request, so it was the one the worker held.
  EXPECT_TRUE(velpush.Requests(kAliasPath)[1].Header("token").has_value());
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"MySQL password", mysql->password},
      {"Redis password", redis->password},
      {"VelPush secret", velpushSecret},
      {"changed VelPush secret", velpushSecret2},
      {"Getui secret", getuiSecret},
      {"Getui master secret", masterSecret},
      {"access key secret", aliSecret},
      {"changed access key secret", aliSecret2},
      {"auth key", authKey},
      {"second MySQL password", zjPassword},
  };
  for (const auto& t : tokens) secrets.emplace_back("token", t);

  std::vector<std::pair<std::string, std::string>> outputs = {{"standard output", worker.Out()},
                                                              {"standard error", worker.Err()}};
  size_t logFiles = 0;
  for (const auto& e : fs::recursive_directory_iterator(stack.Dir() / "log")) {
    if (!e.is_regular_file()) continue;
    ++logFiles;
    outputs.emplace_back(e.path().string(), reliability::ReadFile(e.path()));
  }
  ASSERT_GE(logFiles, 1u);
  for (const auto& [where, text] : outputs) {
    SCOPED_TRACE(where);
    for (const auto& [what, value] : secrets) {
      ASSERT_FALSE(value.empty()) << what;
      EXPECT_EQ(text.find(value), std::string::npos) << what << " in the clear";
    }
  }
  // The printouts show that they were there, masked.
  EXPECT_THAT(worker.Out(), HasSubstr("Password:***"));
  EXPECT_THAT(worker.Out(), HasSubstr("AccessKeySecret:***"));
  EXPECT_THAT(worker.Out(), HasSubstr("AuthKey:***"));
  EXPECT_THAT(worker.Out(), HasSubstr("secret:***"));
  EXPECT_THAT(worker.Out(), HasSubstr("authToken:***"));

  // The backup holds the settings (a restart without the service needs them), for its owner
  // only, and no half-written copy is left beside it.
  const fs::path backup = stack.Dir() / ".pushworker_default";
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0) << "no backup file";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(reliability::ReadFile(backup), HasSubstr(aliSecret2));
  for (const auto& e : fs::directory_iterator(stack.Dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pushworker_default.")) << e.path();
  }
}

}  // namespace
