// The retry metrics: the retries by step and reason, and the requests whose retries ended at
// the budget. One process-wide object (RetryMetrics); its members may be called from any
// thread, and do nothing for the exposition until the metrics start.
#pragma once

#include "lib/metrics/metrics.h"

#include "lib/retry/retry.h"

namespace retry {

class Metrics {
 public:
  void Retried(Step step, Reason reason) const;
  void GaveUp() const;

 private:
  friend const Metrics& RetryMetrics();
  Metrics();

  metrics::Counter retries_;
  metrics::Counter givenUp_;
};

const Metrics& RetryMetrics();

}  // namespace retry
