#include "cmd/kafkasub/pushworker/entry.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "lib/record/print.h"

#include "cmd/kafkasub/pushworker/signals.h"
#include "cmd/kafkasub/pushworker/worker.h"

namespace entry {

// The package's version comes from the project; the banner must not tell another one.
static_assert(Version == PW_PROJECT_VERSION, "entry::Version differs from the project version");

namespace {

// Lines reach standard output as they are written, also into a file or a pipe; standard
// error is unbuffered already.
void unbufferOutput() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

// The ids of the process's threads.
std::set<std::string> threads() {
  std::set<std::string> ids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ids.insert(it->path().filename().string());
  }
  return ids;
}

// How many of the threads running now were not running before: none once every part the
// worker started is closed. (What runs before, a sanitizer's own thread or the SQL layer's
// writer, is not the worker's.)
size_t startedSince(const std::set<std::string>& before) {
  size_t n = 0;
  for (const std::string& id : threads()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

}  // namespace

int Run() {
  BlockExitSignals();  // before anything starts a thread
  unbufferOutput();
  const std::set<std::string> before = threads();
  {
    Worker worker({});
    worker.Start();
    WaitForExitSignal();
    worker.Stop();
  }
  // A part that left a thread behind would run on into the static destructors.
  if (const size_t left = startedSince(before); left > 0) {
    stdLog(record::Sprintf("%d threads still running at exit", left));
  }
  std::fflush(nullptr);
  return 0;
}

}  // namespace entry
