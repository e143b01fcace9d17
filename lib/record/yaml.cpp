#include "lib/record/yaml.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "lib/record/decode.h"

namespace record {

namespace {

constexpr int kMaxDepth = 64;
// Aliases let a small document name the same node many times; the tree spells each one out.
constexpr size_t kMaxNodes = 1'000'000;

struct Budget {
  size_t nodes = 0;
  bool exceeded = false;
};

bool IsNull(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The core schema's float form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  bool whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    bool frac = digits();
    if (!whole && !frac) return false;
  } else if (!whole) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

nlohmann::json Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // Anything but a plain scalar ("!" for quoted ones, explicit tags) is a text.
  if (node.Tag() != "?") return s;
  if (IsNull(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  int64_t i;
  uint64_t u;
  if (ParseInt(s, i) == NumError::kNone) return i;
  if (ParseInt(s, u) == NumError::kNone) return u;
  auto prefixed = [&](std::string_view prefix, int base) -> std::optional<nlohmann::json> {
    std::string_view body(s);
    bool neg = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body.size() <= prefix.size() || body.substr(0, prefix.size()) != prefix) return {};
    body.remove_prefix(prefix.size());
    uint64_t v;
    if (ParseDigits(body, v, base) != NumError::kNone) return {};
    if (!neg) return nlohmann::json(v);
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return {};
    return nlohmann::json(static_cast<int64_t>(0 - v));
  };
  if (auto v = prefixed("0x", 16)) return *v;
  if (auto v = prefixed("0o", 8)) return *v;
  if (IsFloat(s)) {
    double d;
    if (ParseFloat(s, d) == NumError::kNone) return d;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

nlohmann::json Convert(const YAML::Node& node, int depth, Budget& budget) {
  if (++budget.nodes > kMaxNodes || depth > kMaxDepth) {
    budget.exceeded = true;
    return nullptr;
  }
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& item : node) {
        list.push_back(Convert(item, depth + 1, budget));
        if (budget.exceeded) return nullptr;
      }
      return list;
    }
    case YAML::NodeType::Map: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& entry : node) {
        std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
        object[key] = Convert(entry.second, depth + 1, budget);
        if (budget.exceeded) return nullptr;
      }
      return object;
    }
    default:
      return nullptr;
  }
}

}  // namespace

Result<nlohmann::json> ParseYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Budget budget;
    nlohmann::json tree = Convert(root, 0, budget);
    if (budget.exceeded) {
      return Error("yaml: document too large or too deeply nested");
    }
    return tree;
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace record
