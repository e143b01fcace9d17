// Text helpers every package shares, so that one rule decides each of these questions:
// where a UTF-8 character ends, what "equal ignoring case" means, which texts are integers,
// how a replacement walks a text, and how a printout reaches standard output whole.
// Pure functions, callable from any thread; the writers are safe to call from several.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

namespace record {

// ---- UTF-8

// U+FFFD, written in place of a byte that starts no valid character.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// One character read from the front of a text.
struct Rune {
  uint32_t value = 0xFFFD;  // U+FFFD when not valid
  std::size_t width = 1;    // bytes taken; an invalid byte is one
  bool valid = false;
};

// The character at the front of s (which must not be empty), read strictly: overlong forms,
// surrogates, code points above U+10FFFF and cut-off sequences are invalid, one byte each.
Rune DecodeRune(std::string_view s);

// Characters of s, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// Appends the UTF-8 form of code point r (at most U+10FFFF).
void AppendRune(std::string& out, uint32_t r);

// When s holds invalid UTF-8, writes it to out with every invalid byte replaced by U+FFFD
// and returns true; returns false (out untouched) when s is valid.
bool ToValidUTF8(std::string_view s, std::string& out);

// ---- comparing and replacing

// Equal when ASCII letters are compared without their case; other bytes must match exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Replaces every occurrence of from in text, left to right, never looking inside what was
// put in. True when there was one; an empty from changes nothing.
bool ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// ---- numbers in text

enum class NumError { kNone, kSyntax, kRange };

namespace detail {
NumError Magnitude(std::string_view digits, int base, uint64_t& out);
}  // namespace detail

// The whole text as digits of the base (2 to 16, letters in either case), no sign and nothing
// around them, within T's range: ports, partition ids, counts another program wrote.
template <std::integral T>
NumError ParseDigits(std::string_view s, T& out, int base = 10) {
  uint64_t v = 0;
  if (NumError e = detail::Magnitude(s, base, v); e != NumError::kNone) return e;
  if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return NumError::kRange;
  out = static_cast<T>(v);
  return NumError::kNone;
}

// Which signs ParseInt takes in front of the digits.
enum class Sign { kPlusOrMinus, kMinusOnly };

// The whole text as a base-10 integer with one optional sign ("-" refused for an unsigned T),
// nothing around it, within T's range.
template <std::integral T>
NumError ParseInt(std::string_view s, T& out, Sign sign = Sign::kPlusOrMinus) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || (s[0] == '+' && sign == Sign::kPlusOrMinus))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  if (NumError e = detail::Magnitude(s, 10, v); e != NumError::kNone) return e;
  if (negative && std::unsigned_integral<T>) return NumError::kSyntax;
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (!negative) {
    if (v > max) return NumError::kRange;
    out = static_cast<T>(v);
  } else {
    if (v > max + 1) return NumError::kRange;
    // Through the unsigned form, so the lowest value does not overflow on the way.
    out = static_cast<T>(0 - v);
  }
  return NumError::kNone;
}

// The whole text as a decimal floating-point number with one optional sign.
NumError ParseFloat(std::string_view s, double& out);

// The start of a text for a log line: s itself when it has at most `limit` bytes, otherwise
// its first `limit` bytes (cut before a UTF-8 sequence that would not fit whole) followed by
// "...(N bytes)" with the whole length, so a statement or a list of millions of ids costs a
// line of bounded size and still says how long it was.
inline constexpr std::size_t kExcerptBytes = 512;
std::string Excerpt(std::string_view s, std::size_t limit = kExcerptBytes);

// ---- standard output

// Writes all of data to the file descriptor, retrying on interruption. False on a failure.
bool WriteAll(int fd, std::string_view data);

// Writes text to the stream (standard output unless told otherwise) as one write where the
// kernel takes it whole, holding the stream's lock, so no other writer's text lands inside
// it; what stdio held for the stream goes out first. Failures are dropped: a printout has
// nowhere to report its own.
void WriteOut(std::string_view text, std::FILE* stream = stdout);

// Appends s with every control character except the tab (the C0 range and DEL) written as an
// escape: "\\n", "\\r", or "\\x" and two hex digits ("\\x1b", "\\x00"). A line that carries
// outside text then stays one line of ours: text with a line break cannot start a line that
// reads as the worker's, nor can terminal controls rewrite what is shown. Everything else (UTF-8
// or not) passes as it is, and a text without control characters is copied in one append.
void AppendOneLine(std::string& out, std::string_view s);
std::string OneLine(std::string_view s);
// AppendOneLine in place on what out holds from `from` on; nothing is copied when that part
// holds no control character.
void OneLineFrom(std::string& out, std::size_t from);

// WriteOut of text as one line ending in a line break, added when missing. Line breaks at the
// start stay (a blank line before the printout); the other control characters are escaped as
// AppendOneLine does.
void PrintLine(std::string_view text, std::FILE* stream = stdout);

}  // namespace record
