// Documents that hold a secret in a quoted text cut short by a fault right after it, for
// tests that check a parser's error (and whatever reports it) never repeats the text read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace secretfaults {

inline constexpr std::string_view kSecret = "pw-Q7v2-kept-out-of-errors";

struct Fault {
  std::string name;
  std::string tail;  // what follows the secret; a cut-off document ends with the secret
  bool cut = false;
};

inline std::vector<Fault> Faults() {
  return {
      {"a control character", "\x01\""},
      {"a byte that is not UTF-8", "\xff\""},
      {"a cut-off string", "", true},
      {"a bad escape", "\\q\""},
  };
}

// before + the secret + the fault + after (nothing after a cut).
inline std::string Document(const Fault& f, std::string_view before, std::string_view after) {
  std::string doc(before);
  doc += kSecret;
  doc += f.tail;
  if (!f.cut) doc += after;
  return doc;
}

inline bool Holds(std::string_view text) { return text.find(kSecret) != std::string_view::npos; }

}  // namespace secretfaults
