// SIGINT and SIGTERM, the worker's exit signals: blocked in every thread before the first one
// starts, so they stay pending for whoever waits for them (the start-up watch, then the main
// thread). Every other signal keeps its default action.
#pragma once

#include <signal.h>

namespace entry {

sigset_t ExitSignals();
// Threads inherit the mask of the thread that starts them, so with both signals blocked here,
// before any thread exists, they stay pending for the main thread's sigwait: they are the
// interrupt queue, of capacity one per signal. A second signal during shutdown waits unread.
void BlockExitSignals();
const char* SignalName(int sig);
// Waits for SIGINT or SIGTERM; returns which came.
int WaitForExitSignal();

}  // namespace entry
