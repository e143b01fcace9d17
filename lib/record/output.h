// Printouts that reach standard output (or another stream, or a descriptor) whole: one write
// under the stream's lock, so no other writer's text lands inside a line. Safe to call from
// several threads at once.
#pragma once

#include <cstdio>
#include <string_view>

namespace record {

// Writes all of data to the file descriptor, retrying on interruption. False on a failure.
bool WriteAll(int fd, std::string_view data);

// Writes text to the stream (standard output unless told otherwise) as one write where the
// kernel takes it whole, holding the stream's lock, so no other writer's text lands inside
// it; what stdio held for the stream goes out first. Failures are dropped: a printout has
// nowhere to report its own.
void WriteOut(std::string_view text, std::FILE* stream = stdout);

// WriteOut of text as one line ending in a line break, added when missing. Line breaks at the
// start stay (a blank line before the printout); the other control characters are escaped as
// AppendOneLine does.
void PrintLine(std::string_view text, std::FILE* stream = stdout);

}  // namespace record
