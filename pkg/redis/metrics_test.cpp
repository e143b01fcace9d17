/*
 * Runs a failure and then a success through each client slot on a started registry, checking
 * readiness after each call and the error counts at the end.
 */
#include "pkg/redis/metrics.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

TEST(RedisMetricsTest, OnlyTheLastRedis8CallDecidesReadiness) {
  metrics::Registry registry;
  const redis::Metrics m(registry);
  ASSERT_FALSE(registry.Start("127.0.0.1:0", {}));
  registry.ConsumerLoop(true);
  ASSERT_EQ(registry.NotReady(), "");
  struct Case {
    const char* name;
    redis::Slot slot;
    redis::Op fault;
    redis::Op mend;
    const char* says;
  } cases[] = {
      {"redis8", redis::Slot::kRedis8, redis::Op::kSetNX, redis::Op::kHSet,
       "last redis8 call failed"},
      {"default redis does not count", redis::Slot::kDefault, redis::Op::kPing, redis::Op::kPing,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.Call(c.slot, c.fault, false);
    EXPECT_EQ(registry.NotReady(), c.says);
    // For redis8 an HSET success clears a SETNX failure: readiness follows the slot's last call,
    // whichever the operation.
    m.Call(c.slot, c.mend, true);
    EXPECT_EQ(registry.NotReady(), "");
  }
  // Each slot had two calls, yet each count is 1, since a success adds nothing.
  const std::string text = registry.Scrape();
  EXPECT_THAT(text,
              HasSubstr(R"(pushworker_redis_errors_total{client="redis8",operation="set_nx"} 1)"));
  EXPECT_THAT(text,
              HasSubstr(R"(pushworker_redis_errors_total{client="default",operation="ping"} 1)"));
}

}  // namespace
