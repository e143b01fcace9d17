// The worker's entry: start-up on the main thread, waiting for SIGINT or SIGTERM, and the
// orderly shutdown. Every way out of the process goes through exitProcess, so the logger
// drains and what start-up opened is closed. The functions below are for the main thread,
// except where a comment says otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "lib/logs/logs.h"
#include "lib/record/error.h"

#include "cmd/kafkasub/pushworker/scope.h"

namespace entry {

inline constexpr std::string_view Version = "0.0.1";
// When this binary was built, as date(1) writes it in UTC ("Wed Mar  2 12:44:41 UTC 2022"):
// SOURCE_DATE_EPOCH's time when the build sets it, else the clock's (cmake/build_time.cmake).
extern const std::string_view BuildTime;

// How long a way out waits for the logger's writer to write what is queued.
inline constexpr std::chrono::milliseconds kLogDrainLimit{2000};
// How long shutdown waits for the consumer task to close its group membership and return.
inline constexpr std::chrono::milliseconds kConsumerCloseLimit{10000};

// Process-wide, made before the first start-up step and never replaced. Any thread may use
// them.
extern Scope rootScope;
extern Scope consumerScope;  // ends with rootScope
// Push requests whose handling has begun and not yet returned. The consumer loop raises it
// before it looks at consumerScope for the last time ahead of a request, so the shutdown's wait
// covers every request that will still start.
extern WaitGroup inFlight;
// The consumer task: the Kafka loop, and the close of its group membership after it.
extern Task consumerTask;

// Start-up, wait for SIGINT or SIGTERM, shutdown. Ends the process. A signal during start-up
// ends it within a second, with status 1.
[[noreturn]] void Run();

// The way out of a failed start-up step: writes the failure line through the logger at error
// level (with the caller's name and line), then exitProcess(1).
//   startFailed("server start failed when mysql init:%v", err);
[[noreturn]] void startFailed(logs::Format format, const record::Error& err);

// Every way out: lets the logger's writer drain (at most kLogDrainLimit), closes what start-up
// registered with onExit (the last opened first), and ends the process with status. Any
// thread; the first caller decides the status, a later one waits for the end.
[[noreturn]] void exitProcess(int status);

// Registers the closing of a resource that start-up has opened, for exitProcess.
void onExit(std::function<void()> close);

// Writes one line to standard error the way the process's standard text logger does: the local
// "YYYY/MM/DD hh:mm:ss " before the text, a line feed after it, in one write. Any thread.
void stdLog(std::string_view text);

}  // namespace entry
