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
  std::unique_ptr<retry::Budget> budget;
  int attempts = 0;

  // counts: where the budget counts; null: nowhere.
  explicit StepRun(std::chrono::milliseconds limit, const retry::Metrics* counts = nullptr)
      : budget(std::make_unique<retry::Budget>(retry::Policy{.Budget = limit}, stop.get_token(),
                                               clock, counts)) {}

  // failures: the reasons of the attempts that fail, in order; the next one succeeds.
  std::future<retry::Reason> Start(std::vector<retry::Reason> failures) {
    return std::async(std::launch::async, [this, failures = std::move(failures)] {
      return retry::Do(
          budget.get(), retry::Step::kPush, "push to pack 1001-0",
          [&] {
            ++attempts;
            const size_t n = static_cast<size_t>(attempts - 1);
            return n < failures.size() ? failures[n] : retry::Reason::kNone;
          },
          [](retry::Reason r) { return std::pair{r, std::string("HTTP 503")}; });
    });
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

}  // namespace
