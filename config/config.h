// Loading the server settings from the configuration service and applying their changes
// while the worker runs.
#pragma once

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
}

namespace config {

// Where the change handler counts the changes and the default Redis client's re-makes; both
// outlive the handler. Null: not counted.
struct Counts {
  const Metrics* settings = nullptr;
  const redis::Metrics* redis = nullptr;
};

// Starts the configuration client, publishes the server settings it filled into settings,
// prints them, and registers the change handler, which publishes every later change there. A
// client that cannot start is reported on standard output; the settings then hold what could
// be filled, and no later change is applied.
void Init(Settings& settings, Counts counts = {});

// Prints the settings block of these server settings to standard output, secrets masked.
void loadConfig(const EntityServer& current);

// The key of the first section start-up needs ("brand", "log", "mysql", "redis", "redis8",
// "kafka") that these server settings lack.
std::optional<std::string_view> MissingSection(const EntityServer& s);

// What the change handler does with a refilled record and its decode error: re-initialises
// the logger and the default Redis client where their sections changed, publishes the record
// into settings and prints it. Exposed so the handling of a change can be driven without a
// configuration service.
void applyChange(Settings& settings, const EntityServer& received, const record::Error& err,
                 Counts counts = {});

}  // namespace config
