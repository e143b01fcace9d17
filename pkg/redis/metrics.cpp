/*
 * Turns the outcome of a reported Redis call into an error count and, for the redis8 slot alone, a
 * readiness state.
 */
#include "pkg/redis/metrics.h"

#include <iterator>

namespace redis {

namespace {

// Indexed by the enum values, so the order must match: Op::kHSet is 2, "hset". The asserts below
// compare lengths only, so swapped names would still compile.
constexpr const char* kSlots[] = {"default", "redis8"};
constexpr const char* kOps[] = {"ping", "set_nx", "hset"};
static_assert(static_cast<size_t>(Slot::kRedis8) + 1 == std::size(kSlots));
static_assert(static_cast<size_t>(Op::kHSet) + 1 == std::size(kOps));

}  // namespace

Metrics::Metrics(metrics::Registry& registry)
    : errors_(registry, "pushworker_redis_errors_total",
              "Failed Redis commands by client and operation",
              {metrics::FixedLabel("client", kSlots), metrics::FixedLabel("operation", kOps)}),
      lastRedis8_(registry, "last redis8 call failed") {}

void Metrics::Call(Slot slot, Op op, bool ok) const {
  if (slot == Slot::kRedis8) lastRedis8_.Report(ok);
  if (!ok) errors_.Add({static_cast<size_t>(slot), static_cast<size_t>(op)});
}

}  // namespace redis
