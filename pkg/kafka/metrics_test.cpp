#include "pkg/kafka/metrics.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConsumerMetricsTest, ConsumerLagIsReplacedAndBounded) {
  const kafka::Metrics& m = kafka::ConsumerMetrics();
  ASSERT_FALSE(metrics::Start("127.0.0.1:0", {}));
  m.ConsumerLag({{"t", 0, 5}, {"t", 1, 7}});
  EXPECT_THAT(metrics::Scrape(),
              HasSubstr(R"(pushworker_consumer_lag{partition="1",topic="t"} 7)"));
  m.ConsumerLag({{"t", 0, 0}});
  EXPECT_THAT(metrics::Scrape(), Not(HasSubstr(R"(partition="1",topic="t")")));
  std::vector<kafka::PartitionLag> many(kafka::kMaxLagSeries + 500, {"t", 0, 1});
  for (size_t i = 0; i < many.size(); ++i) many[i].Partition = static_cast<int32_t>(i);
  m.ConsumerLag(std::move(many));
  const std::string text = metrics::Scrape();
  size_t n = 0;
  for (size_t at = text.find("pushworker_consumer_lag{"); at != std::string::npos;
       at = text.find("pushworker_consumer_lag{", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, kafka::kMaxLagSeries);
  m.ConsumerLag({});
}

// Not ready until the member holds its membership, and again whenever it loses it.
TEST(ConsumerMetricsTest, MembershipDecidesReadiness) {
  const kafka::Metrics& m = kafka::ConsumerMetrics();
  metrics::ConsumerLoop(true);
  const std::string lost = "kafka consumer holds no group membership";
  EXPECT_EQ(metrics::NotReady(), lost);
  m.Membership(true);
  EXPECT_EQ(metrics::NotReady(), "");
  m.Membership(false);
  EXPECT_EQ(metrics::NotReady(), lost);
  metrics::ConsumerLoop(false);
}

}  // namespace
