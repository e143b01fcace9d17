// The retry metrics: the retries by step and reason, and the requests whose retries ended at the
// budget. One object per worker, made on the worker's registry; its members may be called from any
// thread, and do nothing for the exposition until the metrics start.
#pragma once

#include "lib/metrics/metrics.h"

#include "lib/retry/retry.h"

namespace retry {

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  void Retried(Step step, Reason reason) const;
  void GaveUp() const;

 private:
  metrics::Counter retries_;
  metrics::Counter givenUp_;
};

}  // namespace retry
