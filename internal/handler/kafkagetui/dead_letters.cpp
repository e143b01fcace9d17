#include "internal/handler/kafkagetui/dead_letters.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/logs/logs.h"
#include "lib/record/print.h"

#include "internal/handler/kafkagetui/context.h"
#include "internal/handler/kafkagetui/metrics.h"

namespace kafkagetui {

namespace {

constexpr std::string_view kRelayStep = "wechat";
constexpr std::string_view kPackStep = "push:";
constexpr std::string_view kBroadcastStep = "all:";
constexpr std::string_view kDeadLetterStep = "deadletter";

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The gravest first: the order a dead letter's reason is chosen in.
int gravity(kafka::Reason reason) {
  switch (reason) {
    case kafka::Reason::kUnknown:
      return 3;
    case kafka::Reason::kRefused:
      return 2;
    case kafka::Reason::kMaxAge:
      return 1;
    case kafka::Reason::kUnreadable:
      return 0;
  }
  return 0;
}

kafka::Reason reasonOf(const StepResult& s) {
  if (s.step == kRequestStep) {
    return s.error.starts_with(kUnreadableError) ? kafka::Reason::kUnreadable
                                                 : kafka::Reason::kRefused;
  }
  switch (s.outcome) {
    case retry::Outcome::kUnknown:
      return kafka::Reason::kUnknown;
    case retry::Outcome::kRefused:
      return kafka::Reason::kRefused;
    case retry::Outcome::kMade:
    case retry::Outcome::kNotSent:
      break;
  }
  return kafka::Reason::kMaxAge;
}

// A pending list a dead letter can carry; one beyond its bounds is written as every push.
bool fits(const kafka::PendingPushes& p) {
  if (p.Packs.size() + p.Broadcasts.size() > kafka::kMaxPendingPushes) return false;
  auto shortKeys = [](const std::vector<std::string>& keys) {
    return std::all_of(keys.begin(), keys.end(), [](const std::string& k) {
      return !k.empty() && k.size() <= kafka::kMaxPackKeyBytes;
    });
  };
  return shortKeys(p.Packs) && shortKeys(p.Broadcasts);
}

}  // namespace

bool StillToMake(const kafka::PendingPushes* pending, std::string_view push) {
  if (pending == nullptr || pending->Every) return true;
  if (push == kRelayStep) return pending->Relay;
  if (push.starts_with(kPackStep)) return contains(pending->Packs, push.substr(kPackStep.size()));
  if (push.starts_with(kBroadcastStep)) {
    return contains(pending->Broadcasts, push.substr(kBroadcastStep.size()));
  }
  return true;
}

std::optional<kafka::DeadLetter> LetterOf(const RequestResult& result, const Origin& origin,
                                          const Envelope& envelope) {
  if (result.delivery() == Delivery::kDelivered || result.delivery() == Delivery::kStopped) {
    return std::nullopt;
  }
  const std::vector<StepResult> unmade = result.Unmade();
  if (unmade.empty()) return std::nullopt;
  kafka::DeadLetter letter;
  letter.Group = origin.group;
  letter.Topic = origin.topic;
  letter.Partition = origin.partition;
  letter.Offset = origin.offset;
  letter.Timestamp = origin.timestamp;
  letter.Key = envelope.key;
  letter.Value = origin.value;
  letter.Headers.assign(envelope.headers.begin(), envelope.headers.end());

  const StepResult* decisive = nullptr;
  for (const StepResult& s : unmade) {
    const kafka::Reason why = reasonOf(s);
    if (decisive == nullptr || gravity(why) > gravity(letter.Why)) {
      decisive = &s;
      letter.Why = why;
    }
    if (s.step == kRelayStep) {
      letter.Pending.Relay = true;
    } else if (s.step.starts_with(kPackStep)) {
      letter.Pending.Packs.push_back(s.step.substr(kPackStep.size()));
    } else if (s.step.starts_with(kBroadcastStep)) {
      letter.Pending.Broadcasts.push_back(s.step.substr(kBroadcastStep.size()));
    } else {
      // The request as a whole, or users whose groups are not known: every push is still to
      // make, and the ledger skips those this delivery made.
      letter.Pending.Every = true;
    }
  }
  if (letter.Pending.Every || !fits(letter.Pending)) {
    letter.Pending = kafka::PendingPushes();
    letter.Pending.Every = true;
  }
  letter.Step = decisive->step;
  // Every step not made and how, in the worker's own words (no credentials among them); the
  // record cuts it to its bound.
  letter.Error = result.Error().text();
  return letter;
}

RequestResult SettleDeadLetter(const Context& ctx, RequestResult result, const Origin& origin,
                               const Envelope& envelope, const retry::Budget& budget) {
  if (!ctx.deadLetters || !ctx.deadLetters->producer || !result.Commit()) return result;
  const std::optional<kafka::DeadLetter> letter = LetterOf(result, origin, envelope);
  if (!letter) return result;
  const kafka::Message record = kafka::DeadLetterRecord(*letter, ctx.deadLetters->topic);
  const std::shared_ptr<const clocks::Clock> clock = ctx.clock ? ctx.clock : clocks::System();
  const std::string what = record::Sprintf("dead letter of %s[%d]@%d (%s) to %s", letter->Topic,
                                           letter->Partition, letter->Offset,
                                           kafka::ReasonName(letter->Why), record.Topic);
  std::string lastError;
  // Tried once also when a stop has come: the stop lets the request in hand finish, and a
  // letter taken now spares the next owner the request.
  for (int attempt = 1;; ++attempt) {
    auto at = ctx.deadLetters->producer->Produce(record);
    if (at.ok()) {
      logs::Infof("%s at [%d]@%d, pending %q: %s", what, at->Partition, at->Offset,
                  kafka::PendingText(letter->Pending), letter->Error);
      if (ctx.metrics != nullptr) ctx.metrics->DeadLetter(letter->Why);
      return result;
    }
    lastError = at.error().text();
    // Neither marked (it would be lost) nor passed over (the next request of the partition
    // would mark past it): the request stays in hand until the broker takes the letter.
    const std::chrono::milliseconds wait = budget.Backoff(attempt);
    logs::Waringf("%s not acknowledged (attempt %d): %s; the request stays in hand, next attempt "
                  "in %dms",
                  what, attempt, lastError, wait.count());
    if (ctx.stop.stop_requested() || !clock->SleepFor(wait, ctx.stop)) break;
  }
  logs::Waringf("%s: stop before the broker acknowledged it, left to the next owner", what);
  std::vector<StepResult> steps = result.steps();
  steps.push_back(StepOf(std::string(kDeadLetterStep), retry::Outcome::kNotSent, lastError));
  return RequestResult::Decide(std::move(steps), true);
}

}  // namespace kafkagetui
