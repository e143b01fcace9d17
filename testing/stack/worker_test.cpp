/*
 * Checks that FillPlaceholders swaps each @NAME@ in a text for its value from a map, and that a
 * name missing from the map makes the call fail instead of leaving a gap.
 */
#include "testing/stack/worker.h"

#include <gtest/gtest.h>

namespace stack {
namespace {

TEST(FillPlaceholdersTest, ReplacesEveryPlaceholderLiterally) {
  // The password holds what a regex replacement would expand (&, \1, $x) and an @Y@ that has no
  // value here, so a second pass over it would show.
  const std::map<std::string, std::string> values = {
      {"HOST", "127.0.0.1:3306"}, {"PASSWORD", "a&b\\1$x@Y@"}, {"EMPTY", ""}};
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"one", "host: \"@HOST@\"\n", "host: \"127.0.0.1:3306\"\n"},
      {"twice on a line", "a: @HOST@ @HOST@", "a: 127.0.0.1:3306 127.0.0.1:3306"},
      // A value is never read again for placeholders or escapes.
      {"value taken literally", "p: \"@PASSWORD@\"", "p: \"a&b\\1$x@Y@\""},
      {"empty value", "e: \"@EMPTY@\"", "e: \"\""},
      {"comment left alone", "  # replaces every @NAME@\nh: @HOST@",
       "  # replaces every @NAME@\nh: 127.0.0.1:3306"},
      {"not a placeholder", "mail: a@b.example, x@y", "mail: a@b.example, x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FillPlaceholders(c.text, values);
    // Must hold before *got is read; a failure here ends the test, so later cases do not run.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FillPlaceholdersTest, NamesAPlaceholderWithoutValue) {
  auto got = FillPlaceholders("a: @HOST@\nb: @MISSING@\n", {{"HOST", "h"}});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("@MISSING@"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace stack
