// The Redis clients' metrics: failed commands by client and operation, and the outcome of the last
// "redis8" call, which readiness looks at. One object per worker, made on the worker's registry;
// its members may be called from any thread, and do nothing for the exposition until the metrics
// start.
#pragma once

#include "lib/metrics/metrics.h"

namespace redis {

// The registry's two slots, as the metrics name them.
enum class Slot { kDefault, kRedis8 };
enum class Op { kPing, kSetNX, kHSet };

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  // The outcome of one Redis call; the last "redis8" call counts for readiness.
  void Call(Slot slot, Op op, bool ok) const;

 private:
  metrics::Counter errors_;
  metrics::Readiness lastRedis8_;
};

}  // namespace redis
