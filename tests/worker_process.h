// The built worker as a process in a working directory of its own, with the test services'
// settings served by an in-process fake configuration service, a pack file, and an
// in-process fake VelPush. Its standard output and standard error are read through pipes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "testing/fakeapollo/server.h"
#include "testing/fakevelpush/fake_velpush.h"
#include "testing/stack/process.h"
#include "testing/stack/worker.h"

namespace workertest {

// The banner of the worker this build made: its version and the build time it was configured
// with.
extern const std::string kBanner;

// Generous: only a hung worker reaches it.
inline constexpr std::chrono::seconds kLimit{60};

// The group session of the tests' workers (PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS) and of the
// consumers that join their groups beside them. The test broker holds each rebalance after a
// group's first join open for the last joiner's session less a second, and keeps a killed
// member for a whole session: 6 s instead of the default's 30 s is what makes a restart or a
// hand-over take seconds, not half a minute.
inline constexpr std::chrono::milliseconds kSessionTimeout{6000};

using Pack = stack::Pack;

// What the worker's settings say; the services come from the test environment.
struct StackOptions {
  int64_t brandID = 2;
  std::string brandTag = "test";
  int64_t logLevel = 3;
  std::map<std::string, Pack> packs;  // pack key -> credentials
  std::string title = "Club";
  std::map<int64_t, std::string> contents = {{1, "Your club is waiting"}};
  std::string topic;          // empty: a name of its own
  std::string group;          // empty: a name of its own
  std::string mysqlDatabase;  // empty: the test environment's database
  // Replaces parts of the generated settings; "" leaves them as they are.
  std::string mysqlHost;
  std::string redisAddr;  // the "redis" section's: the push ledger
  std::string redis8Addr;
  std::string kafkaBrokers;  // "host:port,host:port"; a private testenv::KafkaCluster's
  // The retry section's budget_seconds; unset: no retry section (the default budget).
  std::optional<int64_t> retryBudgetSeconds;
  // The retry section's max_age_seconds; unset: left out (the default max age).
  std::optional<int64_t> retryMaxAgeSeconds;
  int64_t concurrency = 0;  // the kafka section's; 0 leaves it out
  // The ledger section's ttl_seconds; unset: no ledger section (the default ttl).
  std::optional<int64_t> ledgerTtlSeconds;
  std::string deadletterTopic;  // the kafka section's topic_deadletter; empty leaves it out
};

// The working directory, the fakes and the settings of one worker run. Fails the current test
// (ASSERT-style: check Ready()) when a test service is missing.
class Stack {
 public:
  explicit Stack(StackOptions options = {});
  ~Stack();

  bool Ready() const { return ready_; }
  const std::filesystem::path& Dir() const { return dir_; }
  const StackOptions& Options() const { return options_; }
  fakeapollo::Server& Apollo() { return apollo_; }
  fakevelpush::FakeVelPush& VelPush() { return *velpush_; }
  // The settings namespace's YAML as served.
  const std::string& SettingsYAML() const { return settings_; }
  // Serves a new settings document (the worker sees it through its long poll).
  void ServeSettings(const std::string& yaml);
  // The environment of the worker: this process's plus the configuration client's variables.
  std::vector<std::string> Environment() const;

  static constexpr std::string_view kAppID = stack::kAppID;
  static constexpr std::string_view kNamespace = stack::kNamespace;

 private:
  static fakeapollo::Options apolloOptions();
  std::string settingsFor(const StackOptions& o) const;

  StackOptions options_;
  bool ready_ = false;
  std::filesystem::path dir_;
  fakeapollo::Server apollo_{apolloOptions()};
  std::unique_ptr<fakevelpush::FakeVelPush> velpush_;
  std::string settings_;
};

class Worker {
 public:
  Worker(const std::filesystem::path& dir, const std::vector<std::string>& env);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Reads until standard output holds text; false at the limit or when both pipes closed.
  bool WaitForOutput(std::string_view text) { return process_.WaitForOutput(text, kLimit); }
  bool WaitForError(std::string_view text) { return process_.WaitForError(text, kLimit); }
  // Reads what arrives for `d` (a worker that writes much blocks unless someone reads); false
  // once both pipes have closed.
  bool ReadFor(std::chrono::milliseconds d) { return process_.ReadFor(d); }
  void Signal(int sig);
  // Reads both pipes to their end and reaps the worker; its wait status, or -1 at the limit.
  int Wait() { return process_.Wait(kLimit); }

  const std::string& Out() const { return process_.Out(); }
  const std::string& Err() const { return process_.Err(); }
  // Forgets what has been read so far, so a long run's output does not pile up.
  void ClearOutput() { process_.ClearOutput(); }
  pid_t Pid() const { return process_.Pid(); }

 private:
  stack::Process process_;  // killed with the object when still running
};

}  // namespace workertest
