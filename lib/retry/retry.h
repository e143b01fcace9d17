// Retries of transient failures: exponential back-off with jitter within one budget per push
// request. A request makes one Budget when it is taken in hand and runs each of its steps (one
// push, one statement, one Redis command) through Do, so only the step that failed is tried
// again, never the steps that succeeded before it. A step whose failure is not transient keeps
// its single attempt.
//
// A step still failing when the budget is spent may be held: it goes on being tried at the
// longest back-off while the request is younger than the policy's MaxAge, counted from the
// budget's making (the moment the request was taken in hand) on the worker's clock. Past the
// max age it gives up as it would at the budget.
//
// Waits go through the worker's clock and end at once when the stop token is triggered; the
// request is then not to be marked (Stopped()), so the next owner of its partition handles it
// again.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "lib/clocks/clock.h"

namespace retry {

// What a request's steps talk to, in the WRN lines and the metrics.
enum class Step { kPush, kSql, kRedis };

// Why a failed attempt may be tried again. kNone: it may not (it succeeded, or its failure is
// permanent: a refusal, bad data, a syntax error).
enum class Reason {
  kNone,
  kNoAnswer,    // connection refused or reset, a connect or request time limit
  kBusy,        // the peer answered that it is overloaded or behind a failing gateway
  kConnection,  // a connection to a server lost or refused
  kLock,        // a lock wait time-out or a deadlock
};
std::string_view ReasonName(Reason reason);

// How one step (a push, a statement, a command) of a request ended, as far as its peer is
// concerned. kMade: the peer took it. kRefused: the peer answered no, for good (or the step
// could not be formed). kNotSent: it cannot have reached the peer (no connection, or the peer
// said it did not take it). kUnknown: it was sent and no usable answer came, so the peer may
// or may not have acted on it.
enum class Outcome { kMade, kRefused, kNotSent, kUnknown };
std::string_view OutcomeName(Outcome outcome);

// What a classifier tells Do about one attempt: whether it may be tried again and why, the
// error text for the WRN line, and the least wait the peer asked for (its Retry-After).
struct Verdict {
  Reason reason = Reason::kNone;
  std::string error;
  std::chrono::milliseconds atLeast{0};
};

struct Policy {
  // The first wait; each further wait doubles, up to Longest.
  std::chrono::milliseconds First{500};
  std::chrono::milliseconds Longest{10000};
  // All waits of one request together end within this much of the request's start. Zero or
  // less: one attempt per step, nothing waited, nothing logged or counted.
  std::chrono::milliseconds Budget{60000};
  // Past the budget, a step that still fails transiently is held (tried again every Longest,
  // jittered) until the request is this old. Not above Budget: nothing is held, the retries
  // end at the budget.
  std::chrono::milliseconds MaxAge{0};
};

// The default of the settings' retry.budget_seconds.
inline constexpr int64_t kDefaultBudgetSeconds = 60;
// The default of the settings' retry.max_age_seconds.
inline constexpr int64_t kDefaultMaxAgeSeconds = 3600;

// While a held wait lasts, the age of the oldest held request is brought up to date this often.
inline constexpr std::chrono::milliseconds kHeldAgeRefresh{1000};

// The waiting allowance of one push request. Any thread may call its members, so the pushes
// of one request may run in parallel and share it.
class Metrics;

class Budget {
 public:
  // clock null: clocks::System(). counts: where the retries, the giving up and the holds are
  // counted, outliving the budget; null: nowhere. endHold: ends a hold (never a wait within the
  // budget) as a stop would, and no hold begins once it is requested: the request's partition
  // was taken away, and its new owner handles the request again.
  Budget(Policy policy, std::stop_token stop, std::shared_ptr<const clocks::Clock> clock = nullptr,
         const Metrics* counts = nullptr, std::stop_token endHold = {});
  // A held request stops counting as held here.
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // After the attempt-th failed attempt (from 1) of a step: writes the WRN line naming the step
  // (what), the attempt, the error and the wait, counts the retry and waits. True when the
  // step is to be tried again; false when the wait would end past the budget and past the
  // hold's max age (the request then counts once as given up) or a stop came before or during
  // it (Stopped()). A wait past the budget but within the max age holds the request (Held()):
  // it waits the longest back-off. atLeast: the wait is never shorter (a peer's Retry-After);
  // a wait that would end past the request's time gives up as any other.
  bool Wait(Step step, std::string_view what, Reason reason, int attempt, std::string_view error,
            std::chrono::milliseconds atLeast = std::chrono::milliseconds(0));

  // A wait was cut short, or not begun, because of a stop: the request is not to be marked and
  // its remaining steps are left to the next owner.
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Some step's retries ended at the budget (or, with a hold, at the max age).
  bool GaveUp() const { return gaveUp_.load(std::memory_order_acquire); }
  // Some step was refused a further attempt because the request's time was spent: it gave up,
  // or the budget is zero. Not after a stop.
  bool OutOfTime() const { return outOfTime_.load(std::memory_order_acquire); }
  // Some step went on being tried past the budget.
  bool Held() const { return held_.load(std::memory_order_acquire); }

  // The wait after the attempt-th failure before jitter: First doubled attempt-1 times, at
  // most Longest.
  std::chrono::milliseconds Backoff(int attempt) const;

 private:
  // A held wait sleeps in slices of kHeldAgeRefresh, refreshing the held requests' gauges.
  bool sleep(std::chrono::milliseconds wait, bool held) const;

  const Policy policy_;
  const std::stop_token stop_;
  const std::shared_ptr<const clocks::Clock> clock_;
  const Metrics* const counts_;
  const std::stop_token endHold_;
  const clocks::SteadyTime start_;
  const clocks::SteadyTime deadline_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> gaveUp_{false};
  std::atomic<bool> outOfTime_{false};
  std::atomic<bool> held_{false};
};

namespace detail {
inline Verdict verdictOf(Verdict v) { return v; }
inline Verdict verdictOf(std::pair<Reason, std::string> v) {
  return {v.first, std::move(v.second), std::chrono::milliseconds(0)};
}
}  // namespace detail

// Runs attempt() and, while classify(result) names a transient Reason, waits on the budget and
// runs it again; returns the last result. classify returns {Reason, error text} or a Verdict. Without a
// budget (null) the one attempt of a step. Callers look at Stopped() before a step: once a
// stop cut a wait, the request's remaining steps are left to the next owner.
// outOfTime (optional): set when this step still failed transiently and was not tried again
// because the request's time was spent (not because of a stop); left alone otherwise.
template <class Attempt, class Classify>
auto Do(Budget* budget, Step step, std::string_view what, Attempt&& attempt, Classify&& classify,
        bool* outOfTime = nullptr) -> decltype(attempt()) {
  for (int n = 1;; ++n) {
    auto result = attempt();
    if (budget == nullptr) return result;
    const Verdict v = detail::verdictOf(classify(result));
    if (v.reason == Reason::kNone) return result;
    if (!budget->Wait(step, what, v.reason, n, v.error, v.atLeast)) {
      if (outOfTime != nullptr && !budget->Stopped()) *outOfTime = true;
      return result;
    }
  }
}

}  // namespace retry
