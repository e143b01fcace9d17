// The pushes of one request that may go out at the same time: one job per push, run beside
// each other on a small process-wide pool of threads, the caller's own thread among them.
// Each job reports its own outcome (its log or standard-output line); a batch returns once
// every job of it has returned. A job that wants retries wraps them itself, so a slow retry
// holds up only its own push.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace kafkagetui {

using PushJob = std::function<void()>;

// Sizes the pool: 0 (the default) runs every batch on the caller's thread, one job after the
// other in their order. For the start-up thread, before the first batch; a later call ends the
// pool's threads and starts new ones once the batches in hand have returned.
void SetPushFanOut(size_t threads);

// Runs the jobs, beside each other when the pool has threads; returns when all have returned.
// Any thread. A job must not throw (what it throws is logged and dropped).
void RunPushes(std::vector<PushJob> jobs);

}  // namespace kafkagetui
