// The push requests' metrics: how each ended, users left without a client, and the requests in
// hand with their handling time. One object per worker, made on the worker's registry; its members
// may be called from any thread, and do nothing for the exposition until the metrics start.
#pragma once

#include <cstddef>

#include "lib/metrics/metrics.h"

#include "pkg/kafka/deadletter.h"

namespace kafkagetui {

// How a push request ended.
enum class Outcome { kDelivered, kBroadcast, kUnreadable, kNoUsers };

class Metrics {
 public:
  // Declares the families on registry, which outlives this.
  explicit Metrics(metrics::Registry& registry);

  void RequestOutcome(Outcome outcome) const;
  // Users of a group whose pack key has no VelPush client.
  void UsersSkipped(size_t n) const;
  // A push not made again because the ledger holds it for this message.
  void LedgerSkipped() const;
  // The ledger could not be read (reading true) or written: the push went out regardless.
  void LedgerFailed(bool reading) const;
  // A broadcast whose outcome is unknown and that was not sent again.
  void PushUnknown() const;
  // A dead letter the broker acknowledged, by its reason.
  void DeadLetter(kafka::Reason reason) const;
  // A request's result (outcome.h), once per request that had something to make.
  void Result(size_t delivery) const;
  // One push request in hand, for as long as the returned object lives.
  metrics::InHand Request() const;

 private:
  metrics::Counter requests_;
  metrics::Counter usersSkipped_;
  metrics::Counter ledgerSkipped_;
  metrics::Counter ledgerFailures_;
  metrics::Counter pushesUnknown_;
  metrics::Counter results_;
  metrics::Counter deadLetters_;
  metrics::Gauge inHand_;
  metrics::Histogram requestTime_;
};

}  // namespace kafkagetui
