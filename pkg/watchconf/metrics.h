// The pack file's metrics: re-reads applied or not. One object per worker, made on the worker's
// registry; its members may be called from any thread, and do nothing for the exposition until the
// metrics start.
#pragma once

#include "lib/metrics/metrics.h"

namespace watchconf {

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  void PackFileReload(bool ok) const;

 private:
  metrics::Counter reloads_;
};

}  // namespace watchconf
