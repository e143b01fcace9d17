// The dead letter a request's result gives: its reason, step and the pushes still to make.
#include "internal/handler/kafkagetui/dead_letters.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kafkagetui {
namespace {

using retry::Outcome;
using ::testing::HasSubstr;

// Each case's steps go through RequestResult::Decide and then LetterOf, so reason, step and
// pending text are checked together without a broker or a ledger. The results that must give no
// letter follow the table.
TEST(DeadLettersTest, TheGravestStepNamesTheReasonAndTheUnmadePushesArePending) {
  // Envelope holds only a span over these pairs, so they have to outlive every LetterOf call
  // below.
  const std::vector<std::pair<std::string, std::string>> headers = {{"traceparent", "t"}};
  const Origin origin{.group = "g", .topic = "t", .partition = 2, .offset = 7, .value = "{}",
                      .timestamp = 1000};
  const Envelope envelope{.key = "k", .headers = headers, .pending = nullptr};
  struct Case {
    std::string name;
    std::vector<StepResult> steps;
    kafka::Reason why;
    std::string step;
    std::string pending;  // PendingText
  };
  // In "refused beats given up", a was made, b not sent and c refused: the refusal outranks the
  // earlier unsent step, so the letter names push:c, while the pending list keeps b and c in step
  // order and drops a. A failed lookup gives "*" even though push:a was made, because the groups
  // of the users not looked up are unknown.
  const std::vector<Case> cases = {
      {"unreadable", {StepOf("request", Outcome::kRefused, "unreadable: json: x")},
       kafka::Reason::kUnreadable, "request", "*"},
      {"refused whole", {StepOf("request", Outcome::kRefused, "request names 9 user ids")},
       kafka::Reason::kRefused, "request", "*"},
      {"refused beats given up",
       {StepOf("push:a", Outcome::kMade), StepOf("push:b", Outcome::kNotSent, "busy"),
        StepOf("push:c", Outcome::kRefused, "auth")},
       kafka::Reason::kRefused, "push:c", "push:b,push:c"},
      {"unknown beats refused",
       {StepOf("all:x", Outcome::kRefused, "no"), StepOf("all:y", Outcome::kUnknown, "reset")},
       kafka::Reason::kUnknown, "all:y", "all:x,all:y"},
      {"relay given up",
       {StepOf("wechat", Outcome::kNotSent, "relay record not stored"),
        StepOf("push:a", Outcome::kMade, "", true)},
       kafka::Reason::kMaxAge, "wechat", "wechat"},
      {"users not looked up: every push",
       {StepOf("lookup", Outcome::kNotSent, "2 users not looked up"), StepOf("push:a", Outcome::kMade)},
       kafka::Reason::kMaxAge, "lookup", "*"},
      {"a pack key beyond the bound: every push",
       {StepOf("push:" + std::string(kafka::kMaxPackKeyBytes + 1, 'k'), Outcome::kRefused, "no")},
       kafka::Reason::kRefused, "push:" + std::string(kafka::kMaxPackKeyBytes + 1, 'k'), "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // False: no stop cut the request short, without which no letter would be given.
    const RequestResult result = RequestResult::Decide(c.steps, false);
    auto letter = LetterOf(result, origin, envelope);
    // Ends the whole test on an empty letter, since the lines below dereference it.
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->Why, c.why);
    EXPECT_EQ(letter->Step, c.step);
    EXPECT_EQ(kafka::PendingText(letter->Pending), c.pending);
    EXPECT_EQ(letter->Error, result.Error().text());
    EXPECT_EQ(letter->Group, "g");
    EXPECT_EQ(letter->Offset, 7);
    EXPECT_EQ(letter->Timestamp, 1000);
    EXPECT_EQ(letter->Key, "k");
    EXPECT_EQ(letter->Headers, headers);
    // What a redrive reads back is what was meant.
    auto back = kafka::ReadDeadLetter(kafka::DeadLetterRecord(*letter, "dl"));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->Pending, letter->Pending);
  }

  std::vector<StepResult> many;
  // The bound is inclusive, so this makes one push more than kMaxPendingPushes, each under its own
  // name.
  for (size_t i = 0; i <= kafka::kMaxPendingPushes; ++i) {
    many.push_back(StepOf("push:" + std::to_string(i), Outcome::kNotSent, "busy"));
  }
  auto letter = LetterOf(RequestResult::Decide(many, false), origin, envelope);
  ASSERT_TRUE(letter);
  EXPECT_TRUE(letter->Pending.Every) << "more pushes than a dead letter carries";
  EXPECT_THAT(letter->Error, HasSubstr("more"));

  EXPECT_FALSE(LetterOf(RequestResult::Decide({StepOf("push:a", Outcome::kMade)}, false), origin,
                        envelope));
  // The same kind of step gives a max_age letter in the table; only the stopped flag differs here.
  EXPECT_FALSE(LetterOf(RequestResult::Decide({StepOf("push:a", Outcome::kNotSent)}, true), origin,
                        envelope))
      << "a stopped request is the next owner's, not a dead letter";
  // No steps at all counts as delivered, which is how the dispatcher ends a request that names no
  // users.
  EXPECT_FALSE(LetterOf(RequestResult::Decide({}, false), origin, envelope));
}

TEST(DeadLettersTest, ARedrivenRequestMakesOnlyItsPendingPushes) {
  kafka::PendingPushes pending;
  pending.Relay = false;
  // The two lists hold different keys, so a name checked against the wrong list fails below:
  // 1003-0 is pending only as "push:", 1001-0 only as "all:".
  pending.Packs = {"1003-0"};
  pending.Broadcasts = {"1001-0"};
  // Null pending stands for a new request, so the name does not matter.
  EXPECT_TRUE(StillToMake(nullptr, "push:anything"));
  EXPECT_TRUE(StillToMake(&pending, "push:1003-0"));
  EXPECT_FALSE(StillToMake(&pending, "push:1001-0"));
  EXPECT_TRUE(StillToMake(&pending, "all:1001-0"));
  EXPECT_FALSE(StillToMake(&pending, "all:1003-0"));
  EXPECT_FALSE(StillToMake(&pending, "wechat"));
  kafka::PendingPushes every;
  // The flag alone is enough: no pack or broadcast is named here.
  every.Every = true;
  EXPECT_TRUE(StillToMake(&every, "wechat"));
  EXPECT_TRUE(StillToMake(&every, "push:x"));
}

}  // namespace
}  // namespace kafkagetui
