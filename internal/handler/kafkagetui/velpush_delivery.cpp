#include "internal/handler/kafkagetui/velpush_delivery.h"

#include <utility>

#include "lib/logs/logs.h"
#include "lib/record/print.h"
#include "lib/record/text.h"
#include "lib/retry/retry.h"

#include "internal/handler/kafkagetui/metrics.h"

namespace kafkagetui {

namespace {

const std::string& member(const ActionMap& action, const std::string& key) {
  static const std::string kEmpty;
  auto it = action.find(key);
  return it == action.end() ? kEmpty : it->second;
}

velpush::TemplateAliasInterface aliasBody(std::vector<std::string> aliases,
                                          const ActionMap& action) {
  const std::string& title = member(action, "title");
  velpush::TemplateAliasInterface body;
  body.Message.Notify = {title, title, member(action, "content")};
  body.Message.Config.ClickAction = {1, member(action, "cmd")};
  body.Aliases = std::move(aliases);
  body.Release = true;
  body.Action = action;
  return body;
}

// One push, sent again within the request's budget while it was not sent (no connection, a
// busy VelPush), and while its outcome is unknown when repeatUnknown allows (a repeat may
// reach its users twice); its last outcome. Only this push: the request's other pushes are
// not sent again. A Retry-After of VelPush's is waited at least. tooOld: set when it was given
// up because the request's time was spent.
template <class Send>
velpush::AnswerAndError push(retry::Budget* budget, const std::string& what, bool repeatUnknown,
                             bool& tooOld, Send&& send) {
  return retry::Do(budget, retry::Step::kPush, what, send,
                   [repeatUnknown](const velpush::AnswerAndError& got) {
                     const retry::Outcome outcome = velpush::OutcomeOf(got);
                     const bool again =
                         outcome == retry::Outcome::kNotSent ||
                         (outcome == retry::Outcome::kUnknown && repeatUnknown);
                     retry::Verdict v;
                     if (!again) return v;
                     v.reason = velpush::RetryReason(got);
                     if (v.reason == retry::Reason::kNone) v.reason = retry::Reason::kNoAnswer;
                     v.error = got.Err ? got.Err.text() : "HTTP " + std::to_string(got.Status);
                     v.atLeast = got.RetryAfter;
                     return v;
                   },
                   &tooOld);
}

// The push's step result from its last answer, with the lines that only the outcome tells:
// a push VelPush took whose answer was unreadable, and a broadcast whose outcome stays unknown.
StepResult resultOf(const velpush::AnswerAndError& got, const std::string& what, bool tooOld) {
  StepResult r;
  r.outcome = velpush::OutcomeOf(got);
  r.tooOld = tooOld && r.outcome != retry::Outcome::kMade;
  if (r.outcome == retry::Outcome::kMade) {
    if (!got.ok()) {
      logs::Waringf("%s: VelPush took it (HTTP %d) but its answer is unreadable, counted as made: %v",
                    what, got.Status, got.Err);
    }
    return r;
  }
  // VelPush's message may be as long as its answer: the result carries its start only.
  constexpr size_t kMaxShownMsg = 256;
  const std::string& msg = got.Answer.Msg;
  r.error = got.Err ? got.Err.text()
                    : record::Sprintf("HTTP %d, code %d, msg %s", got.Status, got.Answer.Code,
                                      msg.size() > kMaxShownMsg ? msg.substr(0, kMaxShownMsg) + "..."
                                                                : msg);
  return r;
}

}  // namespace

StepResult ConsumerData::VelPushSingle(velpush::Client* client, const std::string& alias,
                                       const ActionMap& action, retry::Budget* budget) const {
  if (client == nullptr) return StepOf("", retry::Outcome::kRefused, "no client");
  const velpush::TemplateAliasInterface body = aliasBody({alias}, action);
  const std::string what = "velpush alias push of app " + client->AppID;
  bool tooOld = false;
  auto got = push(budget, what, true, tooOld, [&] { return client->PushToSingleByAlias(body); });
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("VelPushSingle result:%+v err:%v", got.Answer, got.Err));
  } else {
    logs::Infof("推送结果:velpush to single cid:%s result:%+v\n ", alias, got.Answer);
  }
  return resultOf(got, what, tooOld);
}

StepResult ConsumerData::VelPushToList(velpush::Client* client,
                                       const std::vector<std::string>& aliases,
                                       const ActionMap& action, retry::Budget* budget) const {
  if (client == nullptr) return StepOf("", retry::Outcome::kRefused, "no client");
  const velpush::TemplateAliasInterface body = aliasBody(aliases, action);
  const std::string what = "velpush alias batch push of app " + client->AppID;
  bool tooOld = false;
  auto got =
      push(budget, what, true, tooOld, [&] { return client->PushToSingleByAliasBatch(body); });
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("VelPushToList result:%+v err:%v", got.Answer, got.Err));
  } else {
    logs::Infof("推送结果:velpush to single Cids:%v result:%+v\n ", aliases, got.Answer);
  }
  return resultOf(got, what, tooOld);
}

StepResult ConsumerData::VelPushToAll(velpush::Client* client, retry::Budget* budget,
                                      const Metrics* counts) const {
  if (client == nullptr) return StepOf("", retry::Outcome::kRefused, "no client");
  velpush::AllTemplateInterface body;
  body.Message.Notify = {Title, "", Content};
  body.Message.Config.ClickAction = {0, Cmd};
  body.Release = true;
  const std::string what = "velpush push to all of app " + client->AppID;
  // Not again when its outcome is unknown: a repeat reaches every user of the app twice.
  bool tooOld = false;
  auto got = push(budget, what, false, tooOld, [&] { return client->PushToAll(body); });
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("PushToAll result:%+v err:%v", got.Answer, got.Err));
  } else {
    logs::Infof("推送结果:velpush to all  result:%+v tas: %+v \n", got.Answer, body);
  }
  StepResult r = resultOf(got, what, tooOld);
  if (r.outcome == retry::Outcome::kUnknown) {
    logs::Waringf("%s: outcome unknown (%s), not sent again: a repeat would reach every user of "
                  "the app twice",
                  what, r.error);
    if (counts != nullptr) counts->PushUnknown();
  }
  return r;
}

}  // namespace kafkagetui
