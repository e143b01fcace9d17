// Loading the server settings from the configuration service and applying their changes
// while the worker runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/record/error.h"

#include "config/entity.h"
#include "config/settings.h"

namespace apollo {
struct ChangeEvent;
}

namespace config {

// Starts the configuration client, publishes the server settings it filled into settings,
// prints them, and registers the change handler, which publishes every later change there. A
// client that cannot start is reported on standard output; the settings then hold what could
// be filled, and no later change is applied.
void Init(Settings& settings);

// Prints the settings block of these server settings to standard output, secrets masked.
void loadConfig(const EntityServer& current);

// The key of the first section start-up needs ("brand", "log", "mysql", "redis", "redis8",
// "kafka") that these server settings lack.
std::optional<std::string_view> MissingSection(const EntityServer& s);

// What the change handler does with a refilled record and its decode error: re-initialises
// the logger and the default Redis client where their sections changed, publishes the record
// into settings and prints it. Exposed so the handling of a change can be driven without a
// configuration service.
void applyChange(Settings& settings, const EntityServer& received, const record::Error& err);

}  // namespace config
