// The push ledger: one Redis hash per message, with a field per push made for it, so that a
// message handed out again (after a crash, before its offset was committed) does not push to
// its users twice.
//
// The hash's key names the consumer group, topic, partition and offset of the message; its
// fields a digest of the message's value and Kafka timestamp and the push (the pack key, or
// the broadcast target, or the WeChat relay): "<digest>:push:1001-0". A new message at a
// reused offset (a topic made again, a replaced cluster) has a digest of its own and finds
// nothing made, a redelivery of the same message finds its own pushes. The request reads the
// hash once, the look-up sent before its statements and read before its first push, on a Redis
// connection the request keeps to its end; each push made writes its field and renews the
// hash's expiry there without waiting for the answer (pushes that end together share one
// write; the entry of the request's last push goes out with the next command on that
// connection, mostly the next request's look-up), and every answer is collected once, after
// the request's last push (Finish, which the consumer calls before it stores the request's
// offset, while the partition's next request goes on). The entry lives ttl from the request's
// last push. The ledger only ever removes duplicates: when Redis cannot answer, the push goes
// out as it would without it (with a warning and a count), so nothing is lost, at most
// repeated.
//
// Most messages need no look-up: only those that an earlier owner of their partition (or this
// member, before the partition's offsets went back) can have handed out can find anything. A
// member claims a message's offset in the partition's claim key before the request pushes
// (Claims), in blocks, and reads what the group had claimed when it takes the partition: a
// message at or above that, below its own claim, is looked up by nobody.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clocks/clock.h"
#include "lib/locks/locks.h"

#include "pkg/redis/client.h"

#include "internal/handler/kafkagetui/metrics.h"

namespace kafkagetui {

// Where a message came from and what it holds. An offset below 0: unknown, and the ledger is
// off for it. A redriven request names the origin its dead letter carries (where it was read
// first), not where the redrive put it, so its ledger entries are those of its first delivery.
struct Origin {
  std::string_view group;
  std::string_view topic;
  int32_t partition = 0;
  int64_t offset = -1;
  // The message's value and Kafka timestamp (ms since the epoch, -1 without), its identity.
  std::string_view value;
  int64_t timestamp = -1;
  // The holding of the partition it was handed out in (kafka::Message::Tenure); 0: not known
  // (a redriven request, a test), and the message is looked up.
  uint64_t tenure = 0;
};

// The offsets each member of a group has claimed on each of its partitions, shared by every
// request of the worker: which messages no member can have handed out before.
//
// Before it hands out a message, a member's claim in the partition's key
// (pushworker:claimed:GROUP:TOPIC:PARTITION, a number: every message the group handed out is
// below it) covers the message: when it does not, the member raises it a block past the
// message first (one round trip per kClaimBlock messages). The first raise of a holding answers
// what the key held: what earlier owners can have handed out lies below that, and is looked
// up; from there to its own claim, nothing is. The key lives three ttls and is renewed once a
// ttl has passed, so it outlives the entries of every message below it. A holding whose offsets
// go back looks up everything below its claim from there on; one whose raise finds the key
// raised past its claim by another member everything below what the key held; one whose raise
// fails the messages the raise was for.
class Claims {
 public:
  explicit Claims(std::shared_ptr<const clocks::Clock> clock = nullptr);
  // True when no member can have handed out the message before (its ledger need not look it
  // up); false whenever that is not certain, the message then looked up as always. May raise
  // the claim (one round trip; a failure is one WRN line until a raise succeeds again).
  // key: the partition's (Key), offset and tenure the message's (Origin).
  bool Fresh(const std::shared_ptr<redis::Client>& client, std::chrono::seconds ttl,
             std::string_view key, int64_t offset, uint64_t tenure);

  static std::string Key(std::string_view group, std::string_view topic, int32_t partition);

 private:
  struct Holding {
    locks::Mutex mu;
    uint64_t tenure PW_GUARDED_BY(mu) = 0;
    std::weak_ptr<redis::Client> client PW_GUARDED_BY(mu);  // the claim's Redis
    bool known PW_GUARDED_BY(mu) = false;  // raised in this holding, floor and top read
    int64_t floor PW_GUARDED_BY(mu) = 0;   // below: may have been handed out before
    int64_t top PW_GUARDED_BY(mu) = 0;     // below: claimed, the key holds it at least
    int64_t next PW_GUARDED_BY(mu) = 0;    // after the last message seen
    clocks::SteadyTime expires PW_GUARDED_BY(mu);  // of the key, as last raised
    bool warned PW_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<const clocks::Clock> clock_;
  locks::Mutex mu_;
  std::map<std::string, std::unique_ptr<Holding>, std::less<>> holdings_ PW_GUARDED_BY(mu_);
};

// Messages claimed at a time.
inline constexpr int64_t kClaimBlock = 1024;

// The take-over margin above the retry budget: a request's entries must outlive the request
// and the time until another member takes its partition over and hands it out again.
inline constexpr std::chrono::seconds kLedgerTakeOverMargin{300};

// The ttl the ledger is kept with: the setting, raised to the retry budget plus the take-over
// margin when it is below (0 stays off). A raise is one WRN line whenever the pair of
// settings differs from the one warned about last (at start, and after a change).
// maxAgeSeconds: a request held past its budget stays in hand up to this long, so a ttl below
// it plus the margin is raised to that sum as well, with one INF line (the defaults do so: an
// entry written early in an hour's hold outlives the hold and a take-over after it).
std::chrono::seconds LedgerTtl(int64_t ttlSeconds, int64_t budgetSeconds,
                               int64_t maxAgeSeconds = 0);

// The ledger of one message. Off (every push goes out, nothing is written) without a client,
// with a ttl of 0 or without a known origin. Its members may be called from the request's push
// threads at once.
class Ledger {
 public:
  // metrics: where skips and failures are counted, outliving the ledger; null: nowhere. The
  // client is kept as long as the ledger, which may outlive its request (RequestResult::Settle).
  // claims: where it learns whether the message needs a look-up at all; null: it always does.
  Ledger(std::shared_ptr<redis::Client> client, std::chrono::seconds ttl, const Origin& origin,
         const Metrics* metrics, Claims* claims = nullptr);
  // Finishes what is not finished.
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  bool On() const { return client_ != nullptr; }

  // Sends the look-up of the pushes already made for this message without waiting for its
  // answer, so the request's own statements run during its round trip; Load reads it. Nothing
  // is sent for a message no member can have handed out before (Claims::Fresh).
  void Begin();

  // Reads the pushes already made for this message (the answer to Begin, or one round trip;
  // none for a message no member can have handed out before); later calls do nothing.
  // Unreadable: a WRN line and a count, and every push goes out.
  void Load();

  // True when the push named so was already made for this message: it is to be skipped (an
  // INF line and a count say so). False when off, absent or unreadable. Loads first.
  bool Made(std::string_view push);

  // The request's next n push steps run now, each ending with StepEnded (made or not).
  void Expect(size_t n);
  void StepEnded();

  // Records that the push named so went out: its entry is written before the call returns
  // (together with those of pushes recorded meanwhile on other threads, in one write), its
  // answer read by Finish. The entry of the last of the expected steps to end is left for the
  // next command on its connection to carry (GiveBack), at the latest for Finish. A failure is
  // a WRN line and a count: a redelivery would push it again, as without the ledger.
  void Record(std::string_view push);

  // The request has made its last push: its Redis connection goes back to the pool, the
  // entries' answers still to come on it (read by its next user, or by Finish).
  void GiveBack();

  // Reads the answers to every entry recorded and not yet confirmed; a failed one is a WRN line
  // and a count, as in Record. It must end before the request's offset is stored.
  void Finish();
  // Whether an entry was recorded and its answer not yet read.
  bool Unconfirmed();
  // Finish when the answers have come already; false (nothing done) when it would wait for them.
  bool FinishIfAnswered();

  // The key of the message's hash and the field of a push, for tests and the operations guide.
  const std::string& Key() const { return key_; }
  std::string Field(std::string_view push) const;

 private:
  std::shared_ptr<redis::Client> client_;
  std::chrono::seconds ttl_;
  std::string key_;
  std::string identity_;  // the digest, and ':'
  const Metrics* metrics_;
  // The claims asked (none without a holding to claim in), the partition's claim key and the
  // message's offset and holding.
  Claims* claims_ = nullptr;
  std::string claimKey_;
  int64_t offset_ = -1;
  uint64_t tenure_ = 0;

  // Whether the message needs no look-up; asked once, before the look-up would go.
  bool fresh() PW_REQUIRES(mu_);

  locks::Mutex mu_;
  bool loaded_ PW_GUARDED_BY(mu_) = false;
  std::unique_ptr<redis::Client::Sent> sent_ PW_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> made_ PW_GUARDED_BY(mu_);
  // Recorded, answers not read: the pushes of each entry written, in the order written.
  std::vector<std::vector<std::string>> unconfirmed_ PW_GUARDED_BY(mu_);
  // Pushes recorded and not yet written: whoever writes next takes them all along. Taken
  // after mu_, never before it.
  locks::Mutex pendingMu_;
  std::vector<std::string> pending_ PW_GUARDED_BY(pendingMu_);
  size_t running_ PW_GUARDED_BY(pendingMu_) = 0;  // expected steps not ended yet
};

}  // namespace kafkagetui
