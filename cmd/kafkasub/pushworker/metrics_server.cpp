/*
 * Starts the metrics listener when the environment names an address, and ends the start-up when
 * that listener fails.
 */
#include "cmd/kafkasub/pushworker/metrics_server.h"

#include <cstdlib>

#include "lib/logs/logs.h"
#include "lib/metrics/metrics.h"

#include "cmd/kafkasub/pushworker/entry.h"
#include "cmd/kafkasub/pushworker/startup_diagnosis.h"

namespace entry {

void StartMetrics(metrics::Registry& registry, const std::vector<std::string>& packs) {
  const char* addr = std::getenv(std::string(metrics::kAddrEnv).c_str());
  // Unset and empty both mean no listener.
  if (addr == nullptr || *addr == '\0') return;
  if (auto err = registry.Start(addr, packs)) {
    // The operator's line goes first, because startFailed does not return.
    tellStartFailure(metricsFailure(addr, err));
    startFailed("server start failed when metrics init:%v", err);
  }
  logs::Infof("metrics on http://%s/metrics, health on /healthz and /readyz",
              registry.ListenAddress());
}

}  // namespace entry
