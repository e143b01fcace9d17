/*
 * Checks readiness and the exposition text after one failed and one successful statement.
 */
#include "internal/models/metrics.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

TEST(StoreMetricsTest, AFailedStatementCountsAndTheLastCallDecidesReadiness) {
  metrics::Registry registry;
  const models::Metrics m(registry);
  ASSERT_FALSE(registry.Start("127.0.0.1:0", {}));
  registry.ConsumerLoop(true);
  // Readiness has to be empty here, so that the text below can only come from the failed call.
  ASSERT_EQ(registry.NotReady(), "");
  m.SqlCall(models::SqlOp::kGetEasyUser, false);
  EXPECT_EQ(registry.NotReady(), "last MySQL call failed");
  // Another operation's success clears the state too.
  m.SqlCall(models::SqlOp::kGetUserAppChannel, true);
  EXPECT_EQ(registry.NotReady(), "");
  EXPECT_THAT(registry.Scrape(),
              HasSubstr(R"(pushworker_sql_errors_total{operation="GetEasyUser"} 1)"));
}

}  // namespace
