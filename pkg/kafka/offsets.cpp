#include "pkg/kafka/offsets.h"

#include <librdkafka/rdkafka.h>

#include "lib/logs/logs.h"
#include "lib/record/print.h"

namespace kafka {

void StoreOffset(RdKafka::Message& msg, const std::string& label) {
  // The client's own topic handle stores it directly; the list form would build and search a
  // partition list per message.
  const rd_kafka_message_t* raw = msg.c_ptr();
  // Stores the offset after the one given.
  RdKafka::ErrorCode err =
      static_cast<RdKafka::ErrorCode>(rd_kafka_offset_store(raw->rkt, raw->partition, raw->offset));
  if (!err) return;
  if (err == RdKafka::ERR__STATE || err == RdKafka::ERR__UNKNOWN_PARTITION) {
    // The partition went to another member meanwhile, which reads the message again.
    logs::Debugf("[%s] offset %d of %s[%d] not stored, the partition is no longer ours: %s", label,
                 msg.offset(), msg.topic_name(), msg.partition(), RdKafka::err2str(err));
    return;
  }
  logs::Errorf("[%s] kafka consumer error: %s", label,
               record::Sprintf("store offset %d of %s[%d]: %s", msg.offset() + 1, msg.topic_name(),
                               msg.partition(), RdKafka::err2str(err)));
}

void CommitStored(RdKafka::KafkaConsumer& consumer, const std::string& label) {
  RdKafka::ErrorCode err = consumer.commitSync();
  if (err && err != RdKafka::ERR__NO_OFFSET) {
    logs::Errorf("[%s] kafka consumer error: %s", label,
                 record::Sprintf("commit offsets before a rebalance: %s", RdKafka::err2str(err)));
  }
}

}  // namespace kafka
