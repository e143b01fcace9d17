// The Redis clients' metrics: failed commands by client and operation, and the outcome of the
// last "redis8" call, which readiness looks at. One process-wide object (ClientMetrics); its
// members may be called from any thread, and do nothing for the exposition until the metrics
// start.
#pragma once

#include "lib/metrics/metrics.h"

namespace redis {

// The registry's two slots, as the metrics name them.
enum class Slot { kDefault, kRedis8 };
enum class Op { kPing, kSetNX, kHSet };

class Metrics {
 public:
  // The outcome of one Redis call; the last "redis8" call counts for readiness.
  void Call(Slot slot, Op op, bool ok) const;

 private:
  friend const Metrics& ClientMetrics();
  Metrics();

  metrics::Counter errors_;
  metrics::Readiness lastRedis8_;
};

const Metrics& ClientMetrics();

}  // namespace redis
