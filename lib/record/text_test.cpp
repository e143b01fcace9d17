#include "lib/record/text.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/record/print.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The printer's padding and the relay's character count both ask RuneCount, so one text
// has one length everywhere.
TEST(Text, UTF8) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t runes;
    bool firstValid;
    size_t firstWidth;
  };
  const Case cases[] = {
      {"ascii", "ab", 2, true, 1},
      {"two bytes", "\xC3\xA9", 1, true, 2},
      {"three bytes", "\xE4\xB8\xAD", 1, true, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 1, true, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 1, true, 4},
      {"overlong two-byte slash", "\xC0\xAF", 2, false, 1},
      {"overlong three-byte slash", "\xE0\x80\xAF", 3, false, 1},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 4, false, 1},
      {"surrogate", "\xED\xA0\x80", 3, false, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4, false, 1},
      {"no such lead byte", "\xF5\x80", 2, false, 1},
      {"cut off", "\xE4\xB8", 2, false, 1},
      {"lone continuation", "\x80" "a", 2, false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(record::RuneCount(tc.bytes), tc.runes);
    const record::Rune first = record::DecodeRune(tc.bytes);
    EXPECT_EQ(first.valid, tc.firstValid);
    EXPECT_EQ(first.width, tc.firstWidth);
    const std::string padded = record::Sprintf("%6s|", tc.bytes);
    EXPECT_EQ(padded, std::string(6 - tc.runes, ' ') + tc.bytes + "|");
    std::string repaired;
    EXPECT_EQ(record::ToValidUTF8(tc.bytes, repaired), !tc.firstValid);
    if (!tc.firstValid) {
      EXPECT_EQ(repaired.rfind(record::kReplacementChar, 0), 0u);
    }
  }
  std::string out;
  record::AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

TEST(Text, EqualFoldAndReplaceAll) {
  EXPECT_TRUE(record::EqualFold("HTTP://", "http://"));
  EXPECT_TRUE(record::EqualFold("", ""));
  EXPECT_FALSE(record::EqualFold("Secret", "secrets"));
  EXPECT_FALSE(record::EqualFold("a[", "A{"));  // only letters fold
  static_assert(record::EqualFold("MasterSecret", "mastersecret"));

  struct Case {
    const char* name;
    std::string text, from, to, want;
    bool found;
  };
  const Case cases[] = {
      {"every occurrence", "a-b-c", "-", "+", "a+b+c", true},
      {"not inside what was put in", "aaa", "a", "aa", "aaaaaa", true},
      {"scheme number", "pelomi1001://x", "1001", "1003", "pelomi1003://x", true},
      {"to nothing", "XXXXX invites", "XXXXX", "", " invites", true},
      {"absent", "abc", "d", "e", "abc", false},
      {"empty from changes nothing", "abc", "", "x", "abc", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string text = tc.text;
    EXPECT_EQ(record::ReplaceAll(text, tc.from, tc.to), tc.found);
    EXPECT_EQ(text, tc.want);
  }
}

TEST(Text, Numbers) {
  using record::NumError;
  struct Case {
    const char* text;
    NumError signedErr;
    int64_t signedValue;
    NumError unsignedErr;  // ParseInt into uint64_t
    NumError digitsErr;    // ParseDigits into int32_t
  };
  const Case cases[] = {
      {"42", NumError::kNone, 42, NumError::kNone, NumError::kNone},
      {"+42", NumError::kNone, 42, NumError::kNone, NumError::kSyntax},
      {"-42", NumError::kNone, -42, NumError::kSyntax, NumError::kSyntax},
      {"-0", NumError::kNone, 0, NumError::kSyntax, NumError::kSyntax},
      {"+-5", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {"", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {"-", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {" 1", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {"1x", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {"2147483648", NumError::kNone, 2147483648, NumError::kNone, NumError::kRange},
      {"-9223372036854775808", NumError::kNone, INT64_MIN, NumError::kSyntax, NumError::kSyntax},
      {"9223372036854775808", NumError::kRange, 0, NumError::kNone, NumError::kRange},
      {"18446744073709551616", NumError::kRange, 0, NumError::kRange, NumError::kRange},
      {"99999999999999999999x", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    int64_t s = 0;
    EXPECT_EQ(record::ParseInt(tc.text, s), tc.signedErr);
    if (tc.signedErr == NumError::kNone) {
      EXPECT_EQ(s, tc.signedValue);
    }
    uint64_t u = 0;
    EXPECT_EQ(record::ParseInt(tc.text, u), tc.unsignedErr);
    int32_t d = 0;
    EXPECT_EQ(record::ParseDigits(tc.text, d), tc.digitsErr);
  }
  int64_t minusOnly = 0;
  EXPECT_EQ(record::ParseInt("-7", minusOnly, record::Sign::kMinusOnly), NumError::kNone);
  EXPECT_EQ(minusOnly, -7);
  EXPECT_EQ(record::ParseInt("+7", minusOnly, record::Sign::kMinusOnly), NumError::kSyntax);

  uint64_t hex = 0;
  EXPECT_EQ(record::ParseDigits("fF", hex, 16), NumError::kNone);
  EXPECT_EQ(hex, 255u);
  EXPECT_EQ(record::ParseDigits("8", hex, 8), NumError::kSyntax);

  struct FloatCase {
    const char* text;
    NumError err;
    double value;
  };
  const FloatCase floats[] = {
      {"1.5", NumError::kNone, 1.5},   {"+1.5", NumError::kNone, 1.5},
      {"-2e3", NumError::kNone, -2000}, {"+-1", NumError::kSyntax, 0},
      {"1e999", NumError::kRange, 0},  {"1.5x", NumError::kSyntax, 0},
      {"", NumError::kSyntax, 0},
  };
  for (const auto& tc : floats) {
    SCOPED_TRACE(tc.text);
    double v = 0;
    EXPECT_EQ(record::ParseFloat(tc.text, v), tc.err);
    if (tc.err == NumError::kNone) {
      EXPECT_EQ(v, tc.value);
    }
  }
}

TEST(Text, OneLineEscapesControlCharactersOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"推送 ünïcode 🎉", "推送 ünïcode 🎉"},
      {"invalid \xff\xfe bytes", "invalid \xff\xfe bytes"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"back\\slash", "back\\slash"},
      // Past the eight-byte steps of the scan: a control character late in a long text, and
      // bytes just around the control range.
      {"0123456789abcdef\x7e\x20\x21!\n", "0123456789abcdef\x7e\x20\x21!\\n"},
      {"0123456789abcdef0123456\x1f", "0123456789abcdef0123456\\x1f"},
      {"\x80\x9f\xa0\xff\x7f", "\x80\x9f\xa0\xff\\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(record::OneLine(c.in), c.want);
  }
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
      const std::string line(8000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) record::PrintLine(line, f);
    });
  }
  for (auto& w : writers) w.join();
  std::fclose(f);

  std::string text = ReadAll(name);
  std::remove(name);
  const std::string head =
      "held then\nends\ngets a break\n\n after a blank line\\nforged\n";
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
