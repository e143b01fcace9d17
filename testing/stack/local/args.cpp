/*
 * Turns the command line into an Args in one pass over argv, then checks that both directories
 * were given and makes them absolute, so a later change of working directory cannot shift them.
 * Bad input prints a line and yields nothing, which main turns into exit status 2.
 */
#include "testing/stack/local/args.h"

#include <cstdio>
#include <string>

#include "lib/record/text.h"

namespace local {
namespace {

constexpr const char* kUsage =
    "usage: run_local --root SOURCE_DIR --build BUILD_DIR [--once] [--limit S]\n";

}  // namespace

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args args;
  std::string root;
  std::string build;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool takesValue =
        a == "--root" || a == "--build" || a == "--limit" || a == "--first-step";
    if (!takesValue && a != "--once") {
      std::fputs(kUsage, stderr);
      return std::nullopt;
    }
    if (a == "--once") {
      args.once = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "run_local: %s needs a value\n", a.c_str());
      return std::nullopt;
    }
    // The ++i takes the value as well, so the loop resumes at the next option: for "--limit 30
    // --once", i goes from 1 to 2 here, then to 3.
    const std::string value = argv[++i];
    if (a == "--root") {
      root = value;
    } else if (a == "--build") {
      build = value;
    } else {
      int n = 0;
      if (record::ParseDigits(value, n) != record::NumError::kNone || n <= 0) {
        std::fprintf(stderr, "run_local: %s needs a positive number, not '%s'\n", a.c_str(),
                     value.c_str());
        return std::nullopt;
      }
      (a == "--limit" ? args.limit : args.firstStep) = n;
    }
  }
  if (root.empty() || build.empty()) {
    std::fputs(kUsage, stderr);
    return std::nullopt;
  }
  args.root = std::filesystem::absolute(root).lexically_normal();
  args.build = std::filesystem::absolute(build).lexically_normal();
  return args;
}

}  // namespace local
