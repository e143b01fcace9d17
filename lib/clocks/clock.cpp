/*
 * Gives time from two sources behind one interface: the system's clocks, and a manual clock whose
 * wall and steady times change only by calls. In the manual one, a sleep records its wake time and
 * waits on moved_; Advance and AdvanceTo move the time and signal moved_, and WaitForSleep waits
 * on the same signal to see that a sleep has begun.
 */
#include "lib/clocks/clock.h"

namespace clocks {

namespace {

class systemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const override {
    if (stop.stop_requested()) return false;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so a spurious wake-up does not end the sleep; only the time limit
    // or a stop request does.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

const std::shared_ptr<const Clock>& System() {
  static const auto* const clock =
      new std::shared_ptr<const Clock>(std::make_shared<systemClock>());
  return *clock;
}

// The steady clock starts at an arbitrary point far from zero, as the system's does, so a
// test that confuses the two timelines shows it.
Manual::Manual(WallTime start) : wall_(start), steady_(SteadyTime() + std::chrono::hours(1000)) {}

WallTime Manual::Now() const {
  locks::MutexLock lock(mu_);
  return wall_;
}

SteadyTime Manual::SteadyNow() const {
  locks::MutexLock lock(mu_);
  return steady_;
}

bool Manual::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const {
  locks::UniqueLock lock(mu_);
  const SteadyTime until = steady_ + std::chrono::duration_cast<SteadyTime::duration>(d);
  wakeAt_.push_back(wall_ + std::chrono::duration_cast<WallTime::duration>(d));
  // Wakes WaitForSleep, which shares moved_ with the sleepers. The entry in wakeAt_ is never
  // removed, so sleep numbers count from construction, stopped sleeps included.
  moved_.notify_all();
  moved_.wait(lock.native(), stop, [&]() PW_REQUIRES(mu_) { return steady_ >= until; });
  return !stop.stop_requested();
}

void Manual::Advance(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  locks::MutexLock lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  moved_.notify_all();
}

void Manual::AdvanceTo(WallTime t) {
  locks::MutexLock lock(mu_);
  if (t <= wall_) return;
  // Must come before wall_ is overwritten, since the step is measured from the old wall time.
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(t - wall_);
  wall_ = t;
  moved_.notify_all();
}

void Manual::Set(WallTime t) {
  locks::MutexLock lock(mu_);
  wall_ = t;
}

std::optional<WallTime> Manual::WaitForSleep(size_t n, std::chrono::milliseconds limit) {
  locks::UniqueLock lock(mu_);
  moved_.wait_for(lock.native(), limit, [&]() PW_REQUIRES(mu_) { return wakeAt_.size() >= n; });
  // The n == 0 test keeps n - 1 from wrapping.
  if (n == 0 || wakeAt_.size() < n) return std::nullopt;
  return wakeAt_[n - 1];
}

}  // namespace clocks
