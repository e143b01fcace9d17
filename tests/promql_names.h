// The metric names and label names an expression refers to, for checking deployed rules and
// dashboards against what the worker exports. Not a PromQL parser (promtool checks the syntax):
// it tells series selectors from function names, grouping lists, label matchers, strings,
// durations and keywords.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace promql {

struct Selector {
  std::string name;                 // the metric name (also from {__name__="..."})
  std::vector<std::string> labels;  // label names of its matchers, __name__ left out
};

struct Names {
  std::vector<Selector> selectors;
  std::vector<std::string> grouping;  // label names of by/without/on/ignoring/group_* lists
};

Names Scan(std::string_view expr);

// Grafana's variables replaced by values PromQL accepts: interval variables by a duration,
// every other $name, ${name}, ${name:fmt} and [[name]] by ".*" (they stand in label matchers).
std::string ExpandGrafanaVariables(std::string_view expr);

}  // namespace promql
