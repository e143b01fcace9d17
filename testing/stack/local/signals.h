// The stop signals (SIGINT, SIGTERM, SIGHUP): blocked in every thread and taken only by these
// calls, between the steps and while a step waits, so Ctrl-C ends a wait at once and the stack
// is always stopped in order.
#pragma once

#include <chrono>

namespace local {

// Before any thread starts, so that every thread inherits the mask; SIGPIPE is ignored too.
void BlockStopSignals();

// True once a stop signal came (taking one that is pending, without waiting).
bool PollSignal();

// Sleeps `d`, waking at once for a stop signal; true when one came.
bool SleepOrSignal(std::chrono::milliseconds d);

// Whether a stop signal came, without taking one.
bool Interrupted();

}  // namespace local
