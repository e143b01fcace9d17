#include "tools/tools.h"

#include <cstdint>
#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace {

TEST(RandInt64, AnswersMaxOutsideItsRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t min, max;
  } cases[] = {{1, 1}, {0, 5}, {5, 0}, {3, 2}, {-4, -4}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ", " << c.max);
    EXPECT_EQ(tools::RandInt64(c.min, c.max), c.max);
  }
  EXPECT_EQ(tools::RandInt64(kMin, kMin), kMin);
}

TEST(RandInt64, DrawsEveryValueFromMinUpToButNotMax) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = tools::RandInt64(-2, 3);
    ASSERT_GE(v, -2);
    ASSERT_LT(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen, (std::set<int64_t>{-2, -1, 0, 1, 2}));
}

TEST(RandInt64, WidestRangeStaysInside) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 100; ++i) {
    const int64_t v = tools::RandInt64(kMin, kMax);
    ASSERT_LT(v, kMax);
  }
}

// A source handed in decides the draw: two of one seed draw alike, and one whose every draw is
// fixed gives min plus that draw; outside the range nothing is drawn from it at all.
TEST(RandInt64, DrawsFromTheSourceHandedIn) {
  auto a = tools::SeededRandom(42);
  auto b = tools::SeededRandom(42);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(tools::RandInt64(*a, 1, 1000), tools::RandInt64(*b, 1, 1000));
  EXPECT_EQ(tools::RandInt64(*a, 3, 2), 2) << "outside its range, as the process's own draw";

  struct Fixed final : tools::Random {
    uint64_t at = 0;
    int draws = 0;
    uint64_t Below(uint64_t span) override {
      ++draws;
      return at % span;
    }
  } fixed;
  fixed.at = 2;
  EXPECT_EQ(tools::RandInt64(fixed, 1, 4), 3);
  EXPECT_EQ(tools::RandInt64(fixed, 5, 0), 0);
  EXPECT_EQ(fixed.draws, 1);
}

}  // namespace
