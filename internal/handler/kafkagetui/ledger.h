// The push ledger: one Redis key per push made for a message, so that a message handed out
// again (after a crash, before its offset was committed) does not push to its users twice.
//
// A key names the consumer group, topic, partition and offset of the message and the push
// (its pack key, or the broadcast target, or the WeChat relay); it is written with an expiry
// once the push has gone out, and looked up before the push. The ledger only ever removes
// duplicates: when Redis cannot answer, the push goes out as it would without it (with a
// warning and a count), so nothing is lost, at most repeated.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/redis/client.h"

#include "internal/handler/kafkagetui/metrics.h"

namespace kafkagetui {

// Where a message came from. An offset below 0: unknown, and the ledger is off for it.
struct Origin {
  std::string_view group;
  std::string_view topic;
  int32_t partition = 0;
  int64_t offset = -1;
};

// The ledger of one message. Off (every push goes out, nothing is written) without a client,
// with a ttl of 0 or without a known origin. Its members may be called from the request's push
// threads at once: each only reads its own state and the thread-safe client.
class Ledger {
 public:
  Ledger(redis::Client* client, std::chrono::seconds ttl, const Origin& origin,
         const Metrics& metrics);

  bool On() const { return client_ != nullptr; }

  // True when the push named so was already made for this message: it is to be skipped (an
  // INF line and a count say so). False when off, absent or unreadable (a WRN line).
  bool Made(std::string_view push) const;

  // Records that the push named so went out. A failure is a WRN line and a count: a
  // redelivery would push it again, as without the ledger.
  void Record(std::string_view push) const;

  // The key of a push, for tests and the operations guide.
  std::string Key(std::string_view push) const;

 private:
  redis::Client* client_ = nullptr;
  std::chrono::seconds ttl_;
  std::string prefix_;
  const Metrics* metrics_;
};

}  // namespace kafkagetui
