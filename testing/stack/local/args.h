// The command line scripts/run-local hands over with:
//
//   run_local --root SOURCE_DIR --build BUILD_DIR [--once] [--limit SECONDS] [--first-step N]
#pragma once

#include <filesystem>
#include <optional>

namespace local {

struct Args {
  std::filesystem::path root;   // the source tree, absolute
  std::filesystem::path build;  // the build directory with the binaries, absolute
  bool once = false;            // stop after the summary
  int limit = 90;               // seconds the samples may take to come through
  int firstStep = 3;            // the number of the first step shown (the script's come first)
};

// The arguments, or nothing after a line on standard error saying what is wrong.
std::optional<Args> ParseArgs(int argc, char** argv);

}  // namespace local
