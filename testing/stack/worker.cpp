/*
 * Builds the texts and the process description that a worker is started with. The YAML builders
 * and the placeholder filler work purely on strings and leave writing or serving the result to the
 * caller. Values that may hold special characters go through one quoting helper, so they cannot
 * change the structure of the document. The environment list made here is meant to be moved into
 * the spawn description, which starts nothing by itself.
 */
#include "testing/stack/worker.h"

#include "lib/record/json.h"
#include "lib/record/print.h"

namespace stack {

namespace {

// A JSON string is also a valid double-quoted YAML scalar, so a colon, a "#" or a quote in a
// password stays part of the value.
std::string q(std::string_view s) { return record::QuoteJSON(s); }

}  // namespace

std::string QuotedList(const std::string& commaSeparated) {
  std::string list;
  // The "<=" gives the empty item after a trailing comma its turn: "a," yields "a" and "", and an
  // empty input yields one empty item. Spaces around commas are kept.
  for (size_t start = 0; start <= commaSeparated.size();) {
    size_t comma = commaSeparated.find(',', start);
    if (comma == std::string::npos) comma = commaSeparated.size();
    if (!list.empty()) list += ", ";
    list += q(commaSeparated.substr(start, comma - start));
    start = comma + 1;
  }
  return list;
}

std::string SettingsYAML(const Settings& s) {
  std::string retry;
  // Presence decides, not the value: a budget of 0 is still written. With 5 and 60 the section
  // becomes "retry: {budget_seconds: 5, max_age_seconds: 60}".
  if (s.retryBudgetSeconds) retry += record::Sprintf("budget_seconds: %d", *s.retryBudgetSeconds);
  if (s.retryMaxAgeSeconds) {
    if (!retry.empty()) retry += ", ";
    retry += record::Sprintf("max_age_seconds: %d", *s.retryMaxAgeSeconds);
  }
  if (!retry.empty()) retry = "retry: {" + retry + "}\n";
  const std::string ledger =
      s.ledgerTtlSeconds ? record::Sprintf("ledger: {ttl_seconds: %d}\n", *s.ledgerTtlSeconds)
                         : std::string();
  // The arguments follow the order of the format's verbs, so a new key needs its value at the same
  // position. `retry` and `ledger` bring their own line ends and leave no blank line when empty.
  // The run mode goes in unquoted.
  return record::Sprintf(
      "port: 8080\nrun_mode: %s\n"
      "log: {dir: %s, file: pushworker, level: %d, savefile: %s}\n"
      "brand: {id: %d, tag: %s}\n"
      "mysql: {host: %s, database: %s, username: %s, password: %s, max_idle: 2, "
      "max_conncetion: %d}\n"
      "redis: {addr: %s, password: %s, db: 0, pool_size: %d, pool_timeout: 3}\n"
      "redis8: {addr: %s, password: %s, db: 8, pool_size: %d, pool_timeout: 3}\n"
      "kafka: {brokers: [%s], groupid: %s, topic_getui: %s%s%s}\n%s%s",
      s.runMode, q(s.logDir.string()), s.logLevel, s.saveFile ? "true" : "false", s.brandID,
      q(s.brandTag), q(s.mysqlHost), q(s.mysqlDatabase), q(s.mysqlUser), q(s.mysqlPassword),
      s.mysqlMaxConnections, q(s.redisAddr), q(s.redisPassword), s.redisPoolSize,
      q(s.redis8Addr), q(s.redis8Password), s.redisPoolSize,
      QuotedList(s.kafkaBrokers), q(s.group), q(s.topic),
      s.concurrency > 0 ? record::Sprintf(", concurrency: %d", s.concurrency) : std::string(),
      s.deadletterTopic.empty() ? std::string()
                                : record::Sprintf(", topic_deadletter: %s", q(s.deadletterTopic)),
      retry, ledger);
}

record::Result<std::string> FillPlaceholders(const std::string& text,
                                             const std::map<std::string, std::string>& values) {
  std::string out;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string_view line(text.data() + lineStart, lineEnd - lineStart);
    const size_t first = line.find_first_not_of(" \t");
    // Only a line that starts with "#" after blanks counts as a comment; a placeholder in a
    // comment behind a value still needs an entry in `values`.
    const bool comment = first != std::string_view::npos && line[first] == '#';
    for (size_t i = 0; i < line.size();) {
      const size_t at = line.find('@', i);
      // When no "@" is found, `close` becomes npos too, so the one check below covers both a line
      // without "@" and a single unpaired one.
      const size_t close = at == std::string_view::npos ? at : line.find('@', at + 1);
      if (close == std::string_view::npos) {
        out.append(line.substr(i));
        break;
      }
      const std::string name(line.substr(at + 1, close - at - 1));
      const bool placeholder =
          !name.empty() &&
          name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
      out.append(line.substr(i, at - i));
      if (!placeholder || comment) {
        out.append(line.substr(at, close - at));
        // The closing "@" is not consumed, as it may open the next name: in "a@b@NAME@" the pair
        // around "b" is copied as "@b", then "@NAME@" is found and filled.
        i = close;
        continue;
      }
      auto it = values.find(name);
      if (it == values.end()) return record::Error("no value for the placeholder @" + name + "@");
      // The value goes straight to the output and is not scanned again, so an "@" inside it stays
      // literal.
      out += it->second;
      i = close + 1;
    }
    if (lineEnd < text.size()) out += '\n';
    lineStart = lineEnd + 1;
  }
  return out;
}

std::string PackYAML(const std::string& title, const std::map<int64_t, std::string>& contents,
                     const std::map<std::string, Pack>& packs) {
  std::string pack = "title: " + q(title) + "\ncontent:\n";
  // The number is quoted to make the key a string: 7 with "hi" gives "7": "hi". The map puts the
  // entries in ascending order.
  for (const auto& [n, text] : contents) pack += record::Sprintf("  \"%d\": %s\n", n, q(text));
  pack += "velpushdata:\n";
  // Without the empty mapping the key would have a null value in YAML.
  if (packs.empty()) pack += "  {}\n";
  for (const auto& [key, p] : packs) {
    pack += "  " + q(key) + ": {appid: " + q(p.appID) + ", secret: " + q(p.secret) + "}\n";
  }
  return pack;
}

std::vector<std::string> WorkerEnvironment(const std::string& apolloAddr,
                                           const std::string& velpushEndpoint,
                                           const std::string& metricsAddr) {
  // A metrics address of the caller's would have every worker compete for one port; a session
  // of the caller's is for its own workers to choose.
  auto env = EnvironmentWithout({"agollo_", "VELPUSH_ENDPOINT=", "PUSHWORKER_METRICS_ADDR=",
                                 "PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS=",
                                 "PW_TEST_MYSQL_PASSWORD=", "PW_TEST_REDIS_PASSWORD="});
  env.push_back("agollo_appid=" + std::string(kAppID));
  env.push_back("agollo_cluster=default");
  env.push_back("agollo_namespaces=" + std::string(kNamespace));
  env.push_back("agollo_ip=" + apolloAddr);
  env.push_back("agollo_tagname=yaml");
  env.push_back("agollo_onenamespacemode=1");  // "true" does not count
  // An empty argument leaves the variable out altogether instead of setting it to an empty value.
  if (!velpushEndpoint.empty()) env.push_back("VELPUSH_ENDPOINT=" + velpushEndpoint);
  if (!metricsAddr.empty()) env.push_back("PUSHWORKER_METRICS_ADDR=" + metricsAddr);
  return env;
}

Spawn WorkerSpawn(const std::filesystem::path& program, const std::filesystem::path& dir,
                  std::vector<std::string> env) {
  Spawn s;
  // The program gets no arguments; fields of Spawn not set here keep their defaults.
  s.argv = {program.string()};
  s.env = std::move(env);
  s.dir = dir;
  return s;
}

}  // namespace stack
