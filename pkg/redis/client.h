// A Redis client over a pool of connections, and the process-wide registry of the
// worker's two clients (the default one and "redis8").
//
// A Client may be used from any number of threads at once: each command takes a pooled
// connection for its round trip. Values always travel as separate arguments of the
// command, never inside its text. Every connection is made within a connect time limit,
// and every command waits for its reply at most the read time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/error.h"
#include "lib/retry/retry.h"

namespace redis {

// Connections of a pool whose size is not set.
inline constexpr int64_t kDefaultPoolSize = 10;

// Pairs left buffered on a connection (Sent::When::kWithNext) go out without waiting for a
// command to carry them once this many are waiting there when one is given back.
inline constexpr size_t kBufferedPairs = 8;

struct Options {
  std::string Addr;  // "host:port"
  std::string Password;
  int64_t DB = 0;
  int64_t PoolSize = 0;  // 0 or less: kDefaultPoolSize connections
  // Waiting for one reply (and for a send to go out). 0 or less: 3 seconds.
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(5)};
};

class Client {
 public:
  // Connects on first use.
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  record::Error Ping();
  // SET key value EX seconds (no expiry when seconds is 0 or less).
  record::Error Set(std::string_view key, std::string_view value, std::chrono::seconds expiration);
  // SET key value EX seconds NX: true when the key was set, false when it already existed.
  record::Result<bool> SetNX(std::string_view key, std::string_view value,
                             std::chrono::seconds expiration);
  // HSET key field value: the number of fields added (0 when the field was replaced).
  record::Result<int64_t> HSet(std::string_view key, std::string_view field,
                               std::string_view value);
  // GET key / HGET key field: nothing when absent.
  record::Result<std::optional<std::string>> Get(std::string_view key);
  record::Result<std::optional<std::string>> HGet(std::string_view key, std::string_view field);

  // HKEYS key: the fields of the hash (none when absent).
  record::Result<std::vector<std::string>> HKeys(std::string_view key);
  // TTL key: the seconds the key has left; -1 when it does not expire, -2 when it is absent.
  record::Result<int64_t> TTL(std::string_view key);
  // Raises the number at key to value if it holds less (or nothing, or no number), never
  // lowering it, and renews its expiry, in one step no other client's command comes between
  // (a Lua script): what it held before, 0 when nothing.
  record::Result<int64_t> RaiseTo(std::string_view key, int64_t value,
                                  std::chrono::seconds expiration);

  // A pooled connection kept for commands written without waiting for their replies, so the
  // caller can do other work during their round trips: first an HKEYS (its reply read with
  // Fields), then any number of HSET+EXPIRE pairs (their replies read together by Collect).
  // The connection stays with it until GiveBack or until it goes (which reads and drops what
  // is unread). One thread uses it at a time.
  class Sent {
   public:
    // When a pair goes out: at once, or buffered on the connection to go out with whatever is
    // written on it next (another pair, the next holder's command after GiveBack, or Collect),
    // sparing the pair a send and the server a wake-up of its own.
    enum class When { kNow, kWithNext };

    ~Sent();
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;
    // HKEYS' reply: the fields of the hash. Once only.
    record::Result<std::vector<std::string>> Fields();
    // HSET key field value and EXPIRE key seconds, written now behind what was written before
    // (on a new pooled connection when the one held broke). Its outcome comes from Collect;
    // an error here (no connection, a failed write) is final and Collect does not name it.
    record::Error HSetExpire(std::string_view key, std::string_view field,
                             std::string_view value, std::chrono::seconds expiration);
    // The same for several fields of one value, in one HSET: one pair, one entry in Collect.
    record::Error HSetExpire(std::string_view key, const std::vector<std::string>& fields,
                             std::string_view value, std::chrono::seconds expiration,
                             When when = When::kNow);
    // Gives the connection back to the pool before the pairs' replies are read: whoever uses
    // it next reads them first, before its own (and what was buffered goes out with its
    // command, or on its own once kBufferedPairs are waiting); Collect reads them itself if
    // nobody has, and with them those that later holders gave back on it, whose replies come
    // in the same round trip. HKEYS' reply, if unread, is dropped.
    void GiveBack();
    // Reads the replies of every HSetExpire written and not collected yet: one entry each, in
    // the order written, with the pair's error (none when both were stored). Writes first
    // what is still buffered.
    std::vector<record::Error> Collect();
    // Whether Collect would find the first of those replies come already (or nothing to wait
    // for), so it waits no round trip; it may still wait the moments the rest take behind it.
    // Pairs given back count as come once read, or once written and a reply is waiting.
    bool Answered() const;

   private:
    friend class Client;
    struct State;
    explicit Sent(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  // HKEYS key, sent now, its reply read with Fields().
  std::unique_ptr<Sent> HKeysSent(std::string_view key);
  // A Sent with nothing written yet (Fields fails): its first pair takes a pooled connection.
  std::unique_ptr<Sent> Unsent();
  // HSET key field value and EXPIRE key seconds, in one round trip.
  record::Error HSetExpire(std::string_view key, std::string_view field, std::string_view value,
                           std::chrono::seconds expiration);

  const Options& options() const { return options_; }

 private:
  class Conn;
  class Pool;

  const Options options_;
  std::unique_ptr<Pool> pool_;
};

// Builds a client from these settings (a read time limit of timeoutSeconds, 3 s when 0 or
// less; a pool of poolSize connections, 10 when 0 or less) and PINGs it, holding the
// registry's write lock throughout. On success the client goes into the default slot (no
// name) or the "redis8" slot (name "redis8"); with any other name, the empty one included,
// it is kept nowhere. On failure no slot changes. Writes "redis err:%v" with the PING's
// outcome to standard output, without a line break, and returns the PING's error.
record::Error Init(std::string_view addr, std::string_view password, int64_t db, int64_t poolSize,
                   int64_t timeoutSeconds, std::optional<std::string_view> name = std::nullopt);

// Whether the command may be sent again: kConnection when no connection could be made, one
// broke or a time limit ran out (also waiting for a pooled connection), and while a restarted
// server is still loading its data. A reply of the error kind (a refused password, a wrong
// type, ...) and a bad address are kNone.
retry::Reason RetryReason(const record::Error& err);

// The client in the "redis8" slot, or nullptr when it was never filled.
std::shared_ptr<Client> Client8();
// The client in the default slot, or nullptr.
std::shared_ptr<Client> DefaultClient();
// Empties both slots: each client closes its connections once the last of its holders lets
// it go (a request in hand keeps the one it took). At shutdown, by the owner that filled them.
void Close();

}  // namespace redis
