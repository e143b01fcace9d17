// The server settings' metrics: changes from the configuration service applied or refused. One
// process-wide object (SettingsMetrics); its members may be called from any thread, and do
// nothing for the exposition until the metrics start.
#pragma once

#include "lib/metrics/metrics.h"

namespace config {

class Metrics {
 public:
  void SettingsReload(bool ok) const;

 private:
  friend const Metrics& SettingsMetrics();
  Metrics();

  metrics::Counter reloads_;
};

const Metrics& SettingsMetrics();

}  // namespace config
