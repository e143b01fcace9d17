// The group member: the Kafka client created with the consumer's settings, and the callbacks
// it calls.
#pragma once

#include <memory>
#include <string>

#include <librdkafka/rdkafkacpp.h>

#include "lib/record/error.h"

#include "pkg/kafka/consumer.h"
#include "pkg/kafka/events.h"
#include "pkg/kafka/rebalance.h"

namespace kafka {

// Not movable: the client keeps pointers to the callbacks.
struct Member {
  explicit Member(const Metrics* counts) : eventSink(events, counts), rebalancer(events, counts) {}
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // The member's printed identity: the id the group coordinator gave it, or the client's own
  // name before it has joined.
  std::string String() const;

  Events events;
  EventSink eventSink;
  Rebalancer rebalancer;
  // Last, so the client is gone before the callbacks it calls.
  std::unique_ptr<RdKafka::KafkaConsumer> consumer;
};

// Creates the member for the options and subscribes it to their topic; "create kafka consumer
// error: ..." when the client refuses the settings or there are no brokers.
record::Result<std::unique_ptr<Member>> getKafkaConsumer(const Options& options);

}  // namespace kafka
