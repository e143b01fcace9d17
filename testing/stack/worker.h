// What a worker process of the tests, the benchmarks and the local stack is given: the settings
// document the fake configuration service serves, the pack file in its working directory, the
// environment that points it at the fakes, and how it is started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/error.h"

#include "testing/stack/process.h"

namespace stack {

// The configuration service's application and namespace the worker is pointed at.
inline constexpr std::string_view kAppID = "pushworker";
inline constexpr std::string_view kNamespace = "pushworker.yaml";

// The sections a worker needs, each with its service's address and login.
struct Settings {
  std::string runMode = "test";
  std::filesystem::path logDir;
  int64_t logLevel = 3;
  bool saveFile = false;
  int64_t brandID = 2;
  std::string brandTag = "test";
  std::string mysqlHost;  // "host:port"
  std::string mysqlDatabase;
  std::string mysqlUser;
  std::string mysqlPassword;
  std::string redisAddr;
  std::string redisPassword;
  std::string redis8Addr;
  std::string redis8Password;
  std::string kafkaBrokers;  // "host:port,host:port"
  std::string group;
  std::string topic;
  // The retry section's budget_seconds; unset: no retry section (the default budget).
  std::optional<int64_t> retryBudgetSeconds;
  // The retry section's max_age_seconds; unset: left out (the default max age).
  std::optional<int64_t> retryMaxAgeSeconds;
  int64_t concurrency = 0;  // the kafka section's; 0 leaves it out
  // The ledger section's ttl_seconds; unset: no ledger section (the default ttl).
  std::optional<int64_t> ledgerTtlSeconds;
  // The kafka section's topic_deadletter; empty leaves it out.
  std::string deadletterTopic;
  int64_t mysqlMaxConnections = 4;
  int64_t redisPoolSize = 2;  // both clients'
};
std::string SettingsYAML(const Settings& s);

// `text` with every @NAME@ replaced by values.at(NAME), taken literally; an error names a
// placeholder outside a comment line that `values` does not fill.
record::Result<std::string> FillPlaceholders(const std::string& text,
                                             const std::map<std::string, std::string>& values);
// "a, b" -> "\"a\", \"b\"": a broker list as the items of a YAML flow sequence.
std::string QuotedList(const std::string& commaSeparated);

struct Pack {
  std::string appID;
  std::string secret;
};
// A pack file (getui_<tag>.yaml): the title, the default texts by number, the packs by key.
std::string PackYAML(const std::string& title, const std::map<int64_t, std::string>& contents,
                     const std::map<std::string, Pack>& packs);

// This process's environment for a worker: the configuration client's variables for the fake
// at `apolloAddr`, VELPUSH_ENDPOINT, and PUSHWORKER_METRICS_ADDR when `metricsAddr` is set.
// The test services' passwords are left out: the worker gets them from its settings only.
std::vector<std::string> WorkerEnvironment(const std::string& apolloAddr,
                                           const std::string& velpushEndpoint,
                                           const std::string& metricsAddr = "");

// How a worker is started in `dir`: the program, its environment, its own session.
Spawn WorkerSpawn(const std::filesystem::path& program, const std::filesystem::path& dir,
                  std::vector<std::string> env);

}  // namespace stack
