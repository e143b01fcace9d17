// The dead-letter format both ways: what a record carries and what it takes to read one back.
#include "pkg/kafka/deadletter.h"

#include "lib/record/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kafka::DeadLetter;
using kafka::Message;
using kafka::PendingPushes;
using kafka::Reason;

// Sets the fields as given and does not check that the lists are empty when `every` is true.
PendingPushes pending(bool every, bool relay, std::vector<std::string> packs,
                      std::vector<std::string> broadcasts) {
  PendingPushes p;
  p.Every = every;
  p.Relay = relay;
  p.Packs = std::move(packs);
  p.Broadcasts = std::move(broadcasts);
  return p;
}

// Leaves key, value and topic at their defaults, for checks that look at headers alone.
Message withHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  Message m;
  m.Headers = std::move(headers);
  return m;
}

// A letter that encodes and decodes without loss, used as the valid base the other tests change.
// The offset needs more than 32 bits, both pending lists are filled, and one request header has an
// empty value, which must survive as it is. Changing a field here means changing the texts
// expected below.
DeadLetter sample() {
  DeadLetter d;
  d.Group = "pushworker";
  d.Topic = "pushworker_getui";
  d.Partition = 3;
  d.Offset = 1234567890123;
  d.Timestamp = 1766656800123;
  d.Why = Reason::kRefused;
  d.Step = "push";
  d.Error = "velpush 1003-0: auth failed (code 401)";
  d.Pending = pending(false, true, {"1003-0", "0-0"}, {"1001-0"});
  d.Key = "club-21001";
  d.Value = R"({"club_friends_id":[10002]})";
  d.Headers = {{"traceparent", "00-abc-01"}, {"empty", ""}};
  return d;
}

// Returns the first match. The marker keeps a missing header apart from one whose value is empty.
std::string header(const Message& m, std::string_view name) {
  for (const auto& [k, v] : m.Headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(DeadLetterTest, RecordCarriesEveryFieldAsPlainTextAndReadsBack) {
  const DeadLetter d = sample();
  const Message m = kafka::DeadLetterRecord(d, "pushworker_deadletter");
  EXPECT_EQ(m.Topic, "pushworker_deadletter");
  EXPECT_EQ(m.Key, d.Key);
  EXPECT_EQ(m.Value, d.Value);
  // Compared as a list, so order and count matter: our nine headers in their fixed order, then the
  // request's two.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pushworker.origin.group", "pushworker"},
      {"pushworker.origin.topic", "pushworker_getui"},
      {"pushworker.origin.partition", "3"},
      {"pushworker.origin.offset", "1234567890123"},
      {"pushworker.origin.timestamp", "1766656800123"},
      {"pushworker.reason", "refused"},
      {"pushworker.step", "push"},
      {"pushworker.error", "velpush 1003-0: auth failed (code 401)"},
      {"pushworker.pending", "wechat,push:1003-0,push:0-0,all:1001-0"},
      {"traceparent", "00-abc-01"},
      {"empty", ""},
  };
  EXPECT_EQ(m.Headers, want);
  auto back = kafka::ReadDeadLetter(m);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, d);
  EXPECT_TRUE(kafka::CarriesDeadLetter(m));
  // An ordinary request header does not make a record a dead letter.
  EXPECT_FALSE(kafka::CarriesDeadLetter(withHeaders({{"traceparent", "x"}})));
}

TEST(DeadLetterTest, PendingForms) {
  struct Case {
    const char* name;
    PendingPushes pending;
    std::string text;
  };
  // Each case runs both ways, so the text must be exactly what is written and must also read back
  // to the same pushes. In the odd key, the comma is byte 2C, the percent sign 25 and the line
  // break 0A, which gives "a%2Cb%25c%0Ad".
  const std::vector<Case> cases = {
      {"every push", pending(true, false, {}, {}), "*"},
      {"none", pending(false, false, {}, {}), ""},
      {"relay only", pending(false, true, {}, {}), "wechat"},
      // A pack key is the pack file's: a comma or a line break in it must not split the list.
      {"odd pack key", pending(false, false, {"a,b%c\nd"}, {}), "push:a%2Cb%25c%0Ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kafka::PendingText(c.pending), c.text);
    auto back = kafka::ParsePending(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c.pending);
  }
}

TEST(DeadLetterTest, RedrivenRequestDeadAgainKeepsOneSetOfOurHeaders) {
  // A redriven request carries the first dead letter's headers; failing again, the worker hands
  // in that letter with new reason and pending pushes, and the request's headers of ours go.
  DeadLetter again = sample();
  again.Why = Reason::kMaxAge;
  again.Pending = pending(false, false, {"0-0"}, {});
  // Stale copies with other values than the new letter's. If they were copied into the record,
  // reading it back would fail with "appears twice".
  again.Headers.emplace_back("pushworker.reason", "refused");
  again.Headers.emplace_back("pushworker.pending", "push:1003-0");
  const Message m = kafka::DeadLetterRecord(again, "dl");
  auto back = kafka::ReadDeadLetter(m);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Why, Reason::kMaxAge);
  EXPECT_EQ(back->Pending, again.Pending);
  // The stale copies are gone, and the request's own two headers are still there in their order.
  EXPECT_EQ(back->Headers, sample().Headers);
}

TEST(DeadLetterTest, LongOrMultiLineTextsAreCutToOneBoundedLine) {
  DeadLetter d = sample();
  // Comes out as 61 characters and "...", exactly 64 bytes.
  d.Step = std::string(200, 's');
  // Three-byte characters, so a cut in the middle of one would leave invalid UTF-8.
  d.Error = std::string("first line\nsecond\0 ", 19);
  // Adds 1200 bytes, enough to pass the bound of 1024. The text before them grows from 19 to 23
  // bytes when made one line, leaving 998 of the 1021 bytes before the mark. That fits 332
  // characters, or 996 bytes, so the header ends at 1022 bytes rather than 1024.
  for (int i = 0; i < 400; ++i) d.Error += "好";
  const Message m = kafka::DeadLetterRecord(d, "dl");
  const std::string step = header(m, "pushworker.step");
  const std::string error = header(m, "pushworker.error");
  EXPECT_LE(step.size(), kafka::kMaxStepBytes);
  EXPECT_LE(error.size(), kafka::kMaxErrorBytes);
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_EQ(error.find('\0'), std::string::npos);
  // The line break and the zero byte appear as visible escapes, not dropped.
  EXPECT_EQ(error.rfind("first line\\nsecond\\x00 好", 0), 0u) << error;
  EXPECT_EQ(error.substr(error.size() - 3), "...");
  std::string fixed;
  // The text must need no repair, which shows that the cut fell between two characters.
  EXPECT_FALSE(record::ToValidUTF8(error, fixed)) << "cut inside a character";
  auto back = kafka::ReadDeadLetter(m);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Reading adds no cut of its own: the shortened text comes back unchanged.
  EXPECT_EQ(back->Error, error);
}

TEST(DeadLetterTest, MalformedRecordsAreErrorsNamingTheHeader) {
  // Replaces the value of a header that is already there, so the rest of the record stays valid
  // and the error can come from this header alone. A name the sample lacks would leave the record
  // unchanged.
  auto with = [](std::string_view name, std::string value) {
    Message m = kafka::DeadLetterRecord(sample(), "dl");
    for (auto& h : m.Headers) {
      if (h.first == name) h.second = std::move(value);
    }
    return m;
  };
  // Removes one header and keeps the others, so the error must name exactly that one.
  auto without = [](std::string_view name) {
    Message m = kafka::DeadLetterRecord(sample(), "dl");
    std::erase_if(m.Headers, [&](const auto& h) { return h.first == name; });
    return m;
  };
  // Appended last, after a valid first copy, and itself a valid number: the repetition alone is
  // the error.
  Message twice = kafka::DeadLetterRecord(sample(), "dl");
  twice.Headers.emplace_back("pushworker.origin.offset", "7");
  // 256 headers on top of the sample's eleven make 267. The count is checked before any header is
  // read.
  Message crowded = kafka::DeadLetterRecord(sample(), "dl");
  for (size_t i = 0; i < kafka::kMaxHeaders; ++i) crowded.Headers.emplace_back("h", "v");
  std::string manyPushes;
  // The `<=` makes 1025 items, one more than allowed, each well formed, so that the count is what
  // fails.
  for (size_t i = 0; i <= kafka::kMaxPendingPushes; ++i) manyPushes += "push:1-" + std::to_string(i) + ",";
  manyPushes.pop_back();

  struct Case {
    const char* name;
    Message record;
    std::string error;
  };
  // The size cases sit one past their bounds: 256 bytes for a name, 1025 for an error, 65 for a
  // step, and 2147483648 for a 32-bit partition. A record without headers reports the group
  // because missing headers are looked for in the order they are written.
  const std::vector<Case> cases = {
      {"no headers at all", withHeaders({}),
       "dead letter header pushworker.origin.group: missing"},
      {"reason missing", without("pushworker.reason"), "dead letter header pushworker.reason: missing"},
      {"offset twice", twice, "dead letter header pushworker.origin.offset: appears twice"},
      {"unknown reason", with("pushworker.reason", "Refused"),
       "dead letter header pushworker.reason: \"Refused\" is none of refused, max_age, unreadable, "
       "unknown"},
      {"partition not a number", with("pushworker.origin.partition", "3 "),
       "dead letter header pushworker.origin.partition: \"3 \" is not a number from 0"},
      {"negative partition", with("pushworker.origin.partition", "-1"),
       "dead letter header pushworker.origin.partition: \"-1\" is not a number from 0"},
      {"partition beyond 32 bits", with("pushworker.origin.partition", "2147483648"),
       "dead letter header pushworker.origin.partition: \"2147483648\" is not a number from 0"},
      {"offset with a plus", with("pushworker.origin.offset", "+5"),
       "dead letter header pushworker.origin.offset: \"+5\" is not a number from 0"},
      {"timestamp below -1", with("pushworker.origin.timestamp", "-2"),
       "dead letter header pushworker.origin.timestamp: \"-2\" is not a number from -1"},
      {"empty topic", with("pushworker.origin.topic", ""),
       "dead letter header pushworker.origin.topic: empty"},
      {"long topic", with("pushworker.origin.topic", std::string(256, 't')),
       "dead letter header pushworker.origin.topic: longer than 255 bytes"},
      {"long error", with("pushworker.error", std::string(1025, 'e')),
       "dead letter header pushworker.error: longer than 1024 bytes"},
      {"long step", with("pushworker.step", std::string(65, 's')),
       "dead letter header pushworker.step: longer than 64 bytes"},
      {"pending of another kind", with("pushworker.pending", "push:1-0,mail:x"),
       "dead letter header pushworker.pending: \"mail:x\" is none of wechat, push:KEY, all:KEY"},
      {"pending empty pack key", with("pushworker.pending", "all:"),
       "dead letter header pushworker.pending: \"all:\": a pack key has 1 to 128 bytes"},
      {"pending bad escape", with("pushworker.pending", "push:a%2"),
       "dead letter header pushworker.pending: pack key \"a%2\": % without two hex digits"},
      {"pending relay twice", with("pushworker.pending", "wechat,wechat"),
       "dead letter header pushworker.pending: wechat named twice"},
      {"too many pushes", with("pushworker.pending", manyPushes),
       "dead letter header pushworker.pending: more than 1024 pushes"},
      {"too many headers", crowded, "dead letter: more than 256 headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = kafka::ReadDeadLetter(c.record);
    ASSERT_FALSE(got.ok());
    // Compares the full text, so rewording an error in the decoder needs the same change in the
    // table above.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(DeadLetterTest, ReasonNames) {
  // The reasons are listed by hand; a new one has to be added here to be covered. One left out of
  // the name table would come back as kUnknown and fail this comparison.
  for (Reason r : {Reason::kRefused, Reason::kMaxAge, Reason::kUnreadable, Reason::kUnknown}) {
    EXPECT_EQ(kafka::ReasonNamed(kafka::ReasonName(r)), r);
  }
  EXPECT_EQ(kafka::ReasonName(Reason::kMaxAge), "max_age");
  // Names match exactly: a hyphen in place of the underscore finds no reason.
  EXPECT_FALSE(kafka::ReasonNamed("max-age"));
}

}  // namespace
