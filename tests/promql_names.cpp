/*
 * Pulls the metric selectors, with their label names, and the grouping labels out of a PromQL
 * expression without building a syntax tree. Scan turns the text into a flat token list and walks
 * it once, telling metric names from functions, aggregations and keywords by word lists and by the
 * token that follows. Malformed input raises no error: an unclosed string or bracket just ends the
 * scan. ExpandGrafanaVariables is a separate pass over raw text that replaces dashboard variables,
 * whose syntax the tokenizer does not know.
 */
#include "tests/promql_names.h"

#include <cctype>
#include <set>

namespace promql {

namespace {

// The colon counts as a letter, so a recording rule name such as job:errors:rate5m stays one
// token. The cast matters because std::isalpha is undefined for negative char values.
bool identStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool identChar(char c) { return identStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

struct Token {
  enum Kind { kIdent, kString, kNumber, kPunct } kind;
  std::string text;
};

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#') {  // a comment runs to the end of the line
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '"' || c == '\'' || c == '`') {
      std::string text;
      for (++i; i < s.size() && s[i] != c; ++i) {
        // Drops the backslash and keeps the next character as it is, so an escaped quote does not
        // end the string. Backquoted strings are raw and skip this.
        if (s[i] == '\\' && c != '`' && i + 1 < s.size()) ++i;
        text += s[i];
      }
      ++i;
      out.push_back({Token::kString, text});
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < s.size() &&
                std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // Numbers, with exponents and duration units (5m, 1h30m) swallowed whole.
      const size_t start = i;
      while (i < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
              ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E')))) {
        ++i;
      }
      out.push_back({Token::kNumber, std::string(s.substr(start, i - start))});
    } else if (identStart(c)) {
      const size_t start = i;
      while (i < s.size() && identChar(s[i])) ++i;
      out.push_back({Token::kIdent, std::string(s.substr(start, i - start))});
    } else {
      // Operators are split into single characters, so =~ arrives as two tokens.
      out.push_back({Token::kPunct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

const std::set<std::string, std::less<>> kKeywords = {
    "and", "or", "unless", "bool", "offset", "inf", "nan", "Inf", "NaN", "atan2", "start", "end"};
const std::set<std::string, std::less<>> kAggregations = {
    "sum",   "min",          "max",     "avg",  "group",    "stddev", "stdvar",
    "count", "count_values", "bottomk", "topk", "quantile", "limitk", "limit_ratio"};
const std::set<std::string, std::less<>> kGroupingWords = {"by",       "without",    "on",
                                                           "ignoring", "group_left", "group_right"};

}  // namespace

Names Scan(std::string_view expr) {
  const std::vector<Token> t = tokenize(expr);
  Names out;
  auto punct = [&](size_t i, char c) {
    return i < t.size() && t[i].kind == Token::kPunct && t[i].text[0] == c;
  };
  // Reads the matchers of "{...}" starting at t[i] == "{"; returns the index after "}".
  auto matchers = [&](size_t i, Selector& sel) {
    for (++i; i < t.size() && !punct(i, '}'); ++i) {
      if (t[i].kind != Token::kIdent) continue;
      const std::string label = t[i].text;
      size_t j = i + 1;
      while (j < t.size() && t[j].kind == Token::kPunct) ++j;  // =, !=, =~, !~
      if (label == "__name__" && j < t.size() && t[j].kind == Token::kString) {
        sel.name = t[j].text;
      } else if (label != "__name__") {
        sel.labels.push_back(label);
      }
      // Moves onto the label's value, which the loop's increment then steps past.
      i = j;
    }
    return i + 1;
  };
  for (size_t i = 0; i < t.size();) {
    const Token& tok = t[i];
    // The inside must be skipped: in [1h:5m] the tokenizer reads ":5m" as an identifier, which
    // would otherwise be reported as a metric.
    if (punct(i, '[')) {  // a range or subquery: durations only
      while (i < t.size() && !punct(i, ']')) ++i;
      ++i;
    } else if (punct(i, '{')) {  // a selector without a name before it
      Selector sel;
      i = matchers(i, sel);
      out.selectors.push_back(std::move(sel));
    } else if (tok.kind != Token::kIdent) {
      // Must come before the function test below: "by (" looks like a call, and its labels would
      // then be taken for metrics.
      ++i;
    } else if (kGroupingWords.count(tok.text) > 0) {
      ++i;
      if (punct(i, '(')) {
        for (++i; i < t.size() && !punct(i, ')'); ++i) {
          if (t[i].kind == Token::kIdent) out.grouping.push_back(t[i].text);
        }
        ++i;
      }
    } else if (kKeywords.count(tok.text) > 0) {
      ++i;
    } else if (punct(i + 1, '(') ||
               (kAggregations.count(tok.text) > 0 && i + 1 < t.size() &&
                kGroupingWords.count(t[i + 1].text) > 0)) {  // a function or an aggregation
      ++i;
    } else {
      Selector sel{tok.text, {}};
      i = punct(i + 1, '{') ? matchers(i + 1, sel) : i + 1;
      out.selectors.push_back(std::move(sel));
    }
  }
  return out;
}

std::string ExpandGrafanaVariables(std::string_view expr) {
  static const std::pair<std::string_view, std::string_view> kIntervals[] = {
      {"$__rate_interval", "5m"}, {"$__interval_ms", "60000"}, {"$__interval", "1m"},
      {"$__range_s", "3600"},     {"$__range", "1h"},          {"${__rate_interval}", "5m"},
      {"${__interval}", "1m"},    {"${__range}", "1h"},
  };
  std::string out;
  for (size_t i = 0; i < expr.size();) {
    bool replaced = false;
    for (const auto& [var, value] : kIntervals) {
      // The name must end here, so $__range does not match the start of $__range_s.
      if (expr.substr(i).starts_with(var) &&
          (i + var.size() == expr.size() || !identChar(expr[i + var.size()]))) {
        out += value;
        i += var.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (expr[i] == '$' && i + 1 < expr.size() && expr[i + 1] == '{') {
      const size_t close = expr.find('}', i);
      if (close != std::string_view::npos) {
        out += ".*";
        i = close + 1;
        continue;
      }
    }
    // Needs a letter, underscore or colon after the dollar, so a capture reference such as $1 is
    // copied unchanged.
    if (expr[i] == '$' && i + 1 < expr.size() && identStart(expr[i + 1])) {
      ++i;
      while (i < expr.size() && identChar(expr[i])) ++i;
      out += ".*";
      continue;
    }
    if (expr.substr(i).starts_with("[[")) {
      const size_t close = expr.find("]]", i);
      if (close != std::string_view::npos) {
        out += ".*";
        i = close + 2;
        continue;
      }
    }
    out += expr[i++];
  }
  return out;
}

}  // namespace promql
