// The worker's intake: one member of a Kafka consumer group on one topic.
//
// StartKafkaConsumer runs on the caller's thread (the consumer task), which polls the client
// and hands out messages, and never calls the handler: that runs on a pool of Concurrency
// worker threads (one by default), with at most one message per partition in hand and the
// partitions with a message waiting served in turn (with more than one worker, the handler
// must be safe to call from several threads at once). A request that takes long never costs
// the membership, since the consumer task goes on polling while it is in hand. It stores a
// message's offset for the background commit once the handler has returned "commit", logs the
// client's errors and the group's rebalances, and returns when the stop token has been
// triggered, the requests in hand have ended (or been given up at the end of the stop's grace)
// and the member has left the group (which commits what was stored). The token may be
// triggered from any thread; the loop notices it within a fraction of a second, also while it
// waits for a message, and never hands over a message after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "lib/record/error.h"

namespace kafka {

// One consumed message. The handler owns nothing beyond the call.
struct Message {
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  std::string Key;
  std::string Value;
  // The producer's or the broker's time of the message, in milliseconds since the epoch; -1 when
  // the broker gave none.
  int64_t Timestamp = -1;
  // The record's headers in their order; a header without a value has an empty one.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Requested when the group takes the message's partition away while the message is in hand.
  // A handler that is only waiting for a peer to come back may end then and leave the message
  // unmarked: the partition's new owner handles it, and the rebalance does not wait for it.
  std::stop_token Released;
  // Which holding of the partition by this member handed the message out: a number of its own,
  // unique in the process, each time the group gives the partition to a consumer; 0 when not
  // known (a message read otherwise). Within one holding no other member handles the
  // partition's messages, as far as the group knows.
  uint64_t Tenure = 0;
};

// What the handler made of a message: whether it is to be marked as handled, an error to log
// (or none), and what is left to settle before its offset may be stored.
struct Handled {
  Handled() = default;
  Handled(bool commit, record::Error error = {}) : Commit(commit), Error(std::move(error)) {}
  // The plain answer, mark or not and the error.
  Handled(std::pair<bool, record::Error> answer)  // NOLINT: implicit, handlers return the pair
      : Commit(answer.first), Error(std::move(answer.second)) {}

  bool Commit = false;
  record::Error Error;
  // Null, or the rest of the handling that need not keep the partition's next message waiting
  // but must end before this message's offset is stored (reading the confirmations of writes
  // the handler made, say). Called with false it must not wait, and returns true when it is
  // done (the answers had come); with true it waits until done. It is called with false on the
  // handler's thread first; until done, again later on other threads of the consumer's (with
  // false by the next worker to end a request, with true by the settling thread), one call at
  // a time, in the order the handlers returned, while the next message is handled. The offset
  // is stored once it is done, and the offsets of the partition's later messages after it.
  std::function<bool(bool wait)> Settle;
};

using Handler = std::function<Handled(const Message&)>;

// The count of messages in hand, for the thread that ends the scope and then waits for them to
// finish. The loop raises it before its last look at the scope ahead of the handler, and lowers
// it once the handler has returned, its settling has ended and the offset is stored: so a wait
// that begins after the scope has ended covers every message that will still be handed over,
// and none is handed over after it. Add must be ordered with the waiter's reading of the count
// (a mutex does it). Any thread may call it, and each loop calls Add and Done in pairs, so
// several loops may share one.
class RequestCount {
 public:
  virtual ~RequestCount() = default;
  virtual void Add() = 0;
  virtual void Done() = 0;
};

class Metrics;

// What the consumer joins and how. The entry fills it from the worker's Kafka settings; tests
// that rebalance shorten the timings so the group notices a joining or vanished member sooner.
struct Options {
  std::vector<std::string> Brokers;
  // The consumer group; also the label of the consumer's log lines.
  std::string GroupID;
  std::string Topic;
  // Requests in hand at once, at most one per partition; 1 or less: one at a time. At most
  // kMaxConcurrency.
  int64_t Concurrency = 1;
  std::chrono::milliseconds SessionTimeout{30000};
  std::chrono::milliseconds HeartbeatInterval{3000};
  // How long the member may go without polling before the client leaves the group. The loop
  // polls while requests are in hand, so this bounds only a stalled loop; a rebalance waits
  // for the requests in hand of the partitions it takes for nearly as long.
  std::chrono::milliseconds MaxPollInterval{15 * 60 * 1000};
  // How often the client reports its statistics, which carry the consumer lag of each
  // partition (see Metrics::ConsumerLag); 0: never.
  std::chrono::milliseconds StatisticsInterval{0};
  // Null: none is kept.
  RequestCount* InFlight = nullptr;
  // Where the lag, the membership and the loop's health are counted. Null: nowhere.
  const Metrics* Counts = nullptr;
  // How long the requests in hand at a stop may go on. Those still in hand then are given up
  // (one WRN line each; their offsets are not stored, so the next owner handles them), Abort
  // is requested so that what they wait on ends at once, and the member leaves the group as
  // soon as their handlers have returned.
  std::chrono::milliseconds StopGrace{45000};
  // Requested when the grace ends with requests in hand; without a stop state, nothing is.
  std::stop_source Abort{std::nostopstate};
};

// The most requests the consumer keeps in hand at once, whatever the settings ask.
inline constexpr int64_t kMaxConcurrency = 256;

// How many requests the consumer keeps in hand at once for a concurrency setting: at least 1
// and at most kMaxConcurrency.
size_t Workers(int64_t concurrency);

// Joins the group of the options (their brokers and group id) on their topic and consumes
// until `scope` is stopped and the member is closed; returns at once, after one error line,
// when the member cannot be created from the options.
void StartKafkaConsumer(std::stop_token scope, const Handler& handler, const Options& options);

}  // namespace kafka
