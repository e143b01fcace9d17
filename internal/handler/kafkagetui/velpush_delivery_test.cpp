/*
 * Checks what the pushes send to VelPush, what they print and which outcome they return, against a
 * fake VelPush. The fixture gives each test a client of that fake; a test may script a reply for a
 * path, calls a push, then reads the requests the fake received and the output captured meanwhile.
 * A scripted reply serves one request only, so a repeat meets the fake's usual success, which is
 * how a retried push ends as made. The VelInit test has clients made from packs instead of using
 * the fixture's.
 */
#include "internal/handler/kafkagetui/velpush_delivery.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <stop_token>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/retry/retry.h"

#include "config/settings.h"

#include "testing/fakevelpush/capture_stdout.h"
#include "testing/fakevelpush/fake_velpush.h"

namespace kafkagetui {
namespace {

using fakevelpush::CaptureStdout;
using fakevelpush::FakeVelPush;
using fakevelpush::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kBatchPath = "/v1/message/push/alias/batch";
constexpr const char* kAllPath = "/v1/message/push/all";

class DeliveryTest : public ::testing::Test {
 protected:
  // Making a client already asks the fake for a token, so the requests are cleared last: a test
  // then counts only its own pushes, and NoClientLeavesNoTrace can expect none at all.
  void SetUp() override {
    ASSERT_FALSE(fake_.Start());
    auto made = velpush::NewVelPushClient("app1", "sec-1", {.Endpoint = fake_.Endpoint()});
    ASSERT_FALSE(made.Err) << made.Err.text();
    client_ = std::move(made.Client);
    fake_.ClearRequests();
  }

  // cmd goes out twice, as the click URL and inside the action map, while url travels only in the
  // map. The & in both brings the JSON escaping into the expected body.
  const ActionMap action_ = {
      {"isShow", "true"},
      {"title", "T"},
      {"content", "C"},
      {"cmd", "pelomi1003://openClub?clubid=5&union=7"},
      {"url", "getui://openClub?clubid=5&union=7&time=1"},
  };
  FakeVelPush fake_;
  // Declared after fake_, so it is destroyed first, while the fake it talks to still exists.
  std::unique_ptr<velpush::Client> client_;
};

TEST_F(DeliveryTest, AliasPushCarriesTheTitleTwiceAndTheWholeActionMap) {
  CaptureStdout out;
  ConsumerData{}.VelPushSingle(client_.get(), "42", action_);
  std::string printed = out.Stop();

  auto sent = fake_.Requests(kAliasPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"message":{"notification":{"title":"T","sub_title":"T","content":"C"},)"
            R"("config":{"click_action":{"type":1,"url":"pelomi1003://openClub?clubid=5\u0026)"
            R"(union=7"}}},"aliases":["42"],"release":true,"action":{"cmd":"pelomi1003://)"
            R"(openClub?clubid=5\u0026union=7","content":"C","isShow":"true","title":"T",)"
            R"("url":"getui://openClub?clubid=5\u0026union=7\u0026time=1"}})");
  EXPECT_THAT(printed,
              HasSubstr("推送结果:velpush to single cid:42 result:{Code:0 Msg:success Data:task-"));
}

// The aliases count down from 5000 to 1, so a batch that was sorted on the way would differ from
// the input. The empty alias path shows that the group is not also sent one by one.
TEST_F(DeliveryTest, GroupOf5000GoesOutAsOneBatchInOrder) {
  std::vector<std::string> aliases;
  for (int i = 5000; i > 0; --i) aliases.push_back(std::to_string(i));
  ConsumerData{}.VelPushToList(client_.get(), aliases, action_);

  EXPECT_TRUE(fake_.Requests(kAliasPath).empty());
  auto sent = fake_.Requests(kBatchPath);
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["aliases"].get<std::vector<std::string>>(), aliases);
  EXPECT_EQ(body["message"]["notification"]["sub_title"], "T");
  EXPECT_EQ(body["message"]["config"]["click_action"]["type"], 1);
}

// A broadcast takes no action map: its texts come from the request's own fields, the sub-title
// stays empty, the click type is 0 where alias pushes have 1, and the unset action is written as
// null.
TEST_F(DeliveryTest, BroadcastTakesItsTextsFromTheRequest) {
  ConsumerData request;
  request.Title = "RT";
  request.Content = "RC";
  request.Cmd = "rc://x";
  CaptureStdout out;
  request.VelPushToAll(client_.get());
  std::string printed = out.Stop();

  auto sent = fake_.Requests(kAllPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"message":{"notification":{"title":"RT","sub_title":"","content":"RC"},)"
      R"("config":{"click_action":{"type":0,"url":"rc://x"}}},"release":true,"action":null})");
  EXPECT_THAT(printed, HasSubstr(" tas: {Message:{Notify:{Title:RT SubTitle: Content:RC} "
                                 "Config:{ClickAction:{Type:0 Url:rc://x}}} Release:true "
                                 "Action:map[]} "));
}

// A refusal is an answer that could be read, so got.ok() holds and the result line goes through
// the log. An answer that cannot be parsed sets Err and is printed with PrintLine instead. The
// second still shows Code:0 and Msg:success, so only its err part tells it from a success.
TEST_F(DeliveryTest, RefusalGoesToTheLogAndAFailureToStandardOutput) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void()> send;
    const char* logged;
    const char* failed;
  };
  ConsumerData request;
  const Case cases[] = {
      {"single", kAliasPath, [&] { request.VelPushSingle(client_.get(), "42", action_); },
       "推送结果:velpush to single cid:42 result:{Code:10002 Msg:refused Data:}",
       "VelPushSingle result:{Code:0 Msg:success Data:} err:[HttpRequest] json umarshal"},
      {"list", kBatchPath,
       [&] {
         request.VelPushToList(client_.get(), {"1", "2"}, action_);
       },
       "推送结果:velpush to single Cids:[1 2] result:{Code:10002 Msg:refused Data:}",
       "VelPushToList result:{Code:0 Msg:success Data:} err:[HttpRequest] json umarshal"},
      {"all", kAllPath, [&] { request.VelPushToAll(client_.get()); },
       "推送结果:velpush to all  result:{Code:10002 Msg:refused Data:} tas: ",
       "PushToAll result:{Code:0 Msg:success Data:} err:[HttpRequest] json umarshal"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.SetReplyOnce(tc.path, Reply::Refuse(10002, "refused"));
    CaptureStdout refused;
    tc.send();
    EXPECT_THAT(refused.Stop(), HasSubstr(tc.logged));

    // The refusal above was used up by the first send, so the second needs a reply of its own.
    fake_.SetReplyOnce(tc.path, Reply::ObjectData());
    CaptureStdout failed;
    tc.send();
    std::string printed = failed.Stop();
    EXPECT_THAT(printed, HasSubstr(tc.failed));
    // The two lines exclude each other: a push with an error must not also log a result.
    EXPECT_THAT(printed, Not(HasSubstr("推送结果")));
  }
}

// Every kind of answer VelPush gives, for an alias batch (a repeat reaches the few users of one
// request) and a push to all (a repeat reaches every user of the app): how often VelPush got
// the push and how it ended. A success status is made whatever its body; what was not sent is
// sent again; what may have arrived is sent again only as an alias batch; a Retry-After is
// waited at least.
TEST_F(DeliveryTest, EachAnswerEndsInOneOutcomeAndOnlySafeRepeatsAreMade) {
  using retry::Outcome;
  // The two pushes differ in repeatUnknown, true for the batch and false for the push to all; this
  // is why the table below expects different counts for the same answer.
  struct Kind {
    const char* name;
    const char* path;
    std::function<StepResult(velpush::Client*, retry::Budget*)> send;
  };
  ConsumerData request;
  const Kind kinds[] = {
      {"alias batch", kBatchPath,
       [&](velpush::Client* c, retry::Budget* b) {
         return request.VelPushToList(c, {"1", "2"}, action_, b);
       }},
      {"push to all", kAllPath,
       [&](velpush::Client* c, retry::Budget* b) { return request.VelPushToAll(c, b); }},
  };
  // received counts the requests that reached the fake, repeats included; it is 0 when the
  // connection was refused, however often the push was tried.
  struct Expect {
    size_t received;
    Outcome outcome;
  };
  struct Case {
    std::string name;
    std::optional<Reply> once;  // none: nothing listens at the endpoint
    Expect batch;
    Expect all;
    std::chrono::milliseconds atLeast{0};  // between the first and the second request
    const char* line = "";                 // in the push to all's output
  };
  // An HTTP date two seconds ahead, made as the case begins: at least a whole second away.
  auto twoSecondsAhead = [] {
    // time() drops the fraction of the second: made at 10.95 s, the date reads 12 s and is 1.05 s
    // away. The date case therefore asks for a gap of 900 ms, not 2 s, with some room for the time
    // the first request takes.
    const std::time_t ahead = std::time(nullptr) + 2;
    char date[64];
    std::tm tm{};
    gmtime_r(&ahead, &tm);
    std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(date);
  };
  // Stands in the table for a date that is filled in when its case begins. Earlier cases may use
  // up seconds of budget, so a date made with the table could be past by then.
  constexpr const char* kDate = "(a date)";
  const std::vector<Case> cases = {
      {"200 cut off", Reply::Truncated(), {1, Outcome::kMade}, {1, Outcome::kMade}, {},
       "answer is unreadable, counted as made"},
      {"200 not JSON", Reply::Garbage(), {1, Outcome::kMade}, {1, Outcome::kMade}, {},
       "answer is unreadable, counted as made"},
      {"time-out after sending", Reply::Hang(), {2, Outcome::kMade}, {1, Outcome::kUnknown}, {},
       "outcome unknown"},
      {"reset after reading", Reply::Reset(), {2, Outcome::kMade}, {1, Outcome::kUnknown}, {},
       "outcome unknown"},
      {"refused connection", std::nullopt, {0, Outcome::kNotSent}, {0, Outcome::kNotSent}},
      {"429 with Retry-After seconds", Reply::RetryAfter(429, "1"), {2, Outcome::kMade},
       {2, Outcome::kMade}, std::chrono::milliseconds(1000)},
      {"503 with Retry-After date", Reply::RetryAfter(503, kDate), {2, Outcome::kMade},
       {2, Outcome::kMade}, std::chrono::milliseconds(900)},
      {"502", Reply::Custom(502, "bad gateway"), {2, Outcome::kMade}, {1, Outcome::kUnknown}, {},
       "outcome unknown"},
      {"503", Reply::Custom(503, "busy"), {2, Outcome::kMade}, {2, Outcome::kMade}},
      {"504", Reply::Custom(504, "gateway time-out"), {2, Outcome::kMade},
       {1, Outcome::kUnknown}, {}, "outcome unknown"},
      {"400", Reply::Custom(400, R"({"code":400,"msg":"bad request","data":""})"),
       {1, Outcome::kRefused}, {1, Outcome::kRefused}},
  };
  // Short limits: a hanging answer is given up after half a second, and the budget lets a
  // refused connection be tried a few times.
  auto made = velpush::NewVelPushClient(
      "app1", "sec-1", {.Endpoint = fake_.Endpoint(), .RequestTimeout = std::chrono::milliseconds(500)});
  // The fake answers this client's token request, so an error here would spoil every case. The
  // client made next gets no such check: nothing listens at its endpoint, and its pushes have to
  // end as not sent, not as refused for want of a client.
  ASSERT_FALSE(made.Err) << made.Err.text();
  auto nowhere = velpush::NewVelPushClient(
      "app1", "sec-1", {.Endpoint = "http://127.0.0.1:1", .ConnectTimeout = std::chrono::milliseconds(200)});
  for (const Case& c : cases) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(c.name + ", " + k.name);
      // Both kinds run against the same fake, so requests and replies are dropped before each run;
      // otherwise the counts would include the run before.
      fake_.ClearRequests();
      fake_.ClearReplies();
      if (c.once) {
        Reply reply = *c.once;
        if (reply.retryAfter == kDate) reply.retryAfter = twoSecondsAhead();
        fake_.SetReplyOnce(k.path, reply);
      }
      // A new budget for each run, so one case cannot spend another's time. Its 3 s must outlast
      // the longest Retry-After, up to 2 s for the date, or the repeat would be given up before it
      // was due. The refused connection uses it up, with waits of at most 100 ms between tries.
      retry::Budget budget({.First = std::chrono::milliseconds(20),
                            .Longest = std::chrono::milliseconds(100),
                            .Budget = std::chrono::milliseconds(3000)},
                           std::stop_token());
      CaptureStdout out;
      const StepResult got = k.send(c.once ? made.Client.get() : nowhere.Client.get(), &budget);
      const std::string printed = out.Stop();
      // Compares addresses, not text: it holds because the kinds table stores kAllPath itself. A
      // path written there as a separate literal could miss the match.
      const Expect& want = k.path == kAllPath ? c.all : c.batch;
      const auto received = fake_.Requests(k.path);
      EXPECT_EQ(received.size(), want.received) << printed;
      // The names are compared so that a failure shows words instead of enum numbers.
      EXPECT_EQ(retry::OutcomeName(got.outcome), retry::OutcomeName(want.outcome))
          << got.error << "\n" << printed;
      // Given up at the budget (no max age here) exactly when a transient failure was still
      // being tried: never a refusal, never a broadcast left unknown.
      const bool retried = got.outcome == Outcome::kNotSent ||
                           (got.outcome == Outcome::kUnknown && k.path != kAllPath);
      // In this table only the refused connection ends with tooOld set. A broadcast left unknown
      // was never due for a repeat, so its budget was not what ended it.
      EXPECT_EQ(got.tooOld, retried) << printed;
      // The count above is an EXPECT, so the test goes on when it fails; the size check keeps
      // received[1] from being read when only one request came.
      if (received.size() >= 2 && c.atLeast.count() > 0) {
        EXPECT_GE(received[1].arrived - received[0].arrived, c.atLeast);
      }
      if (k.path == kAllPath && *c.line != '\0') {
        EXPECT_THAT(printed, HasSubstr(c.line));
      }
    }
  }
}

// Each push returns before it builds a body or prints. Find on an empty registry gives the same
// null, so its result can be passed on unchecked.
TEST_F(DeliveryTest, NoClientLeavesNoTrace) {
  ConsumerData request;
  request.Title = "RT";
  CaptureStdout out;
  request.VelPushSingle(nullptr, "42", action_);
  request.VelPushToList(nullptr, {"1", "2"}, action_);
  request.VelPushToAll(nullptr);
  const VelClientRegistry velClients;
  request.VelPushSingle(velClients.Find("1001-0"), "42", action_);
  EXPECT_EQ(out.Stop(), "");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(DeliveryTest, VelInitFilesEveryPackAndPrintsItsOutcome) {
  config::getuiConf packs;
  // The empty secret makes the fake refuse app2 a token, while app1 gets one.
  packs.VelPushData = {{"1001-0", {"app1", "sec-1"}}, {"0-0", {"app2", ""}}};
  VelClientRegistry velClients;
  CaptureStdout out;
  // A pack without a token does not fail start-up: no error comes back, and both clients are filed
  // and found.
  EXPECT_FALSE(VelInit(velClients, packs, fake_.Endpoint().c_str()));
  std::string printed = out.Stop();

  EXPECT_EQ(fake_.Requests(fakevelpush::kTokenPath).size(), 2u);
  ASSERT_EQ(velClients.size(), 2u);
  EXPECT_NE(velClients.Find("1001-0"), nullptr);
  EXPECT_NE(velClients.Find("0-0"), nullptr);
  EXPECT_EQ(velClients.Find("1002-0"), nullptr);
  // Listed by key, so 0-0 comes first. A secret or token that is set shows as ***, an empty one as
  // nothing, which tells the two apart without printing either. The colon after AppSecret is the
  // full-width one.
  EXPECT_EQ(velClients.String(),
            "map[0-0:GeTuiClient(AppId: app2, AppSecret： authToken: ) "
            "1001-0:GeTuiClient(AppId: app1, AppSecret：*** authToken: ***)]");
  EXPECT_THAT(printed, HasSubstr("\n【velpush.Client】 key:1001-0 GeTuiClient(AppId: app1, "
                                 "AppSecret：*** authToken: ***)  err:<nil>"));
  EXPECT_THAT(printed, HasSubstr("\n【velpush.Client】 key:0-0 GeTuiClient(AppId: app2, "
                                 "AppSecret： authToken: )  err:[RefreshAuthToken] no token in "
                                 "the answer, code: 40001"));
  EXPECT_THAT(printed, Not(HasSubstr("sec-1")));
  for (const auto& token : fake_.Tokens()) EXPECT_THAT(printed, Not(HasSubstr(token)));

  // Without a usable endpoint start-up stops here, naming the variable, and files nothing.
  struct Case {
    const char* value;  // null: unset
    const char* error;
  };
  // One value is missing and one has a scheme that is not accepted. Only the start of the second
  // error is compared, up to the variable's name.
  for (const auto& tc : {Case{nullptr, "VELPUSH_ENDPOINT is not set"},
                         Case{"ftp://push.example.com", "VELPUSH_ENDPOINT: "}}) {
    SCOPED_TRACE(tc.error);
    VelClientRegistry none;
    EXPECT_THAT(VelInit(none, packs, tc.value).text(), StartsWith(tc.error));
    EXPECT_TRUE(none.empty());
  }

  // No VelPush packs: nothing to reach, so no endpoint is needed.
  VelClientRegistry none;
  EXPECT_FALSE(VelInit(none, config::getuiConf{}, nullptr));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kafkagetui
