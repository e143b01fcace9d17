// What the member has handled: a message's offset stored once its request is done, for the
// client's background commit, and the commit before partitions are given up.
#pragma once

#include <string>

#include <librdkafka/rdkafkacpp.h>

namespace kafka {

// Stores the offset after the message for the next background commit. Any thread; label: the
// group id of the log lines.
void StoreOffset(RdKafka::Message& msg, const std::string& label);

// Commits what has been stored, and waits for the broker's answer. Consumer task.
void CommitStored(RdKafka::KafkaConsumer& consumer, const std::string& label);

}  // namespace kafka
