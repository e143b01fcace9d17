// The process-wide write queue: writes handed over with Database::Queue run one at a time,
// oldest first, on a background writer that starts with the program.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "lib/db/db.h"
#include "lib/locks/locks.h"

namespace db {

namespace detail {
void Enqueue(const Database& db, std::string sql, Args args);
}  // namespace detail

namespace {

struct QueueItem {
  Database DB;
  std::string Query;
  Args Params;
};

class QueueList {
 public:
  QueueList() : writer_([this] { Run(); }) {}
  ~QueueList() { Stop(); }

  void Push(QueueItem item) {
    locks::MutexLock lock(mu_);
    list_.push_back(std::move(item));
    wake_.notify_all();
  }

  void Stop() {
    locks::UniqueLock lock(mu_);
    if (quited_) return;
    quit_ = true;
    wake_.notify_all();
    wake_.wait(lock.native(), [this]() PW_REQUIRES(mu_) { return quited_; });
  }

 private:
  static constexpr std::chrono::seconds kIdleWake{2};

  void Run() {
    // This thread starts before the entry blocks the shutdown signals for the process, so it
    // blocks them itself: a SIGTERM delivered here would end the process without its shutdown.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (auto item = Next()) {
      // Nobody waits for the outcome of a queued write.
      (void)item->DB.Exec(item->Query, item->Params);
    }
  }

  // The next item, or none once the stop signal has come; an item not yet taken when the
  // signal comes is dropped with the rest of the list.
  std::optional<QueueItem> Next() {
    locks::UniqueLock lock(mu_);
    for (;;) {
      if (quit_) {
        quited_ = true;
        wake_.notify_all();
        return std::nullopt;
      }
      if (!list_.empty()) {
        QueueItem item = std::move(list_.front());
        list_.pop_front();
        return item;
      }
      wake_.wait_for(lock.native(), kIdleWake);
    }
  }

  locks::Mutex mu_;
  std::condition_variable wake_;  // a new item, the stop signal, or the writer stopping
  std::deque<QueueItem> list_ PW_GUARDED_BY(mu_);
  bool quit_ PW_GUARDED_BY(mu_) = false;  // the stop signal
  bool quited_ PW_GUARDED_BY(mu_) = false;  // the writer has taken the signal
  std::jthread writer_;           // last: started once everything above exists
};

// Made when the program starts; the writer runs from then on.
QueueList queueList;

}  // namespace

void detail::Enqueue(const Database& db, std::string sql, Args args) {
  queueList.Push(QueueItem{db, std::move(sql), std::move(args)});
}

void Stop() { queueList.Stop(); }

}  // namespace db
