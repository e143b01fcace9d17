/*
 * Counts relays in one counter family, with the result as its label.
 */
#include "internal/handler/wechat/metrics.h"

#include <iterator>

namespace wechat {

namespace {

constexpr const char* kResults[] = {"stored", "key_taken", "redis_error", "no_pending"};
// Relay uses the enum value as index into kResults, so both must keep the same order; this checks
// only the count.
static_assert(static_cast<size_t>(RelayResult::kNoPending) + 1 == std::size(kResults));

}  // namespace

Metrics::Metrics(metrics::Registry& registry)
    : relays_(registry, "pushworker_relay_records_total",
              "WeChat relays by result (no_pending: stored without subscriptions)",
              {metrics::FixedLabel("result", kResults)}) {}

void Metrics::Relay(RelayResult result) const { relays_.Add({static_cast<size_t>(result)}); }

}  // namespace wechat
