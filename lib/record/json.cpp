#include "lib/record/json.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "lib/record/text.h"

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

}  // namespace record
