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
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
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
  if (ctx.total > ctx.errors.size()) text += "; ...";
  return Error(std::move(text));
}

}  // namespace detail

namespace {

using json = nlohmann::json;

// Builds the tree as nlohmann's own parser does, counting levels and values on the way.
// nlohmann's parser callback would do the counting too, but on some versions it walks the
// parent container at every value it keeps, which is quadratic in a list of small objects.
class TreeBuilder {
 public:
  explicit TreeBuilder(const JSONLimits& limits) : limits_(limits) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(std::move(v)); }
  bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }

  bool parse_error(std::size_t byte, const std::string& lastRead, const json::exception& e) {
    error_ = Error(Describe(byte, lastRead, e));
    return false;
  }

  json Take() { return std::move(root_); }
  Error Fault() const { return error_; }

 private:
  // nlohmann's message quotes the token it read last ("; last read: '...'"), which may be
  // a password cut by the fault; the rest (position, what went wrong, what was expected)
  // is its own text.
  static std::string Describe(std::size_t byte, const std::string& lastRead,
                              const json::exception& e) {
    if (e.id == 406) return "json: number out of range at byte " + std::to_string(byte);
    std::string what = e.what();
    if (auto id = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && id != std::string::npos) {
      what.erase(0, id + 2);
    }
    const std::string quote = "; last read: '" + lastRead + "'";
    if (auto at = what.find(quote); at != std::string::npos) {
      what.erase(at, quote.size());
    } else if (auto cut = what.find("last read"); cut != std::string::npos) {
      what.erase(cut);  // a form not known here: keep only what comes before the text
    }
    return "json: " + what;
  }

  bool count() {
    if (limits_.maxNodes == 0 || ++nodes_ <= limits_.maxNodes) return true;
    error_ =
        Error("json: document holds more than " + std::to_string(limits_.maxNodes) + " values");
    return false;
  }

  // Where the next value goes: the root, the end of the open list, or the member just named.
  json* slot() {
    if (open_.empty()) return &root_;
    json& top = *open_.back();
    if (top.is_array()) return &top.emplace_back();
    return member_;
  }

  template <class V>
  bool add(V&& v) {
    if (!count()) return false;
    *slot() = json(std::forward<V>(v));
    return true;
  }

  bool open(json::value_t type) {
    if (open_.size() >= static_cast<std::size_t>(limits_.maxDepth)) {
      error_ = Error("json: document nested deeper than " + std::to_string(limits_.maxDepth) +
                     " levels");
      return false;
    }
    if (!count()) return false;
    json* made = slot();
    *made = json(type);
    // Stays valid: a container grows only while none below it is open.
    open_.push_back(made);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const JSONLimits& limits_;
  json root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::size_t nodes_ = 0;
  Error error_;
};

Result<json> ParseOnce(std::string_view text, const JSONLimits& limits) {
  TreeBuilder builder(limits);
  bool done = false;
  try {
    done = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const json::exception&) {
    // The parser reports through the builder; its text would quote what it read.
    return Error("json: document refused by the parser");
  }
  if (!done) {
    Error err = builder.Fault();
    return err ? err : Error("json: document refused");
  }
  return builder.Take();
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, const JSONLimits& limits) {
  auto tree = ParseOnce(text, limits);
  if (tree.ok() || !limits.repairUTF8) return tree;
  // The parser rejects every byte that is not UTF-8, so only a refused document is repaired.
  std::string valid;
  if (!ToValidUTF8(text, valid)) return tree;
  return ParseOnce(valid, limits);
}

}  // namespace record
