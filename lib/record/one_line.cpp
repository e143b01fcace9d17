#include "lib/record/one_line.h"

#include <cstdint>
#include <cstring>

namespace record {

namespace {

constexpr bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Whether one of the eight bytes is below 0x20 or is DEL; a tab counts, so a true answer only
// sends the bytes through isControl one by one. Every log line passes here, and most hold no
// control character at all.
constexpr bool mayHoldControl(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
  const uint64_t del = x ^ (kOnes * 0x7f);
  return ((below | ((del - kOnes) & ~del & kHighs))) != 0;
}

}  // namespace

std::string Excerpt(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t cut = limit;
  // Back to the start of the sequence the cut falls into, when it falls into one.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "...(";
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

void AppendOneLine(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof(word));
      if (!mayHoldControl(word)) {
        i += 7;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (!isControl(c)) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escape, sizeof(escape));
    }
  }
  out.append(s.data() + start, s.size() - start);
}

void OneLineFrom(std::string& out, size_t from) {
  size_t i = from;
  for (; i < out.size(); ++i) {
    if (i + 8 <= out.size()) {
      uint64_t word;
      std::memcpy(&word, out.data() + i, sizeof(word));
      if (!mayHoldControl(word)) {
        i += 7;
        continue;
      }
    }
    if (isControl(static_cast<unsigned char>(out[i]))) break;
  }
  if (i >= out.size()) return;
  const std::string rest = out.substr(i);
  out.resize(i);
  AppendOneLine(out, rest);
}

std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendOneLine(out, s);
  return out;
}

}  // namespace record
