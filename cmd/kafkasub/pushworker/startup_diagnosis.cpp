/*
 * Turns the error of a failed start-up step into one sentence that names the cause and the
 * settings to check. The functions ending in Failure only build text, and tellStartFailure writes
 * it out. Most of them work from their arguments alone; settingsFailure also sends requests to the
 * configuration service, so it can take noticeable time. Whether the line also goes to the logger
 * depends on a flag that loggerUp sets once and nothing here clears.
 */
#include "cmd/kafkasub/pushworker/startup_diagnosis.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "lib/apollo/apollo.h"
#include "lib/apollo/probe.h"
#include "lib/logs/logs.h"
#include "lib/record/print.h"

namespace entry {

namespace {

// A plain bool without a lock, which holds only while loggerUp and tellStartFailure stay on one
// thread.
bool toDayFile = false;

// A look at the configuration service must not hold up the exit for long.
constexpr std::chrono::milliseconds kProbeLimit{5000};

// MySQL's and Connector/C's numbers for the causes an operator mends differently.
constexpr int kAccessDenied = 1045;
constexpr int kDatabaseAccessDenied = 1044;
constexpr int kUnknownDatabase = 1049;
constexpr int kHostNotAllowed = 1130;
bool unreachable(int code) {
  // No local socket, no connection, unknown host, server gone or lost, a broken handshake.
  return code == 2002 || code == 2003 || code == 2005 || code == 2006 || code == 2013 ||
         code == 2026;
}

// Quotes each name and puts a comma between them, so app and db.yaml come out as "app", "db.yaml";
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += record::Sprintf("%q", n);
  }
  return out;
}

}  // namespace

void loggerUp() { toDayFile = true; }

// Standard error is written first, so the operator has the line before the logger is involved.
void tellStartFailure(std::string_view line) {
  const std::string text = "start failed: " + std::string(line);
  record::PrintLine(text, stderr);
  // The text is passed as an argument and not as the format, so a percent sign inside an error
  // message is not read as a verb.
  if (toDayFile) logs::Errorf("%s", text);
}

std::string metricsFailure(std::string_view addr, const record::Error& err) {
  return record::Sprintf(
      "the metrics listener cannot listen on PUSHWORKER_METRICS_ADDR=%q (%v); check the "
      "variable (an IPv4 address and port, e.g. 127.0.0.1:9108) and that no other process "
      "holds the port",
      std::string(addr), err);
}

std::string mysqlFailure(std::string_view host, std::string_view database, std::string_view user,
                         const record::Error& err) {
  const std::string h(host), d(database), u(user);
  // Codes with a remedy of their own return from the switch; the rest fall through to the checks
  // below. For example, 1045 points at the user name and password, while 2003 takes the default
  // branch and is then reported as unreachable.
  switch (err.code()) {
    case kAccessDenied:
      return record::Sprintf(
          "MySQL at %s refused the login of user %q (%v); check mysql.username and "
          "mysql.password in the settings",
          h, u, err);
    case kDatabaseAccessDenied:
      return record::Sprintf(
          "MySQL at %s refused user %q the database %q (%v); check mysql.database and the "
          "user's grants",
          h, u, d, err);
    case kUnknownDatabase:
      return record::Sprintf("MySQL at %s has no database %q (%v); check mysql.database", h, d,
                             err);
    case kHostNotAllowed:
      return record::Sprintf(
          "MySQL at %s does not let this host in (%v); check the user's host in its grants", h,
          err);
    default:
      break;
  }
  if (unreachable(err.code())) {
    return record::Sprintf(
        "MySQL at %s is unreachable (%v); check mysql.host and that the server runs and "
        "accepts connections from here",
        h, err);
  }
  // Any other code still gets a line, with the error itself as the only clue to the cause.
  return record::Sprintf("MySQL at %s (%v); check the mysql section of the settings", h, err);
}

std::string redisFailure(std::string_view section, std::string_view addr, int64_t db,
                         const record::Error& err) {
  const std::string s(section);
  // The section name is also the prefix of the keys to check: for redis8 the line names
  // redis8.addr, redis8.password and redis8.db.
  return record::Sprintf(
      "Redis of the %s section at %s, database %d (%v); check %s.addr, %s.password and "
      "%s.db, and that the server runs",
      s, std::string(addr), db, err, s, s, s);
}

std::string packFileFailure(std::string_view name) {
  std::error_code ec;
  // The overload with an error code does not throw when the directory cannot be read; the line
  // then says "the working directory" in place of a path.
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  return record::Sprintf(
      "the pack file %s.yaml in %s cannot be read or watched; check that it exists, that the "
      "worker's user may read it and that it is valid YAML",
      std::string(name), ec ? std::string("the working directory") : dir.string());
}

std::string velPushFailure(const char* endpoint, const record::Error& err) {
  // Tested before the endpoint is made into a std::string below, which must not be built from a
  // null pointer.
  if (endpoint == nullptr || *endpoint == '\0') {
    return "VELPUSH_ENDPOINT is not set; set it to the VelPush base address "
           "(http:// or https://, a host and an optional port, nothing after)";
  }
  return record::Sprintf(
      "no VelPush client from VELPUSH_ENDPOINT=%q and the pack file (%v); check the variable "
      "(http:// or https://, a host and an optional port, nothing after) and the pack file's "
      "packs",
      std::string(endpoint), err);
}

std::string settingsFailure(std::string_view missing, const apollo::Client* client) {
  const std::string section(missing);
  // Without a client there is no configuration to ask about, so this must return before client is
  // dereferenced.
  if (!client) {
    return record::Sprintf(
        "no server settings (no section %q): no configuration service is named; set "
        "agollo_appid, agollo_cluster, agollo_namespaces and agollo_ip in the environment, or "
        "put agollo.json in the working directory",
        section);
  }
  const apollo::Conf& conf = client->config();
  std::vector<std::string> answered;
  // Namespaces are asked in their configured order and the first one that fails decides the line;
  // later ones are not asked. With answers 200 and then 404, the second namespace is the one
  // named.
  for (const std::string& ns : conf.NameSpaceNames) {
    // Each request gets the whole limit anew; it is not shared among the namespaces.
    auto status = apollo::NamespaceStatus(conf, ns, kProbeLimit);
    // A result that is not ok carries no status at all, so it has to be ruled out before *status
    // is read.
    if (!status.ok()) {
      return record::Sprintf(
          "no server settings (no section %q): the configuration service at %s is "
          "unreachable (%v); check agollo_ip and that the service runs",
          section, conf.IP, status.error());
    }
    if (*status == 404) {
      return record::Sprintf(
          "no server settings (no section %q): the configuration service at %s answered 404 "
          "for app %q, cluster %q, namespace %q; check agollo_appid, agollo_cluster and "
          "agollo_namespaces (a YAML namespace's name ends with .yaml)",
          section, conf.IP, conf.AppID, conf.Cluster, ns);
    }
    if (*status != 200) {
      return record::Sprintf(
          "no server settings (no section %q): the configuration service at %s answered "
          "status %d for app %q, cluster %q, namespace %q; check the service",
          section, conf.IP, *status, conf.AppID, conf.Cluster, ns);
    }
    answered.push_back(ns);
  }
  // Every failure has returned by now, so an empty list means the loop had no namespace to ask.
  if (answered.empty()) {
    return record::Sprintf(
        "no server settings (no section %q): no namespace is named; check agollo_namespaces",
        section);
  }
  // All namespaces answered 200 here, which leaves their content, or the way it is read, as the
  // thing to check.
  return record::Sprintf(
      "no server settings (no section %q): the configuration service at %s answered for app "
      "%q, cluster %q, namespace %s without them; check the namespace's content, "
      "agollo_tagname=yaml and agollo_onenamespacemode=1",
      section, conf.IP, conf.AppID, conf.Cluster, joined(answered));
}

}  // namespace entry
