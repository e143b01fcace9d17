/*
 * Does the work of decoding that does not depend on the field's type: finding keys, reading
 * booleans, writing numbers as text and gathering errors. The templates in decode.h call it for
 * each value; Fail collects messages in the DecodeContext, and DecodeResult joins them into one
 * Error at the end.
 */
#include "lib/record/decode.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace record {
namespace detail {

namespace {

// Errors beyond this many are counted, not listed: a hostile document cannot grow the text.
constexpr size_t kMaxListedErrors = 8;
constexpr size_t kMaxShownValue = 64;

// A secret shows only its kind, and so do objects and lists, whose content could be long or hold
// secrets.
std::string Describe(const nlohmann::json& v, bool secret) {
  std::string kind = v.is_number() ? "number" : v.type_name();
  if (secret || v.is_object() || v.is_array()) return kind;
  std::string text = v.is_string() ? v.get_ref<const std::string&>() : v.dump();
  if (text.size() > kMaxShownValue) text = text.substr(0, kMaxShownValue) + "...";
  std::string quoted;
  PrintQuoted(quoted, text);
  return kind + " " + quoted;
}

}  // namespace

// The links run from leaf to root, so they are collected first and written in reverse.
std::string Path::String() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr && !p->Root(); p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& p = **it;
    if (p.index != kNoIndex) {
      out += '[';
      out += std::to_string(p.index);
      out += ']';
      continue;
    }
    if (!out.empty()) out += '.';
    out += p.key;
  }
  return out;
}

void DecodeContext::Fail(const Path& path, std::string_view expected, const nlohmann::json& got,
                         bool secret) {
  // Counted before the limit is checked, so DecodeResult can give the true total; past the limit
  // no text is built.
  ++total;
  if (errors.size() >= kMaxListedErrors) return;
  const std::string text = path.String();
  std::string where = text.empty() ? "the document" : "'" + text + "'";
  errors.push_back(where + " expected type '" + std::string(expected) + "', got " +
                   Describe(got, secret));
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key, bool fold) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  if (!fold) return nullptr;
  // With several keys differing only in case, the first in the object's order wins.
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

// Writes `out` only on a match: DecodeValue passes the field itself, which must keep its value
// when the text is refused.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
    // The comma yields true: the text was recognised, though its value is false.
    if (s == f) return out = false, true;
  }
  return false;
}

bool ParseWordBool(std::string_view s, bool& out) {
  if (EqualFold(s, "yes") || EqualFold(s, "on")) return out = true, true;
  if (EqualFold(s, "no") || EqualFold(s, "off")) return out = false, true;
  return false;
}

std::string NumberText(const nlohmann::json& v) {
  // Unsigned goes first because is_number_integer also holds for unsigned values;
  // 18446744073709551615 would come out as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  double d = v.get<double>();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr - buf);
}

Error DecodeResult(DecodeContext& ctx) {
  if (ctx.errors.empty()) return {};
  if (ctx.total == 1) return Error(ctx.errors.front());
  std::string text = std::to_string(ctx.total) + " errors decoding: ";
  for (size_t i = 0; i < ctx.errors.size(); ++i) {
    if (i > 0) text += "; ";
    text += ctx.errors[i];
  }
  // With 10 errors, 8 are listed and this marks the rest.
  if (ctx.total > ctx.errors.size()) text += "; ...";
  return Error(std::move(text));
}

}  // namespace detail

}  // namespace record
