// The metrics listener: only when the operator names an address for it (PUSHWORKER_METRICS_ADDR),
// so a worker deployed without the variable opens no port.
#pragma once

#include <string>
#include <vector>

#include "lib/metrics/metrics.h"

namespace entry {

// Starts registry's listener, with series for these pack keys, for every family declared on it
// (the worker declares them all before), so all their series are there from the first scrape
// on; a listener that cannot start ends the start. Nothing when no address is named.
void StartMetrics(metrics::Registry& registry, const std::vector<std::string>& packs);

}  // namespace entry
