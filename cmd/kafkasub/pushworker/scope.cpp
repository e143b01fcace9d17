/*
 * Builds cancellation on std::stop_source, and joining with a time limit on a counter and a
 * condition variable, since std::jthread has no timed join.
 */
#include "cmd/kafkasub/pushworker/scope.h"

namespace entry {

Scope Scope::Child() const {
  Scope child;
  // Runs at once when this scope has already ended.
  child.parentLink_ = std::make_unique<std::stop_callback<CancelChild>>(source_.get_token(),
                                                                        CancelChild{child.source_});
  return child;
}

bool Scope::WaitFor(std::chrono::milliseconds limit) const {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  // The predicate is always false, so only a stop request or the limit ends the wait.
  woken.wait_for(lock, Token(), limit, [] { return false; });
  return Cancelled();
}

void WaitGroup::Add(int64_t n) {
  locks::MutexLock lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  bool zero = false;
  {
    locks::MutexLock lock(mu_);
    zero = --count_ <= 0;
  }
  if (zero) zero_.notify_all();
}

void WaitGroup::Wait() {
  locks::UniqueLock lock(mu_);
  zero_.wait(lock.native(), [this]() PW_REQUIRES(mu_) { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::milliseconds limit) {
  locks::UniqueLock lock(mu_);
  return zero_.wait_for(lock.native(), limit, [this]() PW_REQUIRES(mu_) { return count_ <= 0; });
}

void Task::Start(std::function<void()> body) {
  // Counted before the thread exists, so JoinFor cannot find zero while the body has yet to begin.
  running_.Add();
  thread_ = std::jthread([this, body = std::move(body)] {
    struct Done {
      WaitGroup& running;
      ~Done() { running.Done(); }
    } done{running_};
    body();
  });
}

bool Task::JoinFor(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (!running_.WaitFor(limit)) return false;
  thread_.join();
  return true;
}

}  // namespace entry
