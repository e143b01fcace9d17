/*
 * PrintLine builds the finished line in memory and hands it to WriteOut, which holds the stream's
 * lock while WriteAll loops until the descriptor has taken everything.
 */
#include "lib/record/output.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "lib/record/one_line.h"

namespace record {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void WriteOut(std::string_view text, std::FILE* stream) {
  if (stream == nullptr) return;
  flockfile(stream);
  // The write below bypasses stdio's buffer, so text still held there would otherwise come out
  // after it.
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

void PrintLine(std::string_view text, std::FILE* stream) {
  std::string line;
  line.reserve(text.size() + 1);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Copied before escaping, since AppendOneLine would turn these breaks into visible \n.
  while (!text.empty() && text.front() == '\n') {
    line += '\n';
    text.remove_prefix(1);
  }
  AppendOneLine(line, text);
  line += '\n';
  WriteOut(line, stream);
}

}  // namespace record
