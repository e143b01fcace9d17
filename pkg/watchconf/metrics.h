// The pack file's metrics: re-reads applied or not. One process-wide object (PackFileMetrics);
// its members may be called from any thread, and do nothing for the exposition until the
// metrics start.
#pragma once

#include "lib/metrics/metrics.h"

namespace watchconf {

class Metrics {
 public:
  void PackFileReload(bool ok) const;

 private:
  friend const Metrics& PackFileMetrics();
  Metrics();

  metrics::Counter reloads_;
};

const Metrics& PackFileMetrics();

}  // namespace watchconf
