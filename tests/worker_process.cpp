/*
 * Prepares everything one worker run needs, then starts the worker on it. The Stack constructor
 * works in a fixed order: directory, test services, option defaults, fakes, settings, pack file.
 * The settings are rendered from the completed options, so the defaults must come first. A failed
 * step returns early and leaves ready_ false. A Worker is then started with the stack's directory
 * and Environment(), which carries the addresses of the fakes.
 */
#include "tests/worker_process.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <signal.h>

#include "lib/record/print.h"

#include "testing/env.h"

namespace workertest {

namespace fs = std::filesystem;

namespace {

std::string banner() {
  std::ifstream in(PW_BUILD_TIME_FILE);
  std::string buildTime;
  std::getline(in, buildTime);
  return "Version: 0.0.1\nBuildTime: " + buildTime + "\n\n";
}

}  // namespace

const std::string kBanner = banner();

Stack::Stack(StackOptions options) : options_(std::move(options)) {
  // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards.
  std::string pattern = (fs::path(::testing::TempDir()) / "pushworker.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  auto mysql = testenv::RequireMySql();
  auto redis = testenv::RequireRedis();
  auto kafka = testenv::RequireKafkaBrokers();
  // Returning here leaves velpush_ null, which is why the destructor and Environment() test it.
  if (!mysql || !redis || !kafka) return;
  // Defaults are written back into options_, so Options() reports the names the worker really
  // uses.
  if (options_.topic.empty()) options_.topic = testenv::UniqueName("push");
  if (options_.group.empty()) options_.group = testenv::UniqueName("group");
  if (options_.mysqlDatabase.empty()) options_.mysqlDatabase = mysql->db;
  if (options_.mysqlHost.empty())
    options_.mysqlHost = record::Sprintf("%s:%d", mysql->host, mysql->port);
  if (options_.redisAddr.empty()) options_.redisAddr = redis->addr;
  if (options_.redis8Addr.empty()) options_.redis8Addr = redis->addr;

  velpush_ = std::make_unique<fakevelpush::FakeVelPush>();
  if (auto err = velpush_->Start()) {
    ADD_FAILURE() << "fake VelPush: " << err.text();
    return;
  }
  settings_ = settingsFor(options_);
  apollo_.SetNamespace(std::string(kNamespace), {{"content", settings_}});
  if (auto err = apollo_.Start()) {
    ADD_FAILURE() << "fake configuration service: " << err.text();
    return;
  }

  const std::string pack = stack::PackYAML(options_.title, options_.contents, options_.packs);
  // The tag "test" gives getui_test.yaml. The temporary stream closes at the end of the statement,
  // so the file is complete before ready_ is set.
  std::ofstream(dir_ / ("getui_" + options_.brandTag + ".yaml")) << pack;
  ready_ = true;
}

Stack::~Stack() {
  apollo_.Stop();
  if (velpush_) velpush_->Stop();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

// Static because it runs while apollo_ is being initialised, before the constructor's body.
fakeapollo::Options Stack::apolloOptions() {
  fakeapollo::Options o;
  o.appId = kAppID;
  return o;
}

std::string Stack::settingsFor(const StackOptions& o) const {
  auto mysql = *testenv::RequireMySql();
  auto redis = *testenv::RequireRedis();
  stack::Settings s;
  s.logDir = dir_ / "log";
  s.logLevel = o.logLevel;
  s.brandID = o.brandID;
  s.brandTag = o.brandTag;
  s.mysqlHost = o.mysqlHost;
  s.mysqlDatabase = o.mysqlDatabase;
  s.mysqlUser = mysql.user;
  s.mysqlPassword = mysql.password;
  s.redisAddr = o.redisAddr;
  s.redisPassword = redis.password;
  s.redis8Addr = o.redis8Addr;
  s.redis8Password = redis.password;
  // Unlike the other addresses, the brokers are not defaulted in the constructor, so the fallback
  // is here.
  s.kafkaBrokers = o.kafkaBrokers.empty() ? *testenv::RequireKafkaBrokers() : o.kafkaBrokers;
  s.group = o.group;
  s.topic = o.topic;
  s.retryBudgetSeconds = o.retryBudgetSeconds;
  s.retryMaxAgeSeconds = o.retryMaxAgeSeconds;
  s.concurrency = o.concurrency;
  s.ledgerTtlSeconds = o.ledgerTtlSeconds;
  s.deadletterTopic = o.deadletterTopic;
  return stack::SettingsYAML(s);
}

void Stack::ServeSettings(const std::string& yaml) {
  settings_ = yaml;
  apollo_.SetNamespace(std::string(kNamespace), {{"content", settings_}});
}

std::vector<std::string> Stack::Environment() const {
  auto env = stack::WorkerEnvironment(apollo_.Address(), velpush_ ? velpush_->Endpoint() : "");
  env.push_back("PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS=" + std::to_string(kSessionTimeout.count()));
  return env;
}

Worker::Worker(const fs::path& dir, const std::vector<std::string>& env) {
  stack::Spawn spawn = stack::WorkerSpawn(PUSHWORKER_PATH, dir, env);
  spawn.pipes = true;
  auto err = process_.Start(spawn);
  EXPECT_FALSE(err) << err.text();
}

// A failed assertion returns from this function only; the calling test carries on.
void Worker::Signal(int sig) { ASSERT_EQ(::kill(process_.Pid(), sig), 0); }

}  // namespace workertest
