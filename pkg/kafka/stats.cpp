#include "pkg/kafka/stats.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/record/text.h"

namespace kafka {

namespace {

// The document comes from the client, but its topic and partition tables reflect what the
// brokers report: every value is checked before it is used.
int64_t integer(const nlohmann::json& object, const char* key, int64_t missing) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return missing;
  return it->get<int64_t>();
}

}  // namespace

std::vector<PartitionLag> LagFromStats(std::string_view json) noexcept {
  std::vector<PartitionLag> out;
  try {
    const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return out;
    auto topics = doc.find("topics");
    if (topics == doc.end() || !topics->is_object()) return out;
    for (const auto& [topic, body] : topics->items()) {
      if (!body.is_object()) continue;
      auto partitions = body.find("partitions");
      if (partitions == body.end() || !partitions->is_object()) continue;
      for (const auto& [id, p] : partitions->items()) {
        if (!p.is_object()) continue;
        auto desired = p.find("desired");
        if (desired == p.end() || !desired->is_boolean() || !desired->get<bool>()) continue;
        // "-1" is the client's own stand-in for a partition not yet known.
        int32_t partition = -1;
        if (record::ParseDigits(id, partition) != record::NumError::kNone) continue;
        const int64_t lag = integer(p, "consumer_lag", -1);
        if (lag < 0) continue;  // unknown until something is committed
        out.push_back({topic, partition, lag});
        if (out.size() >= kMaxLagSeries) return out;
      }
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

}  // namespace kafka
