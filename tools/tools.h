// Random sources and the draws made from them: one a worker or a test makes with a seed of its
// own, and the process-wide one, seeded once when the process starts with the current time in
// whole seconds. Any thread may draw from either.
#pragma once

#include <cstdint>
#include <random>

#include "lib/locks/locks.h"

namespace tools {

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // When min < max and neither is 0: min plus a uniform draw from 0 to max - min - 1, so max
  // itself is never drawn. Otherwise max.
  int64_t Int64(int64_t min, int64_t max);

 private:
  locks::Mutex mu_;
  std::mt19937_64 engine_ PW_GUARDED_BY(mu_);
};

// Int64 of the process-wide source.
int64_t RandInt64(int64_t min, int64_t max);

}  // namespace tools
