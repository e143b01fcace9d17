// What the local stack shows on the terminal: the colours (only when standard output is one)
// and the indented notes and warnings under each step. Written by the main thread only.
#pragma once

#include <string>
#include <vector>

namespace local {

struct Colors {
  std::string bold, red, green, plain;
};

// Empty until UseColors; set once, before anything is shown.
extern Colors colors;
void UseColors();

// Text to standard output at once, unbuffered.
void Out(const std::string& text);
// An indented line under the current step.
void Note(const std::string& text);
// An indented line, marked as a warning.
void Warn(const std::string& text);

// The lines of a text, without their line breaks.
std::vector<std::string> Lines(const std::string& text);

}  // namespace local
