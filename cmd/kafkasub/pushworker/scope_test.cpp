#include "cmd/kafkasub/pushworker/scope.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Generous: only a broken scope or count reaches it.
constexpr auto kLimit = 30s;

TEST(ScopeTest, ChildEndsWithItsParentOnly) {
  entry::Scope root;
  entry::Scope child = root.Child();
  entry::Scope other = root.Child();
  other.Cancel();
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(child.Cancelled());

  std::stop_token token = child.Token();
  std::thread canceller([&] { root.Cancel(); });
  EXPECT_TRUE(child.WaitFor(kLimit));
  canceller.join();
  EXPECT_TRUE(token.stop_requested());

  // A child of an ended scope is born ended.
  EXPECT_TRUE(root.Child().Cancelled());
  EXPECT_FALSE(entry::Scope().WaitFor(1ms));
}

TEST(WaitGroupTest, WaitReturnsWhenTheCountFallsToZero) {
  entry::WaitGroup group;
  EXPECT_TRUE(group.WaitFor(0ms));
  group.Add(2);
  group.Done();
  EXPECT_FALSE(group.WaitFor(1ms));
  std::thread last([&] { group.Done(); });
  group.Wait();
  last.join();
  EXPECT_TRUE(group.WaitFor(0ms));
}

// A task still running at the limit is left to run, not joined; once its body has returned it
// is joined.
TEST(TaskTest, JoinForWaitsAtMostTheLimit) {
  entry::Task never;
  EXPECT_TRUE(never.JoinFor(0ms));

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool returned = false;
  entry::Task task;
  task.Start([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    returned = true;
  });
  EXPECT_FALSE(task.JoinFor(1ms));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(task.JoinFor(kLimit));
  std::lock_guard lock(mu);
  EXPECT_TRUE(returned);
}

}  // namespace
