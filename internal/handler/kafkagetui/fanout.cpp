#include "internal/handler/kafkagetui/fanout.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "lib/locks/locks.h"
#include "lib/logs/logs.h"

namespace kafkagetui {

namespace {

void runOne(const PushJob& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logs::Errorf("push failed: %s", e.what());
  } catch (...) {
    logs::Errorf("push failed");
  }
}

// One request's pushes. Whoever takes the next index runs that job: the pool's threads and
// the caller alike, so a batch finishes even while every pool thread is busy elsewhere.
struct Batch {
  explicit Batch(std::vector<PushJob> j) : jobs(std::move(j)), left(jobs.size()) {}

  // Runs jobs of this batch until none is left to take.
  void Help() {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      runOne(jobs[i]);
      locks::MutexLock lock(mu);
      if (--left == 0) done.notify_all();
    }
  }

  void Wait() {
    locks::UniqueLock lock(mu);
    done.wait(lock.native(), [this]() PW_REQUIRES(mu) { return left == 0; });
  }

  const std::vector<PushJob> jobs;
  std::atomic<size_t> next{0};
  locks::Mutex mu;
  std::condition_variable done;
  size_t left PW_GUARDED_BY(mu);
};

class Pool {
 public:
  explicit Pool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      locks::MutexLock lock(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t Size() const { return threads_.size(); }

  void Offer(const std::shared_ptr<Batch>& batch, size_t helpers) {
    {
      locks::MutexLock lock(mu_);
      for (size_t i = 0; i < helpers; ++i) offers_.push_back(batch);
    }
    if (helpers == 1) {
      ready_.notify_one();
    } else {
      ready_.notify_all();
    }
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<Batch> batch;
      {
        locks::UniqueLock lock(mu_);
        ready_.wait(lock.native(), [this]() PW_REQUIRES(mu_) { return closing_ || !offers_.empty(); });
        if (offers_.empty()) return;
        batch = std::move(offers_.front());
        offers_.pop_front();
      }
      batch->Help();
    }
  }

  locks::Mutex mu_;
  std::condition_variable ready_;
  bool closing_ PW_GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Batch>> offers_ PW_GUARDED_BY(mu_);
  std::vector<std::thread> threads_;  // last: the threads use the members above
};

locks::Mutex poolMu;
std::shared_ptr<Pool> pool PW_GUARDED_BY(poolMu);

std::shared_ptr<Pool> currentPool() {
  locks::MutexLock lock(poolMu);
  return pool;
}

}  // namespace

void SetPushFanOut(size_t threads) {
  std::shared_ptr<Pool> old;
  {
    locks::MutexLock lock(poolMu);
    old = std::move(pool);
    if (threads > 0) pool = std::make_shared<Pool>(threads);
  }
  // The old pool's threads end with the last batch that still holds it.
}

void RunPushes(std::vector<PushJob> jobs) {
  std::shared_ptr<Pool> p = jobs.size() > 1 ? currentPool() : nullptr;
  if (!p) {
    for (const PushJob& job : jobs) runOne(job);
    return;
  }
  auto batch = std::make_shared<Batch>(std::move(jobs));
  p->Offer(batch, std::min(batch->jobs.size() - 1, p->Size()));
  batch->Help();
  batch->Wait();
}

}  // namespace kafkagetui
