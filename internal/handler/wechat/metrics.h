// The WeChat relay's metrics: relays by how they ended. One object per worker, made on the
// worker's registry; its members may be called from any thread, and do nothing for the exposition
// until the metrics start.
#pragma once

#include "lib/metrics/metrics.h"

namespace wechat {

// How one relay ended: kNoPending is a record stored without subscriptions.
enum class RelayResult { kStored, kKeyTaken, kRedisError, kNoPending };

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  void Relay(RelayResult result) const;

 private:
  metrics::Counter relays_;
};

}  // namespace wechat
