#include "pkg/kafka/client.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "lib/record/print.h"

#include "pkg/kafka/brokers.h"

namespace kafka {
namespace {

constexpr int kAutoCommitIntervalMs = 1000;
// What the client prefetches of one partition at most (beyond one fetch of up to 1 MB).
constexpr int kPrefetchPerPartitionKB = 4096;

record::Error createError(const std::string& text) {
  return record::Error(record::Sprintf("create kafka consumer error: %s", text));
}

}  // namespace

std::string Member::String() const {
  std::string id = consumer ? consumer->memberid() : std::string();
  if (!id.empty()) return id;
  return consumer ? consumer->name() : std::string("kafka consumer");
}

record::Result<std::unique_ptr<Member>> getKafkaConsumer(const Options& options) {
  std::string brokers = BrokerList(options.Brokers);
  // librdkafka would accept an empty list and wait for ever for a broker it cannot have.
  if (brokers.empty()) return createError("no brokers in the Kafka settings");

  auto member = std::make_unique<Member>(options.Counts);
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  const std::pair<const char*, std::string> values[] = {
      {"bootstrap.servers", brokers},
      {"group.id", options.GroupID},
      {"security.protocol", "plaintext"},
      // The client asks each broker which protocol versions it speaks (brokers answer that
      // from 0.10.0 on) and uses the newest both sides know. Pinning the 0.10.0 versions instead
      // would fail on current brokers, which have dropped the oldest request versions. Only a
      // broker that does not answer is taken to be 0.10.0, the oldest this worker must serve.
      {"api.version.request", "true"},
      {"broker.version.fallback", "0.10.0.0"},
      {"auto.offset.reset", "earliest"},
      {"partition.assignment.strategy", "range"},
      {"session.timeout.ms", std::to_string(options.SessionTimeout.count())},
      {"heartbeat.interval.ms", std::to_string(options.HeartbeatInterval.count())},
      {"max.poll.interval.ms", std::to_string(options.MaxPollInterval.count())},
      // Marking a message stores its offset; the client commits what is stored every second
      // and when the member closes.
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", std::to_string(kAutoCommitIntervalMs)},
      {"enable.auto.offset.store", "false"},
      // The client's own log lines wait on the consumer's queue, so they reach our log from
      // the consumer task and not from the client's threads.
      {"log.queue", "true"},
      {"statistics.interval.ms", std::to_string(options.StatisticsInterval.count())},
      // Each partition's messages wait in a queue of their own, and the client's prefetch
      // limit then holds per partition rather than for all of them: kept small enough that a
      // member holding a dozen partitions prefetches about what one queue for all of them
      // would (64 MB), and still thousands of requests per partition.
      {"queued.max.messages.kbytes", std::to_string(kPrefetchPerPartitionKB)},
  };
  for (const auto& [key, value] : values) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) return createError(err);
  }
  if (conf->set("event_cb", static_cast<RdKafka::EventCb*>(&member->eventSink), err) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(&member->rebalancer), err) !=
          RdKafka::Conf::CONF_OK) {
    return createError(err);
  }

  member->consumer.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!member->consumer) return createError(err);
  if (RdKafka::ErrorCode e = member->consumer->set_log_queue(nullptr); e) {
    return createError(RdKafka::err2str(e));
  }
  if (RdKafka::ErrorCode e = member->consumer->subscribe({options.Topic}); e) {
    return createError(
        record::Sprintf("subscribe to topic %q: %s", options.Topic, RdKafka::err2str(e)));
  }
  return member;
}

}  // namespace kafka
