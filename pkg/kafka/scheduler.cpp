#include "pkg/kafka/scheduler.h"

#include <algorithm>
#include <exception>

#include "lib/logs/logs.h"

namespace kafka {

void Wakeup::Notify() {
  {
    locks::MutexLock lock(mu_);
    notified_ = true;
  }
  cv_.notify_one();
}

void Wakeup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  locks::UniqueLock lock(mu_);
  cv_.wait_until(lock.native(), deadline, [this]() PW_REQUIRES(mu_) { return notified_; });
  notified_ = false;
}

Scheduler::Scheduler(size_t workers, Source& source, const Handler& handler, Wakeup& wakeup,
                     RequestCount* inFlight, std::string label, std::stop_token scope)
    : source_(source),
      handler_(handler),
      wakeup_(wakeup),
      inFlight_(inFlight),
      label_(std::move(label)),
      size_(std::max<size_t>(workers, 1)),
      scope_(std::move(scope)) {
  threads_.reserve(size_);
  for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { work(); });
}

Scheduler::~Scheduler() {
  {
    locks::MutexLock lock(mu_);
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Scheduler::Assign(const std::vector<PartitionKey>& partitions) {
  locks::MutexLock lock(mu_);
  for (const PartitionKey& key : partitions) lanes_[key].released = false;
}

bool Scheduler::Dispatch() {
  locks::MutexLock lock(mu_);
  return dispatch();
}

bool Scheduler::dispatch() {
  if (scope_.stop_requested()) return false;
  if (lanes_.empty()) return true;
  // One pass over the lanes from the cursor, wrapping around: a lane passed over for want of a
  // worker is the first one looked at next time, so a backlog on some partitions never keeps
  // the others waiting for more than one request of each.
  auto it = lanes_.lower_bound(cursor_);
  for (size_t seen = 0, n = lanes_.size(); seen < n; ++seen, ++it) {
    if (it == lanes_.end()) it = lanes_.begin();
    Lane& lane = it->second;
    if (lane.inHand || lane.released) continue;
    if (busy_ >= size_) {
      cursor_ = it->first;
      return true;
    }
    std::unique_ptr<Taken> taken = source_.Next(it->first);
    if (!taken) continue;
    if (inFlight_ != nullptr) inFlight_->Add();
    if (scope_.stop_requested()) {
      if (inFlight_ != nullptr) inFlight_->Done();
      return false;
    }
    lane.inHand = true;
    lane.release = std::stop_source();
    taken->message.Released = lane.release.get_token();
    lane.abandoned = false;
    lane.offset = taken->message.Offset;
    ++busy_;
    // The lane after this one, even if this one is the last: lower_bound finds it.
    cursor_ = it->first;
    ++cursor_.second;
    jobs_.push_back(Job{it->first, std::move(taken)});
    work_.notify_one();
  }
  return true;
}

void Scheduler::Wait(std::chrono::steady_clock::time_point deadline) {
  wakeup_.WaitUntil(deadline);
}

bool Scheduler::Busy() {
  locks::MutexLock lock(mu_);
  return busy_ > 0;
}

void Scheduler::Release(const std::vector<PartitionKey>& partitions,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    locks::UniqueLock lock(mu_);
    for (const PartitionKey& key : partitions) {
      if (auto it = lanes_.find(key); it != lanes_.end()) {
        it->second.released = true;
        if (it->second.inHand) it->second.release.request_stop();
      }
    }
    ++releasing_;
    for (;;) {
      size_t left = 0;
      for (const PartitionKey& key : partitions) {
        if (auto it = lanes_.find(key); it != lanes_.end() && it->second.inHand) ++left;
      }
      if (left == 0) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        logs::Waringf(
            "[%s] kafka consumer: %d requests still in hand after %ds, their "
            "partitions are given up without them",
            label_, left, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        break;
      }
      lock.unlock();
      wakeup_.WaitUntil(deadline);
      lock.lock();
    }
    --releasing_;
    // A lane whose request is still in hand stays until it ends.
    for (const PartitionKey& key : partitions) {
      if (auto it = lanes_.find(key); it != lanes_.end() && !it->second.inHand) lanes_.erase(it);
    }
  }
  source_.Commit();
}

void Scheduler::work() {
  locks::UniqueLock lock(mu_);
  for (;;) {
    work_.wait(lock.native(), [this]() PW_REQUIRES(mu_) { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    const bool commit = handle(*job.taken);
    lock.lock();
    // Stored under the lock, so a request given up by Abandon is never stored after its line.
    if (auto it = lanes_.find(job.key); commit && (it == lanes_.end() || !it->second.abandoned)) {
      source_.Store(*job.taken);
    }
    lock.unlock();
    job.taken.reset();
    // Before anyone sees the lane free, so once nothing is in hand the count is down as well.
    if (inFlight_ != nullptr) inFlight_->Done();
    lock.lock();
    --busy_;
    if (auto it = lanes_.find(job.key); it != lanes_.end()) {
      if (it->second.released) {
        lanes_.erase(it);
      } else {
        it->second.inHand = false;
      }
    }
    dispatch();
    // The consumer task hears of it when this worker is left without work (it may have to hand
    // out what arrives next, or be waiting for the last request to end) and while it waits for
    // a release; otherwise the requests pass on without it.
    if (jobs_.empty() || releasing_ > 0 || scope_.stop_requested()) wakeup_.Notify();
  }
}

size_t Scheduler::Abandon() {
  locks::MutexLock lock(mu_);
  size_t n = 0;
  for (auto& [key, lane] : lanes_) {
    if (!lane.inHand || lane.abandoned) continue;
    lane.abandoned = true;
    ++n;
    logs::Waringf(
        "[%s] kafka consumer: request of %s/%d at offset %d still in hand at the end of the "
        "stop's grace, left uncommitted for the next owner",
        label_, key.first, key.second, lane.offset);
  }
  return n;
}

bool Scheduler::handle(Taken& taken) {
  std::pair<bool, record::Error> result;
  // A throwing handler must not end the worker; its message is not marked.
  try {
    result = handler_(taken.message);
  } catch (const std::exception& e) {
    result = {false, record::Error(std::string("handler threw: ") + e.what())};
  } catch (...) {
    result = {false, record::Error("handler threw")};
  }
  if (result.second) logs::Errorf("[%s] handle error: %s", source_.Name(), result.second.text());
  return result.first;
}

}  // namespace kafka
