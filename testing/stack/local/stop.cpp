// The end of a run: a failure named with its step, the stop of the worker and then of every
// service, newest first, the logs kept after a failure, and the run's directory removed.
#include <chrono>
#include <cstdio>

#include <unistd.h>

#include "lib/record/print.h"

#include "testing/stack/local/console.h"
#include "testing/stack/local/local_stack.h"
#include "testing/stack/local/signals.h"

namespace local {

namespace fs = std::filesystem;
using record::Sprintf;

// Builds on step_ and stepName_, so it names the step that was current when the failure came.
// Standard output is flushed first to keep the two streams in order on a shared terminal. The 1 it
// returns is the exit status to hand to cleanup().
int LocalStack::fail(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "%srun-local: FAILED at step %d (%s): %s%s\n", colors.red.c_str(), step_,
               stepName_.c_str(), why.c_str(), colors.plain.c_str());
  std::fflush(stderr);
  return 1;
}

void LocalStack::showTail(const fs::path& log, size_t n) const {
  std::error_code ec;
  // A missing file sets ec and an empty one has size 0; either way no heading is printed without
  // lines under it.
  if (fs::file_size(log, ec) == 0 || ec) return;
  std::fflush(stdout);
  std::string text = "    last lines of " + show(log) + ":\n";
  for (const auto& line : Lines(stack::Tail(log, n))) text += "  " + line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Safe to reach with no worker started, and a second call does nothing because worker_ is reset at
// the end.
void LocalStack::stopWorker() {
  if (worker_ == nullptr) return;
  if (!workerAlive()) {
    // Relies on workerAlive() having filled workerStatus_ before it answers false; the optional is
    // read here without a check.
    Note(Sprintf("pushworker had already ended (exit status %d)", *workerStatus_));
  } else {
    Out(Sprintf("    stopping pushworker (pid %d) with SIGTERM ... ", worker_->Pid()));
    // The worker waits up to 10 s for the consumer to leave its group, then drains its log.
    constexpr std::chrono::seconds kLimit{30};
    const auto start = std::chrono::steady_clock::now();
    const int status = worker_->Stop(kLimit);
    // Stop() hands back only a wait status, so the time it took is what tells a timeout from a
    // normal exit. The text therefore appears after the wait is over.
    if (std::chrono::steady_clock::now() - start >= kLimit)
      Out("no exit within 30 s, killing it\n");
    // A worker ended by a signal gets 128 + its number, 143 for SIGTERM, which cleanup() counts as
    // a failure just like a non-zero exit code.
    workerStatus_ = ShellStatus(status);
    Out(Sprintf("exit status %d\n", *workerStatus_));
  }
  // Read after the worker has ended in both branches, so the output is complete.
  for (const auto& line : Lines(stack::ReadFile(work_ / "stderr.log"))) {
    Out("      pushworker: " + line + "\n");
  }
  worker_.reset();
}

void LocalStack::stopServices() {
  const pid_t self = ::getpid();
  // Walks started_ backwards, so a service goes before those started ahead of it. The names are
  // matched as exact text: one that fits no branch is skipped silently and its service is not
  // stopped here.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    const std::string& name = *it;
    if (name == "fake VelPush service") {
      // The two fakes are objects inside this process, hence its own pid in their notes.
      Note(Sprintf("stopping %s (pid %d)", name, self));
      velpush_->Stop();
    } else if (name == "fake configuration service") {
      Note(Sprintf("stopping %s (pid %d)", name, self));
      apollo_->Stop();
    } else if (name == "Kafka") {
      Note(Sprintf("stopping %s (pid %d)", name, kafka_->Pid()));
      (void)kafka_->Stop();
    } else if (name == "Redis") {
      relay_.reset();  // its connection goes before the server
      Note(Sprintf("stopping %s (pid %d)", name, redis_->Pid()));
      redis_->Stop();
    } else if (name == "MariaDB") {
      Note(Sprintf("stopping %s (pid %d)", name, mariadb_->Pid()));
      mariadb_->Stop();
    }
  }
}

// Must run while runDir_ still exists. Copies only the .log files, keeping their paths relative to
// runDir_, and first drops what an earlier run left in the same place.
void LocalStack::keepLogs() {
  const fs::path keep = build_ / "local-logs";
  std::error_code ec;
  fs::remove_all(keep, ec);
  fs::create_directories(keep, ec);
  // A copy that fails does not end the walk: increment() clears ec when it succeeds, and only its
  // own error stops the loop.
  for (auto it = fs::recursive_directory_iterator(runDir_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".log") continue;
    const fs::path to = keep / fs::relative(it->path(), runDir_);
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "    the logs of this run are kept in %s\n", show(keep).c_str());
  const std::string prefix = runDir_.string() + "/";
  if (!stepLog_.empty() && stepLog_.string().starts_with(prefix)) {
    // The step's log path points into runDir_, which is about to go, so it is mapped to the copy:
    // runDir_/a/b.log becomes local-logs/a/b.log.
    const fs::path kept = keep / stepLog_.string().substr(prefix.size());
    if (fs::is_regular_file(kept, ec)) {
      std::fprintf(stderr, "    the log of the failed step: %s\n", show(kept).c_str());
    }
  }
  std::fflush(stderr);
}

int LocalStack::cleanup(int rc) {
  const bool interrupted = Interrupted();
  // No run directory yet means nothing to remove or to copy logs from. 130 is 128 + SIGINT (2),
  // used for whichever stop signal came.
  if (runDir_.empty()) return interrupted ? 130 : rc;
  Out(Sprintf("%s==> %sstopping the local stack%s\n", colors.bold,
              interrupted ? "interrupted; " : "", colors.plain));
  // A second Ctrl-C must not cut the stopping short: the signals stay blocked until the end.
  stopWorker();
  // Turns a run that was fine so far into a failure; an rc that is already non-zero keeps its
  // first cause.
  if (rc == 0 && workerStatus_ && *workerStatus_ != 0) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%srun-local: FAILED: pushworker did not stop cleanly (exit status %d)%s\n",
                 colors.red.c_str(), *workerStatus_, colors.plain.c_str());
    std::fflush(stderr);
    rc = 1;
  }
  // After the worker, which still needs the services while it shuts down.
  stopServices();
  // An interrupt replaces whatever rc was: 130 during the steps, but in the last step the worker's
  // own exit decides, 0 for a status of 0 (or none) and 1 otherwise.
  if (interrupted) {
    rc = 130;
    if (running_) rc = workerStatus_.value_or(0) == 0 ? 0 : 1;
  }
  if (rc != 0 && !interrupted) keepLogs();
  std::error_code ec;
  fs::remove_all(runDir_, ec);
  Note("removed " + runDir_.string() + "; nothing of this run is left running");
  return rc;
}

}  // namespace local
