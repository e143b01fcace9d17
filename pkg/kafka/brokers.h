// The brokers of a settings list as librdkafka's bootstrap.servers takes them. Internal to
// pkg/kafka.
#pragma once

#include <string>
#include <vector>

namespace kafka {

// "a:1,b:2"; empty entries are left out, so a list of nothing but empties gives "".
inline std::string BrokerList(const std::vector<std::string>& brokers) {
  std::string out;
  for (const std::string& b : brokers) {
    if (b.empty()) continue;
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

}  // namespace kafka
