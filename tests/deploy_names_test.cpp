// The alerting rules (deploy/prometheus) and the dashboard (deploy/grafana) against a running
// worker: every metric name their expressions use is one the worker exports (or a recording
// rule defines), every label they match or group on is one the series have, and every
// expression parses (promtool). And the operator guide's list of series is the worker's.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "testing/env.h"
#include "tests/promql_names.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// PW_DEPLOY_DIR and PW_DOCS_DIR are macros the build must define. These paths are built in
// declaration order, so kDeploy has to stay above the two that append to it.
const fs::path kDeploy = PW_DEPLOY_DIR;
const fs::path kRules = kDeploy / "prometheus" / "pushworker.rules.yml";
const fs::path kDashboard = kDeploy / "grafana" / "pushworker.json";
const fs::path kOperations = fs::path(PW_DOCS_DIR) / "operations.md";

// Names the rules and the dashboard may use before the worker exports them, each with the
// change that brings it. Only these; anything else unknown fails.
const std::map<std::string, std::string> kNotYetExported = {};

// Labels that Prometheus adds to every scraped series, and the bucket bound of histograms.
const std::set<std::string> kTargetLabels = {"job", "instance"};

// One expression to check. where serves failure messages alone; expr is what the scanner and
// promtool read, so whoever fills it must have replaced Grafana's variables first.
struct Use {
  std::string where;  // "rule X" or "panel Y, target A"
  std::string expr;   // as PromQL, Grafana's variables expanded
};

// Every metric family of an exposition with the label names its samples carry.
std::map<std::string, std::set<std::string>> exportedNames(const std::string& exposition) {
  // Merely naming a key in this map creates it with an empty label set, so a family that has a
  // TYPE line but no sample counts as exported, with no label to match on.
  std::map<std::string, std::set<std::string>> out;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) {
      // The text "# TYPE " is 7 characters long, so the rest of the line splits into name and
      // type.
      std::istringstream fields(line.substr(7));
      std::string name, type;
      fields >> name >> type;
      out[name];
      // The exposition declares a histogram h once but carries its samples as h_sum, h_count and
      // h_bucket. Expressions use those names, so they are entered here even before a sample
      // appears.
      if (type == "histogram" || type == "summary") {
        out[name + "_sum"];
        out[name + "_count"];
      }
      if (type == "histogram") out[name + "_bucket"];
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t brace = line.find('{');
    const size_t space = line.find(' ');
    // npos is the largest size_t, so min works when one of the two is missing: for "x 1" there is
    // no brace, the space is at 1 and the name is "x".
    const std::string name = line.substr(0, std::min(brace, space));
    std::set<std::string>& labels = out[name];
    if (brace == std::string::npos || brace > space) continue;
    // name{a="x",b="y\"z"} value
    for (size_t i = brace + 1; i < line.size() && line[i] != '}';) {
      // i stands at the start of a label name here. For name{a="x",b="y\"z"} it starts at 5, finds
      // '=' at 6 and stores "a"; the value ends at 9, and past the comma the next name starts at
      // 11.
      const size_t eq = line.find('=', i);
      if (eq == std::string::npos) break;
      labels.insert(line.substr(i, eq - i));
      // The value is skipped, not stored. A backslash moves two characters on, so the quote in
      // y\"z does not end the value and a comma or brace inside it is not taken for syntax.
      size_t j = eq + 2;  // past ="
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      i = j + 1;
      if (i < line.size() && line[i] == ',') ++i;
    }
  }
  return out;
}

// label_values(SELECTOR, label) -> SELECTOR; label_values(label) -> "" (no series).
std::string templateQuery(const std::string& query) {
  const std::string prefix = "label_values(";
  if (!query.starts_with(prefix)) return query;
  // The last comma separates the label, because the selector may hold commas of its own:
  // label_values(up{a="x",b="y"}, job) gives up{a="x",b="y"}. A query without the prefix is
  // returned as it is.
  const size_t comma = query.rfind(',');
  if (comma == std::string::npos) return "";
  return query.substr(prefix.size(), comma - prefix.size());
}

// Walks the whole JSON tree depth first and appends to out in the order met. where is handed down,
// so a target nested in a panel is reported under the nearest title above it; the title is read
// before the expression for the same reason.
void dashboardUses(const nlohmann::json& node, const std::string& where, std::vector<Use>& out) {
  if (node.is_object()) {
    std::string here = where;
    if (node.contains("title") && node["title"].is_string()) {
      here = "panel \"" + node["title"].get<std::string>() + "\"";
    }
    if (node.contains("expr") && node["expr"].is_string()) {
      std::string ref = node.value("refId", "?");
      out.push_back({here + ", target " + ref,
                     promql::ExpandGrafanaVariables(node["expr"].get<std::string>())});
    }
    if (node.value("type", "") == "query" && node.contains("query")) {
      // A variable's query may be a string or an object with the text in its own "query" field. An
      // object without that field yields "", which adds no Use.
      const nlohmann::json& q = node["query"];
      const std::string text = q.is_string() ? q.get<std::string>() : q.value("query", "");
      if (std::string sel = templateQuery(text); !sel.empty()) {
        out.push_back({"variable " + node.value("name", "?"), promql::ExpandGrafanaVariables(sel)});
      }
    }
    for (const auto& [key, child] : node.items()) {
      // The "query" member was dealt with above, so the walk leaves it out. Strings and numbers
      // match neither branch and end the recursion.
      if (key != "query") dashboardUses(child, here, out);
    }
  } else if (node.is_array()) {
    for (const auto& child : node) dashboardUses(child, where, out);
  }
}

// promtool's verdict on a file of recording rules made of the expressions; "" when it is happy.
std::string promtoolRejects(const std::vector<Use>& uses) {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  const fs::path file =
      fs::path(::testing::TempDir()) / ("deploy-exprs-" + std::to_string(::getpid()) + ".yml");
  // The emitter does the quoting, so the colons, braces and quotes of PromQL cannot break the
  // YAML.
  YAML::Emitter yaml;
  yaml << YAML::BeginMap << YAML::Key << "groups" << YAML::Value << YAML::BeginSeq << YAML::BeginMap
       << YAML::Key << "name" << YAML::Value << "expressions" << YAML::Key << "rules" << YAML::Value
       << YAML::BeginSeq;
  for (size_t i = 0; i < uses.size(); ++i) {
    // Alert expressions are written as recording rules too, which need no more than a name and an
    // expression. The number is the index into uses, and the caller's legend leads from it back to
    // the rule or panel.
    yaml << YAML::BeginMap << YAML::Key << "record" << YAML::Value << "expr_" + std::to_string(i)
         << YAML::Key << "expr" << YAML::Value << uses[i].expr << YAML::EndMap;
  }
  yaml << YAML::EndSeq << YAML::EndMap << YAML::EndSeq << YAML::EndMap;
  std::ofstream(file) << yaml.c_str() << "\n";
  std::string out;
  // With 2>&1 the error text arrives through the same pipe. If promtool is not installed, the
  // shell itself exits with a non-zero status and its message becomes the verdict.
  FILE* p = ::popen(("promtool check rules " + file.string() + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for promtool to end, so the rules file may be removed only after it.
  const int status = ::pclose(p);
  fs::remove(file);
  return status == 0 ? "" : out;
}

// Checks the scanner by itself, since the deploy test below relies on what it finds. The cases
// cover what could pass for a series: durations such as 1h30m, inf and nan, words inside a quoted
// value, and __name__, which gives the name and is not listed as a label.
TEST(PromqlNamesTest, TellsSeriesFromFunctionsLabelsAndKeywords) {
  struct Case {
    const char* expr;
    std::vector<std::string> names;
    std::vector<std::string> labels;  // of all selectors, in order
    std::vector<std::string> grouping;
  } cases[] = {
      {"pushworker_ready == 0", {"pushworker_ready"}, {}, {}},
      {R"(sum by (pack, result) (rate(pushworker_pushes_total{result!="ok",job=~"a|b"}[5m])))",
       {"pushworker_pushes_total"},
       {"result", "job"},
       {"pack", "result"}},
      {R"(histogram_quantile(0.99, sum without (instance) (rate(x_bucket[1h30m:1m]))))",
       {"x_bucket"},
       {},
       {"instance"}},
      {R"(a:b:rate5m > 0 and on (job) sum(rate(c_total[10m] offset 5m)) == bool 0)",
       {"a:b:rate5m", "c_total"},
       {},
       {"job"}},
      {R"({__name__="by_name", topic="t"} * 12 * 3600 + 1e3)", {"by_name"}, {"topic"}, {}},
      {R"(absent(up{job="x"}) or vector(1) unless inf > nan)", {"up"}, {"job"}, {}},
      {"max(m) by (pack)", {"m"}, {}, {"pack"}},
      {R"(count(s{a="}{ sum_total"}))", {"s"}, {"a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    const promql::Names got = promql::Scan(c.expr);
    std::vector<std::string> names, labels;
    for (const auto& s : got.selectors) {
      names.push_back(s.name);
      labels.insert(labels.end(), s.labels.begin(), s.labels.end());
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(got.grouping, c.grouping);
  }
  // All three spellings of a variable become ".*", which fits a regex match, while the rate
  // interval becomes a real duration, 5m.
  EXPECT_EQ(promql::ExpandGrafanaVariables(
                R"(rate(m{job=~"$job",i=~"${instance:regex}",p="[[pack]]"}[$__rate_interval]))"),
            R"(rate(m{job=~".*",i=~".*",p=".*"}[5m]))");
}

// The exposition of a running worker that has handled one request, so that its partitions are
// held and their lag reported: then every family has series whose labels can be checked.
void scrapeAfterOneRequest(std::string& exposition) {
  // The result goes out through the parameter because gtest's ASSERT macros need a function
  // returning void. A failed one leaves this function only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  workertest::StackOptions options;
  options.packs = {{"1001-0", {"app-1001", "secret-1001"}}};
  workertest::Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  std::vector<std::string> env = stack.Environment();
  // Port 0 lets the system pick a free port; the real one is read from the worker's output below.
  env.push_back("PUSHWORKER_METRICS_ADDR=127.0.0.1:0");
  workertest::Worker worker(stack.Dir(), env);

  const std::string marker = "metrics on http://";
  ASSERT_TRUE(worker.WaitForOutput(marker)) << worker.Out();
  const size_t at = worker.Out().find(marker) + marker.size();
  const std::string addr = worker.Out().substr(at, worker.Out().find('/', at) - at);
  httplib::Client client(addr.substr(0, addr.rfind(':')),
                         std::stoi(addr.substr(addr.rfind(':') + 1)));
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  // A failed scrape gives an empty text, in which the loop below finds neither sign, so it tries
  // again.
  auto scrape = [&] {
    auto got = client.Get("/metrics");
    return got && got->status == 200 ? got->body : std::string();
  };

  reliability::Producer producer(*brokers, stack.Options().topic);
  ASSERT_GE(producer.Send(R"({"push_to_all":true,"push_to_all_data":["1001-0"]})"), 0);
  const auto deadline = Clock::now() + 90s;
  // Both signs must be in the same scrape: a lag series with labels, and a duration count of 1 for
  // the one request sent. The loop assigns exposition on each pass, so the caller gets the scrape
  // that met both.
  while ((exposition = scrape()).find("pushworker_consumer_lag{") == std::string::npos ||
         exposition.find("pushworker_request_duration_seconds_count 1") == std::string::npos) {
    ASSERT_LT(Clock::now(), deadline) << exposition << worker.Out();
    ASSERT_TRUE(worker.ReadFor(200ms)) << worker.Out();
  }
  worker.Signal(SIGTERM);
  const int exit = worker.Wait();
  // An unclean exit is reported but not fatal, so the caller still checks the names it scraped.
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << worker.Err();
}

// The metric names of the guide's table of series: its rows that begin with a name in
// backquotes.
std::set<std::string> documentedSeries(const fs::path& guide) {
  std::set<std::string> out;
  std::ifstream in(guide);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `pushworker_")) continue;
    // The row opens with "| `", 3 characters, so the name runs from there to the closing
    // backquote. Further names in the same row are not read.
    const size_t end = line.find('`', 3);
    out.insert(line.substr(3, end - 3));
  }
  return out;
}

TEST(DeployNamesTest, TheOperatorGuideListsEverySeriesTheWorkerExports) {
  std::string exposition;
  ASSERT_NO_FATAL_FAILURE(scrapeAfterOneRequest(exposition));
  // Families come from the TYPE lines alone, so a histogram is one name here, without the _sum,
  // _count and _bucket that exportedNames adds.
  std::set<std::string> families;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# TYPE pushworker_")) continue;
    families.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  ASSERT_GT(families.count("pushworker_requests_total"), 0u) << exposition;
  const std::set<std::string> documented = documentedSeries(kOperations);
  for (const auto& name : families) {
    EXPECT_GT(documented.count(name), 0u) << kOperations << " does not list " << name;
  }
  for (const auto& name : documented) {
    EXPECT_GT(families.count(name), 0u) << kOperations << " lists " << name
                                        << ", which the worker does not export";
  }
}

TEST(DeployNamesTest, RulesAndDashboardUseOnlyWhatTheWorkerExports) {
  std::string exposition;
  ASSERT_NO_FATAL_FAILURE(scrapeAfterOneRequest(exposition));

  const auto exported = exportedNames(exposition);
  ASSERT_GT(exported.count("pushworker_requests_total"), 0u) << exposition;

  // The rules: what each alert and recording rule uses, and what the recording rules define.
  std::vector<Use> uses;
  // Filled from all groups before an expression is checked, so a rule may use a name that a later
  // group records.
  std::set<std::string> recorded;
  const YAML::Node rules = YAML::LoadFile(kRules.string());
  for (const auto& group : rules["groups"]) {
    for (const auto& rule : group["rules"]) {
      const std::string name =
          rule["record"] ? rule["record"].as<std::string>() : rule["alert"].as<std::string>();
      if (rule["record"]) recorded.insert(name);
      uses.push_back({"rule " + name, rule["expr"].as<std::string>()});
    }
  }
  // Remembered so that the assertion below can tell that the dashboard added expressions of its
  // own.
  const size_t ruleUses = uses.size();
  std::ifstream dashboardFile(kDashboard);
  ASSERT_TRUE(dashboardFile) << kDashboard;
  const nlohmann::json dashboard = nlohmann::json::parse(dashboardFile);
  dashboardUses(dashboard, "dashboard", uses);
  ASSERT_GT(uses.size(), ruleUses) << "no expression found in " << kDashboard;

  std::set<std::string> pendingFuture;
  for (const Use& use : uses) {
    SCOPED_TRACE(use.where + ": " + use.expr);
    const promql::Names names = promql::Scan(use.expr);
    // An expression that names no series at all, such as a bare number, counts as a failure.
    EXPECT_FALSE(names.selectors.empty());
    // The labels an expression can group on: those of its exported series.
    std::set<std::string> available = kTargetLabels;
    // Cleared by a selector the worker does not export. The labels of a recorded series are not
    // known here, so the grouping check is skipped for the whole expression.
    bool allKnown = true;
    for (const promql::Selector& sel : names.selectors) {
      auto it = exported.find(sel.name);
      if (it == exported.end()) {
        allKnown = false;
        if (recorded.count(sel.name) > 0) continue;
        if (kNotYetExported.count(sel.name) > 0) {
          pendingFuture.insert(sel.name);
          continue;
        }
        ADD_FAILURE() << "the worker exports no metric " << sel.name;
        continue;
      }
      available.insert(it->second.begin(), it->second.end());
      for (const std::string& label : sel.labels) {
        // Prometheus adds these labels when it scrapes, so they are absent from the worker's own
        // text.
        if (kTargetLabels.count(label) > 0) continue;
        EXPECT_GT(it->second.count(label), 0u) << sel.name << " has no label " << label;
      }
    }
    if (!allKnown) continue;
    for (const std::string& label : names.grouping) {
      // The label needs to be on at least one of the expression's series, not on all of them.
      EXPECT_GT(available.count(label), 0u) << "no series of it has the label " << label;
    }
  }
  for (const auto& [name, why] : kNotYetExported) {
    if (exported.count(name) > 0) {
      std::cout << "note: " << name << " is exported now; drop it from kNotYetExported\n";
    }
  }

  // One promtool run takes all expressions together, whether or not the name checks above failed,
  // as those are not fatal.
  const std::string rejected = promtoolRejects(uses);
  std::string legend;
  for (size_t i = 0; i < uses.size(); ++i) {
    legend += "expr_" + std::to_string(i) + ": " + uses[i].where + "\n";
  }
  EXPECT_EQ(rejected, "") << legend;
}

}  // namespace
