// The redrive: dead letters back to the request topic, each once.
//
// It reads the dead-letter topic as a member of its own group, produces each selected record
// (key, value, every header) to the request topic and commits the position after it once the
// broker has acknowledged the record, so a record is moved once: a run that fails between the
// two moves that record again on the next run, and the push ledger keeps its pushes from going
// out twice. Records left out by the filters, and records that are no dead letters, are passed
// and committed too. A dry run lists the selected records and moves and commits nothing.
// Runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "cmd/redrive/args.h"

namespace redrive {

struct Sinks {
  // One line each: the records listed or moved and the summary, and the progress and errors.
  std::function<void(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
  // Asked between records: true ends the run (SIGINT, SIGTERM).
  std::function<bool()> Stopped;
  // The group's session; tests shorten it.
  std::chrono::milliseconds SessionTimeout{10000};
  // How often a progress line is written at most.
  std::chrono::milliseconds ProgressEvery{1000};
};

struct Summary {
  int64_t Read = 0;
  int64_t Moved = 0;  // in a dry run: listed
  int64_t LeftOut = 0;
  int64_t Unreadable = 0;
  bool ReachedEnd = false;
  bool Failed = false;  // a step failed, the time limit passed or the run was stopped
};

Summary Run(const Args& args, const Sinks& sinks);

// The process's exit status for a summary: 0 when the end was reached with nothing failed or
// unreadable, else 1.
int ExitStatus(const Summary& summary);

}  // namespace redrive
