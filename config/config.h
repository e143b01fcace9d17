// Loading the server settings from the configuration service and applying their changes
// while the worker runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/record/error.h"

#include "config/entity.h"
#include "config/metrics.h"
#include "config/settings.h"
#include "pkg/redis/metrics.h"

namespace apollo {
struct ChangeEvent;
class Client;
}

namespace config {

// Where the change handler counts the changes and the results of the default Redis client's
// rebuilds; both outlive the handler. Null: not counted.
struct Counts {
  const Metrics* settings = nullptr;
  const redis::Metrics* redis = nullptr;
};

// What the owner of the logger and the Redis clients does with a changed section: rebuilds
// that part and returns what failed (the part then stays as it was). Unset: nothing is rebuilt.
struct Rebuild {
  std::function<record::Error(const EntityLog&)> log;
  std::function<record::Error(const EntityRedis&)> redis;
};

// Starts a configuration client (named by the agollo_* environment variables, or agollo.json),
// publishes the server settings it filled into settings, prints them, and registers the change
// handler, which publishes every later change there and hands a changed log or redis section
// to rebuild. A client that cannot start is reported on standard output; the settings then
// hold what could be filled, and no later change is applied. Returns the client (null when
// none is named), whose caller stops it: its poller and its handler task run until then.
// settings, rebuild's functions and counts must outlive the client.
std::shared_ptr<apollo::Client> Init(Settings& settings, Rebuild rebuild, Counts counts = {});

// Prints the settings block of these server settings to standard output, secrets masked.
void loadConfig(const EntityServer& current);

// The key of the first section start-up needs ("brand", "log", "mysql", "redis", "redis8",
// "kafka") that these server settings lack.
std::optional<std::string_view> MissingSection(const EntityServer& s);

// What the change handler does with a refilled record and its decode error: hands the log
// and redis sections that changed to rebuild, publishes the record into settings and prints
// it. Exposed so the handling of a change can be driven without a configuration service.
void applyChange(Settings& settings, const EntityServer& received, const record::Error& err,
                 const Rebuild& rebuild, Counts counts = {});

}  // namespace config
