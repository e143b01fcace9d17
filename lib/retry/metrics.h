// The retry metrics: the retries by step and reason, the requests whose retries ended at the
// budget (or the max age), and the requests held past their budget now with the age of the
// oldest. One object per worker, made on the worker's registry; its members may be called from any
// thread, and do nothing for the exposition until the metrics start.
#pragma once

#include <map>
#include <utility>

#include "lib/clocks/clock.h"
#include "lib/locks/locks.h"
#include "lib/metrics/metrics.h"

#include "lib/retry/retry.h"

namespace retry {

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  void Retried(Step step, Reason reason) const;
  void GaveUp() const;
  // The requests held now and the seconds since the oldest of them was taken in hand (0 for
  // none).
  void HeldNow(size_t requests, double oldestSeconds) const;

  // The requests held now, each with when it was taken in hand and on which clock (a test's
  // manual clock ages only its own requests), for the two gauges.
  void Hold(const void* request, clocks::SteadyTime start, const clocks::Clock* clock) const;
  void Release(const void* request) const;
  // Brings the age of the oldest held request up to date.
  void RefreshHeld() const;

 private:
  metrics::Counter retries_;
  metrics::Counter givenUp_;
  metrics::Gauge held_;
  metrics::Gauge oldestHeld_;

  // Under the lock, so two refreshes never set the gauges out of order.
  void refreshHeld() const PW_REQUIRES(heldMu_);
  mutable locks::Mutex heldMu_;
  mutable std::map<const void*, std::pair<clocks::SteadyTime, const clocks::Clock*>> heldSince_
      PW_GUARDED_BY(heldMu_);
};

}  // namespace retry
