/*
 * Blocks the two exit signals and later takes them synchronously, so no handler runs; blocking
 * must come before the wait.
 */
#include "cmd/kafkasub/pushworker/signals.h"

#include <pthread.h>

namespace entry {

sigset_t ExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockExitSignals() {
  const sigset_t set = ExitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

int WaitForExitSignal() {
  const sigset_t set = ExitSignals();
  for (;;) {
    // A wait that fails, for instance when interrupted, returns -1 and is repeated.
    const int sig = sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
  }
}

}  // namespace entry
