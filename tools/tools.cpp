#include "tools/tools.h"

#include <ctime>
#include <random>

#include "lib/locks/locks.h"

namespace tools {

namespace {

struct Source {
  locks::Mutex mu;
  std::mt19937_64 engine PW_GUARDED_BY(mu){static_cast<uint64_t>(std::time(nullptr))};
};

// Made before main, so the seed is the time the process started.
Source& source() {
  static Source s;
  return s;
}
[[maybe_unused]] const bool seeded = (source(), true);

}  // namespace

int64_t RandInt64(int64_t min, int64_t max) {
  if (min >= max || min == 0 || max == 0) return max;
  // In unsigned arithmetic, so the span of the widest ranges does not overflow.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  std::uniform_int_distribution<uint64_t> draw(0, span - 1);
  Source& s = source();
  locks::MutexLock lock(s.mu);
  return static_cast<int64_t>(static_cast<uint64_t>(min) + draw(s.engine));
}

}  // namespace tools
