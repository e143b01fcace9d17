#include "cmd/kafkasub/pushworker/metrics_server.h"

#include <cstdlib>

#include "lib/logs/logs.h"
#include "lib/metrics/metrics.h"
#include "lib/retry/metrics.h"

#include "config/metrics.h"
#include "pkg/kafka/metrics.h"
#include "pkg/redis/metrics.h"
#include "pkg/velpush/metrics.h"
#include "pkg/watchconf/metrics.h"

#include "internal/handler/kafkagetui/metrics.h"
#include "internal/handler/wechat/metrics.h"
#include "internal/models/metrics.h"

#include "cmd/kafkasub/pushworker/entry.h"
#include "cmd/kafkasub/pushworker/startup_diagnosis.h"

namespace entry {
namespace {

void declareMetrics() {
  (void)config::SettingsMetrics();
  (void)watchconf::PackFileMetrics();
  (void)redis::ClientMetrics();
  (void)velpush::PushMetrics();
  (void)kafka::ConsumerMetrics();
  (void)models::StoreMetrics();
  (void)wechat::RelayMetrics();
  (void)kafkagetui::RequestMetrics();
  (void)retry::RetryMetrics();
}

}  // namespace

void StartMetrics(const std::vector<std::string>& packs) {
  const char* addr = std::getenv(std::string(metrics::kAddrEnv).c_str());
  if (addr == nullptr || *addr == '\0') return;
  declareMetrics();
  if (auto err = metrics::Start(addr, packs)) {
    tellStartFailure(metricsFailure(addr, err));
    startFailed("server start failed when metrics init:%v", err);
  }
  logs::Infof("metrics on http://%s/metrics, health on /healthz and /readyz",
              metrics::ListenAddress());
}

}  // namespace entry
