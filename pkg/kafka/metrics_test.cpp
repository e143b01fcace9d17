/*
 * Checks the consumer metrics by what the registry shows: the scraped text for the lag, the
 * NotReady string for membership and the loop.
 */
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
  metrics::Registry registry;
  const kafka::Metrics m(registry);
  // Comes before the first report, since the lag does nothing until the metrics start; port 0 lets
  // the system pick a free one.
  ASSERT_FALSE(registry.Start("127.0.0.1:0", {}));
  m.ConsumerLag({{"t", 0, 5}, {"t", 1, 7}});
  EXPECT_THAT(registry.Scrape(),
              HasSubstr(R"(pushworker_consumer_lag{partition="1",topic="t"} 7)"));
  // Names partition 0 only, so the series of partition 1 has to vanish.
  m.ConsumerLag({{"t", 0, 0}});
  EXPECT_THAT(registry.Scrape(), Not(HasSubstr(R"(partition="1",topic="t")")));
  std::vector<kafka::PartitionLag> many(kafka::kMaxLagSeries + 500, {"t", 0, 1});
  // Distinct numbers make each of the 1524 entries a series of its own.
  for (size_t i = 0; i < many.size(); ++i) many[i].Partition = static_cast<int32_t>(i);
  m.ConsumerLag(std::move(many));
  const std::string text = registry.Scrape();
  size_t n = 0;
  // The opening brace in the search text matches samples only, not the family's descriptive lines.
  for (size_t at = text.find("pushworker_consumer_lag{"); at != std::string::npos;
       at = text.find("pushworker_consumer_lag{", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, kafka::kMaxLagSeries);
  m.ConsumerLag({});
}

// Not ready until the member holds its membership, and again whenever it loses it.
TEST(ConsumerMetricsTest, MembershipDecidesReadiness) {
  metrics::Registry registry;
  const kafka::Metrics m(registry);
  // With the loop running, membership is the only reason left.
  m.Loop(true);
  const std::string lost = "kafka consumer holds no group membership";
  EXPECT_EQ(registry.NotReady(), lost);
  m.Membership(true);
  EXPECT_EQ(registry.NotReady(), "");
  m.Membership(false);
  EXPECT_EQ(registry.NotReady(), lost);
  m.Loop(false);
  EXPECT_EQ(registry.NotReady(), "consumer loop not running; " + lost);
}

}  // namespace
