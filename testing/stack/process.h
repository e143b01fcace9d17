// Child processes of the local services and of the worker, and the small helpers that starting
// them needs. A Process is owned by one thread; it is never shared.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "lib/record/error.h"

namespace stack {

using namespace std::chrono_literals;

// How a child is started. Whatever the starting process ignores or blocks, the child starts
// with every signal at its default action and none blocked, as a service manager starts it.
struct Spawn {
  std::vector<std::string> argv;                // argv[0] is the program's path
  std::optional<std::vector<std::string>> env;  // "NAME=value"; unset: this process's
  std::filesystem::path dir;                    // working directory; empty: this one's
  std::string input;                            // written to its standard input, then closed
  // Where standard output and standard error go: a file (appended to), or pipes that
  // ReadFor/WaitFor read. With neither, both go to /dev/null.
  std::filesystem::path log;
  std::filesystem::path errLog;  // standard error apart from `log` (or the pipe); empty: with it
  bool pipes = false;
  bool inheritErr = false;  // standard error stays this process's
  // Keep the standard input open as a pipe after `input` (Write sends more; Process closes it
  // on Stop). A child that quits at the end of its input then ends with its owner.
  bool keepInput = false;
  // A session of its own: a terminal's Ctrl-C then reaches only the owner, which stops its
  // children in order.
  bool session = false;
};

class Process {
 public:
  Process() = default;
  ~Process();  // kills and reaps a child still running; Stop first for an orderly end
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  record::Error Start(const Spawn& spawn);
  // SIGTERM, then SIGKILL after `limit`; reaps it. Its wait status, or -1 when none ran.
  int Stop(std::chrono::milliseconds limit = 30s);
  // Waits for its end (reading the pipes meanwhile); its wait status, or -1 at the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::hours(24));
  bool Running();
  void Signal(int sig) const;
  pid_t Pid() const { return pid_; }
  // The wait status of a child that has ended (Running() saw it go); -1 before.
  int Status() const { return status_; }

  // Sends more to the standard input kept open with `keepInput`.
  bool Write(std::string_view text);
  // With `pipes`: reads what arrives for `d`; false once both pipes have closed.
  bool ReadFor(std::chrono::milliseconds d);
  // With `pipes`: reads until standard output (or error) holds `text`, at most `limit`.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit);
  bool WaitForError(std::string_view text, std::chrono::milliseconds limit);
  // With `pipes`: one line of standard output, at most `limit`; nothing at the limit or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  void ClearOutput() {
    out_.clear();
    err_.clear();
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);
  void closeAll();
  void reap(int status);

  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1;
  int fds_[2] = {-1, -1};
  std::string out_;
  std::string err_;
};

// Runs a program to its end; an error names it and its log when it fails or takes too long.
record::Error Run(const Spawn& spawn, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that is free now.
int FreePort();
// 24 letters and digits from the kernel's random source: safe inside SQL quotes and Redis
// configuration lines.
std::string RandomSecret();
std::string ReadFile(const std::filesystem::path& path);
// Polls `ready` every `every` until it holds or `limit` passes.
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& ready,
               std::chrono::milliseconds every = 100ms);
// The last `lines` lines of a log, each indented, for a failure's message.
std::string Tail(const std::filesystem::path& log, size_t lines = 20);
// The account name the local servers' socket login is made for.
std::string CurrentUser();
// This process's environment without the variables whose names start with one of `drop`.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string_view>& drop);

}  // namespace stack
