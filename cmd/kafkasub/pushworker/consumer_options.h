// What the consumer is given: the Kafka settings translated into the consumer's own options,
// with the two timings an operator (or a test) may set in the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/record/error.h"

#include "config/entity.h"
#include "pkg/kafka/consumer.h"

namespace entry {

// The group session, when the operator sets one: how long the group waits for a member that
// went silent (a killed worker's partitions sit idle that long) and, on the test broker, how
// long every rebalance is held open. The client's default (30 s) otherwise. At least one
// second, and at most the consumer's poll limit (15 minutes), which the client refuses to be
// shorter than the session.
inline constexpr std::string_view kSessionTimeoutEnv = "PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kMinSessionTimeout{1000};
inline constexpr std::chrono::milliseconds kMaxSessionTimeout{900000};

// How long a stop lets the requests in hand finish: 45 s, inside the unit's 60 s stop limit
// with room for closing the parts. The environment may shorten it (tests do), never lengthen.
inline constexpr std::string_view kStopGraceEnv = "PUSHWORKER_STOP_GRACE_MS";
inline constexpr std::chrono::milliseconds kStopGrace{45000};
inline constexpr std::chrono::milliseconds kMinStopGrace{100};

// The timings read from the environment; a value that is not a whole number of milliseconds
// within its bounds is an error naming the variable, and stops the start rather than running
// with a timing nobody asked for.
struct Timings {
  std::optional<std::chrono::milliseconds> sessionTimeout;
  std::chrono::milliseconds stopGrace = kStopGrace;
};
record::Result<Timings> ReadTimings();

// The consumer's options for these settings and timings; with shown (a metrics listener runs)
// the Kafka client reports the lag for it. The caller adds what it hands in (the request count,
// the counts, the abort).
kafka::Options ConsumerOptions(const config::KafkaConfig& settings, const Timings& timings,
                               bool shown = false);

}  // namespace entry
