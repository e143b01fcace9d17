/*
 * Sends each MySQL outcome to the readiness state, and failures also to an error counter labelled
 * by operation.
 */
#include "internal/models/metrics.h"

#include <iterator>

namespace models {

namespace {

// Kept in the order of SqlOp, because SqlCall uses the enumerator's value as the index: kGetUser
// is 2 and selects "GetUser".
constexpr const char* kSqlOps[] = {
    "GetUserAppChannel",
    "GetEasyUser",
    "GetUser",
    "GetSubscription",
    "UpdateSubscriptionSendType",
    "CreateUsers",
    "CreateVelpush",
    "UpdatUser",
    "InsertData",
};
// Compares the lengths only; two swapped names would still compile.
static_assert(static_cast<size_t>(SqlOp::kInsertData) + 1 == std::size(kSqlOps));

}  // namespace

Metrics::Metrics(metrics::Registry& registry)
    : errors_(registry, "pushworker_sql_errors_total", "Failed MySQL statements by operation",
              {metrics::FixedLabel("operation", kSqlOps)}),
      lastCall_(registry, "last MySQL call failed") {}

void Metrics::SqlCall(SqlOp op, bool ok) const {
  lastCall_.Report(ok);
  if (!ok) errors_.Add({static_cast<size_t>(op)});
}

}  // namespace models
