// The pushes of one request that may go out at the same time: one job per push, run beside
// each other on a small pool of threads, the caller's own thread among them. Each job reports
// its own outcome (its log or standard-output line); a batch returns once every job of it has
// returned. A job that wants retries wraps them itself, so a slow retry holds up only its own
// push.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace kafkagetui {

using PushJob = std::function<void()>;

// Threads that help the requests run their pushes; any number of request threads may share
// one. Its destruction waits for the batches in hand.
class PushPool {
 public:
  explicit PushPool(size_t threads);
  ~PushPool();
  PushPool(const PushPool&) = delete;
  PushPool& operator=(const PushPool&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
  friend void RunPushes(const PushPool* pool, std::vector<PushJob> jobs);
};

// Runs the jobs and returns when all have returned: beside each other on the pool, or, without
// one, one after the other in their order on the caller's thread. A job must not throw (what
// it throws is logged and dropped).
void RunPushes(const PushPool* pool, std::vector<PushJob> jobs);

}  // namespace kafkagetui
