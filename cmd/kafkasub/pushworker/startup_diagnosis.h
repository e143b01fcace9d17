// What an operator reads when a start fails: one line on standard error (which the service
// manager's journal keeps) naming the cause and what to check, besides the failure lines the
// start-up steps write themselves. Once the logger is up the line goes to the day file too.
// For the main thread during start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/record/error.h"

namespace apollo {
class Client;
}

namespace entry {

// Writes "start failed: " and line to standard error, and at error level to the day file
// once loggerUp() has been called.
void tellStartFailure(std::string_view line);
// From here on tellStartFailure writes to the day file as well.
void loggerUp();

// The lines of each failing step. Passwords are never part of them.
std::string metricsFailure(std::string_view addr, const record::Error& err);
std::string mysqlFailure(std::string_view host, std::string_view database, std::string_view user,
                         const record::Error& err);
std::string redisFailure(std::string_view section, std::string_view addr, int64_t db,
                         const record::Error& err);
std::string packFileFailure(std::string_view name);
std::string velPushFailure(const char* endpoint, const record::Error& err);
// Asks the configuration service the start-up read its settings from about each namespace and
// tells why the section `missing` is not among what it answered: the service unreachable, a
// 404 for the app, cluster and namespace asked for, or an answer without the server settings.
// client: the one start-up made, null when none was named.
std::string settingsFailure(std::string_view missing, const apollo::Client* client);

}  // namespace entry
