// The redrive's command line: every way it can be wrong, what a good one gives, and the choice
// of dead letters its filters make.
#include "cmd/redrive/args.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kafka::Reason;

// A line that parses on its own, so a case that adds one bad option gets that option's error and
// not one about a missing option. The views point at literals, which outlive the tests.
const std::vector<std::string_view> kRequired = {
    "--brokers", "a:1,b:2", "--deadletter-topic", "dl", "--request-topic", "req", "--group", "g"};

// Appends after the required options, so naming one of those again makes a duplicate:
// with({"--group", "h"}) holds "--group g" and then "--group h". The views are copied, not the
// text behind them, which has to outlive the result.
std::vector<std::string_view> with(std::vector<std::string_view> extra) {
  std::vector<std::string_view> out = kRequired;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The error texts are compared whole, because the user sees them: main prints them after the
// program's name.
TEST(ArgsTest, ArgumentErrors) {
  // Declared before the cases because one of them holds a view of it. Its 5000 bytes are over the
  // limit of 4096 that the error names.
  const std::string huge(5000, 'g');
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // The cases without with() also show the order of the checks: an empty --group is reported
  // although --brokers is missing, so a bad value is found before an absent option. Others sit on
  // an edge: 2147483648 is one more than an int32_t holds, and 18:00 at +08:00 is 10:00 UTC, equal
  // to --since, so an empty range is refused too.
  const std::vector<Case> cases = {
      {{}, "--brokers is required"},
      {{"--brokers", "a:1", "--request-topic", "r", "--group", "g"},
       "--deadletter-topic is required"},
      {{"--brokers", "a:1", "--deadletter-topic", "d", "--group", "g"},
       "--request-topic is required"},
      {{"--brokers", "a:1", "--deadletter-topic", "d", "--request-topic", "r"},
       "--group is required"},
      {with({"--brokers"}), "--brokers needs a value"},
      {with({"--brokers", "c:3"}), "--brokers given twice"},
      {{"--brokers", "a:1,,b:2"}, "--brokers \"a:1,,b:2\" has an empty address"},
      {with({"--group", "h"}), "--group given twice"},
      {{"--group", ""}, "--group is empty"},
      {{"--group", huge}, "--group: longer than 4096 bytes"},
      {with({"--verbose"}), "unknown option \"--verbose\""},
      {with({"-v"}), "unknown option \"-v\""},
      {with({"extra"}), "unexpected argument \"extra\""},
      {with({"--dry-run=yes"}), "--dry-run takes no value"},
      {with({"--reason", "refused,max-age"}),
       "--reason \"max-age\" is none of refused, max_age, unreadable, unknown"},
      {with({"--reason="}), "--reason \"\" is none of refused, max_age, unreadable, unknown"},
      {with({"--origin-partition", "1,-2"}), "--origin-partition \"-2\" is not a partition number"},
      {with({"--origin-partition", "2147483648"}),
       "--origin-partition \"2147483648\" is not a partition number"},
      {with({"--since", "2026-02-30T00:00:00Z"}),
       "--since \"2026-02-30T00:00:00Z\" is not a time: 2026-12-25T10:00:00Z, with +08:00 for Z, "
       "or milliseconds since the epoch"},
      {with({"--until", "2026-12-25 10:00:00"}),
       "--until \"2026-12-25 10:00:00\" is not a time: 2026-12-25T10:00:00Z, with +08:00 for Z, "
       "or milliseconds since the epoch"},
      {with({"--since", "2026-12-25T10:00:00Z", "--until", "2026-12-25T18:00:00+08:00"}),
       "--since must be before --until"},
      {with({"--timeout", "0"}), "--timeout \"0\" is not a number of seconds from 1 to 86400"},
      {with({"--timeout", "1m"}), "--timeout \"1m\" is not a number of seconds from 1 to 86400"},
      {{"--brokers", "a:1", "--deadletter-topic", "same", "--request-topic", "same", "--group",
        "g"},
       "--request-topic must differ from --deadletter-topic"},
      // Outside text in an error stays on one line.
      {with({"--reason", "x\nERR fake"}),
       "--reason \"x\\nERR fake\" is none of refused, max_age, unreadable, unknown"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Cut at 40 characters so that the 5000-byte group does not flood the trace.
    for (std::string_view a : c.args) shown += std::string(a.substr(0, 40)) + " ";
    SCOPED_TRACE(shown);
    auto got = redrive::ParseArgs(c.args);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ArgsTest, GoodArguments) {
  // Values come both as the next word and after "=", and a second --reason adds to the list, where
  // a second --group would be an error.
  auto got = redrive::ParseArgs(
      with({"--reason", "refused", "--reason=max_age,unknown", "--origin-partition", "0,3",
            "--since", "2026-12-25T10:00:00+08:00", "--until=1798192800000", "--dry-run",
            "--timeout", "5"}));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(got->DeadLetterTopic, "dl");
  EXPECT_EQ(got->RequestTopic, "req");
  EXPECT_EQ(got->Group, "g");
  // In the order of the line, across both --reason options.
  EXPECT_EQ(got->Reasons, (std::vector<Reason>{Reason::kRefused, Reason::kMaxAge, Reason::kUnknown}));
  EXPECT_EQ(got->OriginPartitions, (std::vector<int32_t>{0, 3}));
  // 10:00 at +08:00 is eight hours, or 28800000 ms, before the 10:00 UTC given as --until.
  EXPECT_EQ(got->Since, 1798164000000);  // 02:00 UTC
  EXPECT_EQ(got->Until, 1798192800000);  // 10:00 UTC
  EXPECT_TRUE(got->DryRun);
  EXPECT_EQ(got->Timeout, std::chrono::seconds(5));

  // The required options alone leave the defaults of Args in place.
  auto plain = redrive::ParseArgs(kRequired);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_FALSE(plain->DryRun);
  EXPECT_EQ(plain->Timeout, std::chrono::seconds(60));

  // --help wins over anything else on the line.
  const std::vector<std::string_view> help = {"--bogus", "--help"};
  auto h = redrive::ParseArgs(help);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->Help);
}

TEST(ArgsTest, TimesBothWays) {
  EXPECT_EQ(redrive::ParseTime("1970-01-01T00:00:00Z"), 0);
  // A leap day whose offset carries it into the next month: one hour is added, which gives
  // 2024-03-01T00:59:59Z.
  EXPECT_EQ(redrive::ParseTime("2024-02-29T23:59:59-01:00"), 1709254799000);
  EXPECT_FALSE(redrive::ParseTime("2023-02-29T00:00:00Z"));
  EXPECT_FALSE(redrive::ParseTime("2026-12-25T24:00:00Z"));
  // Without a zone the time is refused, not taken as UTC.
  EXPECT_FALSE(redrive::ParseTime("2026-12-25T10:00:00"));
  EXPECT_EQ(redrive::TimeText(1798192800123), "2026-12-25T10:00:00.123Z");
  EXPECT_EQ(redrive::TimeText(-1), "-");
}

// One letter serves all cases and just its time changes. The range is half-open: time 2000 passes
// --since 2000 but not --until 2000. Time -1 stands for none, so it passes without a time filter
// and fails even --since 0.
TEST(ArgsTest, FiltersSelect) {
  kafka::DeadLetter d;
  d.Why = Reason::kRefused;
  d.Partition = 3;
  d.Timestamp = 2000;
  struct Case {
    const char* name;
    std::vector<std::string_view> filters;
    int64_t timestamp;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, 2000, true},
      {"no filter, no time", {}, -1, true},
      {"reason matches", {"--reason", "unknown,refused"}, 2000, true},
      {"reason differs", {"--reason", "max_age"}, 2000, false},
      {"partition matches", {"--origin-partition", "1,3"}, 2000, true},
      {"partition differs", {"--origin-partition", "0"}, 2000, false},
      {"since is inclusive", {"--since", "2000"}, 2000, true},
      {"before since", {"--since", "2001"}, 2000, false},
      {"until is exclusive", {"--until", "2000"}, 2000, false},
      {"before until", {"--until", "2001"}, 2000, true},
      {"a time filter leaves out a request without time", {"--since", "0"}, -1, false},
      {"every filter must hold", {"--reason", "refused", "--origin-partition", "0"}, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filters go through ParseArgs, so a case covers the parsing and the choice together.
    auto args = redrive::ParseArgs(with(c.filters));
    ASSERT_TRUE(args.ok()) << args.error().text();
    d.Timestamp = c.timestamp;
    EXPECT_EQ(redrive::Selected(*args, d), c.selected);
  }
}

}  // namespace
