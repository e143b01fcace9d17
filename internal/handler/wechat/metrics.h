// The WeChat relay's metrics: relays by how they ended. One process-wide object
// (RelayMetrics); its members may be called from any thread, and do nothing for the exposition
// until the metrics start.
#pragma once

#include "lib/metrics/metrics.h"

namespace wechat {

// How one relay ended: kNoPending is a record stored without subscriptions.
enum class RelayResult { kStored, kKeyTaken, kRedisError, kNoPending };

class Metrics {
 public:
  void Relay(RelayResult result) const;

 private:
  friend const Metrics& RelayMetrics();
  Metrics();

  metrics::Counter relays_;
};

const Metrics& RelayMetrics();

}  // namespace wechat
