// UTF-8 as every package reads it: where a character ends, how many a text holds, and what
// takes the place of a byte that starts none. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace record {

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

}  // namespace record
