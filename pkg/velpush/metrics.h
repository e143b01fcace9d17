// The VelPush clients' metrics: pushes by pack, kind and result, the time of every HTTP exchange,
// and token requests with the age of each pack's token. One object per worker, made on the
// worker's registry; its members may be called from any thread, and do nothing for the exposition
// until the metrics start. A pack key not known at start-up counts under the pack "other".
#pragma once

#include <chrono>
#include <string_view>

#include "lib/metrics/metrics.h"

namespace velpush {

// One push: kSingle one alias, kList an alias batch, kAll a broadcast.
enum class PushKind { kSingle, kList, kAll };
// kOK: an answer that decoded, whatever its code.
enum class PushResult { kOK, kTransportError, kUndecodable };
// What one HTTP exchange was for.
enum class Exchange { kToken, kSingle, kList, kAll, kOther };

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  void Push(std::string_view pack, PushKind kind, PushResult result) const;
  void Time(Exchange exchange, std::chrono::nanoseconds took) const;
  // A token request of the pack's client; a good one restarts the pack's token age.
  void TokenRefresh(std::string_view pack, bool ok) const;

 private:
  const metrics::Registry& registry_;  // the pack keys' positions
  metrics::Counter pushes_;
  metrics::Counter tokenRefreshes_;
  metrics::KeyAge tokenAge_;
  metrics::Histogram exchangeTime_;
};

}  // namespace velpush
