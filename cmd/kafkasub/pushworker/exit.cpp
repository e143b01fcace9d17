// The ways out: the closing of what start-up opened, and the exit of a failed start.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "lib/locks/locks.h"
#include "lib/record/text.h"

#include "cmd/kafkasub/pushworker/entry.h"

namespace entry {
namespace {

// Closers of what start-up opened, in the order of opening. Registered by the main thread;
// run by whichever thread ends the process, which during start-up may be the start-up watch.
locks::Mutex closersMu;
std::vector<std::function<void()>> closers PW_GUARDED_BY(closersMu);
// Set by the first way out of a failed start; any later one waits for the process to end.
std::atomic<bool> exiting{false};

}  // namespace

void stdLog(std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[40];
  const int n =
      std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  record::AppendOneLine(line, text);
  line += '\n';
  record::WriteOut(line, stderr);
}

void onExit(std::function<void()> close) {
  locks::MutexLock lock(closersMu);
  closers.push_back(std::move(close));
}

void closeParts() {
  std::vector<std::function<void()>> closing;
  {
    locks::MutexLock lock(closersMu);
    closing.swap(closers);
  }
  while (!closing.empty()) {
    auto close = std::move(closing.back());
    closing.pop_back();
    close();
  }
}

void startFailed(logs::Format format, const record::Error& err) {
  logs::Errorf(format, err);
  exitProcess(1);
}

void exitProcess(int status) {
  if (exiting.exchange(true)) {
    // Another thread is on its way out already; its status and closing stand.
    for (;;) ::pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + kLogDrainLimit;
  // The line that explains the exit reaches the file even when closing hangs.
  logs::Flush(kLogDrainLimit);
  closeParts();
  // And what the closing itself logged, within what is left of the limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() > 0) logs::Flush(left);
  std::fflush(nullptr);
  // Not exit(): a failed start may leave the start-up watch or a client's thread running on
  // the main thread's objects, and the static destructors would pull them away under it.
  std::_Exit(status);
}

}  // namespace entry
