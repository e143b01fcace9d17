// The process's cancellation scopes, wait counts and the threads the entry owns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/locks/locks.h"

namespace entry {

// A cancellation scope: Cancel() ends it and every scope made from it with Child(). Code below
// the entry takes its Token(). Any thread may call any member.
class Scope {
 public:
  Scope() = default;

  // A scope that ends with this one (and may end alone).
  Scope Child() const;

  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }
  std::stop_token Token() const { return source_.get_token(); }

  // Waits until the scope is cancelled, at most limit; true when it is.
  bool WaitFor(std::chrono::milliseconds limit) const;

 private:
  struct CancelChild {
    std::stop_source child;
    void operator()() const { child.request_stop(); }
  };

  std::stop_source source_;
  // Cancels this scope when its parent is cancelled; held for the life of the scope.
  std::unique_ptr<std::stop_callback<CancelChild>> parentLink_;
};

// A count of work in progress that a thread can wait to fall to zero. Any thread may call any
// member.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();
  // Waits until the count is zero, at most limit; true when it is.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  locks::Mutex mu_;
  std::condition_variable zero_;
  int64_t count_ PW_GUARDED_BY(mu_) = 0;
};

// A thread the entry owns: started once and joined at shutdown within a time limit, so a body
// that hangs cannot hold the process. Start and JoinFor are for one thread, the main thread.
class Task {
 public:
  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void Start(std::function<void()> body);
  // Waits until the body has returned, at most limit, and joins the thread; true when it has
  // (or never started). At the limit the thread is left running, to end with the process.
  bool JoinFor(std::chrono::milliseconds limit);

 private:
  WaitGroup running_;
  std::jthread thread_;  // last: joined, when it is destroyed, before running_ goes away
};

}  // namespace entry
