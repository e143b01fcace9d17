#include "tools/tools.h"

#include <ctime>
#include <random>

#include "lib/locks/locks.h"

namespace tools {

namespace {

class Seeded final : public Random {
 public:
  explicit Seeded(uint64_t seed) : engine_(seed) {}

  uint64_t Below(uint64_t span) override {
    std::uniform_int_distribution<uint64_t> draw(0, span - 1);
    locks::MutexLock lock(mu_);
    return draw(engine_);
  }

 private:
  locks::Mutex mu_;
  std::mt19937_64 engine_ PW_GUARDED_BY(mu_);
};

// Made before main, so the seed is the time the process started.
Random& source() {
  static Seeded s(static_cast<uint64_t>(std::time(nullptr)));
  return s;
}
[[maybe_unused]] const bool seeded = (source(), true);

}  // namespace

std::shared_ptr<Random> SeededRandom(uint64_t seed) { return std::make_shared<Seeded>(seed); }

int64_t RandInt64(Random& source, int64_t min, int64_t max) {
  if (min >= max || min == 0 || max == 0) return max;
  // In unsigned arithmetic, so the span of the widest ranges does not overflow.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  return static_cast<int64_t>(static_cast<uint64_t>(min) + source.Below(span));
}

int64_t RandInt64(int64_t min, int64_t max) { return RandInt64(source(), min, max); }

}  // namespace tools
