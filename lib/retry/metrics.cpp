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

Metrics::Metrics(metrics::Registry& registry)
    : retries_(registry, "pushworker_retries_total",
               "Failed attempts of a request's step that were tried again, by step and reason",
               {metrics::FixedLabel("step", kSteps), metrics::FixedLabel("reason", kReasons)}),
      givenUp_(registry, "pushworker_retries_given_up_total",
               "Requests whose retries ended at the retry budget with a step still failing") {}

void Metrics::Retried(Step step, Reason reason) const {
  if (reason == Reason::kNone) return;
  retries_.Add({static_cast<size_t>(step), static_cast<size_t>(reason) - 1});
}

void Metrics::GaveUp() const { givenUp_.Add({}); }

}  // namespace retry
