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
                     RequestCount* inFlight, std::string label)
    : source_(source),
      handler_(handler),
      wakeup_(wakeup),
      inFlight_(inFlight),
      label_(std::move(label)),
      size_(std::max<size_t>(workers, 1)) {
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
  for (const PartitionKey& key : partitions) lanes_[key].released = false;
}

bool Scheduler::Dispatch(const std::stop_token& scope) {
  if (lanes_.empty()) return !scope.stop_requested();
  // One pass over the lanes from the cursor, wrapping around: a lane passed over for want of a
  // worker is the first one looked at next time, so a backlog on some partitions never keeps
  // the others waiting for more than one request of each.
  auto it = lanes_.lower_bound(cursor_);
  for (size_t seen = 0; seen < lanes_.size(); ++seen, ++it) {
    if (it == lanes_.end()) it = lanes_.begin();
    Lane& lane = it->second;
    if (lane.inHand) continue;
    if (busy_ >= size_) {
      cursor_ = it->first;
      return true;
    }
    std::unique_ptr<Taken> taken = source_.Next(it->first);
    if (!taken) continue;
    if (inFlight_ != nullptr) inFlight_->Add();
    if (scope.stop_requested()) {
      if (inFlight_ != nullptr) inFlight_->Done();
      return false;
    }
    lane.inHand = true;
    ++busy_;
    // The lane after this one, even if this one is the last: lower_bound finds it.
    cursor_ = it->first;
    ++cursor_.second;
    {
      locks::MutexLock lock(mu_);
      jobs_.push_back(Job{it->first, std::move(taken)});
    }
    work_.notify_one();
  }
  return true;
}

void Scheduler::Wait(std::chrono::steady_clock::time_point deadline) {
  wakeup_.WaitUntil(deadline);
  settle();
}

void Scheduler::Release(const std::vector<PartitionKey>& partitions,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto released = [&partitions](const PartitionKey& key) {
    return std::find(partitions.begin(), partitions.end(), key) != partitions.end();
  };
  for (;;) {
    settle();
    size_t left = 0;
    for (const auto& [key, lane] : lanes_) {
      if (lane.inHand && released(key)) ++left;
    }
    if (left == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      logs::Waringf(
          "[%s] kafka consumer: %d requests still in hand after %ds, their "
          "partitions are given up without them",
          label_, left, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      break;
    }
    wakeup_.WaitUntil(deadline);
  }
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (!released(it->first)) {
      ++it;
    } else if (it->second.inHand) {
      it->second.released = true;
      ++it;
    } else {
      it = lanes_.erase(it);
    }
  }
  source_.Commit();
}

// Takes in the requests that have ended: their partitions may hand out the next message. A
// lane released while its request was in hand is dropped once that request has ended.
void Scheduler::settle() {
  std::vector<PartitionKey> done;
  {
    locks::MutexLock lock(mu_);
    done.swap(done_);
  }
  for (const PartitionKey& key : done) {
    --busy_;
    auto it = lanes_.find(key);
    if (it == lanes_.end()) continue;
    if (it->second.released) {
      lanes_.erase(it);
    } else {
      it->second.inHand = false;
    }
  }
}

void Scheduler::work() {
  for (;;) {
    Job job;
    {
      locks::UniqueLock lock(mu_);
      work_.wait(lock.native(), [this]() PW_REQUIRES(mu_) { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    handle(*job.taken);
    job.taken.reset();
    // Before the consumer task hears of it, so once it sees nothing in hand the count is down.
    if (inFlight_ != nullptr) inFlight_->Done();
    {
      locks::MutexLock lock(mu_);
      done_.push_back(std::move(job.key));
    }
    wakeup_.Notify();
  }
}

void Scheduler::handle(Taken& taken) {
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
  if (result.first) source_.Store(taken);
}

}  // namespace kafka
