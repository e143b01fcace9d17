#include "pkg/redis/client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

// sds.h (which hiredis.h includes) declares its functions without C linkage.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "lib/locks/locks.h"
#include "lib/record/print.h"
#include "lib/record/text.h"

namespace redis {

namespace {

constexpr std::chrono::milliseconds kDefaultReadTimeout{std::chrono::seconds(3)};
// A caller waits this much longer than one reply may take for a free connection.
constexpr std::chrono::milliseconds kPoolWaitExtra{std::chrono::seconds(1)};

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Writes what the commands appended to the connection's output buffer, all of it, before it
// returns. hiredis would write it with write(2), which raises SIGPIPE on a connection the
// server has closed and ends the process; send(2) with MSG_NOSIGNAL gives EPIPE instead, with
// no signal state of the thread or the process touched. A failure is the connection's error,
// as hiredis sets it (the pool closes such a connection when it is given back).
bool Flush(redisContext* c) {
  if (c->err != 0) return false;
  while (sdslen(c->obuf) > 0) {
    const ssize_t n = ::send(c->fd, c->obuf, sdslen(c->obuf), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: the send time limit ran out, as hiredis treats it on a blocking connection.
      c->err = REDIS_ERR_IO;
      std::snprintf(c->errstr, sizeof c->errstr, "%s", std::strerror(errno));
      return false;
    }
    if (static_cast<size_t>(n) == sdslen(c->obuf)) {
      sdsclear(c->obuf);
    } else {
      sdsrange(c->obuf, static_cast<int>(n), -1);
    }
  }
  return true;
}

struct HostPort {
  std::string host;
  int port = 0;
};

record::Result<HostPort> SplitAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) {
    return record::Error(record::Sprintf("redis: address %q has no port", addr));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  if (record::ParseDigits(portText, port) != record::NumError::kNone || port < 1 || port > 65535) {
    return record::Error(record::Sprintf("redis: address %q has no valid port", addr));
  }
  if (host.empty()) host = "localhost";
  return HostPort{std::string(host), port};
}

}  // namespace

// Replies due on a connection to a Sent that gave it back before reading them. They come
// before the replies of whoever holds the connection next, so whichever thread reads on it
// next reads them first; the Sent's Collect reads them itself if nobody has yet.
struct Owed {
  explicit Owed(size_t n) : pairs(n) {}
  const size_t pairs;                 // HSET+EXPIRE pairs, two replies each
  std::vector<record::Error> errs;    // one per pair, set before done
  std::atomic<bool> done{false};
};

// One connection of the pool. Its holder uses it, and so may a thread reading the replies owed
// on it (which come before the holder's own): one of them on the wire at a time.
class Client::Conn {
 public:
  Conn(redisContext* c, const std::string& addr) : ctx_(c), addr_(addr) {}
  ~Conn() {
    locks::MutexLock lock(mu_);
    failOwed(record::Error("redis: connection closed", REDIS_ERR_EOF));
    redisFree(ctx_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Appends the commands behind whatever is buffered and writes it all before it returns;
  // with later, they stay buffered and go out with the next write on the connection.
  record::Error Write(const std::vector<std::vector<std::string_view>>& commands,
                      bool later = false) {
    locks::MutexLock lock(mu_);
    for (const auto& args : commands) {
      if (!append(args)) return ioError();
    }
    buffered_ += commands.size();
    if (later) return record::Error();
    return flush() ? record::Error() : ioError();
  }

  // The holder's next reply, once what is owed before it has been read; a reply of the error
  // kind becomes the error.
  record::Result<ReplyPtr> Read() {
    locks::MutexLock lock(mu_);
    readOwed();
    return readOne();
  }

  // The replies of n HSET+EXPIRE pairs the holder wrote, once what is owed before them has been
  // read: the first failure of each pair, or none.
  std::vector<record::Error> ReadPairs(size_t n) {
    locks::MutexLock lock(mu_);
    readOwed();
    return readPairs(n);
  }

  // The replies of pairs the holder wrote, due to whoever reads after it gives the connection
  // back.
  void Owe(std::shared_ptr<Owed> owed) {
    locks::MutexLock lock(mu_);
    if (ctx_->err != 0) {
      fail(*owed, ioError());
      return;
    }
    owed_.push_back(std::move(owed));
  }

  // Reads what is owed, owed and everything given back after it as well, writing first what
  // is still buffered: all of it went out before that write's end, so its replies come in the
  // same round trip, and their readers find them done instead of each waiting for a turn.
  void Settle(const Owed& owed) {
    if (owed.done.load(std::memory_order_acquire)) return;
    locks::MutexLock lock(mu_);
    if (owed.done.load(std::memory_order_acquire)) return;
    if (!flush()) {
      failOwed(ioError());
      return;
    }
    readOwed();
  }

  // Writes what is buffered once it holds at least `commands` commands.
  void FlushFrom(size_t commands) {
    locks::MutexLock lock(mu_);
    if (buffered_ >= commands && !flush()) failOwed(ioError());
  }

  // Whether the replies owed come (read already, or the first reply after the holder's on the
  // socket with nothing left unwritten).
  bool OwedCome(const Owed& owed) {
    if (owed.done.load(std::memory_order_acquire)) return true;
    locks::MutexLock lock(mu_);
    if (owed.done.load(std::memory_order_acquire) || ctx_->err != 0) return true;
    if (buffered_ > 0) return false;
    return readable();
  }

  bool Broken() {
    locks::MutexLock lock(mu_);
    return ctx_->err != 0;
  }

  // Whether the reply the holder waits for, or the first of those owed, has come: parsed and
  // not taken, or on the socket.
  bool ReplyCome() {
    locks::MutexLock lock(mu_);
    if (ctx_->err != 0) return true;
    return readable();
  }

  // Whether the server still has an idle connection open: a hang-up says it closed it, and so
  // does data when nothing written is unanswered (replies owed to an earlier holder may be
  // waiting on it).
  bool StillOpen() {
    locks::MutexLock lock(mu_);
    if (ctx_->err != 0 || ctx_->fd < 0) return false;
    pollfd p{};
    p.fd = ctx_->fd;
    p.events = POLLIN | POLLRDHUP;
    if (::poll(&p, 1, 0) == 0) return true;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    return inFlight_ > 0;
  }

 private:
  bool append(const std::vector<std::string_view>& args) PW_REQUIRES(mu_) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (std::string_view a : args) {
      argv.push_back(a.data() != nullptr ? a.data() : "");
      lens.push_back(a.size());
    }
    return redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(),
                                  lens.data()) == REDIS_OK;
  }

  // A reply parsed and not taken, or data on the socket.
  bool readable() PW_REQUIRES(mu_) {
    if (ctx_->reader != nullptr && ctx_->reader->len > ctx_->reader->pos) return true;
    pollfd p{};
    p.fd = ctx_->fd;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) > 0;
  }

  bool flush() PW_REQUIRES(mu_) {
    if (!Flush(ctx_)) return false;
    inFlight_ += buffered_;
    buffered_ = 0;
    return true;
  }

  record::Result<ReplyPtr> readOne() PW_REQUIRES(mu_) {
    // hiredis writes what is buffered before it reads; Flush writes it without SIGPIPE.
    if (!flush()) return ioError();
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return ioError();
    --inFlight_;
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) return record::Error(std::string(reply->str, reply->len));
    return reply;
  }

  // Reads every owed reply, in order.
  void readOwed() PW_REQUIRES(mu_) {
    while (!owed_.empty()) {
      std::shared_ptr<Owed> o = std::move(owed_.front());
      owed_.pop_front();
      o->errs = readPairs(o->pairs);
      o->done.store(true, std::memory_order_release);
    }
  }

  std::vector<record::Error> readPairs(size_t n) PW_REQUIRES(mu_) {
    std::vector<record::Error> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      record::Error pair;
      for (int r = 0; r < 2; ++r) {
        // After a failure on the wire every read fails at once, and the rest carry its error.
        auto reply = readOne();
        if (!reply.ok() && !pair) pair = reply.error();
      }
      out.push_back(std::move(pair));
    }
    return out;
  }

  void fail(Owed& o, const record::Error& err) PW_REQUIRES(mu_) {
    o.errs.assign(o.pairs, err);
    o.done.store(true, std::memory_order_release);
  }

  void failOwed(const record::Error& err) PW_REQUIRES(mu_) {
    for (auto& o : owed_) fail(*o, err);
    owed_.clear();
  }

  record::Error ioError() const PW_REQUIRES(mu_) {
    return record::Error(record::Sprintf("redis %s: %s", addr_, ctx_->errstr),
                         ctx_->err != 0 ? ctx_->err : REDIS_ERR_OTHER);
  }

  locks::Mutex mu_;
  redisContext* const ctx_ PW_PT_GUARDED_BY(mu_);
  const std::string& addr_;
  std::deque<std::shared_ptr<Owed>> owed_ PW_GUARDED_BY(mu_);
  size_t buffered_ PW_GUARDED_BY(mu_) = 0;  // commands appended, not yet written
  size_t inFlight_ PW_GUARDED_BY(mu_) = 0;  // commands written, replies unread
};

// Up to size connections; idle ones are kept for the next command, the one given back last
// taken first (so what a holder left buffered goes out with the next command).
class Client::Pool {
 public:
  explicit Pool(const Options& o)
      : options_(o),
        size_(o.PoolSize > 0 ? o.PoolSize : kDefaultPoolSize),
        readTimeout_(o.ReadTimeout.count() > 0 ? o.ReadTimeout : kDefaultReadTimeout) {}

  // Runs one command on a pooled connection and returns its reply; a reply of the error
  // kind becomes the error.
  record::Result<ReplyPtr> Command(const std::vector<std::string_view>& args) {
    auto conn = Acquire();
    if (!conn.ok()) return conn.error();
    if (auto err = (*conn)->Write({args})) {
      Release(std::move(*conn));
      return err;
    }
    auto reply = (*conn)->Read();
    Release(std::move(*conn));
    return reply;
  }

  // Writes the commands to a pooled connection and returns the connection, whose replies the
  // caller reads and which it gives back with Release. A failure (no connection, a failed
  // write): the error, and the connection is given back.
  record::Result<std::shared_ptr<Conn>> Begin(
      const std::vector<std::vector<std::string_view>>& commands, bool later = false) {
    auto conn = Acquire();
    if (!conn.ok()) return conn.error();
    if (auto err = (*conn)->Write(commands, later)) {
      Release(std::move(*conn));
      return err;
    }
    return std::move(*conn);
  }

  // A connection that failed on the wire is closed; the next command gets a new one.
  void Release(std::shared_ptr<Conn> c) {
    const bool broken = c->Broken();
    locks::UniqueLock lock(mu_);
    if (broken) {
      --open_;
      lock.unlock();
      c.reset();
    } else {
      idle_.push_back(std::move(c));
      lock.unlock();
    }
    freed_.notify_one();
  }

  // Runs the commands on one pooled connection in one round trip: all are written before the
  // first reply is read. Their replies in order; the first failure (of the wire, or a reply of
  // the error kind) becomes the error, after every reply was read.
  record::Result<std::vector<ReplyPtr>> Pipeline(
      const std::vector<std::vector<std::string_view>>& commands) {
    auto conn = Begin(commands);
    if (!conn.ok()) return conn.error();
    std::vector<ReplyPtr> replies;
    record::Error first;
    for (size_t i = 0; i < commands.size(); ++i) {
      auto reply = (*conn)->Read();
      if (!reply.ok()) {
        if (!first) first = reply.error();
        if ((*conn)->Broken()) break;
        continue;
      }
      replies.push_back(std::move(*reply));
    }
    Release(std::move(*conn));
    if (first) return first;
    return replies;
  }

 private:
  record::Error ConnError(const redisContext* c) const {
    return record::Error(record::Sprintf("redis %s: %s", options_.Addr, c->errstr), c->err);
  }

  record::Result<std::shared_ptr<Conn>> Connect() {
    auto hp = SplitAddr(options_.Addr);
    if (!hp.ok()) return hp.error();
    ContextPtr c(
        redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(options_.ConnectTimeout)));
    if (!c) return record::Error("redis: out of memory");
    if (c->err != 0) {
      return record::Error(record::Sprintf("dial redis %s: %s", options_.Addr, c->errstr),
                           c->err);
    }
    if (redisSetTimeout(c.get(), ToTimeval(readTimeout_)) != REDIS_OK) return ConnError(c.get());
    auto conn = std::make_shared<Conn>(c.release(), options_.Addr);
    // Before the pool shares it.
    auto run = [&conn](const std::vector<std::string_view>& args) {
      if (auto err = conn->Write({args})) return err;
      return conn->Read().error();
    };
    if (!options_.Password.empty()) {
      if (auto err = run({"AUTH", options_.Password})) return err;
    }
    if (options_.DB != 0) {
      const std::string db = std::to_string(options_.DB);
      if (auto err = run({"SELECT", db})) return err;
    }
    return conn;
  }

  record::Result<std::shared_ptr<Conn>> Acquire() {
    locks::UniqueLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + readTimeout_ + kPoolWaitExtra;
    for (;;) {
      if (!idle_.empty()) {
        std::shared_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (c->StillOpen()) return c;
        c.reset();
        lock.lock();
        --open_;
        continue;
      }
      if (open_ < size_) {
        ++open_;
        lock.unlock();
        auto c = Connect();
        if (!c.ok()) {
          lock.lock();
          --open_;
          freed_.notify_one();
        }
        return c;
      }
      if (freed_.wait_until(lock.native(), deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= size_) {
        // As a read that timed out: every connection is held up, often by a slow server.
        return record::Error("redis: connection pool timeout", REDIS_ERR_IO);
      }
    }
  }

  const Options& options_;
  const int64_t size_;
  const std::chrono::milliseconds readTimeout_;

  locks::Mutex mu_;
  std::condition_variable freed_;    // a connection was given back or closed
  std::vector<std::shared_ptr<Conn>> idle_ PW_GUARDED_BY(mu_);
  int64_t open_ PW_GUARDED_BY(mu_) = 0;  // idle and in use
};

Client::Client(Options options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>(options_)) {}

Client::~Client() = default;

record::Error Client::Ping() { return pool_->Command({"PING"}).error(); }

record::Error Client::Set(std::string_view key, std::string_view value,
                          std::chrono::seconds expiration) {
  if (expiration.count() <= 0) return pool_->Command({"SET", key, value}).error();
  std::string ex = std::to_string(expiration.count());
  return pool_->Command({"SET", key, value, "EX", ex}).error();
}

record::Result<bool> Client::SetNX(std::string_view key, std::string_view value,
                                   std::chrono::seconds expiration) {
  std::string ex = std::to_string(expiration.count());
  auto reply = expiration.count() > 0 ? pool_->Command({"SET", key, value, "EX", ex, "NX"})
                                      : pool_->Command({"SET", key, value, "NX"});
  if (!reply.ok()) return reply.error();
  // "OK" when set; a nil reply when the key already existed.
  return (*reply)->type == REDIS_REPLY_STATUS;
}

record::Result<int64_t> Client::HSet(std::string_view key, std::string_view field,
                                     std::string_view value) {
  auto reply = pool_->Command({"HSET", key, field, value});
  if (!reply.ok()) return reply.error();
  return static_cast<int64_t>((*reply)->integer);
}

record::Result<std::optional<std::string>> Client::Get(std::string_view key) {
  auto reply = pool_->Command({"GET", key});
  if (!reply.ok()) return reply.error();
  if ((*reply)->type != REDIS_REPLY_STRING) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*reply)->str, (*reply)->len));
}

record::Result<std::optional<std::string>> Client::HGet(std::string_view key,
                                                        std::string_view field) {
  auto reply = pool_->Command({"HGET", key, field});
  if (!reply.ok()) return reply.error();
  if ((*reply)->type != REDIS_REPLY_STRING) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*reply)->str, (*reply)->len));
}

namespace {

std::vector<std::string> fieldsOf(const redisReply* reply) {
  std::vector<std::string> fields;
  if (reply->type != REDIS_REPLY_ARRAY) return fields;
  for (size_t i = 0; i < reply->elements; ++i) {
    const redisReply* e = reply->element[i];
    if (e != nullptr && e->type == REDIS_REPLY_STRING) fields.emplace_back(e->str, e->len);
  }
  return fields;
}

}  // namespace

struct Client::Sent::State {
  Pool* pool = nullptr;
  std::shared_ptr<Conn> conn;    // the connection held, or null
  record::Error err;             // the HKEYS write's failure
  bool keysUnread = false;       // HKEYS' reply is the next one on conn
  size_t pending = 0;            // HSET+EXPIRE pairs written on conn, their replies unread
  std::vector<record::Error> failed;  // pairs of a connection that broke, not collected yet
  // Pairs whose connection went back to the pool before their replies were read.
  std::vector<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Owed>>> given;

  // Reads the replies of the pairs written on conn: the first failure of each pair, or none.
  std::vector<record::Error> Drain() {
    std::vector<record::Error> out;
    if (conn == nullptr) return out;
    if (keysUnread) {
      keysUnread = false;
      (void)conn->Read();
    }
    out = conn->ReadPairs(pending);
    pending = 0;
    return out;
  }
};

Client::Sent::Sent(std::unique_ptr<State> state) : state_(std::move(state)) {}

Client::Sent::~Sent() {
  (void)state_->Drain();
  if (state_->conn != nullptr) state_->pool->Release(std::move(state_->conn));
}

record::Result<std::vector<std::string>> Client::Sent::Fields() {
  if (!state_->keysUnread) {
    if (state_->err) return state_->err;
    return record::Error("redis: reply already read");
  }
  state_->keysUnread = false;
  auto reply = state_->conn->Read();
  if (!reply.ok()) return reply.error();
  return fieldsOf(reply->get());
}

record::Error Client::Sent::HSetExpire(std::string_view key, std::string_view field,
                                       std::string_view value, std::chrono::seconds expiration) {
  return HSetExpire(key, std::vector<std::string>{std::string(field)}, value, expiration);
}

record::Error Client::Sent::HSetExpire(std::string_view key,
                                       const std::vector<std::string>& fields,
                                       std::string_view value, std::chrono::seconds expiration,
                                       When when) {
  const std::string ex = std::to_string(expiration.count());
  std::vector<std::string_view> hset = {"HSET", key};
  hset.reserve(2 + 2 * fields.size());
  for (const std::string& field : fields) {
    hset.push_back(field);
    hset.push_back(value);
  }
  const std::vector<std::vector<std::string_view>> commands = {std::move(hset),
                                                               {"EXPIRE", key, ex}};
  const bool later = when == When::kWithNext;
  State& s = *state_;
  if (s.conn != nullptr && s.conn->Broken()) {
    // Broken: what was written on it failed (Collect says so first, in its order); the pair
    // goes on a new connection.
    for (auto& err : s.Drain()) s.failed.push_back(std::move(err));
    s.pool->Release(std::move(s.conn));
    s.conn = nullptr;
  }
  if (s.conn == nullptr) {
    auto conn = s.pool->Begin(commands, later);
    if (!conn.ok()) return conn.error();
    s.conn = std::move(*conn);
  } else if (auto err = s.conn->Write(commands, later)) {
    return err;
  }
  ++s.pending;
  return record::Error();
}

void Client::Sent::GiveBack() {
  State& s = *state_;
  if (s.conn == nullptr) return;
  if (s.keysUnread) {
    s.keysUnread = false;
    (void)s.conn->Read();
  }
  if (s.pending > 0) {
    auto owed = std::make_shared<Owed>(s.pending);
    s.pending = 0;
    s.conn->Owe(owed);
    s.given.emplace_back(s.conn, std::move(owed));
    // Enough waiting to be worth a send of their own, their replies read by whoever ends first.
    s.conn->FlushFrom(2 * kBufferedPairs);
  }
  s.pool->Release(std::move(s.conn));
  s.conn = nullptr;
}

std::vector<record::Error> Client::Sent::Collect() {
  State& s = *state_;
  std::vector<record::Error> out = std::move(s.failed);
  s.failed.clear();
  for (auto& [conn, owed] : s.given) {
    conn->Settle(*owed);
    for (auto& err : owed->errs) out.push_back(std::move(err));
  }
  s.given.clear();
  for (auto& err : s.Drain()) out.push_back(std::move(err));
  return out;
}

bool Client::Sent::Answered() const {
  const State& s = *state_;
  for (const auto& [conn, owed] : s.given) {
    // Read with the next command on that connection, or by Collect.
    if (!conn->OwedCome(*owed)) return false;
  }
  if (s.conn == nullptr || (s.pending == 0 && !s.keysUnread)) return true;
  return s.conn->ReplyCome();
}

std::unique_ptr<Client::Sent> Client::HKeysSent(std::string_view key) {
  auto state = std::make_unique<Sent::State>();
  state->pool = pool_.get();
  auto conn = pool_->Begin({{"HKEYS", key}});
  if (conn.ok()) {
    state->conn = std::move(*conn);
    state->keysUnread = true;
  } else {
    state->err = conn.error();
  }
  return std::unique_ptr<Sent>(new Sent(std::move(state)));
}

std::unique_ptr<Client::Sent> Client::Unsent() {
  auto state = std::make_unique<Sent::State>();
  state->pool = pool_.get();
  state->err = record::Error("redis: nothing was asked");
  return std::unique_ptr<Sent>(new Sent(std::move(state)));
}

record::Result<int64_t> Client::RaiseTo(std::string_view key, int64_t value,
                                        std::chrono::seconds expiration) {
  static constexpr std::string_view kScript =
      "local held = tonumber(redis.call('GET', KEYS[1])) or 0 "
      "if tonumber(ARGV[1]) > held then redis.call('SET', KEYS[1], ARGV[1]) end "
      "redis.call('EXPIRE', KEYS[1], ARGV[2]) "
      "return held";
  const std::string v = std::to_string(value);
  const std::string ex = std::to_string(std::max<int64_t>(expiration.count(), 1));
  auto reply = pool_->Command({"EVAL", kScript, "1", key, v, ex});
  if (!reply.ok()) return reply.error();
  if ((*reply)->type != REDIS_REPLY_INTEGER) {
    return record::Error(record::Sprintf("redis: EVAL on %q answered no number", key));
  }
  return static_cast<int64_t>((*reply)->integer);
}

record::Result<std::vector<std::string>> Client::HKeys(std::string_view key) {
  auto reply = pool_->Command({"HKEYS", key});
  if (!reply.ok()) return reply.error();
  return fieldsOf(reply->get());
}

record::Result<int64_t> Client::TTL(std::string_view key) {
  auto reply = pool_->Command({"TTL", key});
  if (!reply.ok()) return reply.error();
  return static_cast<int64_t>((*reply)->integer);
}

record::Error Client::HSetExpire(std::string_view key, std::string_view field,
                                 std::string_view value, std::chrono::seconds expiration) {
  const std::string ex = std::to_string(expiration.count());
  return pool_->Pipeline({{"HSET", key, field, value}, {"EXPIRE", key, ex}}).error();
}

retry::Reason RetryReason(const record::Error& err) {
  if (!err) return retry::Reason::kNone;
  switch (err.code()) {
    case REDIS_ERR_IO:
    case REDIS_ERR_EOF:
    case REDIS_ERR_OTHER:
      return retry::Reason::kConnection;
    default:
      break;
  }
  // The server's answer while it reads its data back after a restart.
  if (err.code() == 0 && err.text().starts_with("LOADING ")) return retry::Reason::kConnection;
  return retry::Reason::kNone;
}

}  // namespace redis
