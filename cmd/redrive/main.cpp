// pushworker-redrive: moves the worker's dead letters back to its request topic (see kUsage).
#include <atomic>
#include <signal.h>
#include <cstdio>
#include <string_view>
#include <vector>

#include "lib/record/text.h"

#include "cmd/redrive/args.h"
#include "cmd/redrive/redrive.h"

namespace {

std::atomic<bool> stopped{false};

void onSignal(int) { stopped.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = redrive::ParseArgs(args);
  if (!parsed.ok()) {
    record::PrintLine("pushworker-redrive: " + parsed.error().text(), stderr);
    record::PrintLine("try pushworker-redrive --help", stderr);
    return 2;
  }
  if (parsed->Help) {
    record::WriteOut(redrive::kUsage);
    return 0;
  }
  // A move in hand finishes, with its commit, before the run ends.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  redrive::Sinks sinks;
  sinks.Out = [](std::string_view line) { record::PrintLine(line); };
  sinks.Err = [](std::string_view line) { record::PrintLine(line, stderr); };
  sinks.Stopped = [] { return stopped.load(); };
  return redrive::ExitStatus(redrive::Run(*parsed, sinks));
}
