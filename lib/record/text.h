// Text helpers every package shares, so that one rule decides each of these questions: what
// "equal ignoring case" means and how a replacement walks a text (here); where a UTF-8
// character ends (utf8.h); which texts are integers (numbers.h); how outside text stays one
// line of ours (one_line.h); how a printout reaches standard output whole (output.h). This
// header brings them together for the code that includes it. Callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/record/numbers.h"
#include "lib/record/one_line.h"
#include "lib/record/output.h"
#include "lib/record/utf8.h"

namespace record {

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

}  // namespace record
