// The consumer's metrics: the lag per partition, as the Kafka client last reported it, and whether
// the member holds its group membership (an input of "/readyz", not ready until the first
// assignment). One object per worker, made on the worker's registry; its members may be called
// from any thread; the lag does nothing until the metrics start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/metrics/metrics.h"

namespace kafka {

struct PartitionLag {
  std::string Topic;
  int32_t Partition = 0;
  int64_t Lag = 0;
};
// The partitions whose lag is kept at most.
inline constexpr size_t kMaxLagSeries = 1024;

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  // Replaces the previous report (an empty one clears it); at most kMaxLagSeries partitions
  // are kept.
  void ConsumerLag(std::vector<PartitionLag> lags) const;
  void Membership(bool held) const;
  // The consumer loop runs, for "/healthz".
  void Loop(bool running) const;

 private:
  metrics::Registry& registry_;
  metrics::ReportedGauge lag_;
  metrics::Readiness membership_;
};

}  // namespace kafka
