// The dead-letter record: a push request the worker could not complete, with the context an
// operator needs to judge it and a redrive needs to finish it.
//
// The record keeps the request's key and value as they came and its own headers after ours.
// Our headers carry plain text, so `kcat -C -f '%h'` shows them as they are:
//
//   pushworker.origin.group      the consumer group that read the request
//   pushworker.origin.topic      where the request was read first
//   pushworker.origin.partition  (decimal)
//   pushworker.origin.offset     (decimal)
//   pushworker.origin.timestamp  the request's time, milliseconds since the epoch; -1: none
//   pushworker.reason            refused, max_age, unreadable or unknown
//   pushworker.step              the step that failed
//   pushworker.error             its error text, on one line
//   pushworker.pending           the pushes still to make: "*" (every push of the request, none
//                                was settled) or a comma-separated list of "wechat",
//                                "push:<pack key>" and "all:<pack key>"; empty: none
//
// A request redriven to the request topic carries these headers with it, and a request that
// fails again keeps its first origin, so the push ledger keys it the same every time. Pure
// functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/record/error.h"

#include "pkg/kafka/consumer.h"

namespace kafka {

inline constexpr std::string_view kHeaderPrefix = "pushworker.";
inline constexpr std::string_view kOriginGroupHeader = "pushworker.origin.group";
inline constexpr std::string_view kOriginTopicHeader = "pushworker.origin.topic";
inline constexpr std::string_view kOriginPartitionHeader = "pushworker.origin.partition";
inline constexpr std::string_view kOriginOffsetHeader = "pushworker.origin.offset";
inline constexpr std::string_view kOriginTimestampHeader = "pushworker.origin.timestamp";
inline constexpr std::string_view kReasonHeader = "pushworker.reason";
inline constexpr std::string_view kStepHeader = "pushworker.step";
inline constexpr std::string_view kErrorHeader = "pushworker.error";
inline constexpr std::string_view kPendingHeader = "pushworker.pending";

// Bounds of what a dead letter carries; longer step and error texts are cut when encoding, and
// a record beyond any of them does not decode.
inline constexpr size_t kMaxNameBytes = 255;  // group and topic names
inline constexpr size_t kMaxStepBytes = 64;
inline constexpr size_t kMaxErrorBytes = 1024;
inline constexpr size_t kMaxPendingPushes = 1024;
inline constexpr size_t kMaxPackKeyBytes = 128;
inline constexpr size_t kMaxHeaders = 256;

// Why a request could not be completed.
enum class Reason {
  kRefused,     // a peer refused a push for good (a wrong secret, an unknown app)
  kMaxAge,      // a transient failure outlasted the request's maximum age
  kUnreadable,  // the request cannot be read
  kUnknown,     // whether a push went out is not known
};

// "refused", "max_age", "unreadable", "unknown".
std::string_view ReasonName(Reason reason);
// The reason of that name; none for any other text.
std::optional<Reason> ReasonNamed(std::string_view name);

// The pushes a request still had to make when it was given up, by the names the push ledger
// gives them.
struct PendingPushes {
  // True when none of the request's pushes was settled (it stopped before its users were
  // grouped, or it could not be read): every push is still to make. The lists are then empty.
  bool Every = false;
  bool Relay = false;                   // the WeChat relay record ("wechat")
  std::vector<std::string> Packs;       // pack keys of the users' pushes ("push:<key>")
  std::vector<std::string> Broadcasts;  // pack keys of the push-to-all ("all:<key>")

  friend bool operator==(const PendingPushes&, const PendingPushes&) = default;
};

struct DeadLetter {
  // Where the request was read first.
  std::string Group;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  int64_t Timestamp = -1;

  Reason Why = Reason::kUnknown;
  // The failed step and its error text: the worker's own texts, which carry no secret.
  std::string Step;
  std::string Error;
  PendingPushes Pending;

  // The request as it came: key, value and its own headers (none of ours among them).
  std::string Key;
  std::string Value;
  std::vector<std::pair<std::string, std::string>> Headers;

  friend bool operator==(const DeadLetter&, const DeadLetter&) = default;
};

// The record to produce to `topic` for the letter: its key and value, our headers in the order
// above, then the request's own. The step and error texts are made one line and cut to their
// bounds at a character boundary; a request header of ours is left out, since ours replace it.
Message DeadLetterRecord(const DeadLetter& letter, std::string topic);

// The dead letter a record carries: a record of the dead-letter topic, or a request redriven
// from there. An error names the header that is missing, repeated, malformed or too long.
record::Result<DeadLetter> ReadDeadLetter(const Message& record);

// Whether the record carries any header of ours: a redriven request does, a new one does not.
bool CarriesDeadLetter(const Message& record);

// The pending header's text for the pushes, and the pushes of such a text.
std::string PendingText(const PendingPushes& pending);
record::Result<PendingPushes> ParsePending(std::string_view text);

}  // namespace kafka
