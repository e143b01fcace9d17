/*
 * Turns the redrive's command line into a checked Args and decides, letter by letter, whether its
 * filters let a dead letter through. ParseArgs walks the arguments once, stops at the first error,
 * and checks what must hold between options only after the walk. ParseTime brings both spellings
 * of a time to milliseconds since the epoch, the unit in which Selected compares a letter's
 * timestamp; TimeText turns such a number back into readable UTC.
 */
#include "cmd/redrive/args.h"

#include <algorithm>
#include <ctime>

#include "lib/record/print.h"
#include "lib/record/text.h"

namespace redrive {

// The parser does not read this text, so a change to the options, reason names or limits below has
// to be carried over here by hand.
const std::string_view kUsage =
    R"(usage: pushworker-redrive --brokers HOST:PORT[,HOST:PORT...] --deadletter-topic TOPIC
                          --request-topic TOPIC --group GROUP [filters] [--dry-run]
                          [--timeout SECONDS]

Moves dead letters of the push worker back to its request topic, each once: it reads the
dead-letter topic as a member of GROUP, produces every selected record with its key, value and
headers to the request topic and commits the group's position after the broker acknowledged it.
The group's position passes every record read, selected or not; a later run in the same group
sees only records that arrived since. It stops at the end of the topic.

  --brokers LIST           the Kafka brokers (the worker's kafka.brokers)
  --deadletter-topic TOPIC the worker's kafka.topic_deadletter
  --request-topic TOPIC    where the requests go back to (the worker's request topic)
  --group GROUP            the redrive's own consumer group (never the worker's)
  --reason LIST            only these reasons: refused, max_age, unreadable, unknown
  --origin-partition LIST  only requests first read from these partitions
  --since TIME             only requests made at TIME or later
  --until TIME             only requests made before TIME
  --dry-run                list what would move; move and commit nothing
  --timeout SECONDS        give up when the end is not reached within this (default 60)
  --help                   this text

LIST is comma-separated, and the option may be given again. TIME is 2026-12-25T10:00:00Z (or
with +08:00 in place of Z) or milliseconds since the epoch.
Exit status: 0 done, 1 something failed (named on standard error), 2 bad arguments.
)";

namespace {

// Bounds a single value; a list option that is repeated may add up to more.
constexpr size_t kMaxValueBytes = 4096;
constexpr int64_t kMaxTimeoutSeconds = 86400;

record::Error argError(const std::string& text) { return record::Error(text); }

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty list gives one empty item, so
// the caller has to deal with blanks. The pieces are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> items(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month formula below free of leap years.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes y = -1, which gives era -1 and
  // yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March as 0. For 25 December, (153 * 9 + 2) / 5 is 275, and
  // adding 25 - 1 gives 299.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the count from 1 March of year 0 to the epoch. For
  // 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

bool digitsAt(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  return record::ParseDigits(s.substr(at, n), out) == record::NumError::kNone;
}

}  // namespace

std::optional<int64_t> ParseTime(std::string_view text) {
  int64_t millis = 0;
  // The plain number is tried first, so "2026" means 2026 milliseconds after the epoch and not a
  // year.
  if (record::ParseDigits(text, millis) == record::NumError::kNone) return millis;
  // 2026-12-25T10:00:00Z or 2026-12-25T10:00:00+08:00
  int64_t y, mo, d, h, mi, s;
  // The length test must come first, since it guards the fixed positions read after it; 20
  // characters is the shortest date form, the one ending in Z.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':' || !digitsAt(text, 0, 4, y) || !digitsAt(text, 5, 2, mo) ||
      !digitsAt(text, 8, 2, d) || !digitsAt(text, 11, 2, h) || !digitsAt(text, 14, 2, mi) ||
      !digitsAt(text, 17, 2, s)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month's range is tested before it indexes kDays. February passes with 29 days here and is
  // held to leap years below; a leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  int64_t offset = 0;
  // Date and time fill the first 19 characters, so fractions of a second end up in the zone and
  // are refused.
  const std::string_view zone = text.substr(19);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int64_t oh, om;
    if (!digitsAt(zone, 1, 2, oh) || !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (zone[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 10:00:00+08:00 is 36000 - 28800 = 7200 seconds into the
  // day, 02:00:00Z.
  const int64_t seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  // Tested after the offset, so 1970-01-01T00:00:00+08:00 is refused as well. Negative values stay
  // free to mean "no time", as TimeText and Selected read them.
  if (seconds < 0) return std::nullopt;
  return seconds * 1000;
}

// Keeps the milliseconds: 1500 becomes 1970-01-01T00:00:01.500Z. Because of that fraction
// ParseTime does not take the result back.
std::string TimeText(int64_t millis) {
  if (millis < 0) return "-";
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "-";
  return record::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis % 1000);
}

record::Result<Args> ParseArgs(std::span<const std::string_view> args) {
  // Help is looked for ahead of all parsing, so it wins over errors elsewhere on the line, even
  // where -h stands in the place of another option's value.
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      Args help;
      help.Help = true;
      return help;
    }
  }
  Args out;
  bool haveBrokers = false, haveTimeout = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    std::optional<std::string_view> value;
    // Splits at the first '=' only, so a value may itself contain one. "--group=" yields a value
    // that is present but empty, and the next argument is then not consumed.
    if (const size_t eq = option.find('='); option.substr(0, 2) == "--" && eq != std::string_view::npos) {
      value = option.substr(eq + 1);
      option = option.substr(0, eq);
    }
    // Error messages quote at most 64 bytes of what was typed.
    const std::string shown(option.substr(0, 64));
    if (option == "--dry-run") {
      if (value) return argError("--dry-run takes no value");
      out.DryRun = true;
      continue;
    }
    // An option added here also needs its own branch in the chain below, which has no final else:
    // without one its value would be accepted and dropped.
    static constexpr std::string_view kWithValue[] = {
        "--brokers", "--deadletter-topic", "--request-topic", "--group", "--reason",
        "--origin-partition", "--since", "--until", "--timeout"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), option) == std::end(kWithValue)) {
      if (option.substr(0, 1) == "-") return argError(record::Sprintf("unknown option %q", shown));
      return argError(record::Sprintf("unexpected argument %q", shown));
    }
    if (!value) {
      if (i + 1 >= args.size()) return argError(record::Sprintf("%s needs a value", option));
      // The next argument is taken as it stands, even if it starts with dashes; advancing i keeps
      // it from being read again as an option.
      value = args[++i];
    }
    if (value->size() > kMaxValueBytes) {
      return argError(record::Sprintf("%s: longer than %d bytes", option, kMaxValueBytes));
    }
    const std::string v(value->substr(0, 64));
    // For options that hold a single setting. --reason and --origin-partition do not call it, so
    // their repeats add to the list.
    auto once = [&](bool given) -> record::Error {
      if (given) return argError(record::Sprintf("%s given twice", option));
      return {};
    };
    if (option == "--brokers") {
      if (auto err = once(haveBrokers)) return err;
      haveBrokers = true;
      for (std::string_view b : items(*value)) {
        if (b.empty()) return argError(record::Sprintf("--brokers %q has an empty address", v));
        out.Brokers.emplace_back(b);
      }
    } else if (option == "--deadletter-topic" || option == "--request-topic" ||
               option == "--group") {
      std::string& field = option == "--group"               ? out.Group
                           : option == "--deadletter-topic" ? out.DeadLetterTopic
                                                            : out.RequestTopic;
      // A filled field doubles as the mark that the option was given, which works because an empty
      // value is refused on the next line.
      if (auto err = once(!field.empty())) return err;
      if (value->empty()) return argError(record::Sprintf("%s is empty", option));
      field = *value;
    } else if (option == "--reason") {
      for (std::string_view r : items(*value)) {
        auto reason = kafka::ReasonNamed(r);
        if (!reason) {
          return argError(record::Sprintf(
              "--reason %q is none of refused, max_age, unreadable, unknown",
              r.substr(0, 64)));
        }
        out.Reasons.push_back(*reason);
      }
    } else if (option == "--origin-partition") {
      for (std::string_view p : items(*value)) {
        int32_t n = 0;
        if (record::ParseDigits(p, n) != record::NumError::kNone) {
          return argError(record::Sprintf("--origin-partition %q is not a partition number",
                                          p.substr(0, 64)));
        }
        out.OriginPartitions.push_back(n);
      }
    } else if (option == "--since" || option == "--until") {
      std::optional<int64_t>& field = option == "--since" ? out.Since : out.Until;
      // The optional tells "not given" from 0, which is a valid time.
      if (auto err = once(field.has_value())) return err;
      field = ParseTime(*value);
      if (!field) {
        return argError(record::Sprintf(
            "%s %q is not a time: 2026-12-25T10:00:00Z, with +08:00 for Z, or milliseconds "
            "since the epoch",
            option, v));
      }
    } else if (option == "--timeout") {
      if (auto err = once(haveTimeout)) return err;
      haveTimeout = true;
      int64_t seconds = 0;
      if (record::ParseDigits(*value, seconds) != record::NumError::kNone || seconds < 1 ||
          seconds > kMaxTimeoutSeconds) {
        return argError(record::Sprintf("--timeout %q is not a number of seconds from 1 to %d", v,
                                        kMaxTimeoutSeconds));
      }
      out.Timeout = std::chrono::seconds(seconds);
    }
  }
  // Emptiness here means the option never appeared, since the loop refuses empty names and
  // addresses.
  if (out.Brokers.empty()) return argError("--brokers is required");
  if (out.DeadLetterTopic.empty()) return argError("--deadletter-topic is required");
  if (out.RequestTopic.empty()) return argError("--request-topic is required");
  if (out.Group.empty()) return argError("--group is required");
  // Records moved onto the topic they are read from would be read and moved again.
  if (out.RequestTopic == out.DeadLetterTopic) {
    return argError("--request-topic must differ from --deadletter-topic");
  }
  // Equal times are refused too: the window includes its start and excludes its end, so it could
  // match nothing.
  if (out.Since && out.Until && *out.Since >= *out.Until) {
    return argError("--since must be before --until");
  }
  return out;
}

// The filters are joined by "and", the entries within one list by "or"; an empty list or an unset
// time filters nothing.
bool Selected(const Args& args, const kafka::DeadLetter& letter) {
  if (!args.Reasons.empty() &&
      std::find(args.Reasons.begin(), args.Reasons.end(), letter.Why) == args.Reasons.end()) {
    return false;
  }
  if (!args.OriginPartitions.empty() &&
      std::find(args.OriginPartitions.begin(), args.OriginPartitions.end(), letter.Partition) ==
          args.OriginPartitions.end()) {
    return false;
  }
  // A request without a time is outside every time window.
  if ((args.Since || args.Until) && letter.Timestamp < 0) return false;
  if (args.Since && letter.Timestamp < *args.Since) return false;
  // A letter stamped exactly at Until is left out, so a run until T and another since T never
  // select the same letter.
  if (args.Until && letter.Timestamp >= *args.Until) return false;
  return true;
}

}  // namespace redrive
