// Reading the Kafka client's statistics: the consumer lag of the partitions the member holds.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/kafka/metrics.h"

namespace kafka {

// The lag of every partition of the statistics document (librdkafka's statistics JSON) that the
// member has been assigned and whose lag the client knows; nothing for a document it cannot
// read. At most kMaxLagSeries entries. Never throws.
std::vector<PartitionLag> LagFromStats(std::string_view json) noexcept;

}  // namespace kafka
