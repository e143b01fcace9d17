#include "config/metrics.h"

namespace config {

namespace {

constexpr const char* kResults[] = {"ok", "error"};

}  // namespace

Metrics::Metrics()
    : reloads_("pushworker_settings_reloads_total",
               "Server settings changes from the configuration service by result",
               {metrics::FixedLabel("result", kResults)}) {}

void Metrics::SettingsReload(bool ok) const { reloads_.Add({ok ? size_t{0} : size_t{1}}); }

const Metrics& SettingsMetrics() {
  static const Metrics m;
  return m;
}

}  // namespace config
