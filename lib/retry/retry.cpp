#include "lib/retry/retry.h"

#include <algorithm>
#include <random>

#include "lib/logs/logs.h"

#include "lib/retry/metrics.h"

namespace retry {

namespace {

// Each thread draws its own jitter, so parallel pushes share no generator.
std::chrono::milliseconds jitter(std::chrono::milliseconds backoff) {
  thread_local std::minstd_rand rng(std::random_device{}());
  // Half fixed, half drawn: workers that failed together do not come back together, and no
  // wait is much shorter than the back-off asks.
  const int64_t half = backoff.count() / 2;
  std::uniform_int_distribution<int64_t> draw(0, backoff.count() - half);
  return std::chrono::milliseconds(half + draw(rng));
}

}  // namespace

std::string_view ReasonName(Reason reason) {
  switch (reason) {
    case Reason::kNone:
      return "none";
    case Reason::kNoAnswer:
      return "no_answer";
    case Reason::kBusy:
      return "busy";
    case Reason::kConnection:
      return "connection";
    case Reason::kLock:
      return "lock";
  }
  return "unknown";
}

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kMade:
      return "made";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kNotSent:
      return "not sent";
    case Outcome::kUnknown:
      return "unknown";
  }
  return "unknown";
}

Budget::Budget(Policy policy, std::stop_token stop, std::shared_ptr<const clocks::Clock> clock,
               const Metrics* counts)
    : policy_(policy),
      stop_(std::move(stop)),
      clock_(clock ? std::move(clock) : clocks::System()),
      counts_(counts),
      deadline_(clock_->SteadyNow() + std::max(policy.Budget, std::chrono::milliseconds(0))) {}

std::chrono::milliseconds Budget::Backoff(int attempt) const {
  std::chrono::milliseconds wait = std::max(policy_.First, std::chrono::milliseconds(1));
  for (int n = 1; n < attempt && wait < policy_.Longest; ++n) wait *= 2;
  return std::min(wait, std::max(policy_.Longest, policy_.First));
}

bool Budget::Wait(Step step, std::string_view what, Reason reason, int attempt,
                  std::string_view error, std::chrono::milliseconds atLeast) {
  if (reason == Reason::kNone || policy_.Budget.count() <= 0) return false;
  if (stop_.stop_requested()) {
    stopped_.store(true, std::memory_order_release);
    return false;
  }
  const std::chrono::milliseconds wait = std::max(jitter(Backoff(attempt)), atLeast);
  if (clock_->SteadyNow() + wait > deadline_) {
    if (!gaveUp_.exchange(true, std::memory_order_acq_rel) && counts_ != nullptr) {
      counts_->GaveUp();
    }
    logs::Waringf("retry: %s failed (attempt %d, %s): %s; retry budget of %ds spent, giving up",
                  what, attempt, ReasonName(reason), error,
                  std::chrono::duration_cast<std::chrono::seconds>(policy_.Budget).count());
    return false;
  }
  if (counts_ != nullptr) counts_->Retried(step, reason);
  logs::Waringf("retry: %s failed (attempt %d, %s): %s; next attempt in %dms", what, attempt,
                ReasonName(reason), error, wait.count());
  if (!clock_->SleepFor(wait, stop_)) {
    stopped_.store(true, std::memory_order_release);
    logs::Waringf("retry: %s: stop during the wait, left to the next owner", what);
    return false;
  }
  return true;
}

}  // namespace retry
