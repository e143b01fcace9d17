// The retry metrics: the retries by step and reason, the requests whose retries ended at
// the budget (or the max age), and the requests held past their budget now with the age of the
// oldest. One process-wide object (RetryMetrics); its members may be called from any
// thread, and do nothing for the exposition until the metrics start.
#pragma once

#include "lib/metrics/metrics.h"

#include "lib/retry/retry.h"

namespace retry {

class Metrics {
 public:
  void Retried(Step step, Reason reason) const;
  void GaveUp() const;
  // The requests held now and the seconds since the oldest of them was taken in hand (0 for
  // none).
  void HeldNow(size_t requests, double oldestSeconds) const;

 private:
  friend const Metrics& RetryMetrics();
  Metrics();

  metrics::Counter retries_;
  metrics::Counter givenUp_;
  metrics::Gauge held_;
  metrics::Gauge oldestHeld_;
};

const Metrics& RetryMetrics();

}  // namespace retry
