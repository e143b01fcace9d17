#include "lib/record/text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <unistd.h>

namespace record {

Rune DecodeRune(std::string_view s) {
  const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
  // A continuation byte within [lo, hi]; the narrower first ranges after E0, ED, F0 and F4
  // are what refuses overlong forms, surrogates and code points above U+10FFFF.
  const auto cont = [&](std::size_t j, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return j < s.size() && byte(j) >= lo && byte(j) <= hi;
  };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1, true};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {};
    return {(c & 0x1Fu) << 6 | (byte(1) & 0x3Fu), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {};
    return {(c & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu), 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {};
    return {(c & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
                (byte(3) & 0x3Fu),
            4, true};
  }
  return {};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).width;
  return n;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ToValidUTF8(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) break;
    i += r.width;
  }
  if (i == s.size()) return false;
  out.assign(s.substr(0, i));
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.width));
    } else {
      out += kReplacementChar;
    }
    i += r.width;
  }
  return true;
}

bool ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return false;
  bool found = false;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    found = true;
  }
  return found;
}

namespace detail {

NumError Magnitude(std::string_view digits, int base, uint64_t& out) {
  if (digits.empty() || base < 2 || base > 16) return NumError::kSyntax;
  uint64_t v = 0;
  bool overflow = false;
  // Every byte is looked at even after an overflow, so a text that is no number at all is
  // reported as such, whatever its length.
  for (char c : digits) {
    unsigned d = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                        : 16;
    if (d >= static_cast<unsigned>(base)) return NumError::kSyntax;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / static_cast<unsigned>(base)) {
      overflow = true;
    }
    v = v * static_cast<unsigned>(base) + d;
  }
  if (overflow) return NumError::kRange;
  out = v;
  return NumError::kNone;
}

}  // namespace detail

NumError ParseFloat(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return NumError::kSyntax;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return NumError::kSyntax;
  if (ec == std::errc::result_out_of_range) return NumError::kRange;
  if (ec != std::errc()) return NumError::kSyntax;
  out = v;
  return NumError::kNone;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void WriteOut(std::string_view text, std::FILE* stream) {
  if (stream == nullptr) return;
  flockfile(stream);
  std::fflush(stream);
  const int fd = fileno(stream);
  if (fd >= 0) {
    (void)WriteAll(fd, text);
  } else {
    // A stream without a descriptor (an in-memory one) takes the text through stdio.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  }
  funlockfile(stream);
}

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

void PrintLine(std::string_view text, std::FILE* stream) {
  std::string line;
  line.reserve(text.size() + 1);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\n') {
    line += '\n';
    text.remove_prefix(1);
  }
  AppendOneLine(line, text);
  line += '\n';
  WriteOut(line, stream);
}

}  // namespace record
