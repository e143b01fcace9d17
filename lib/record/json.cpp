#include "lib/record/json.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/record/utf8.h"

namespace record {
namespace detail {

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    // Multi-byte sequence: keep it when valid, except the two line separators that break
    // JavaScript; an invalid byte becomes U+FFFD.
    const Rune rune = DecodeRune(s.substr(i));
    if (!rune.valid) {
      out.append(s.data() + start, i - start);
      out += kReplacementChar;
      start = ++i;
      continue;
    }
    const uint32_t r = rune.value;
    const size_t n = rune.width;
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no infinities; null keeps the document readable
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  auto fmt =
      a != 0 && (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr - buf);
}

void AppendJSONTree(std::string& out, const nlohmann::json& t) {
  switch (t.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : t.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        AppendJSONTree(out, v);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : t) {
        if (!first) out += ',';
        first = false;
        AppendJSONTree(out, v);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      AppendJSONString(out, t.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out += t.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      PrintInt(out, t.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      PrintUint(out, t.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendJSONFloat(out, t.get<double>());
      break;
    default:
      out += "null";
      break;
  }
}

}  // namespace detail

std::string QuoteJSON(std::string_view s) {
  std::string out;
  detail::AppendJSONString(out, s);
  return out;
}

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
