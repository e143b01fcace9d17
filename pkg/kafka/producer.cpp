#include "pkg/kafka/producer.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include <librdkafka/rdkafkacpp.h>

#include "lib/record/print.h"

#include "pkg/kafka/brokers.h"

namespace kafka {
namespace {

using Clock = std::chrono::steady_clock;

// Beyond the client's own message time-out, the delivery report needs a poll to arrive.
constexpr std::chrono::milliseconds kReportGrace{2000};
constexpr int kPollSliceMs = 50;
// A single request to a broker that does not answer must not use up the whole time limit.
constexpr std::chrono::milliseconds kMaxSocketTimeout{10000};
constexpr std::chrono::milliseconds kCloseLimit{2000};

}  // namespace

// One librdkafka producer with the deliveries its callers wait for. Callers on any thread.
class Producer::Client : public RdKafka::DeliveryReportCb, public RdKafka::EventCb {
 public:
  static record::Result<std::shared_ptr<Client>> Make(const ProducerOptions& options) {
    const std::string brokers = BrokerList(options.Brokers);
    auto client = std::shared_ptr<Client>(new Client(brokers));
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    const auto socketTimeout = std::clamp(options.Timeout, std::chrono::milliseconds(100),
                                          kMaxSocketTimeout);
    const std::pair<const char*, std::string> values[] = {
        {"bootstrap.servers", brokers},
        {"client.id", options.ClientID},
        {"security.protocol", "plaintext"},
        {"api.version.request", "true"},
        {"broker.version.fallback", "0.10.0.0"},
        {"enable.idempotence", "true"},
        {"acks", "all"},
        {"message.timeout.ms", std::to_string(options.Timeout.count())},
        {"socket.timeout.ms", std::to_string(socketTimeout.count())},
        // Each record is waited for on its own: nothing is gained by holding it for a batch.
        {"linger.ms", "0"},
        {"reconnect.backoff.max.ms", "1000"},
    };
    std::string err;
    for (const auto& [key, value] : values) {
      if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) {
        return record::Error(record::Sprintf("create kafka producer: %s", err));
      }
    }
    if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(client.get()), err) !=
            RdKafka::Conf::CONF_OK ||
        conf->set("event_cb", static_cast<RdKafka::EventCb*>(client.get()), err) !=
            RdKafka::Conf::CONF_OK) {
      return record::Error(record::Sprintf("create kafka producer: %s", err));
    }
    client->producer_.reset(RdKafka::Producer::create(conf.get(), err));
    if (!client->producer_) {
      return record::Error(record::Sprintf("create kafka producer: %s", err));
    }
    return client;
  }

  ~Client() override {
    if (!producer_) return;
    // What is still queued after its callers gave up is dropped: they reported it as failed.
    producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_NON_BLOCKING);
    producer_->flush(static_cast<int>(kCloseLimit.count()));
  }

  // The delivery of one record, waited for at most `limit` (plus the report's grace).
  record::Result<Position> Produce(const Message& record, std::chrono::milliseconds limit) {
    uint64_t id = 0;
    {
      locks::MutexLock lock(mu_);
      id = ++lastID_;
      deliveries_[id] = Delivery{};
    }
    RdKafka::Headers* headers = RdKafka::Headers::create();
    for (const auto& [key, value] : record.Headers) {
      headers->add(key, value.data(), value.size());
    }
    const RdKafka::ErrorCode err = producer_->produce(
        record.Topic, record.Partition < 0 ? RdKafka::Topic::PARTITION_UA : record.Partition,
        RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(record.Value.data()),
        record.Value.size(), record.Key.empty() ? nullptr : record.Key.data(), record.Key.size(),
        record.Timestamp > 0 ? record.Timestamp : 0, headers,
        reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    if (err != RdKafka::ERR_NO_ERROR) {
      // The client takes the headers only with the record.
      delete headers;
      forget(id);
      return record::Error(record::Sprintf("produce to topic %q on %s: %s", record.Topic,
                                           brokers_, RdKafka::err2str(err)));
    }
    const auto deadline = Clock::now() + limit + kReportGrace;
    for (;;) {
      producer_->poll(kPollSliceMs);
      locks::MutexLock lock(mu_);
      auto it = deliveries_.find(id);
      if (it->second.done) {
        const Delivery d = it->second;
        deliveries_.erase(it);
        if (d.err != RdKafka::ERR_NO_ERROR) {
          return record::Error(record::Sprintf("produce to topic %q on %s: %s%s", record.Topic,
                                               brokers_, RdKafka::err2str(d.err),
                                               lastErrorNote()));
        }
        return Position{d.partition, d.offset};
      }
      if (Clock::now() >= deadline) {
        deliveries_.erase(it);
        return record::Error(record::Sprintf(
            "produce to topic %q on %s: no acknowledgement within %dms%s", record.Topic, brokers_,
            static_cast<int64_t>(limit.count()), lastErrorNote()));
      }
    }
  }

  // Whether librdkafka gave this client up for good.
  bool Broken() {
    std::string text;
    return producer_->fatal_error(text) != RdKafka::ERR_NO_ERROR;
  }

  void dr_cb(RdKafka::Message& message) override {
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(message.msg_opaque()));
    locks::MutexLock lock(mu_);
    auto it = deliveries_.find(id);
    if (it == deliveries_.end()) return;  // its caller gave up waiting
    it->second = Delivery{true, message.err(), message.partition(), message.offset()};
  }

  void event_cb(RdKafka::Event& event) override {
    if (event.type() != RdKafka::Event::EVENT_ERROR) return;
    // Nothing may unwind into librdkafka.
    try {
      std::string text = event.str();
      if (text.empty()) text = RdKafka::err2str(event.err());
      locks::MutexLock lock(mu_);
      lastError_ = std::move(text);
    } catch (...) {
    }
  }

 private:
  struct Delivery {
    bool done = false;
    RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
    int32_t partition = 0;
    int64_t offset = 0;
  };

  explicit Client(std::string brokers) : brokers_(std::move(brokers)) {}

  void forget(uint64_t id) {
    locks::MutexLock lock(mu_);
    deliveries_.erase(id);
  }

  std::string lastErrorNote() PW_REQUIRES(mu_) {
    if (lastError_.empty()) return {};
    return record::Sprintf(" (last client error: %s)", record::OneLine(lastError_));
  }

  const std::string brokers_;
  locks::Mutex mu_;
  uint64_t lastID_ PW_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Delivery> deliveries_ PW_GUARDED_BY(mu_);
  std::string lastError_ PW_GUARDED_BY(mu_);
  // Last, so the client is gone before the callbacks it calls.
  std::unique_ptr<RdKafka::Producer> producer_;
};

record::Result<std::unique_ptr<Producer>> Producer::Create(const ProducerOptions& options) {
  if (BrokerList(options.Brokers).empty()) {
    return record::Error("create kafka producer: no brokers");
  }
  if (options.Timeout <= std::chrono::milliseconds(0)) {
    return record::Error("create kafka producer: the time limit must be above 0");
  }
  std::unique_ptr<Producer> producer(new Producer(options));
  // Made now, so a setting the client refuses is an error of Create, not of the first record.
  auto made = Client::Make(options);
  if (!made.ok()) return made.error();
  {
    locks::MutexLock lock(producer->mu_);
    producer->client_ = std::move(*made);
  }
  return producer;
}

Producer::Producer(const ProducerOptions& options) : options_(options) {}

Producer::~Producer() = default;

record::Result<std::shared_ptr<Producer::Client>> Producer::client() {
  locks::MutexLock lock(mu_);
  if (!client_) {
    auto made = Client::Make(options_);
    if (!made.ok()) return made.error();
    client_ = std::move(*made);
  }
  return client_;
}

record::Result<Position> Producer::Produce(const Message& record) {
  auto c = client();
  if (!c.ok()) return c.error();
  std::shared_ptr<Client> used = std::move(*c);
  auto result = used->Produce(record, options_.Timeout);
  if (!result.ok() && used->Broken()) {
    locks::MutexLock lock(mu_);
    if (client_ == used) client_.reset();
  }
  return result;
}

}  // namespace kafka
