#include "internal/handler/kafkagetui/fanout.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/locks/locks.h"

namespace {

using namespace std::chrono_literals;

// Counts arrivals; Meet waits until `n` jobs are inside it at once, or gives up at the limit.
class Meeting {
 public:
  explicit Meeting(int n) : n_(n) {}
  bool Meet() {
    locks::UniqueLock lock(mu_);
    ++in_;
    cv_.notify_all();
    return cv_.wait_for(lock.native(), 10s, [this]() PW_REQUIRES(mu_) { return in_ >= n_; });
  }

 private:
  const int n_;
  locks::Mutex mu_;
  std::condition_variable cv_;
  int in_ PW_GUARDED_BY(mu_) = 0;
};

// Without a pool the jobs run one after the other on the caller's thread, in their order.
TEST(PushFanOutTest, WithoutAPoolJobsRunInOrderOnTheCallersThread) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<kafkagetui::PushJob> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  kafkagetui::RunPushes(nullptr, std::move(jobs));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(threads, std::vector<std::thread::id>(4, std::this_thread::get_id()));
}

// With a pool a request's pushes are in hand at the same time, also with more pushes than
// threads and with several requests at once; each request returns once all of its pushes have
// returned, a push that throws included.
TEST(PushFanOutTest, APoolRunsARequestsPushesAtTheSameTimeAndWaitsForAll) {
  struct Case {
    const char* name;
    size_t threads;
    int requests;
    int pushes;
  };
  for (const Case& c :
       {Case{"three pushes, three threads", 3, 1, 3}, Case{"more pushes than threads", 2, 1, 6},
        Case{"several requests at once", 4, 6, 3}}) {
    SCOPED_TRACE(c.name);
    const kafkagetui::PushPool pool(c.threads);
    // Every push of one request waits for its siblings: only pushes in hand together meet.
    const int together = std::min<int>(c.pushes, 2);
    std::atomic<int> met{0};
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    for (int r = 0; r < c.requests; ++r) {
      callers.emplace_back([&] {
        auto meeting = std::make_shared<Meeting>(together);
        std::vector<kafkagetui::PushJob> jobs;
        for (int i = 0; i < c.pushes; ++i) {
          jobs.push_back([&, meeting, i] {
            if (i < together && meeting->Meet()) ++met;
            if (i == c.pushes - 1) throw std::runtime_error("push refused");
          });
        }
        kafkagetui::RunPushes(&pool, std::move(jobs));
        ++returned;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(returned.load(), c.requests);
    EXPECT_EQ(met.load(), c.requests * together);
  }
}

}  // namespace
