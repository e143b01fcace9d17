/*
 * Prints into a temporary file and reads it back. A single thread first writes a fixed beginning
 * that must match exactly, then several threads share the stream and their lines must come back
 * unbroken.
 */
#include "lib/record/output.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Text, WritersKeepLinesWhole) {
  char name[] = "/tmp/text_test_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::FILE* f = fdopen(fd, "w");
  ASSERT_NE(f, nullptr);
  // What stdio still holds for the stream goes out before the writer's text.
  std::fputs("held ", f);
  record::WriteOut("then", f);
  record::PrintLine("", f);
  record::PrintLine("ends\n", f);
  record::PrintLine("gets a break", f);
  record::PrintLine("\n after a blank line\nforged\n", f);

  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([f, t] {
      // A line repeats one letter, so text from another thread inside it shows up as a second
      // letter or a wrong length.
      const std::string line(8000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) record::PrintLine(line, f);
    });
  }
  // The threads use f, so they must end before it is closed.
  for (auto& w : writers) w.join();
  std::fclose(f);

  std::string text = ReadAll(name);
  std::remove(name);
  // PrintLine of an empty text supplies the break after "then", and the break before "forged"
  // comes back as a backslash and an n.
  const std::string head = "held then\nends\ngets a break\n\n after a blank line\\nforged\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  std::istringstream lines(text.substr(head.size()));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 8000u) << "line " << count;
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
