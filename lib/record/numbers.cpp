#include "lib/record/numbers.h"

#include <charconv>
#include <system_error>

namespace record {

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

}  // namespace record
