#include "cmd/kafkasub/pushworker/entry.h"

#include <cstdio>
#include <filesystem>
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

// The threads of the process besides the caller's: none once every part is closed.
long otherThreads() {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n > 0 ? n - 1 : 0;
}

}  // namespace

int Run() {
  BlockExitSignals();  // before anything starts a thread
  unbufferOutput();
  {
    Worker worker({});
    worker.Start();
    WaitForExitSignal();
    worker.Stop();
  }
  // A part that left a thread behind would run on into the static destructors.
  if (const long left = otherThreads(); left > 0) {
    stdLog(record::Sprintf("%d threads still running at exit", left));
  }
  std::fflush(nullptr);
  return 0;
}

}  // namespace entry
