/*
 * Passes the consumer's lag, membership and loop state on to the metrics registry.
 */
#include "pkg/kafka/metrics.h"

#include <utility>

namespace kafka {

Metrics::Metrics(metrics::Registry& registry)
    : registry_(registry),
      lag_(registry, "pushworker_consumer_lag",
           "Messages behind the end of each partition the consumer holds, per the Kafka client",
           {"topic", "partition"}, kMaxLagSeries),
      membership_(registry, "kafka consumer holds no group membership") {
  membership_.Report(false);
}

void Metrics::ConsumerLag(std::vector<PartitionLag> lags) const {
  // Cuts from the tail: of 1500 partitions the first 1024 in the given order stay, whatever their
  // lag.
  if (lags.size() > kMaxLagSeries) lags.resize(kMaxLagSeries);
  std::vector<metrics::ReportedGauge::Sample> samples;
  samples.reserve(lags.size());
  for (PartitionLag& l : lags) {
    // The label values must follow the order of the names in the constructor, topic before
    // partition.
    samples.push_back(
        {{std::move(l.Topic), std::to_string(l.Partition)}, static_cast<double>(l.Lag)});
  }
  lag_.Report(std::move(samples));
}

void Metrics::Membership(bool held) const { membership_.Report(held); }

void Metrics::Loop(bool running) const { registry_.ConsumerLoop(running); }

}  // namespace kafka
