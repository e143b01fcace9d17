#include "lib/retry/retry.h"

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/metrics/metrics.h"

#include "lib/retry/metrics.h"

namespace {

using namespace std::chrono_literals;

const clocks::WallTime kStart = clocks::WallTime() + 24h * 365 * 50;

TEST(RetryTest, BackoffDoublesFromHalfASecondUpToTen) {
  retry::Budget budget({}, {}, std::make_shared<clocks::Manual>(kStart));
  const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
      {1, 500ms}, {2, 1000ms}, {3, 2000ms}, {4, 4000ms}, {5, 8000ms}, {6, 10000ms}, {50, 10000ms}};
  for (const auto& [attempt, want] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(budget.Backoff(attempt), want);
  }
}

// One step driven on its own thread; the test moves the manual clock through its waits.
struct StepRun {
  std::shared_ptr<clocks::Manual> clock = std::make_shared<clocks::Manual>(kStart);
  std::stop_source stop;
  // The request's partition taken away, which ends a hold but no wait within the budget.
  std::stop_source endHold;
  std::unique_ptr<retry::Budget> budget;
  int attempts = 0;

  // When each attempt began, on the manual clock.
  std::vector<clocks::SteadyTime> attemptAt;
  bool outOfTime = false;

  // counts: where the budget counts; null: nowhere.
  explicit StepRun(std::chrono::milliseconds limit, const retry::Metrics* counts = nullptr)
      : StepRun(retry::Policy{.Budget = limit}, counts) {}
  explicit StepRun(retry::Policy policy, const retry::Metrics* counts = nullptr)
      : budget(std::make_unique<retry::Budget>(policy, stop.get_token(), clock, counts,
                                               endHold.get_token())) {}

  // failures: the reasons of the attempts that fail, in order; the next one succeeds.
  std::future<retry::Reason> Start(std::vector<retry::Reason> failures) {
    return std::async(std::launch::async, [this, failures = std::move(failures)] {
      return retry::Do(
          budget.get(), retry::Step::kPush, "push to pack 1001-0",
          [&] {
            ++attempts;
            attemptAt.push_back(clock->SteadyNow());
            const size_t n = static_cast<size_t>(attempts - 1);
            return n < failures.size() ? failures[n] : retry::Reason::kNone;
          },
          [](retry::Reason r) { return std::pair{r, std::string("HTTP 503")}; }, &outOfTime);
    });
  }

  // Lets every wait pass until the step ends; between sleeps, each(n) may look (n from 1).
  template <class Each>
  void RunOut(std::future<retry::Reason>& done, Each&& each) {
    for (size_t n = 1; done.wait_for(0ms) != std::future_status::ready;) {
      auto wake = clock->WaitForSleep(n, 100ms);
      if (!wake) continue;
      each(n);
      clock->AdvanceTo(*wake);
      ++n;
    }
  }
  void RunOut(std::future<retry::Reason>& done) {
    RunOut(done, [](size_t) {});
  }

  // Lets the n-th wait pass; the length it asked for.
  std::chrono::nanoseconds Pass(size_t n) {
    const clocks::WallTime before = clock->Now();
    auto wake = clock->WaitForSleep(n);
    EXPECT_TRUE(wake.has_value());
    if (!wake) return {};
    clock->AdvanceTo(*wake);
    return *wake - before;
  }
};

// Transient failures are tried again after waits of half to all of the back-off, until the
// step succeeds; a permanent failure, or a budget of zero, is the single attempt of today.
TEST(RetryTest, OnlyTransientFailuresAreTriedAgain) {
  using retry::Reason;
  struct Case {
    std::string name;
    std::chrono::milliseconds budget;
    std::vector<Reason> failures;
    int attempts;
    Reason last = Reason::kNone;
  };
  const std::vector<Case> cases = {
      {"three busy answers", 60s, {Reason::kBusy, Reason::kNoAnswer, Reason::kConnection}, 4},
      {"a lock time-out", 60s, {Reason::kLock}, 2},
      {"no failure", 60s, {}, 1},
      {"budget zero", 0s, {Reason::kBusy, Reason::kBusy}, 1, Reason::kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRun run(c.budget);
    auto done = run.Start(c.failures);
    for (int n = 1; n < c.attempts; ++n) {
      const auto waited = run.Pass(static_cast<size_t>(n));
      const auto backoff = run.budget->Backoff(n);
      EXPECT_GE(waited, backoff / 2);
      EXPECT_LE(waited, backoff);
    }
    EXPECT_EQ(done.get(), c.last);
    EXPECT_EQ(run.attempts, c.attempts);
    EXPECT_FALSE(run.budget->Stopped());
    EXPECT_FALSE(run.budget->GaveUp());
    // A zero budget spends the request's time at once; a step that succeeded spent none.
    EXPECT_EQ(run.outOfTime, c.last != Reason::kNone);
  }
}

// A step that keeps failing gets as many attempts as the budget holds waits, then hands back
// its last failure; the request counts as given up, not as stopped.
TEST(RetryTest, GivesUpWhenTheNextWaitEndsPastTheBudget) {
  StepRun run(3s);
  auto done = run.Start(std::vector<retry::Reason>(100, retry::Reason::kBusy));
  // 0.5 s and 1 s at most, then 2 s fits only after the shortest draws; the back-offs double,
  // so at most three waits fit in three seconds.
  size_t waits = 0;
  while (done.wait_for(0ms) != std::future_status::ready) {
    auto wake = run.clock->WaitForSleep(waits + 1, 200ms);
    if (!wake) continue;
    run.clock->AdvanceTo(*wake);
    ++waits;
  }
  EXPECT_EQ(done.get(), retry::Reason::kBusy);
  EXPECT_GE(waits, 2u);
  EXPECT_LE(waits, 3u);
  EXPECT_EQ(run.attempts, static_cast<int>(waits) + 1);
  EXPECT_TRUE(run.budget->GaveUp());
  EXPECT_FALSE(run.budget->Stopped());
}

// A stop ends a wait at once and no further attempt is made; a stop before the failure means
// no wait at all. Either way the request is not to be marked.
TEST(RetryTest, AStopEndsTheWaitAndMarksTheRequestStopped) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "stop before the failure" : "stop during the wait");
    StepRun run(60s);
    if (early) run.stop.request_stop();
    auto done = run.Start({retry::Reason::kNoAnswer, retry::Reason::kNoAnswer});
    if (!early) {
      ASSERT_TRUE(run.clock->WaitForSleep(1).has_value());
      run.stop.request_stop();
    }
    EXPECT_EQ(done.get(), retry::Reason::kNoAnswer);
    EXPECT_EQ(run.attempts, 1);
    EXPECT_TRUE(run.budget->Stopped());
  }
}

// The retries count by step and reason; a request whose retries end at the budget counts once
// as given up, however many of its steps did.
TEST(RetryTest, RetriesAndGivingUpAreCounted) {
  metrics::Registry registry;
  const retry::Metrics counts(registry);
  ASSERT_FALSE(registry.Start("127.0.0.1:0", {}));
  StepRun run(1s, &counts);
  auto done = run.Start({retry::Reason::kBusy, retry::Reason::kBusy, retry::Reason::kBusy});
  for (size_t n = 1; done.wait_for(0ms) != std::future_status::ready; ++n) {
    auto wake = run.clock->WaitForSleep(n, 200ms);
    if (wake) run.clock->AdvanceTo(*wake);
  }
  EXPECT_EQ(done.get(), retry::Reason::kBusy);
  ASSERT_TRUE(run.budget->GaveUp());
  // A second step of the same request gives up too.
  EXPECT_FALSE(run.budget->Wait(retry::Step::kSql, "GetUser", retry::Reason::kLock, 9, "lock"));
  const std::string text = registry.Scrape();
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"(pushworker_retries_total{reason="busy",step="velpush"} )" +
                        std::to_string(run.attempts - 1)));
  EXPECT_THAT(text, ::testing::HasSubstr(R"(pushworker_retries_total{reason="lock",step="mysql"} 0)"));
  EXPECT_THAT(text, ::testing::HasSubstr("pushworker_retries_given_up_total 1"));
}

// Past the budget a failing step is held: tried again every longest back-off (jittered) until
// it succeeds, or until the request is max-age old, when it gives up as at the budget. A max age
// not above the budget holds nothing.
TEST(RetryTest, PastTheBudgetAStepIsHeldUntilTheMaxAge) {
  using retry::Reason;
  struct Case {
    std::string name;
    std::chrono::milliseconds maxAge;
    size_t failures;  // then one success
    bool succeeds;
    bool held;
  };
  // Budget 3 s: at most 3 waits fit in it; each held wait is 1 to 2 s, so 40 failures outlast
  // a 30 s max age and 10 do not.
  const std::vector<Case> cases = {
      {"held until it succeeds", 30s, 10, true, true},
      {"held until the max age", 30s, 40, false, true},
      {"max age zero gives up at the budget", 0s, 40, false, false},
      {"max age at the budget gives up at the budget", 3s, 40, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRun run(retry::Policy{.Longest = 2s, .Budget = 3s, .MaxAge = c.maxAge});
    const clocks::SteadyTime start = run.clock->SteadyNow();
    auto done = run.Start(std::vector<Reason>(c.failures, Reason::kBusy));
    run.RunOut(done);
    EXPECT_EQ(done.get(), c.succeeds ? Reason::kNone : Reason::kBusy);
    EXPECT_EQ(run.budget->Held(), c.held);
    EXPECT_EQ(run.budget->GaveUp(), !c.succeeds);
    EXPECT_EQ(run.outOfTime, !c.succeeds);
    EXPECT_FALSE(run.budget->Stopped());
    if (c.succeeds) {
      EXPECT_EQ(run.attempts, static_cast<int>(c.failures) + 1);
    }
    // Every attempt within the request's time; past the budget, one every 1 to 2 s.
    const auto limit = std::max<std::chrono::nanoseconds>(3s, c.maxAge);
    for (size_t i = 0; i < run.attemptAt.size(); ++i) {
      EXPECT_LE(run.attemptAt[i] - start, limit) << i;
      if (i == 0 || run.attemptAt[i - 1] - start < 3s) continue;
      EXPECT_GE(run.attemptAt[i] - run.attemptAt[i - 1], 1s) << i;
      EXPECT_LE(run.attemptAt[i] - run.attemptAt[i - 1], 2s) << i;
    }
    // A hold that ends at the max age used it up to its last back-off.
    if (c.held && !c.succeeds) {
      EXPECT_GT(run.attemptAt.back() - start, c.maxAge - 2s);
    }
  }
}

// A stop ends a hold at once: the request is stopped, not given up, and no further attempt.
TEST(RetryTest, AStopEndsTheHold) {
  StepRun run(retry::Policy{.Longest = 2s, .Budget = 1s, .MaxAge = 3600s});
  const clocks::SteadyTime start = run.clock->SteadyNow();
  auto done = run.Start(std::vector<retry::Reason>(1000, retry::Reason::kNoAnswer));
  size_t sleeps = 0;
  while (!run.budget->Held() || run.clock->SteadyNow() - start < 20s) {
    auto wake = run.clock->WaitForSleep(++sleeps);
    ASSERT_TRUE(wake.has_value());
    run.clock->AdvanceTo(*wake);
  }
  ASSERT_TRUE(run.clock->WaitForSleep(++sleeps).has_value());
  const int attempts = run.attempts;
  run.stop.request_stop();
  EXPECT_EQ(done.get(), retry::Reason::kNoAnswer);
  EXPECT_EQ(run.attempts, attempts);
  EXPECT_TRUE(run.budget->Stopped());
  EXPECT_FALSE(run.budget->GaveUp());
  EXPECT_FALSE(run.outOfTime);
}

// The request's partition is taken away: a hold ends at once (or never begins), the request is
// stopped, not given up; the retries within the budget still run, since a rebalance waits for
// them.
TEST(RetryTest, APartitionTakenAwayEndsAHoldButNoWaitWithinTheBudget) {
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "taken away before the budget was spent" : "taken away during the hold");
    StepRun run(retry::Policy{.Longest = 2s, .Budget = 3s, .MaxAge = 3600s});
    const clocks::SteadyTime start = run.clock->SteadyNow();
    if (early) run.endHold.request_stop();
    auto done = run.Start(std::vector<retry::Reason>(1000, retry::Reason::kBusy));
    size_t sleeps = 0;
    for (;;) {
      auto wake = run.clock->WaitForSleep(sleeps + 1, 200ms);
      if (!wake) break;  // no further wait: the step has ended
      ++sleeps;
      if (!early && run.budget->Held() && run.clock->SteadyNow() - start > 10s) break;
      run.clock->AdvanceTo(*wake);
    }
    if (!early) run.endHold.request_stop();
    EXPECT_EQ(done.get(), retry::Reason::kBusy);
    EXPECT_TRUE(run.budget->Stopped());
    EXPECT_FALSE(run.budget->GaveUp());
    EXPECT_FALSE(run.outOfTime);
    EXPECT_EQ(run.budget->Held(), !early);
    // Within the budget every wait ran: attempts up to its end.
    EXPECT_GE(run.clock->SteadyNow() - start, early ? 1s : 10s);
    EXPECT_LE(run.clock->SteadyNow() - start, early ? 3s : 14s);
  }
}

double gauge(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

// The held requests are counted while they are in hand, with the age of the oldest kept
// current during the hold's waits; a request that ends, held or not, is no longer counted.
TEST(RetryTest, HeldRequestsAndTheOldestAgeAreGauged) {
  metrics::Registry registry;
  const retry::Metrics counts(registry);
  ASSERT_FALSE(registry.Start("127.0.0.1:0", {}));
  auto old = std::make_unique<StepRun>(
      retry::Policy{.Longest = 2s, .Budget = 1s, .MaxAge = 600s}, &counts);
  auto young = std::make_unique<StepRun>(
      retry::Policy{.Longest = 2s, .Budget = 1s, .MaxAge = 600s}, &counts);
  const clocks::SteadyTime oldStart = old->clock->SteadyNow();
  auto oldDone = old->Start(std::vector<retry::Reason>(30, retry::Reason::kBusy));
  // The old one is held 20 s and more before the young one is taken in hand.
  size_t oldSleeps = 0;
  while (!old->budget->Held() || old->clock->SteadyNow() - oldStart < 20s) {
    auto wake = old->clock->WaitForSleep(++oldSleeps);
    ASSERT_TRUE(wake.has_value());
    old->clock->AdvanceTo(*wake);
  }
  ASSERT_TRUE(old->clock->WaitForSleep(++oldSleeps).has_value());
  const double oldAge =
      std::chrono::duration<double>(old->clock->SteadyNow() - oldStart).count();
  auto youngDone = young->Start(std::vector<retry::Reason>(5, retry::Reason::kBusy));
  size_t looked = 0;
  young->RunOut(youngDone, [&](size_t) {
    const std::string text = registry.Scrape();
    if (!young->budget->Held()) return;
    ++looked;
    EXPECT_EQ(gauge(text, "pushworker_requests_held"), 2);
    // Within a refresh slice of the old one's age: only the young one's waits refresh it now.
    EXPECT_GE(gauge(text, "pushworker_requests_held_oldest_seconds"), oldAge - 1.0);
    EXPECT_LE(gauge(text, "pushworker_requests_held_oldest_seconds"), oldAge);
  });
  EXPECT_EQ(youngDone.get(), retry::Reason::kNone);
  EXPECT_TRUE(young->budget->Held());
  EXPECT_GT(looked, 0u);
  young.reset();
  EXPECT_EQ(gauge(registry.Scrape(), "pushworker_requests_held"), 1);
  old->stop.request_stop();
  EXPECT_EQ(oldDone.get(), retry::Reason::kBusy);
  old.reset();
  const std::string text = registry.Scrape();
  EXPECT_EQ(gauge(text, "pushworker_requests_held"), 0);
  EXPECT_EQ(gauge(text, "pushworker_requests_held_oldest_seconds"), 0);
}

}  // namespace
