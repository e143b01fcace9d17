// Takes SIGINT and SIGTERM while start-up runs on the main thread, whose steps may wait on the
// network for a long time (a configuration service or a MySQL server that accepts the
// connection and never answers). A signal then ends the process from here, at once, with what
// start-up has opened so far closed. Once start-up is done the main thread's own wait takes the
// signals again.
#pragma once

#include <thread>

#include "lib/locks/locks.h"

#include "cmd/kafkasub/pushworker/scope.h"

namespace entry {

// Ends the process (status 1) after the line that says start-up was interrupted by sig.
[[noreturn]] void StartupInterrupted(int sig);

class StartupWatch {
 public:
  // Watches until Finish; a signal meanwhile cancels `scope` and ends the process.
  void Start(Scope& scope);

  // Ends the watch. The signal it took after start-up had finished, or 0: start-up was done,
  // but the consumer has not started, so the caller treats it as a stop during start-up.
  int Finish();

 private:
  // The longest a signal that arrives as start-up finishes waits to be taken.
  static constexpr long kSliceNanos = 50'000'000;

  void run(Scope& scope);

  locks::Mutex mu_;
  bool done_ PW_GUARDED_BY(mu_) = false;
  int late_ = 0;  // written by the watch before it returns; read after the join
  std::thread thread_;
};

}  // namespace entry
