// The worker's entry: start-up on the main thread, waiting for SIGINT or SIGTERM, and the
// orderly stop (worker.h says what is started and stopped, in which order). A failed start
// goes out through exitProcess, so the logger drains and what start-up opened is closed; an
// orderly stop returns from main. The functions below are for the main thread, except where
// a comment says otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "lib/logs/logs.h"
#include "lib/record/error.h"

namespace entry {

inline constexpr std::string_view Version = "0.0.1";
// When this binary was built, as date(1) writes it in UTC ("Wed Mar  2 12:44:41 UTC 2022"):
// SOURCE_DATE_EPOCH's time when the build sets it, else the clock's (cmake/build_time.cmake).
extern const std::string_view BuildTime;

// How long a way out waits for the logger's writer to write what is queued.
inline constexpr std::chrono::milliseconds kLogDrainLimit{2000};
// How long after the stop's grace the consumer task may take to close its group membership
// and return.
inline constexpr std::chrono::milliseconds kConsumerCloseLimit{10000};

// Start-up, wait for SIGINT or SIGTERM, the orderly stop; the exit status (0) for main to
// return. A signal during start-up ends the process within a second, with status 1; so does a
// failed start-up step.
int Run();

// The way out of a failed start-up step: writes the failure line through the logger at error
// level (with the caller's name and line), then exitProcess(1).
//   startFailed("server start failed when mysql init:%v", err);
[[noreturn]] void startFailed(logs::Format format, const record::Error& err);

// The way out of a failed start: lets the logger's writer drain (at most kLogDrainLimit),
// closes what start-up registered with onExit (the last opened first), and ends the process
// with status. Any thread; the first caller decides the status, a later one waits for the end.
[[noreturn]] void exitProcess(int status);

// Registers the closing of a part that start-up has opened, for exitProcess and the stop.
void onExit(std::function<void()> close);
// Closes every part registered with onExit, the last opened first, and forgets them.
void closeParts();

// Writes one line to standard error the way the process's standard text logger does: the local
// "YYYY/MM/DD hh:mm:ss " before the text, a line feed after it, in one write. Any thread.
void stdLog(std::string_view text);

}  // namespace entry
