#include "lib/record/one_line.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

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

}  // namespace
