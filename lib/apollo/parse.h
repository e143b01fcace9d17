// Readers of the configuration service's answers, and the bounded JSON reader the client
// uses for everything that comes from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/record/error.h"
#include "lib/record/field.h"

namespace apollo {

// Documents nested deeper than this are refused: everything past the first few levels is
// a settings value, and copying or walking a hostile tree must not exhaust the stack.
inline constexpr int kMaxJSONDepth = 64;
// Documents of more values than this are refused: a tree takes some 80 bytes a value, so an
// answer of 64 MiB of empty objects would otherwise take about 2 GB. The largest real
// settings hold a few thousand values.
inline constexpr size_t kMaxJSONNodes = 1'000'000;

// The answer of a configuration fetch.
struct result {
  std::string namespaceName{};
  std::map<std::string, std::string> configurations{};
  std::string releaseKey{};

  static constexpr auto kFields = std::tuple{
      record::Field{"namespaceName", &result::namespaceName, {.json = "namespaceName"}},
      record::Field{"configurations", &result::configurations, {.json = "configurations"}},
      record::Field{"releaseKey", &result::releaseKey, {.json = "releaseKey"}},
  };
};

// One entry of the notification list, in both directions.
struct notification {
  std::string namespaceName{};
  int64_t notificationId = 0;

  static constexpr auto kFields = std::tuple{
      record::Field{"namespaceName",
                    &notification::namespaceName,
                    {.json = "namespaceName", .omitempty = true}},
      record::Field{"notificationId",
                    &notification::notificationId,
                    {.json = "notificationId", .omitempty = true}},
  };
  friend bool operator==(const notification&, const notification&) = default;
};

// One JSON document, refused when it nests deeper than kMaxJSONDepth or holds more than
// kMaxJSONNodes values; its error names the position and the fault, never the text read.
record::Result<nlohmann::json> parseJSON(std::string_view text);

// A configuration answer's body. Members are matched ignoring case; a body without a
// namespace name is refused, since applying it would invent a namespace.
record::Result<result> parseResult(std::string_view body);

// A notification answer's body: a JSON array of notifications ("null" is an empty list).
record::Result<std::vector<notification>> parseNotifications(std::string_view body);

}  // namespace apollo
