/*
 * Polls for an exit signal in short slices on its own thread, and uses done_ under mu_ to settle
 * who handles it: before Finish the process ends here, afterwards the signal travels back through
 * late_.
 */
#include "cmd/kafkasub/pushworker/startup_watch.h"

#include <time.h>

#include "lib/record/print.h"

#include "cmd/kafkasub/pushworker/entry.h"
#include "cmd/kafkasub/pushworker/signals.h"

namespace entry {

void StartupInterrupted(int sig) {
  stdLog(record::Sprintf("start-up interrupted by %s, exiting", SignalName(sig)));
  exitProcess(1);
}

void StartupWatch::Start(Scope& scope) {
  thread_ = std::thread([this, &scope] { run(scope); });
}

int StartupWatch::Finish() {
  {
    locks::MutexLock lock(mu_);
    done_ = true;
  }
  thread_.join();
  return late_;
}

void StartupWatch::run(Scope& scope) {
  const sigset_t set = ExitSignals();
  for (;;) {
    {
      locks::MutexLock lock(mu_);
      if (done_) return;
    }
    const timespec slice{0, kSliceNanos};
    const int sig = sigtimedwait(&set, nullptr, &slice);
    if (sig <= 0) continue;
    {
      locks::MutexLock lock(mu_);
      // Finish may have set done_ during the wait, so it is read again before acting.
      if (done_) {
        late_ = sig;
        return;
      }
    }
    scope.Cancel();
    StartupInterrupted(sig);
  }
}

}  // namespace entry
