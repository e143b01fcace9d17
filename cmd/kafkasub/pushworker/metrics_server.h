// The metrics listener: only when the operator names an address for it (PUSHWORKER_METRICS_ADDR),
// so a worker deployed without the variable opens no port.
#pragma once

#include <string>
#include <vector>

namespace entry {

// Declares every package's metric families, so all their series are there from the first
// scrape on, and starts the listener with series for these pack keys; a listener that cannot
// start ends the start. Nothing when no address is named.
void StartMetrics(const std::vector<std::string>& packs);

}  // namespace entry
