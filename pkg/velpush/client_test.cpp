/*
 * Drives the client against a FakeVelPush endpoint and checks what it sends, returns, prints and
 * counts. A test scripts the fake's answers per path, makes calls and reads back the requests the
 * fake recorded. The refresher thread mostly runs on a manual clock that stands still until the
 * test moves it, so renewals come at exact times and no token request slips in between. To trigger
 * one, a test waits for the refresher's nth sleep, advances the clock to its wake time, then waits
 * for the token request. The endpoint tests at the end check the address functions alone and need
 * no fixture.
 */
#include "pkg/velpush/client.h"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/metrics/metrics.h"
#include "lib/record/record.h"

#include "testing/fakevelpush/capture_stdout.h"
#include "testing/fakevelpush/fake_velpush.h"
#include "testing/secret_faults.h"

namespace velpush {
namespace {

using namespace std::chrono_literals;
using fakevelpush::CaptureStdout;
using fakevelpush::FakeVelPush;
using fakevelpush::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using TimePoint = std::chrono::system_clock::time_point;

// The alias push is the probe of most tests, so a reply scripted for this path is the one the next
// PushToSingleByAlias gets.
constexpr const char* kAliasPath = "/v1/message/push/alias";
// Distinctive on purpose: tests search printed text and request bodies for it, and a chance match
// would look like a leak.
constexpr const char* kSecret = "s3cret-Of-app1";

// gtest builds a new fixture for each test, so requests, issued tokens and clock time never carry
// over. Clients are locals of the test bodies and are gone before the fake and the clock.
class ClientTest : public ::testing::Test {
 protected:
  // The error converts to true when it holds one. A fatal failure here makes gtest skip the test
  // body, so no test runs against a fake that did not start.
  void SetUp() override { ASSERT_FALSE(fake_.Start()) << "fake VelPush"; }

  // Leaves the time limits and refresh periods at their defaults; the 12 h + 2 s expected below
  // comes from those.
  Options options() {
    Options o;
    o.Endpoint = fake_.Endpoint();
    o.Clock = clock_;
    return o;
  }

  // The first token request may fail and the client still comes back. Without firstErr that
  // failure goes unnoticed here, so a test that cares must pass it.
  std::unique_ptr<Client> newClient(record::Error* firstErr = nullptr) {
    auto made = NewVelPushClient("app1", kSecret, options());
    if (firstErr != nullptr) *firstErr = made.Err;
    // A member of a local is not moved implicitly on return, and a unique_ptr cannot be copied, so
    // the move has to be spelled out.
    return std::move(made.Client);
  }

  // The "token" header of an alias push the client makes now; "" for none, since the fake
  // cannot tell a header with an empty value from a missing one.
  std::string tokenSent(Client& c) {
    // Counted before the push, so that an older alias request cannot be taken for the one made
    // here.
    size_t before = fake_.Requests(kAliasPath).size();
    (void)c.PushToSingleByAlias({});
    auto sent = fake_.Requests(kAliasPath);
    // This text equals no token and not "" either, so a push that never arrived fails the caller's
    // comparison visibly. It also keeps back() off an empty list.
    if (sent.size() != before + 1) return "<no request>";
    return sent.back().Header("token").value_or("");
  }

  // A fixed start of 438000 hours after the epoch: waits can be compared exactly, and the time
  // differs from a default time_point. It must stay above clock_, whose initializer reads it.
  const TimePoint t0_ = TimePoint() + std::chrono::hours(24 * 365 * 50);
  std::shared_ptr<clocks::Manual> clock_ = std::make_shared<clocks::Manual>(t0_);
  FakeVelPush fake_;
};

// Each client counts on the registry its options name, and on no other: two workers' clients
// in one process keep their counts apart.
TEST_F(ClientTest, CountsOnTheRegistryItIsHanded) {
  // Declaration order matters: the registries and the Metrics on them stand before the client, so
  // they are destroyed after it, as Options::Counts demands.
  metrics::Registry mine;
  metrics::Registry other;
  const Metrics counts(mine);
  const Metrics otherCounts(other);
  // Port 0 lets the system pick a free port, so both registries can listen at once. The pack named
  // here is the label the lines below look for.
  ASSERT_FALSE(mine.Start("127.0.0.1:0", {"1001-0"}));
  ASSERT_FALSE(other.Start("127.0.0.1:0", {"1001-0"}));
  Options o = options();
  o.Pack = "1001-0";
  o.Counts = &counts;
  auto made = NewVelPushClient("app1", kSecret, o);
  ASSERT_FALSE(made.Err) << made.Err.text();
  (void)made.Client->PushToSingleByAlias({});
  const std::string text = mine.Scrape();
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"(pushworker_pushes_total{kind="single",pack="1001-0",result="ok"} 1)"));
  // Exactly 1, since the manual clock stands still and the refresher cannot add a renewal to the
  // request made at creation.
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"(pushworker_token_refreshes_total{pack="1001-0",result="ok"} 1)"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"(pushworker_velpush_request_duration_seconds_count{call="token"} 1)"));
  // Looks for a 0 rather than a missing line: the series exists on the other registry and was not
  // touched.
  EXPECT_THAT(other.Scrape(),
              ::testing::HasSubstr(
                  R"(pushworker_pushes_total{kind="single",pack="1001-0",result="ok"} 0)"));
  // Without counts the client counts nowhere, and works all the same.
  auto uncounted = newClient();
  ASSERT_NE(uncounted, nullptr);
  (void)uncounted->PushToSingleByAlias({});
  // Still 1 after the uncounted client's push; a 2 would mean that it reached the registry without
  // being handed it.
  EXPECT_THAT(mine.Scrape(),
              ::testing::HasSubstr(
                  R"(pushworker_pushes_total{kind="single",pack="1001-0",result="ok"} 1)"));
}

// The fake's tokens live 86400 s unless told otherwise. 90 % of that is 77760 s, later than 12 h +
// 2 s = 43202 s, so the regular period decides.
TEST_F(ClientTest, FirstRefreshComesTwelveHoursAndTwoSecondsAfterCreation) {
  auto c = newClient();
  ASSERT_EQ(fake_.Tokens().size(), 1u);
  // The refresher has its own thread; its wake time can be read once it has gone to sleep.
  auto wake = clock_->WaitForSleep(1);
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake - t0_, 12h + 2s);

  clock_->AdvanceTo(*wake);
  ASSERT_EQ(fake_.WaitForRequests(fakevelpush::kTokenPath, 2), 2u);
  // Waiting for the second sleep also makes sure that the renewal is finished. The request's
  // arrival at the fake alone would not show that the client already holds the new token.
  auto next = clock_->WaitForSleep(2);
  ASSERT_TRUE(next);
  // Measured from the renewal, not from creation: the period starts anew with each successful
  // request.
  EXPECT_EQ(*next - *wake, 12h + 2s);
  EXPECT_EQ(tokenSent(*c), fake_.Tokens().at(1));
}

TEST_F(ClientTest, FailedRefreshKeepsTheTokenHeld) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // The prefix tells at which step the request failed: reading the body, parsing it, or finding no
  // token in it. What follows an "err: " is left open. The server error counts as unparsable here,
  // although a push answer with the same reply decodes.
  const Case cases[] = {
      {"refusal", Reply::Refuse(40001, "invalid app secret"),
       "[RefreshAuthToken] no token in the answer, code: 40001, msg: invalid app secret"},
      {"success without token", Reply::NoToken(),
       "[RefreshAuthToken] no token in the answer, code: 0, msg: success"},
      {"server error", Reply::ServerError(),
       "[RefreshAuthToken] parse response body failed, err: "},
      {"garbage", Reply::Garbage(), "[RefreshAuthToken] parse response body failed, err: "},
      {"cut off", Reply::Truncated(), "[RefreshAuthToken] read response body failed, err: "},
  };
  auto c = newClient();
  const std::string first = fake_.Tokens().at(0);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The refresher sleeps on the still clock, so the call below is the one that takes this reply.
    fake_.SetReplyOnce(std::string(fakevelpush::kTokenPath), tc.reply);
    record::Error err = c->RefreshAuthToken();
    EXPECT_THAT(err.text(), StartsWith(tc.error));
    // Checked after each failure, so that a lost token is blamed on the case that lost it.
    EXPECT_EQ(tokenSent(*c), first);
  }
  // With the scripted replies used up the fake issues a token again, and the client must switch to
  // it: keeping the old one is right only after a failure.
  EXPECT_FALSE(c->RefreshAuthToken());
  EXPECT_EQ(tokenSent(*c), fake_.Tokens().back());
}

TEST_F(ClientTest, ClientWhoseFirstRequestFailedGetsItsTokenOnARetry) {
  // The two replies queue up: the refusal answers the request at creation, the server error the
  // first retry. The second retry then gets a real token.
  fake_.SetReplyOnce(std::string(fakevelpush::kTokenPath), Reply::Refuse(40001, "try later"));
  fake_.SetReplyOnce(std::string(fakevelpush::kTokenPath), Reply::ServerError());
  record::Error firstErr;
  auto c = newClient(&firstErr);
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(firstErr.text(), HasSubstr("code: 40001"));
  EXPECT_EQ(c->String(), "GeTuiClient(AppId: app1, AppSecret：*** authToken: )");
  EXPECT_EQ(tokenSent(*c), "");

  // 1 minute, then doubling, until a token arrives; then the regular period.
  TimePoint at = t0_;
  // Each pair is the number of a sleep and its length, counted from the previous wake. Retries run
  // at t0 + 1 min, which fails, and t0 + 3 min, which succeeds; the third sleep is then a regular
  // one.
  const std::pair<size_t, std::chrono::seconds> waits[] = {{1, 1min}, {2, 2min}, {3, 12h + 2s}};
  for (auto [n, wait] : waits) {
    SCOPED_TRACE(n);
    auto wake = clock_->WaitForSleep(n);
    ASSERT_TRUE(wake);
    EXPECT_EQ(*wake - at, wait);
    at = *wake;
    // The third sleep is only measured. Advancing to its end would fetch another token and break
    // the count below.
    if (n < 3) {
      clock_->AdvanceTo(at);
      ASSERT_EQ(fake_.WaitForRequests(fakevelpush::kTokenPath, n + 1), n + 1);
    }
  }
  ASSERT_EQ(fake_.Tokens().size(), 1u);
  EXPECT_EQ(tokenSent(*c), fake_.Tokens().at(0));
}

TEST_F(ClientTest, ShortLivedTokenIsRenewedBeforeItExpires) {
  // Set before the client is made, because the first token must already carry it. 90 % of 3600 s
  // is 3240 s, inside the 3000 to 3600 s accepted below.
  fake_.SetExpireIn(3600);
  auto c = newClient();
  auto wake = clock_->WaitForSleep(1);
  ASSERT_TRUE(wake);
  EXPECT_LT(*wake - t0_, 3600s);
  EXPECT_GE(*wake - t0_, 3000s);
}

TEST_F(ClientTest, AnswersOfAnyStatusDecode) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // empty: no error
    int64_t code;
    std::string msg;
  };
  // Code and msg are expected beside an error too. With data as an object both were read before
  // the fault, so they stay 0 and "success"; garbage and cut-off bodies leave them at their
  // defaults. The last body is 16777226 spaces, more than the client agrees to read.
  const Case cases[] = {
      {"500 with JSON", Reply::ServerError(), "", 500, "internal server error"},
      {"refusal code", Reply::Refuse(10002, "no such alias"), "", 10002, "no such alias"},
      {"data as an object", Reply::ObjectData(),
       "[HttpRequest] json umarshal response body failed, err: ", 0, "success"},
      {"garbage", Reply::Garbage(), "[HttpRequest] json umarshal response body failed, err: ", 0,
       ""},
      {"cut off", Reply::Truncated(), "[HttpRequest] read response body failed, err: ", 0, ""},
      {"too long", Reply::Custom(200, std::string((16 << 20) + 10, ' ')),
       "[HttpRequest] read response body failed, err: answer longer than", 0, ""},
  };
  auto c = newClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.SetReplyOnce(kAliasPath, tc.reply);
    auto got = c->PushToSingleByAlias({});
    // Needs its own branch: every text starts with "", so StartsWith would let any error pass.
    if (*tc.error == '\0') {
      EXPECT_FALSE(got.Err) << got.Err.text();
    } else {
      EXPECT_THAT(got.Err.text(), StartsWith(tc.error));
    }
    EXPECT_EQ(got.Answer.Code, tc.code);
    EXPECT_EQ(got.Answer.Msg, tc.msg);
  }
}

// What a caller may send again: a request that got no whole answer, and the statuses of an
// overloaded service or a failing gateway, whatever their body. A refusal, another status or an
// answer that does not decode stays a single attempt.
TEST_F(ClientTest, OnlyMissingAnswersAndBusyStatusesMaySendAgain) {
  // The same body goes out with 429, 503 and 400 and gives kBusy, kBusy and kNone, which shows
  // that the status decides and not the code in the body.
  const std::string json = R"({"code":1,"msg":"busy","data":""})";
  struct Case {
    const char* name;
    Reply reply;
    retry::Reason want;
  };
  const Case cases[] = {
      {"429", Reply::Custom(429, json), retry::Reason::kBusy},
      {"502 not JSON", Reply::Custom(502, "<html>bad gateway</html>"), retry::Reason::kBusy},
      {"503", Reply::Custom(503, json), retry::Reason::kBusy},
      {"504 empty", Reply::Custom(504, ""), retry::Reason::kBusy},
      {"cut off", Reply::Truncated(), retry::Reason::kNoAnswer},
      {"slower than the time limit", Reply::Slow(5s), retry::Reason::kNoAnswer},
      {"success", Reply::Ok(), retry::Reason::kNone},
      {"500", Reply::ServerError(), retry::Reason::kNone},
      {"400", Reply::Custom(400, json), retry::Reason::kNone},
      {"refusal code", Reply::Refuse(10002, "no such alias"), retry::Reason::kNone},
      {"garbage", Reply::Garbage(), retry::Reason::kNone},
  };
  Options o = options();
  // Far below the 5 s of the slow reply, so that case ends by the time limit. The other replies
  // and the token request have to fit into it as well.
  o.RequestTimeout = 500ms;
  auto made = NewVelPushClient("app1", kSecret, o);
  ASSERT_FALSE(made.Err);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.SetReplyOnce(kAliasPath, tc.reply);
    EXPECT_EQ(RetryReason(made.Client->PushToSingleByAlias({})), tc.want);
  }

  // Comes after the loop, whose cases need a running fake. The port no longer answers, so the push
  // fails while connecting.
  fake_.Stop();
  SCOPED_TRACE("connection refused");
  EXPECT_EQ(RetryReason(made.Client->PushToSingleByAlias({})), retry::Reason::kNoAnswer);
}

// Bodies are compared byte for byte, which pins field order, escaping and the difference between
// null and an empty list.
TEST_F(ClientTest, EveryOperationPostsItsBodyToItsPath) {
  TemplateAliasInterface alias;
  alias.Message.Notify = {"<b>T&", "T", "C"};
  alias.Message.Config.ClickAction = {1, "pelomi1001://x"};
  // A list that is set but empty goes out as [], while the unset one of the bare alias push goes
  // out as null.
  alias.Aliases = std::vector<std::string>{};
  alias.Release = true;
  // Written out of order on purpose: std::map sorts its keys, so the body has cmd, isShow, url.
  alias.Action = std::map<std::string, std::string>{{"url", "u"}, {"isShow", "true"}, {"cmd", "c"}};
  TemplateInterface device;
  device.DeviceIDs = std::vector<std::string>{"d1"};
  // This config stands beside the message, which has one of its own. Setting just the outer url
  // shows that the two are not mixed up: the message's stays "" in the body.
  device.Config.ClickAction.Url = "top";

  // The start of a body whose message is left at its defaults. It ends in a comma, so each case
  // appends the fields that follow the message.
  const std::string kBare =
      R"({"message":{"notification":{"title":"","sub_title":"","content":""},)"
      R"("config":{"click_action":{"type":0,"url":""}}},)";
  struct Case {
    const char* path;
    std::function<AnswerAndError(Client&)> call;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/message/push/single", [&](Client& c) { return c.PushToSingle(device); },
       kBare + R"("device_ids":["d1"],"release":false,"action":null,)"
               R"("config":{"click_action":{"type":0,"url":"top"}}})"},
      {"/v1/message/push/single/batch", [&](Client& c) { return c.PushToSingleBatch({}); },
       kBare + R"("device_ids":null,"release":false,"action":null,)"
               R"("config":{"click_action":{"type":0,"url":""}}})"},
      {kAliasPath, [&](Client& c) { return c.PushToSingleByAlias({}); },
       kBare + R"("aliases":null,"release":false,"action":null})"},
      {"/v1/message/push/alias/batch", [&](Client& c) { return c.PushToSingleByAliasBatch(alias); },
       R"({"message":{"notification":{"title":"\u003cb\u003eT\u0026","sub_title":"T",)"
       R"("content":"C"},"config":{"click_action":{"type":1,"url":"pelomi1001://x"}}},)"
       R"("aliases":[],"release":true,"action":{"cmd":"c","isShow":"true","url":"u"}})"},
      {"/v1/message/push/all", [&](Client& c) { return c.PushToAll({}); },
       kBare + R"("release":false,"action":null})"},
      {"/v1/message/push/topic",
       [&](Client& c) {
         return c.PushToTopic({"b", {"t", "s", "c"}, std::nullopt});
       },
       R"({"brand":"b","message":{"title":"t","sub_title":"s","content":"c"},"topics":null})"},
      {"/v1/user/alias",
       [&](Client& c) {
         return c.UserAlias({std::vector<UserAliaData>{{"7", "dev7"}}});
       },
       R"({"data_list":[{"alias":"7","device_id":"dev7"}]})"},
      {"/v1/user/topic/batch",
       [&](Client& c) {
         return c.TopicBatchs({"news", std::nullopt});
       },
       R"({"topic":"news","device_id":null})"},
  };
  auto c = newClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // Drops the token request made at creation and the previous case's push, so that exactly one
    // request is left to look at.
    fake_.ClearRequests();
    auto got = tc.call(*c);
    EXPECT_FALSE(got.Err) << got.Err.text();
    EXPECT_EQ(got.Answer.Code, 0);
    auto sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, tc.path);
    EXPECT_EQ(sent[0].body, tc.body);
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
    // Walks the raw headers to check that the name itself is spelled in lower case. The clock
    // never moves here, so the first token is still the one in use.
    bool lowercaseToken = false;
    for (const auto& [name, value] : sent[0].headers) {
      if (name == "token") lowercaseToken = value == fake_.Tokens().at(0);
    }
    EXPECT_TRUE(lowercaseToken);
  }
}

// A token cut by a fault in its answer: neither an error nor standard output repeats it,
// whether the answer is refused or read with the fault repaired. A push answer's error does
// not repeat its text either (a push answer that reads is printed whole, as always).
TEST_F(ClientTest, AnswerCutByAFaultKeepsItsTextOutOfErrors) {
  for (const auto& fault : secretfaults::Faults()) {
    SCOPED_TRACE(fault.name);
    // The text before the fault opens the token's string and the text after it goes on with the
    // next field, so the fault sits inside the token value.
    const Reply token = Reply::Custom(
        200, secretfaults::Document(fault, R"({"code":0,"msg":"ok","data":{"token":")",
                                    R"(,"expire_in":100}})"));
    const Reply push =
        Reply::Custom(200, secretfaults::Document(fault, R"({"code":0,"msg":"ok","data":")", "}"));
    CaptureStdout out;
    fake_.SetReplyOnce(std::string(fakevelpush::kTokenPath), token);
    auto made = NewVelPushClient("app1", kSecret, options());
    ASSERT_NE(made.Client, nullptr);
    // A scripted reply serves one request. The first went to the creation above, so the direct
    // refresh needs it set again.
    fake_.SetReplyOnce(std::string(fakevelpush::kTokenPath), token);
    record::Error refreshed = made.Client->RefreshAuthToken();
    // Capturing ends before the push, whose answer is printed whole when it reads and would bring
    // the searched text into the output.
    const std::string printed = out.Stop();
    fake_.SetReplyOnce(kAliasPath, push);
    auto pushed = made.Client->PushToSingleByAlias({});
    for (const auto& err : {made.Err, refreshed, pushed.Err}) {
      EXPECT_FALSE(secretfaults::Holds(err.text())) << err.text();
    }
    EXPECT_FALSE(secretfaults::Holds(printed)) << printed;
    if (fault.name != "a byte that is not UTF-8") {  // read as U+FFFD, as the sender meant
      EXPECT_THAT(refreshed.text(), StartsWith("[RefreshAuthToken] parse response body failed, "
                                               "err: json: parse error at line 1, column "));
      EXPECT_THAT(pushed.Err.text(), HasSubstr("json: parse error at line 1, column "));
    }
  }
}

TEST_F(ClientTest, NoRequestOrPrintoutCarriesTheSecretOrTheToken) {
  // The second token stands escaped in its answer, so a literal match cannot find it.
  fake_.SetReplyOnce(std::string(fakevelpush::kTokenPath),
                     Reply::Custom(200, R"({"code":0,"msg":"ok","data":{"token":"esc\/aped",)"
                                        R"("expire_in":100}})"));
  CaptureStdout out;
  auto made = NewVelPushClient("app1", kSecret, options());
  ASSERT_FALSE(made.Err);
  auto& c = *made.Client;
  auto wake = clock_->WaitForSleep(1);
  ASSERT_TRUE(wake);
  // The scripted token lives 100 s, so this wake comes at 90 s instead of after 12 h. The renewal
  // gets one of the fake's own tokens, with the 86400 s looked for in the printout below.
  clock_->AdvanceTo(*wake);
  // The second sleep shows that the renewal is over, so its printout is in the capture before Stop
  // ends it.
  ASSERT_TRUE(clock_->WaitForSleep(2));
  (void)c.PushToSingleByAlias({});
  (void)c.PushToAll({});
  fake_.SetReplyOnce(kAliasPath, Reply::ObjectData());
  auto failed = c.PushToSingleByAlias({});
  fake_.SetReplyOnce(std::string(fakevelpush::kTokenPath), Reply::Refuse(1, "refused"));
  record::Error refused = c.RefreshAuthToken();
  // Output, error texts and String() are joined, so one search per secret covers them all.
  std::string printed = out.Stop() + failed.Err.text() + c.String() + refused.text();

  // The scripted token is not among those the fake issued, so it is added by hand, both as decoded
  // and as it stood in the answer.
  std::vector<std::string> secrets = fake_.Tokens();
  secrets.push_back(kSecret);
  secrets.push_back("esc/aped");
  secrets.push_back(R"(esc\/aped)");
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_EQ(printed.find(s), std::string::npos) << printed;
  }
  EXPECT_THAT(printed, HasSubstr("[RefreshAuthToken] client:GeTuiClient(AppId: app1, "
                                 "AppSecret：*** authToken: ***);result:"));
  EXPECT_THAT(printed, HasSubstr("token 重新加载: {AppID:app1 AppSecret:*** authToken:*** "
                                 "expireIn:86400 lastRefreshTokenTime:"));
  EXPECT_THAT(printed, HasSubstr("\n 请求:{"));
  EXPECT_THAT(printed, HasSubstr("\n 结果:{Code:0 Msg:success Data:task-"));

  for (const auto& r : fake_.Requests()) {
    SCOPED_TRACE(r.path);
    bool tokenPath = r.path == fakevelpush::kTokenPath;
    // Comparing with tokenPath checks both directions: the secret must be in the token request's
    // body and in no other, and the line below asks the reverse of the token header.
    EXPECT_EQ(r.body.find(kSecret) != std::string::npos, tokenPath);
    EXPECT_EQ(r.Header("token").has_value(), !tokenPath);
  }
  auto first = fake_.Requests(fakevelpush::kTokenPath).at(0);
  EXPECT_EQ(first.body, std::string(R"({"app_id":"app1","app_secret":")") + kSecret + "\"}");
}

TEST_F(ClientTest, HungOrMissingEndpointReturnsWithinItsTimeLimits) {
  Options o = options();
  o.Clock = nullptr;  // the real clock: destroying the client must not wait for its period
  o.ConnectTimeout = 200ms;
  o.RequestTimeout = 500ms;
  auto made = NewVelPushClient("app1", kSecret, o);
  ASSERT_FALSE(made.Err);
  auto& c = *made.Client;

  // A standing reply, unlike SetReplyOnce. The 10 s allowed below lie well between the 500 ms
  // limit and this 60 s delay, so a slow machine passes and a client that ignores its limit does
  // not.
  fake_.SetReply(kAliasPath, Reply::Slow(60s));
  auto start = std::chrono::steady_clock::now();
  auto got = c.PushToSingleByAlias({});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(got.Err.text(), StartsWith("[HttpRequest] request url(" + fake_.Endpoint() +
                                         kAliasPath + ") failed, err: "));

  fake_.SetReply(std::string(fakevelpush::kTokenPath), Reply::Slow(60s));
  start = std::chrono::steady_clock::now();
  EXPECT_THAT(c.RefreshAuthToken().text(),
              StartsWith("[RefreshAuthToken] request auth token failed, err: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Started and stopped again just to get an address where nothing listens any more.
  FakeVelPush gone;
  ASSERT_FALSE(gone.Start());
  o.Endpoint = gone.Endpoint();
  gone.Stop();
  start = std::chrono::steady_clock::now();
  auto refused = NewVelPushClient("app1", kSecret, o);
  EXPECT_THAT(refused.Err.text(),
              StartsWith("[RefreshAuthToken] request auth token failed, err: "));
  // A client whose first token request failed can still be called, and reports the failure of the
  // push itself.
  EXPECT_THAT(refused.Client->PushToAll({}).Err.text(),
              StartsWith("[HttpRequest] request url(" + gone.Endpoint()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ClientTest, DestroyingTheClientCutsARefreshInFlightShort) {
  auto c = newClient();
  auto wake = clock_->WaitForSleep(1);
  ASSERT_TRUE(wake);
  fake_.SetReply(std::string(fakevelpush::kTokenPath), Reply::Slow(60s));
  clock_->AdvanceTo(*wake);
  // The request has reached the fake, which holds its answer back, so the destruction below meets
  // a refresher in the middle of an exchange.
  ASSERT_EQ(fake_.WaitForRequests(fakevelpush::kTokenPath, 2), 2u);
  auto start = std::chrono::steady_clock::now();
  // Joins the refresher. RequestTimeout is at its default of 30 s here, so returning within 10 s
  // means that the request was cut and did not run out.
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(EndpointTest, OnlyHttpBaseAddressesPass) {
  struct Case {
    const char* text;
    const char* base;  // null: refused
    const char* why;   // for a refusal: what the error names as the fault
  };
  // An accepted address comes back normalized: the scheme in lower case and one trailing slash
  // dropped, with the port kept as given. Port 65536 is the first one past the range.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
      {"https://push.example.com/", "https://push.example.com", nullptr},
      {"HTTP://[::1]:80", "http://[::1]:80", nullptr},
      {"", nullptr, "no scheme"},
      {"127.0.0.1:8080", nullptr, "no scheme"},
      {"ftp://host", nullptr, "unknown scheme \"ftp\""},
      {"http://", nullptr, "no host"},
      {"http:///api", nullptr, "no host"},
      // The port is fine in these: the fault is what follows it.
      {"http://host/v1", nullptr, "a path \"/v1\""},
      {"http://127.0.0.1:8080/api", nullptr, "a path \"/api\""},
      {"http://127.0.0.1:8080//", nullptr, "a doubled slash"},
      {"https://host//", nullptr, "a doubled slash"},
      {"http://host?x=1", nullptr, "a query"},
      {"http://host#top", nullptr, "a fragment"},
      {"http://host:0", nullptr, "bad port \"0\""},
      {"http://host:65536", nullptr, "bad port \"65536\""},
      {"http://host:80a", nullptr, "bad port \"80a\""},
      {"http://[::1]:x", nullptr, "bad port \"x\""},
      {"http://host:", nullptr, "empty port"},
      {"http://user@host", nullptr, "a user"},
      {"http://ho st", nullptr, "a character no host name holds"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = ParseEndpoint(tc.text);
    if (tc.base == nullptr) {
      EXPECT_THAT(got.error().text(), HasSubstr("is not an http(s) base address"));
      // The error quotes the refused text before giving its reason. The leading "): " ties the
      // match to the reason, so words in the quoted address cannot satisfy it.
      EXPECT_THAT(got.error().text(), HasSubstr(std::string("): ") + tc.why));
    } else {
      EXPECT_FALSE(got.error()) << got.error().text();
      EXPECT_EQ(*got, tc.base);
    }
  }

  // The variable's value: unset and empty name the variable, a bad one names it and the fault.
  EXPECT_THAT(EndpointFromVar(nullptr).error().text(), StartsWith("VELPUSH_ENDPOINT is not set"));
  EXPECT_THAT(EndpointFromVar("").error().text(), StartsWith("VELPUSH_ENDPOINT is not set"));
  EXPECT_THAT(EndpointFromVar("http://host/path").error().text(), StartsWith("VELPUSH_ENDPOINT: "));
  EXPECT_EQ(EndpointFromVar("https://push.example.com/").value(), "https://push.example.com");
}

// Plain http is only quiet on this machine: secrets to any other host travel readable.
TEST(Endpoint, PlainHttpToAnotherHostSendsInClear) {
  // The last entries look like loopback but are not: 127.0.0.1.example.com is a name that merely
  // begins like the address, 1270.0.0.1 shares just its first digits, and [::2] is one off [::1].
  // Upper case in the scheme or host must not change the verdict.
  const std::pair<const char*, bool> cases[] = {
      {"https://push.example.com", false}, {"http://127.0.0.1:8080", false},
      {"http://127.9.8.7", false},         {"http://LOCALHOST:80", false},
      {"http://[::1]:8080", false},        {"HTTP://push.example.com", true},
      {"http://10.0.0.5:8080", true},      {"http://127.0.0.1.example.com", true},
      {"http://[::2]", true},              {"http://1270.0.0.1", true},
  };
  for (const auto& [base, clear] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(SendsInClear(base), clear);
  }
}

}  // namespace
}  // namespace velpush
