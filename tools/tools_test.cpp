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

// Two sources of one seed draw the same values: a worker's tests can fix what is drawn.
TEST(Random, ASeedOfItsOwnRepeatsItsDraws) {
  tools::Random a(42), b(42);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(a.Int64(1, 1000), b.Int64(1, 1000));
  EXPECT_EQ(a.Int64(3, 2), 2) << "outside its range, as RandInt64";
}

}  // namespace
