/*
 * Copies the parts of a client message into a separate value, byte for byte.
 */
#include "pkg/kafka/message.h"

#include <string>
#include <utility>

namespace kafka {

Message MessageOf(RdKafka::Message& m) {
  Message out;
  out.Topic = m.topic_name();
  out.Partition = m.partition();
  out.Offset = m.offset();
  if (const std::string* key = m.key()) out.Key = *key;
  // The explicit length keeps zero bytes inside the value; a null payload skips the copy.
  if (m.payload() != nullptr) out.Value.assign(static_cast<const char*>(m.payload()), m.len());
  if (const RdKafka::MessageTimestamp ts = m.timestamp();
      ts.type != RdKafka::MessageTimestamp::MSG_TIMESTAMP_NOT_AVAILABLE) {
    out.Timestamp = ts.timestamp;
  }
  if (RdKafka::Headers* headers = m.headers()) {
    for (const RdKafka::Headers::Header& h : headers->get_all()) {
      std::string value;
      // A header with a null value is kept, with an empty string.
      if (h.value() != nullptr) value.assign(static_cast<const char*>(h.value()), h.value_size());
      out.Headers.emplace_back(h.key(), std::move(value));
    }
  }
  return out;
}

}  // namespace kafka
