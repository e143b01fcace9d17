#include "lib/retry/metrics.h"

#include <iterator>

namespace retry {

namespace {

constexpr const char* kSteps[] = {"velpush", "mysql", "redis"};
// Without kNone, which is never retried: position reason - 1.
constexpr const char* kReasons[] = {"no_answer", "busy", "connection", "lock"};
static_assert(static_cast<size_t>(Step::kRedis) + 1 == std::size(kSteps));
static_assert(static_cast<size_t>(Reason::kLock) == std::size(kReasons));

}  // namespace

Metrics::Metrics()
    : retries_("pushworker_retries_total",
               "Failed attempts of a request's step that were tried again, by step and reason",
               {metrics::FixedLabel("step", kSteps), metrics::FixedLabel("reason", kReasons)}),
      givenUp_("pushworker_retries_given_up_total",
               "Requests whose retries ended at the retry budget with a step still failing"),
      held_("pushworker_requests_held",
            "Push requests in hand past their retry budget whose failing step is still tried"),
      oldestHeld_("pushworker_requests_held_oldest_seconds",
                  "Seconds since the oldest held push request was taken in hand; 0 with none") {}

void Metrics::Retried(Step step, Reason reason) const {
  if (reason == Reason::kNone) return;
  retries_.Add({static_cast<size_t>(step), static_cast<size_t>(reason) - 1});
}

void Metrics::GaveUp() const { givenUp_.Add({}); }

void Metrics::HeldNow(size_t requests, double oldestSeconds) const {
  held_.Set({}, static_cast<double>(requests));
  oldestHeld_.Set({}, oldestSeconds);
}

const Metrics& RetryMetrics() {
  static const Metrics m;
  return m;
}

}  // namespace retry
