// Dead letters of push requests: a request that cannot be completed (a push refused for good,
// steps given up, a request that cannot be read, a broadcast whose outcome is unknown) is
// produced to the dead-letter topic with its key, value and own headers and the headers of
// pkg/kafka/deadletter.h, before its offset can be marked; and a redriven request, which
// carries those headers, makes only the pushes they name as still to make.
//
// The produce is a step of the request: it is tried again until the broker acknowledged it,
// at the request's back-off and then at the longest back-off, for as long as it takes, since a
// request whose dead letter was not written can neither be marked (it would be lost) nor be
// passed over (the next request of its partition would mark past it). A stop ends the wait and
// leaves the request unmarked for the next owner of its partition.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/retry/retry.h"

#include "pkg/kafka/deadletter.h"
#include "pkg/kafka/producer.h"

#include "internal/handler/kafkagetui/ledger.h"
#include "internal/handler/kafkagetui/outcome.h"

namespace kafkagetui {

struct Context;

// Where dead letters go: a producer on the request topic's brokers and the topic.
struct DeadLetterTopic {
  std::shared_ptr<kafka::Producer> producer;
  std::string topic;
};

// The step of a request that could not be read, and the start of its error text.
inline constexpr std::string_view kRequestStep = "request";
inline constexpr std::string_view kUnreadableError = "unreadable";

// What a request's dead letter keeps of its message beside its origin, and what a redriven
// request still has to make.
struct Envelope {
  // The message's key and its own headers.
  std::string_view key;
  std::span<const std::pair<std::string, std::string>> headers;
  // A redriven request: the pushes its dead letter names as still to make, the only ones it
  // makes. Null: a new request, every push.
  const kafka::PendingPushes* pending = nullptr;
};

// Whether a redriven request (pending not null) still has the push named so ("wechat",
// "push:<key>", "all:<key>") to make; a new request has every push to make.
bool StillToMake(const kafka::PendingPushes* pending, std::string_view push);

// The dead letter of a request's result: none when it was delivered or stopped. Its reason
// is the gravest among the steps not made: unknown (a repeat may reach every user of an app
// twice, so an operator decides), then refused, then max_age (steps given up), and unreadable
// for a request that cannot be read. The pending pushes are the pushes not made; every push
// ("*") when the request ended before its pushes were known (unreadable, refused as a whole,
// users not looked up) or when the list would not fit a dead letter: the ledger keeps those
// made from going out again.
std::optional<kafka::DeadLetter> LetterOf(const RequestResult& result, const Origin& origin,
                                          const Envelope& envelope);

// With a dead-letter topic in ctx and a result that has a dead letter: produces it and returns
// the result once the broker acknowledged, counted by reason; a stop before that returns the
// result as stopped (not to be marked), with a "deadletter" step not sent. Without either, the
// result as it is.
RequestResult SettleDeadLetter(const Context& ctx, RequestResult result, const Origin& origin,
                               const Envelope& envelope, const retry::Budget& budget);

}  // namespace kafkagetui
