// Which message of which partition is handled next, and by whom: the consumer's scheduling,
// apart from the client so it can be tried against a fake source of partitions.
//
// A Scheduler owns a pool of worker threads that call the handler. The consumer task (one
// thread) gives it the partitions the group assigns, asks it to hand out messages when some
// arrive, and to release partitions; a worker whose request has ended hands out the next
// messages itself, so a steady stream passes from request to request without waking the
// consumer task. While no other partition can be waiting for a worker, that worker goes on to
// its partition's next message without the scheduler's lock, so requests of different
// partitions do not queue for it. Each partition is a lane with at most one message in hand; a
// lane's messages are handed out in the order its source gives them, and the offset after a
// message is stored only once the handler has returned "commit" for it and what it left to
// settle has ended. What the handlers leave (Handled::Settle) is settled in the order they
// returned, by the next worker to end a request or by a settling thread, while the lanes go
// on; a lane's later offsets are stored behind its earlier ones. Lanes with a message waiting
// are served in turn from where the last hand-out stopped, so no partition waits behind more
// than one message of each other partition, whatever the number of workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/locks/locks.h"

#include "pkg/kafka/consumer.h"

namespace kafka {

// A partition of a topic.
using PartitionKey = std::pair<std::string, int32_t>;

// One message taken from its partition, owned by the scheduler until it has been handled. A
// source derives from it to keep its own handle of the message beside it.
struct Taken {
  virtual ~Taken() = default;
  // Fills `message` from the source's handle (its Released and Tenure stay), on the worker's
  // thread before the handler, outside the scheduler's lock: copying a message out of the client
  // is most of what taking it costs. A source that fills it in Next leaves it as it is.
  virtual void Open() {}
  // The message's offset, also before Open.
  virtual int64_t Offset() const { return message.Offset; }
  Message message;
};

// Where the messages come from and where what was handled goes.
class Source {
 public:
  virtual ~Source() = default;
  // The partition's next message, or null when none is waiting. Called by the consumer task
  // and the workers, for one partition one at a time, for different ones at once.
  virtual std::unique_ptr<Taken> Next(const PartitionKey& partition) = 0;
  // A worker or the settling thread, with the scheduler's lock or the partition's lane's lock
  // held: the handler returned "commit" for the message, and what it left to settle has ended:
  // store the offset after it. For different partitions at once.
  virtual void Store(const Taken& taken) = 0;
  // Consumer task, before partitions are given up: commit what has been stored.
  virtual void Commit() = 0;
  // Any thread: the identity the "handle error" line names (the group member's).
  virtual std::string Name() const = 0;
};

// Wakes the consumer task's wait: something arrived, or a request ended. Any thread. A source
// notifies it whenever a message arrives for a partition that had none waiting.
class Wakeup {
 public:
  void Notify();
  // Waits until notified since the last wait, or until the deadline.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);
  // How many times it was notified so far.
  uint64_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> count_{0};
  locks::Mutex mu_;
  std::condition_variable cv_;
  bool notified_ PW_GUARDED_BY(mu_) = false;
};

class Scheduler {
 public:
  // Starts `workers` threads (at least one). Everything given must outlive the scheduler;
  // inFlight may be null. Once `scope` has ended no message is handed out.
  Scheduler(size_t workers, Source& source, const Handler& handler, Wakeup& wakeup,
            RequestCount* inFlight, std::string label, std::stop_token scope);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Joins the workers: none may be in a request then (Drain first).
  ~Scheduler();

  // Consumer task: these partitions are ours now.
  void Assign(const std::vector<PartitionKey>& partitions);
  // Consumer task: hands the next message of each idle lane to a free worker, in turn. Each is
  // counted in inFlight before the look at the scope, so a thread that ends the scope and then
  // waits for the count either waits for that request or has stopped it here; returns false
  // once the scope has ended (what was taken then is left unmarked for the next owner).
  bool Dispatch();
  // Consumer task: waits until the deadline for something to happen: a message arrived, a
  // worker found nothing more to do, or a request of a partition being released ended (or
  // settled).
  void Wait(std::chrono::steady_clock::time_point deadline);
  // Consumer task, before the client gives these partitions up: tells their requests in hand
  // (Message::Released), waits (at most `limit`) for them, drops their lanes and commits what
  // has been stored (settling included). A request still in hand after the limit keeps its
  // lane, so its partition, should it come back, gets no second request beside it; one WRN line
  // says how many were left.
  void Release(const std::vector<PartitionKey>& partitions, std::chrono::milliseconds limit);
  // Whether a request is in hand or settling.
  bool Busy();
  // Consumer task, at a stop whose grace has ended: every request still in hand is given up:
  // whatever its handler returns, its offset is not stored, so the next owner of its partition
  // handles it. One WRN line each names its topic, partition and offset. Returns how many.
  // Requests whose handlers have returned settle and are stored as usual.
  size_t Abandon();

 private:
  struct Lane {
    bool inHand = false;
    // The wakeup's count when the source was last asked and had nothing for the lane: a
    // worker that ends its request asks it again only once something was notified since, so
    // workers do not ask every empty partition after each request.
    uint64_t emptySince = UINT64_MAX;
    // Requests of the lane in the settling queue: their offsets are stored from there, in order.
    // Changed under the scheduler's lock, raised only by the worker of the lane's request in
    // hand, which reads it without the lock (carryOn): once it reads 0, what was settled of the
    // lane has been stored.
    std::atomic<size_t> settling{0};
    // What the worker of the lane's request in hand changes when it goes on to the lane's next
    // message without the scheduler's lock (carryOn); taken after the scheduler's lock where
    // both are held.
    locks::Mutex mu;
    // Being given up, or given up while its request was in hand: nothing more is handed out,
    // and the lane is dropped once that request ends, unless the group gives the partition
    // back meanwhile.
    bool released PW_GUARDED_BY(mu) = false;
    // Asked to stop when the lane is released with its request in hand (Message::Released);
    // a fresh one for every request handed out.
    std::stop_source release PW_GUARDED_BY(mu);
    // The offset of the message in hand, for the line that gives it up.
    int64_t offset PW_GUARDED_BY(mu) = 0;
    // Given up by Abandon: the result of the request in hand is not stored.
    bool abandoned PW_GUARDED_BY(mu) = false;
    // The holding of the partition its messages are handed out in (Message::Tenure).
    uint64_t tenure PW_GUARDED_BY(mu) = 0;
  };
  using Lanes = std::map<PartitionKey, Lane>;
  // A lane is kept while it has a request in hand or settling, so both name it by position.
  struct Job {
    Lanes::iterator lane;
    std::unique_ptr<Taken> taken;
  };
  // A request whose handler returned, waiting to be settled and stored.
  struct Settling {
    Lanes::iterator lane;
    std::unique_ptr<Taken> taken;
    bool store = false;                // "commit", and not given up by Abandon
    std::function<bool(bool)> settle;  // may be null: it only waits behind one that is not
    uint64_t seq = 0;                  // its place in the order the handlers returned
  };

  // From a worker, the first job handed out wakes nobody: that worker takes it next.
  bool dispatch(bool worker) PW_REQUIRES(mu_);
  // After a hand-out that began at the wakeup's count `start`: whether a lane may be waiting
  // for a worker (clearAt_).
  void markClear(uint64_t start) PW_REQUIRES(mu_);
  void work();
  // What carryOn did: went on to the lane's next message, asked the source and found nothing
  // (at the wakeup's count `arrivals`), or left it all to the scheduler's lock.
  enum class Carried { kOn, kNothingWaiting, kNotTried };
  // The worker of a lane whose request has just ended, without the scheduler's lock and
  // without anything left to settle: while no other partition can be waiting for a worker
  // (every lane can have one of its own, or none was waiting at the last hand-out and nothing
  // has arrived since) and nothing is being released, settled or stopped, it stores the
  // request's offset (when `commit`) and takes the lane's next message into `job` itself, the
  // lane staying in hand from the one request to the next.
  Carried carryOn(Job& job, bool commit, uint64_t& arrivals) PW_EXCLUDES(mu_);
  void settle();
  // Settles the queue from its front as far as it can, storing each settled one: waiting for
  // the answers of those up to waitUpTo (their Settling::seq), without waiting for the rest
  // (until one whose answers have not come); nothing while another thread settles.
  void settleFront(locks::UniqueLock& lock, uint64_t waitUpTo) PW_REQUIRES(mu_);
  // A lane's request has ended for good (stored or not): a released lane with nothing left
  // goes.
  void ended(Lanes::iterator lane) PW_REQUIRES(mu_);
  // Calls the handler.
  Handled handle(Taken& taken);
  // Calls what a handler left to settle, without waiting (true: settled) or waiting.
  bool callSettle(const std::function<bool(bool)>& settle, bool wait);

  Source& source_;
  const Handler& handler_;
  Wakeup& wakeup_;
  RequestCount* const inFlight_;
  const std::string label_;
  const size_t size_;
  const std::stop_token scope_;

  // The source is asked under it as well, so one hand-out runs at a time, and stores go to the
  // source under it (or under the lane's lock, which Abandon takes too), so one given up by
  // Abandon is never stored after its line. Taken before a lane's lock.
  locks::Mutex mu_;
  std::condition_variable work_;  // the workers: a request to handle, or closing
  Lanes lanes_ PW_GUARDED_BY(mu_);
  // Where the next hand-out begins: the lane after the last one served.
  PartitionKey cursor_ PW_GUARDED_BY(mu_);
  // Requests handed out whose handlers have not returned.
  size_t busy_ PW_GUARDED_BY(mu_) = 0;
  // Releases in progress: every request that ends wakes the consumer task meanwhile. Changed
  // under mu_; carryOn reads it without.
  std::atomic<int> releasing_{0};
  bool closing_ PW_GUARDED_BY(mu_) = false;
  bool workersGone_ PW_GUARDED_BY(mu_) = false;  // the settling thread may end once drained
  std::deque<Job> jobs_ PW_GUARDED_BY(mu_);
  std::condition_variable settle_;  // the settling thread: a request to settle, or closing
  std::deque<Settling> settling_ PW_GUARDED_BY(mu_);
  // Requests returned and not yet stored: the queue above and the one being settled.
  // Changed under mu_; carryOn reads it without.
  std::atomic<size_t> unsettled_{0};
  // lanes_.size(), for carryOn, which reads it without mu_.
  std::atomic<size_t> laneCount_{0};
  // The wakeup's count at the start of the last hand-out that left no lane waiting for a
  // worker (every lane in hand, released or found empty since); kNotClear when it left some,
  // or lanes came since. While the count is still that, nothing has arrived since, so a worker
  // that goes on with its own lane keeps no other waiting (carryOn).
  static constexpr uint64_t kNotClear = UINT64_MAX;
  std::atomic<uint64_t> clearAt_{kNotClear};
  bool settlingTaken_ PW_GUARDED_BY(mu_) = false;  // its front is being settled, out of it
  bool settlerIdle_ PW_GUARDED_BY(mu_) = false;    // the settling thread waits without a limit
  uint64_t settleSeq_ PW_GUARDED_BY(mu_) = 0;      // the last Settling::seq given

  // Last: they use everything above.
  std::thread settler_;
  std::vector<std::thread> threads_;
};

}  // namespace kafka
