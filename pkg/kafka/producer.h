// A producer that waits for each record to be acknowledged: for dead letters and for moving
// them back. Every record is acknowledged by all in-sync replicas, through the idempotent
// producer, so a retry inside the client writes no second copy; Produce returns once the broker
// has acknowledged or with an error, within its time limit. A record that timed out may still
// have reached the broker: a caller that produces it again writes it at least once.
//
// One Producer may be used from any number of threads at once. A client that librdkafka
// declares broken for good (a fatal error of the idempotent producer) is replaced on the next
// call, so one such error does not fail every later record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/locks/locks.h"
#include "lib/record/error.h"

#include "pkg/kafka/consumer.h"

namespace kafka {

struct ProducerOptions {
  std::vector<std::string> Brokers;
  // How long one Produce may take, from the call to the broker's acknowledgement.
  std::chrono::milliseconds Timeout{30000};
  // The client id the brokers see.
  std::string ClientID = "pushworker";
};

// Where an acknowledged record went.
struct Position {
  int32_t Partition = 0;
  int64_t Offset = 0;
};

class Producer {
 public:
  // Checks the options and makes the client; no broker is contacted yet.
  static record::Result<std::unique_ptr<Producer>> Create(const ProducerOptions& options);

  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Writes the record (topic, key, value, headers; a partition below 0: by its key; a
  // timestamp of 0 or below: now) and waits for the acknowledgement. An error names the topic
  // and what failed.
  record::Result<Position> Produce(const Message& record);

  class Client;

 private:
  explicit Producer(const ProducerOptions& options);
  record::Result<std::shared_ptr<Client>> client();

  const ProducerOptions options_;
  locks::Mutex mu_;
  std::shared_ptr<Client> client_ PW_GUARDED_BY(mu_);
};

}  // namespace kafka
