#include "pkg/kafka/scheduler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "lib/logs/logs.h"

namespace kafka {

namespace {

// How often the settling thread looks for what is left to settle while requests are in hand:
// every kSettleLag while it finds some, less often (twice as long each time, up to
// kSettleLagIdle) while it finds none, so long requests in hand do not keep it waking. What it
// finds unanswered it waits for only once it was queued at its look before: the answers of a
// request mostly come with the next request's first command, well within a look, and those it
// waits for are mostly answered all in one round trip, the entries of requests one after the
// other riding in one write.
constexpr std::chrono::milliseconds kSettleLag{10};
constexpr std::chrono::milliseconds kSettleLagIdle{100};

// Message::Tenure: unique in the process, so handlers that outlive one consumer (or serve two)
// never take a new holding of a partition for an old one.
std::atomic<uint64_t> lastTenure{0};

}  // namespace

void Wakeup::Notify() {
  count_.fetch_add(1, std::memory_order_acq_rel);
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
  settler_ = std::thread([this] { settle(); });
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
  // After the workers: what they left to settle is settled and stored first.
  {
    locks::MutexLock lock(mu_);
    workersGone_ = true;
  }
  settle_.notify_all();
  settler_.join();
}

void Scheduler::Assign(const std::vector<PartitionKey>& partitions) {
  locks::MutexLock lock(mu_);
  for (const PartitionKey& key : partitions) {
    Lane& lane = lanes_[key];
    locks::MutexLock hold(lane.mu);
    lane.released = false;
    lane.tenure = lastTenure.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  laneCount_.store(lanes_.size(), std::memory_order_release);
  // Lanes nobody has asked the source for yet.
  clearAt_.store(kNotClear);
}

bool Scheduler::Dispatch() {
  locks::MutexLock lock(mu_);
  return dispatch(false);
}

bool Scheduler::dispatch(bool worker) {
  if (scope_.stop_requested()) return false;
  const uint64_t start = wakeup_.Count();
  // One pass over the lanes from the cursor, wrapping around: a lane passed over for want of a
  // worker is the first one looked at next time, so a backlog on some partitions never keeps
  // the others waiting for more than one request of each. The source is asked under the lock:
  // a hand-out that let it go meanwhile could wait for it again behind the workers for longer
  // than whole rounds of the other partitions take.
  auto it = lanes_.lower_bound(cursor_);
  for (size_t seen = 0, n = lanes_.size(); seen < n && busy_ < size_; ++seen) {
    if (it == lanes_.end()) it = lanes_.begin();
    const Lanes::iterator here = it;
    Lane& lane = here->second;
    it = std::next(here);
    if (lane.inHand) continue;
    locks::MutexLock hold(lane.mu);
    if (lane.released) continue;
    // Workers leave a partition the source had nothing for until something has arrived since
    // (every arrival at an empty queue notifies the wakeup); the consumer task asks them all.
    const uint64_t arrivals = wakeup_.Count();
    if (worker && lane.emptySince == arrivals) continue;
    std::unique_ptr<Taken> taken = source_.Next(here->first);
    if (!taken) {
      lane.emptySince = arrivals;
      continue;
    }
    if (inFlight_ != nullptr) inFlight_->Add();
    if (scope_.stop_requested()) {
      // What was taken then is left unmarked for the next owner.
      if (inFlight_ != nullptr) inFlight_->Done();
      return false;
    }
    lane.inHand = true;
    // The settling thread keeps its time again once something is in hand.
    if (++busy_ == 1 && settlerIdle_) settle_.notify_one();
    lane.release = std::stop_source();
    taken->message.Released = lane.release.get_token();
    taken->message.Tenure = lane.tenure;
    lane.abandoned = false;
    lane.offset = taken->Offset();
    // The lane after this one, even if this one is the last: lower_bound finds it.
    cursor_.first = here->first.first;
    cursor_.second = here->first.second + 1;
    jobs_.push_back(Job{here, std::move(taken)});
    // A worker takes the first job it hands out itself, without waking another for it.
    if (worker) {
      worker = false;
    } else {
      work_.notify_one();
    }
  }
  markClear(start);
  return true;
}

void Scheduler::markClear(uint64_t start) {
  // Where every lane can have a worker, none waits for one; carryOn needs no look.
  if (lanes_.size() <= size_) return;
  for (auto& [key, lane] : lanes_) {
    if (lane.inHand) continue;
    // Found empty at the start or after it: what arrived since moved the count.
    if (lane.emptySince != UINT64_MAX && lane.emptySince >= start) continue;
    locks::MutexLock hold(lane.mu);
    if (lane.released) continue;
    clearAt_.store(kNotClear);
    return;
  }
  clearAt_.store(start);
}

void Scheduler::Wait(std::chrono::steady_clock::time_point deadline) {
  wakeup_.WaitUntil(deadline);
}

bool Scheduler::Busy() {
  locks::MutexLock lock(mu_);
  return busy_ > 0 || unsettled_.load(std::memory_order_relaxed) > 0;
}

void Scheduler::Release(const std::vector<PartitionKey>& partitions,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    locks::UniqueLock lock(mu_);
    for (const PartitionKey& key : partitions) {
      if (auto it = lanes_.find(key); it != lanes_.end()) {
        Lane& lane = it->second;
        locks::MutexLock hold(lane.mu);
        lane.released = true;
        if (lane.inHand) lane.release.request_stop();
      }
    }
    ++releasing_;
    for (;;) {
      size_t left = 0;
      for (const PartitionKey& key : partitions) {
        if (auto it = lanes_.find(key);
            it != lanes_.end() && (it->second.inHand || it->second.settling.load() > 0)) {
          ++left;
        }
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
    // A lane whose request is still in hand (or settling) stays until it ends.
    for (const PartitionKey& key : partitions) {
      if (auto it = lanes_.find(key);
          it != lanes_.end() && !it->second.inHand && it->second.settling.load() == 0) {
        lanes_.erase(it);
      }
    }
    laneCount_.store(lanes_.size(), std::memory_order_release);
  }
  source_.Commit();
}

void Scheduler::ended(Lanes::iterator lane) {
  if (lane->second.inHand || lane->second.settling.load() > 0) return;
  {
    locks::MutexLock hold(lane->second.mu);
    if (!lane->second.released) return;
  }
  lanes_.erase(lane);
  laneCount_.store(lanes_.size(), std::memory_order_release);
}

void Scheduler::work() {
  locks::UniqueLock lock(mu_);
  // The message of the last request, let go of outside the lock.
  std::unique_ptr<Taken> done;
  for (;;) {
    if (done && jobs_.empty()) {
      // Not kept while idle: the client wants its messages back before it closes.
      lock.unlock();
      done.reset();
      lock.lock();
    }
    work_.wait(lock.native(), [this]() PW_REQUIRES(mu_) { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    done.reset();
    Handled result;
    Carried carried = Carried::kNotTried;
    uint64_t arrivals = 0;
    do {
      job.taken->Open();
      result = handle(*job.taken);
      // What has come already is settled here, sparing the settling thread a wake-up.
      if (result.Settle && callSettle(result.Settle, false)) result.Settle = nullptr;
      carried = result.Settle ? Carried::kNotTried : carryOn(job, result.Commit, arrivals);
    } while (carried == Carried::kOn);
    lock.lock();
    // What earlier requests left to settle, before this one can be stored behind it.
    settleFront(lock, 0);
    // A lane is never dropped while it has a request in hand or settling.
    Lane& lane = job.lane->second;
    // The source had nothing for the lane when its worker asked.
    if (carried == Carried::kNothingWaiting) lane.emptySince = arrivals;
    bool abandoned = false;
    {
      locks::MutexLock hold(lane.mu);
      abandoned = lane.abandoned;
    }
    const bool store = result.Commit && !abandoned;
    if (result.Settle || lane.settling.load() > 0) {
      // Stored once settled, behind whatever of its lane is queued already; the lane goes on
      // meanwhile, and the request stays counted until it is stored.
      ++lane.settling;
      ++unsettled_;
      settling_.push_back(
          Settling{job.lane, std::move(job.taken), store, std::move(result.Settle), ++settleSeq_});
    } else {
      // Stored under the lock, so a request given up by Abandon is never stored after its line.
      if (store) source_.Store(*job.taken);
      // Before anyone sees the lane free, so once nothing is in hand the count is down as well.
      if (inFlight_ != nullptr) inFlight_->Done();
      done = std::move(job.taken);
    }
    --busy_;
    lane.inHand = false;
    ended(job.lane);
    dispatch(true);
    // Going idle: nobody comes after it soon to settle what is left.
    if (!settling_.empty() && jobs_.empty()) settle_.notify_one();
    // The consumer task hears of it when nothing is left in hand (it may be waiting for the last
    // request to end), while it waits for a release and at a stop; otherwise the requests pass
    // on without it: what arrives for an idle partition wakes it through the source.
    if ((busy_ == 0 && jobs_.empty()) || releasing_ > 0 || scope_.stop_requested()) {
      wakeup_.Notify();
    }
  }
}

Scheduler::Carried Scheduler::carryOn(Job& job, bool commit, uint64_t& arrivals) {
  Lane& lane = job.lane->second;
  // Before the source is asked, as in dispatch: whatever arrives after its look counts above it.
  arrivals = wakeup_.Count();
  // With more lanes than workers, a lane passed over for want of a worker, or one that had
  // nothing and has had something since, waits for its turn, which only the hand-out under mu_
  // keeps. What is being settled or released wants that lock's bookkeeping too (the order of
  // stores, the consumer task's wake-ups).
  if ((laneCount_.load(std::memory_order_acquire) > size_ && clearAt_.load() != arrivals) ||
      lane.settling.load(std::memory_order_acquire) > 0 ||
      unsettled_.load(std::memory_order_acquire) > 0 ||
      releasing_.load(std::memory_order_acquire) > 0) {
    return Carried::kNotTried;
  }
  std::unique_ptr<Taken> next;
  {
    // A release or Abandon that comes after this sees the next request in hand and tells it;
    // one that came before leaves it to the hand-out under mu_. The lane stays in hand
    // throughout, so nobody else asks the source for it, and the request stays counted in
    // inFlight: the look at the scope below comes after the count, as in dispatch.
    locks::MutexLock hold(lane.mu);
    if (lane.released || lane.abandoned || scope_.stop_requested()) return Carried::kNotTried;
    next = source_.Next(job.lane->first);
    if (!next) return Carried::kNothingWaiting;
    if (commit) source_.Store(*job.taken);
    lane.release = std::stop_source();
    next->message.Released = lane.release.get_token();
    next->message.Tenure = lane.tenure;
    lane.offset = next->Offset();
  }
  // The one handled is let go of outside every lock.
  std::exchange(job.taken, std::move(next)).reset();
  return Carried::kOn;
}

// What a worker left to settle is mostly settled by the next worker that ends a request, its
// answers long come by then; this thread takes what is left: within kSettleLagIdle while
// requests are in hand (so a long request after it holds none back for longer), at once when
// the workers go idle or close. Asleep only while nothing is in hand or settling.
void Scheduler::settle() {
  locks::UniqueLock lock(mu_);
  std::chrono::milliseconds lag = kSettleLag;
  uint64_t seen = 0;  // the last one queued at the look before
  for (;;) {
    if (!settling_.empty() && !settlingTaken_) {
      // All at once when nobody in hand comes after them to settle them; otherwise those that
      // were queued at the look before: they have waited through a whole look.
      const bool all = busy_ == 0 || workersGone_;
      settleFront(lock, all ? UINT64_MAX : seen);
      lag = kSettleLag;
      seen = settleSeq_;
      if (all || settling_.empty()) continue;
    } else if (settling_.empty() && workersGone_) {
      return;
    }
    if (busy_ > 0 || !settling_.empty()) {
      settle_.wait_for(lock.native(), lag);
      if (settling_.empty()) lag = std::min(lag * 2, kSettleLagIdle);
      continue;
    }
    settlerIdle_ = true;
    settle_.wait(lock.native(), [this]() PW_REQUIRES(mu_) {
      return !settling_.empty() || busy_ > 0 || workersGone_;
    });
    settlerIdle_ = false;
  }
}

// In the order the handlers returned, one at a time, so each lane's offsets are stored in
// order; the one being settled is out of the queue meanwhile (settlingTaken_).
void Scheduler::settleFront(locks::UniqueLock& lock, uint64_t waitUpTo) {
  // Let go of through native(): the analysis cannot follow a lock passed in, and mu_ is held
  // again whenever a guarded member is read.
  while (!settling_.empty() && !settlingTaken_) {
    Settling s = std::move(settling_.front());
    settling_.pop_front();
    if (s.settle) {
      settlingTaken_ = true;
      lock.native().unlock();
      const bool settled = callSettle(s.settle, s.seq <= waitUpTo);
      lock.native().lock();
      settlingTaken_ = false;
      if (!settled) {
        // Its answers have not come yet: first in the queue again, for whoever comes next.
        settling_.push_front(std::move(s));
        return;
      }
    }
    if (s.store) source_.Store(*s.taken);
    // Together, so once nothing is in hand or settling the count is down as well.
    if (inFlight_ != nullptr) inFlight_->Done();
    --s.lane->second.settling;
    --unsettled_;
    ended(s.lane);
    // The consumer task waits for the last of them at a stop and at a release.
    if (releasing_ > 0 || scope_.stop_requested() || (unsettled_.load() == 0 && busy_ == 0)) {
      wakeup_.Notify();
    }
    lock.native().unlock();
    s.taken.reset();
    lock.native().lock();
  }
}

size_t Scheduler::Abandon() {
  locks::MutexLock lock(mu_);
  size_t n = 0;
  for (auto& [key, lane] : lanes_) {
    if (!lane.inHand) continue;
    locks::MutexLock hold(lane.mu);
    if (lane.abandoned) continue;
    lane.abandoned = true;
    ++n;
    logs::Waringf(
        "[%s] kafka consumer: request of %s/%d at offset %d still in hand at the end of the "
        "stop's grace, left uncommitted for the next owner",
        label_, key.first, key.second, lane.offset);
  }
  return n;
}

// A throwing settle must not end the thread; its message is stored as its handler said.
bool Scheduler::callSettle(const std::function<bool(bool)>& settle, bool wait) {
  try {
    return settle(wait);
  } catch (const std::exception& e) {
    logs::Errorf("[%s] handle error: settling threw: %s", source_.Name(), e.what());
  } catch (...) {
    logs::Errorf("[%s] handle error: settling threw", source_.Name());
  }
  return true;
}

Handled Scheduler::handle(Taken& taken) {
  Handled result;
  // A throwing handler must not end the worker; its message is not marked.
  try {
    result = handler_(taken.message);
  } catch (const std::exception& e) {
    result = Handled(false, record::Error(std::string("handler threw: ") + e.what()));
  } catch (...) {
    result = Handled(false, record::Error("handler threw"));
  }
  if (result.Error) logs::Errorf("[%s] handle error: %s", source_.Name(), result.Error.text());
  return result;
}

}  // namespace kafka
