/*
 * Counts settings re-reads in one counter split by a fixed result label.
 */
#include "pkg/watchconf/metrics.h"

namespace watchconf {

namespace {

// PackFileReload picks by position: ok is 0, error is 1.
constexpr const char* kResults[] = {"ok", "error"};

}  // namespace

Metrics::Metrics(metrics::Registry& registry)
    : reloads_(registry, "pushworker_pack_file_reloads_total",
               "Re-reads of the pack settings file by result",
               {metrics::FixedLabel("result", kResults)}) {}

void Metrics::PackFileReload(bool ok) const { reloads_.Add({ok ? size_t{0} : size_t{1}}); }

}  // namespace watchconf
