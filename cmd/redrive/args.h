// The command line of pushworker-redrive, read by a pure function, and the choice of dead
// letters it makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/error.h"

#include "pkg/kafka/deadletter.h"

namespace redrive {

struct Args {
  bool Help = false;
  std::vector<std::string> Brokers;
  std::string DeadLetterTopic;
  std::string RequestTopic;
  std::string Group;
  // Empty: any.
  std::vector<kafka::Reason> Reasons;
  std::vector<int32_t> OriginPartitions;
  // The request's time, milliseconds since the epoch: from Since, before Until.
  std::optional<int64_t> Since;
  std::optional<int64_t> Until;
  bool DryRun = false;
  // The whole run, from joining the group to the end of the topic.
  std::chrono::seconds Timeout{60};
};

// The usage text --help prints.
extern const std::string_view kUsage;

// The arguments after the program's name. An error names the argument and what is wrong.
record::Result<Args> ParseArgs(std::span<const std::string_view> args);

// Whether the filters of the arguments select the dead letter.
bool Selected(const Args& args, const kafka::DeadLetter& letter);

// A time in milliseconds since the epoch: "2026-12-25T10:00:00Z", with "+08:00" or "-05:00"
// instead of "Z", or the milliseconds themselves.
std::optional<int64_t> ParseTime(std::string_view text);
// The time as "2026-12-25T10:00:00.123Z"; "-" for a negative one (none).
std::string TimeText(int64_t millis);

}  // namespace redrive
