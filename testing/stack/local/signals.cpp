/*
 * Takes blocked stop signals with sigtimedwait instead of a handler and remembers the first in a
 * flag that is not reset, so later polls and sleeps return true at once. BlockStopSignals must run
 * first, as it fills the set they wait on.
 */
#include "testing/stack/local/signals.h"

#include <csignal>
#include <ctime>

#include <pthread.h>

namespace local {
namespace {

sigset_t stopSignals;
bool interrupted = false;  // the main thread's only

}  // namespace

void BlockStopSignals() {
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool PollSignal() {
  if (interrupted) return true;
  timespec zero{0, 0};
  if (sigtimedwait(&stopSignals, nullptr, &zero) > 0) interrupted = true;
  return interrupted;
}

bool SleepOrSignal(std::chrono::milliseconds d) {
  if (interrupted) return true;
  const timespec t{static_cast<time_t>(d.count() / 1000),
                   static_cast<long>(d.count() % 1000) * 1000000};
  if (sigtimedwait(&stopSignals, nullptr, &t) > 0) interrupted = true;
  return interrupted;
}

bool Interrupted() { return interrupted; }

}  // namespace local
