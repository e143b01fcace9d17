#include "internal/models/metrics.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

TEST(StoreMetricsTest, AFailedStatementCountsAndTheLastCallDecidesReadiness) {
  const models::Metrics& m = models::StoreMetrics();
  ASSERT_FALSE(metrics::Start("127.0.0.1:0", {}));
  metrics::ConsumerLoop(true);
  ASSERT_EQ(metrics::NotReady(), "");
  m.SqlCall(models::SqlOp::kGetEasyUser, false);
  EXPECT_EQ(metrics::NotReady(), "last MySQL call failed");
  m.SqlCall(models::SqlOp::kGetUserAppChannel, true);
  EXPECT_EQ(metrics::NotReady(), "");
  EXPECT_THAT(metrics::Scrape(),
              HasSubstr(R"(pushworker_sql_errors_total{operation="GetEasyUser"} 1)"));
}

}  // namespace
