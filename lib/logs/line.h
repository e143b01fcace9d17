// The pieces of one log line that do not depend on the logger's state: the level tag, the
// time field and the caller's name. Pure functions, safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace logs {

// A local calendar date; the writer keeps one file per date.
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;

  friend bool operator==(const Date&, const Date&) = default;
};

// "ERR", "WRN", "INF", "DBG", "TRC", or "unknown" for any other level.
std::string_view Tag(int64_t level);

// Appends t in the local time zone as "YYYY/MM/DD hh:mm:ss" and, unless the microseconds are
// zero, "." and the microseconds without trailing zeros. Returns the local date of t.
Date AppendTime(std::string& out, std::chrono::system_clock::time_point t);
std::string TimeText(std::chrono::system_clock::time_point t);

// Appends the qualified name of a function as the compiler spells it in
// std::source_location::function_name(), without return type, parameters, qualifiers and
// template arguments: "void kafkagetui::Send(std::string_view)" -> "kafkagetui::Send",
// a lambda inside it -> "kafkagetui::Send::<lambda>".
void AppendCallerName(std::string& out, std::string_view function);

}  // namespace logs
