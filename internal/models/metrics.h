// The store's metrics: failed statements by operation, and the outcome of the last MySQL call,
// which readiness looks at. One object per worker, made on the worker's registry; its members may
// be called from any thread, and do nothing for the exposition until the metrics start.
#pragma once

#include "lib/metrics/metrics.h"

namespace models {

// The statements of the club user and subscription store, named after what runs them.
enum class SqlOp {
  kGetUserAppChannel,
  kGetEasyUser,
  kGetUser,
  kGetSubscription,
  kUpdateSubscriptionSendType,
  kCreateUsers,
  kCreateVelpush,
  kUpdatUser,
  kInsertData,
};

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  // The outcome of one MySQL call: a failure counts as an SQL error of op; either way it is the
  // last MySQL call that readiness looks at.
  void SqlCall(SqlOp op, bool ok) const;

 private:
  metrics::Counter errors_;
  metrics::Readiness lastCall_;
};

}  // namespace models
