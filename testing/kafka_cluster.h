// A private Kafka cluster for one test: the kafka_broker tool run as a child process.
//
// Tests that take brokers down or slow them start one of these rather than touching the shared
// cluster (PW_TEST_KAFKA_BROKERS), which other tests use at the same time. The child reads its
// commands from a pipe, so it also ends when the test process dies. Owned by one test; not for
// use from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/stack/servers.h"

namespace testenv {

class KafkaCluster {
 public:
  // Starts `brokers` brokers with `topics` ("name:partitions[:replicas]"). On failure it records
  // a test failure saying why and returns nullptr. Waits at most 30 s for the cluster.
  static std::unique_ptr<KafkaCluster> Start(int brokers, const std::vector<std::string>& topics);

  KafkaCluster(const KafkaCluster&) = delete;
  KafkaCluster& operator=(const KafkaCluster&) = delete;
  // Stops the cluster: "quit", then SIGKILL if it has not gone within 10 s.
  ~KafkaCluster();

  const std::string& Bootstraps() const { return tool_.Bootstraps(); }

  // Sends one control command ("down all", "up 2", "rtt 1 500", "topic t:4", ...) and waits at
  // most 10 s for its reply. True when the cluster answered "ok"; otherwise records a failure
  // with the reply and returns false.
  bool Control(const std::string& command);

 private:
  KafkaCluster() = default;

  stack::Kafka tool_;
};

}  // namespace testenv
