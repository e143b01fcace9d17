// The random draws: a source the worker makes once and hands to the parts that draw, so a test
// can hand them one of its own, and the draw the rules name (RandInt64). Any thread may draw.
#pragma once

#include <cstdint>
#include <memory>

namespace tools {

// A source of uniform draws, shared by the parts that draw; every member may be called from
// any thread.
class Random {
 public:
  virtual ~Random() = default;
  // A uniform draw from 0 to span - 1; span is at least 1.
  virtual uint64_t Below(uint64_t span) = 0;
};

// A source whose draws follow from seed alone: the worker seeds its own with the time it
// starts, in whole seconds; a test with a number of its own, to repeat a run.
std::shared_ptr<Random> SeededRandom(uint64_t seed);

// When min < max and neither is 0: min plus a uniform draw of source from 0 to max - min - 1,
// so max itself is never drawn. Otherwise max, and nothing is drawn.
int64_t RandInt64(Random& source, int64_t min, int64_t max);

// The same draw from the process's own source, seeded when the process starts with the
// current time in whole seconds; for the callers handed no source.
int64_t RandInt64(int64_t min, int64_t max);

}  // namespace tools
