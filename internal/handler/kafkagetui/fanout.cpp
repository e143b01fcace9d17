/*
 * Runs one request's jobs on the caller's thread and on pool threads that join in, and returns
 * when the last job has. RunPushes wraps the jobs in a shared Batch, queues it once per wanted
 * helper, works on it itself, then waits. Pool threads pop these offers and work through the same
 * batch. Exceptions stop in runOne, so the countdown of unfinished jobs reaches zero even when a
 * job throws.
 */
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
  // The count is read from the member, not from the moved-from j, so jobs must stay declared
  // before left.
  explicit Batch(std::vector<PushJob> j) : jobs(std::move(j)), left(jobs.size()) {}

  // Runs jobs of this batch until none is left to take.
  void Help() {
    // The counter keeps rising past the end, so a helper that arrives late gets an index out of
    // range and leaves.
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      runOne(jobs[i]);
      locks::MutexLock lock(mu);
      if (--left == 0) done.notify_all();
    }
  }

  // Needed after Help, which returns when no index is left although other threads may still be
  // running theirs.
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

class Threads {
 public:
  explicit Threads(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Threads() {
    {
      locks::MutexLock lock(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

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
      // Shared ownership keeps the batch alive for an offer popped after its caller has returned.
      std::shared_ptr<Batch> batch;
      {
        locks::UniqueLock lock(mu_);
        ready_.wait(lock.native(),
                    [this]() PW_REQUIRES(mu_) { return closing_ || !offers_.empty(); });
        // Closing alone does not end a thread: queued offers are drained first.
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

}  // namespace

struct PushPool::State {
  explicit State(size_t threads) : threads(threads) {}
  Threads threads;
};

PushPool::PushPool(size_t threads) : state_(std::make_unique<State>(threads)) {}
PushPool::~PushPool() = default;

void RunPushes(const PushPool* pool, std::vector<PushJob> jobs) {
  if (pool == nullptr || pool->state_->threads.Size() == 0 || jobs.size() < 2) {
    for (const PushJob& job : jobs) runOne(job);
    return;
  }
  auto batch = std::make_shared<Batch>(std::move(jobs));
  Threads& threads = pool->state_->threads;
  // The caller takes one share: 6 jobs on 2 threads make min(5, 2) = 2 offers.
  threads.Offer(batch, std::min(batch->jobs.size() - 1, threads.Size()));
  batch->Help();
  batch->Wait();
}

}  // namespace kafkagetui
