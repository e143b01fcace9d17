#include "lib/clocks/clock.h"

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const clocks::WallTime kStart = clocks::WallTime() + 24h * 365 * 50;

// A sleep of an hour on either clock ends at once, with false, when its thread is asked to
// stop, before or during the sleep; a worker that shuts down must not wait out a timer.
TEST(ClockTest, StopEndsASleepAtOnce) {
  auto manual = std::make_shared<clocks::Manual>(kStart);
  const std::vector<std::pair<std::string, std::shared_ptr<const clocks::Clock>>> cases = {
      {"system", clocks::System()}, {"manual", manual}};
  for (const auto& [name, clock] : cases) {
    SCOPED_TRACE(name);
    std::stop_source before;
    before.request_stop();
    EXPECT_FALSE(clock->SleepFor(1h, before.get_token()));

    std::stop_source during;
    auto slept = std::async(std::launch::async,
                            [&, c = clock] { return c->SleepFor(1h, during.get_token()); });
    // Either the sleep has begun or it sees the request on entry: both must end it.
    std::this_thread::sleep_for(10ms);
    during.request_stop();
    EXPECT_FALSE(slept.get());
  }
}

// The manual clock: a sleep ends when the clock has moved by its length, not before; setting
// the wall clock back (or forward) moves neither the steady clock nor a sleep.
TEST(ClockTest, ManualSleepsFollowTheSteadyClock) {
  clocks::Manual clock(kStart);
  std::stop_source stop;
  auto slept =
      std::async(std::launch::async, [&] { return clock.SleepFor(10min, stop.get_token()); });
  auto wake = clock.WaitForSleep(1);
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake, kStart + 10min);

  const auto steady = clock.SteadyNow();
  clock.Set(kStart - 1h);
  clock.Set(kStart + 2h);
  EXPECT_EQ(clock.SteadyNow(), steady);
  clock.Advance(9min);
  EXPECT_EQ(slept.wait_for(20ms), std::future_status::timeout) << "woke before its time";
  EXPECT_EQ(clock.Now(), kStart + 2h + 9min);
  clock.AdvanceTo(kStart);  // earlier than now: no move
  EXPECT_EQ(clock.SteadyNow(), steady + 9min);
  clock.Advance(1min);
  EXPECT_TRUE(slept.get());
  EXPECT_FALSE(clock.WaitForSleep(2, 0ms));
}

}  // namespace
