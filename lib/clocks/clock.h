// The worker's one source of time: the wall clock for the times it shows and stores (log
// lines, day files, relay keys, token times), the steady clock for the waits it measures, and
// a sleep that ends at once when its thread is asked to stop. Every part that reads the time
// takes a Clock, so a test can hand it a Manual one and play hours in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "lib/locks/locks.h"

namespace clocks {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// A source of time. Shared between the parts that read it; every member may be called from
// any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  // Moves only forward, whatever is done to the wall clock.
  virtual SteadyTime SteadyNow() const = 0;
  // Waits until d has passed on the steady clock; returns false, at once, when stop is (or
  // becomes) requested.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const = 0;
};

// The system's clocks. Never destroyed, so a thread may read it until the process ends.
const std::shared_ptr<const Clock>& System();

// A clock that moves only when it is told to. Each SleepFor is numbered from 1, so a test can
// wait until a thread sleeps, read when it wants to wake, and move the clock there.
class Manual final : public Clock {
 public:
  explicit Manual(WallTime start = WallTime());

  WallTime Now() const override;
  SteadyTime SteadyNow() const override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const override;

  // Moves both clocks forward by d (nothing for a d that is not positive), waking the sleeps
  // that end by then.
  void Advance(std::chrono::nanoseconds d);
  // Advance to wall time t; nothing when t is not later than now.
  void AdvanceTo(WallTime t);
  // Sets the wall clock to t, backwards too, as an operator or a time service may; the steady
  // clock and the sleeps do not move.
  void Set(WallTime t);

  // The wall time at which the n-th sleep wants to wake, once it has begun; nullopt when it has
  // not begun within limit.
  std::optional<WallTime> WaitForSleep(size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  mutable locks::Mutex mu_;
  mutable std::condition_variable_any moved_;
  WallTime wall_ PW_GUARDED_BY(mu_);
  SteadyTime steady_ PW_GUARDED_BY(mu_);
  mutable std::vector<WallTime> wakeAt_ PW_GUARDED_BY(mu_);  // per sleep, in wall time
};

}  // namespace clocks
