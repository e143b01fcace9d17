// JSON text both ways. Written: a record, its members in field order under their "json" keys.
// Texts are escaped so the output is safe inside HTML: <, >, & and U+2028/U+2029 become \u
// escapes, and an invalid UTF-8 byte becomes U+FFFD. An absent list, table or reference
// (std::optional without a value, a null pointer) is written as null; table members are
// written in ascending order of their names. Read: a document from outside as the library's
// tree, within limits, for record::Decode (decode.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/record/error.h"
#include "lib/record/field.h"
#include "lib/record/print.h"

namespace record {

namespace detail {

void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONFloat(std::string& out, double v);
void AppendJSONTree(std::string& out, const nlohmann::json& tree);

template <class T>
void AppendJSONValue(std::string& out, const T& v);

template <class M>
void AppendJSONObject(std::string& out, const M& m) {
  using K = typename M::key_type;
  std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) {
    if constexpr (std::is_same_v<K, std::string>)
      entries.emplace_back(k, &v);
    else
      entries.emplace_back(std::to_string(k), &v);
  }
  // Members by their names' bytes, whatever the key type.
  if constexpr (!std::is_same_v<K, std::string> || IsUnordered<M>::value) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    AppendJSONValue(out, *v);
  }
  out += '}';
}

template <Record T>
void AppendJSONRecord(std::string& out, const T& rec) {
  out += '{';
  bool first = true;
  ForEachField(rec, [&](const auto& field, const auto& value) {
    std::string_view key = KeyOf(field, "json");
    if (key == "-") return;
    if (field.tags.omitempty && IsEmptyValue(value)) return;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key);
    out += ':';
    AppendJSONValue(out, value);
  });
  out += '}';
}

template <class T>
void AppendJSONValue(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    PrintInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    PrintUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendJSONFloat(out, static_cast<double>(v));
  } else if constexpr (Text<U>) {
    AppendJSONString(out, std::string_view(v));
  } else if constexpr (IsOptional<U>::value || IsSmartPtr<U>::value) {
    if (!v)
      out += "null";
    else
      AppendJSONValue(out, *v);
  } else if constexpr (Record<U>) {
    AppendJSONRecord(out, v);
  } else if constexpr (IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      AppendJSONValue(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<U>::value) {
    AppendJSONObject(out, v);
  } else if constexpr (Json<U>) {
    AppendJSONTree(out, v);
  } else {
    static_assert(sizeof(U) == 0, "record::EncodeJSON does not know how to write this type");
  }
}

}  // namespace detail

template <class T>
std::string EncodeJSON(const T& value) {
  std::string out;
  detail::AppendJSONValue(out, value);
  return out;
}

// A JSON string literal of s, with the escapes above.
std::string QuoteJSON(std::string_view s);

// What a JSON document read from outside may hold.
struct JSONLimits {
  // Objects and arrays open at once; one level more is refused.
  int maxDepth = 64;
  // Values of every kind, objects and arrays included; 0 leaves the count unbounded.
  size_t maxNodes = 0;
  // A document the parser refuses for a byte that is not UTF-8 is read again with every
  // such byte as U+FFFD, as the senders' own JSON libraries read it.
  bool repairUTF8 = false;
};

// One JSON document, in time linear in its length. An error names the position and the
// kind of the fault, never the text read there, which may be part of a secret.
Result<nlohmann::json> ParseJSON(std::string_view text, const JSONLimits& limits = {});

}  // namespace record
