// Numbers in text: which texts are integers or floating-point numbers, within which range,
// with one rule for every package. Pure functions, callable from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

namespace record {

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

}  // namespace record
