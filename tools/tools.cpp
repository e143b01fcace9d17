#include "tools/tools.h"

#include <ctime>

namespace tools {

namespace {

// Made before main, so the seed is the time the process started.
Random& source() {
  static Random s(static_cast<uint64_t>(std::time(nullptr)));
  return s;
}
[[maybe_unused]] const bool seeded = (source(), true);

}  // namespace

int64_t Random::Int64(int64_t min, int64_t max) {
  if (min >= max || min == 0 || max == 0) return max;
  // In unsigned arithmetic, so the span of the widest ranges does not overflow.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  std::uniform_int_distribution<uint64_t> draw(0, span - 1);
  locks::MutexLock lock(mu_);
  return static_cast<int64_t>(static_cast<uint64_t>(min) + draw(engine_));
}

int64_t RandInt64(int64_t min, int64_t max) { return source().Int64(min, max); }

}  // namespace tools
