// A message as the client hands it out, turned into the kafka::Message the handlers and tools
// read: the one conversion both the consumer and the reader use.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include "pkg/kafka/consumer.h"

namespace kafka {

// The topic, partition, offset, key, value, timestamp (-1 when the broker gave none) and the
// headers in their order of a message the client delivered without an error.
// Not const: the client parses the headers on first access.
Message MessageOf(RdKafka::Message& msg);

}  // namespace kafka
