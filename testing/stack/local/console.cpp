/*
 * Writes terminal text through Out, which flushes each time so that output appears at once, and
 * splits texts into lines.
 */
#include "testing/stack/local/console.h"

#include <cstdio>

namespace local {

Colors colors;

void UseColors() {
  colors.bold = "\x1b[1m";
  colors.red = "\x1b[31m";
  colors.green = "\x1b[32m";
  colors.plain = "\x1b[0m";
}

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Note(const std::string& text) { Out("    " + text + "\n"); }

void Warn(const std::string& text) {
  Out("    " + colors.red + "warning:" + colors.plain + " " + text + "\n");
}

// Empty lines are kept, but a final line break adds none: "a\n\nb" gives "a", "", "b", and "a\n"
// just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace local
