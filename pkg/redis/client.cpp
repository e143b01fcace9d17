#include "pkg/redis/client.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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

// An idle connection has nothing to read: data or a hang-up means the server closed it.
bool StillOpen(const redisContext* c) {
  if (c->err != 0 || c->fd < 0) return false;
  pollfd p{};
  p.fd = c->fd;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) == 0;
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

// Up to size connections; idle ones are kept for the next command.
class Client::Pool {
 public:
  explicit Pool(const Options& o)
      : options_(o),
        size_(o.PoolSize > 0 ? o.PoolSize : kDefaultPoolSize),
        readTimeout_(o.ReadTimeout.count() > 0 ? o.ReadTimeout : kDefaultReadTimeout) {}

  ~Pool() {
    for (redisContext* c : idle_) redisFree(c);
  }

  // Runs one command on a pooled connection and returns its reply; a reply of the error
  // kind becomes the error.
  record::Result<ReplyPtr> Command(const std::vector<std::string_view>& args) {
    auto conn = Acquire();
    if (!conn.ok()) return conn.error();
    ContextPtr c(*conn);
    auto reply = Run(c.get(), args);
    Release(c.release());
    return reply;
  }

  // Writes the commands to a pooled connection and returns the connection, whose replies the
  // caller reads with Read and which it gives back with Release. A failure (no connection, a
  // failed write): the error, and the connection is given back.
  record::Result<redisContext*> Begin(const std::vector<std::vector<std::string_view>>& commands) {
    auto conn = Acquire();
    if (!conn.ok()) return conn.error();
    if (auto err = Write(*conn, commands)) {
      Release(*conn);
      return err;
    }
    return *conn;
  }

  // Writes the commands to a connection held, all of them before it returns, without reading.
  record::Error Write(redisContext* c, const std::vector<std::vector<std::string_view>>& commands) {
    for (const auto& args : commands) {
      if (!Append(c, args)) return IoError(c);
    }
    if (!Flush(c)) return IoError(c);
    return record::Error();
  }

  // The next reply on a connection held; a reply of the error kind becomes the error.
  record::Result<ReplyPtr> Read(redisContext* c) {
    // hiredis writes what is buffered before it reads: nothing is, so it never calls write(2).
    if (!Flush(c)) return IoError(c);
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) return IoError(c);
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) return record::Error(std::string(reply->str, reply->len));
    return reply;
  }

  // A connection that failed on the wire is closed; the next command gets a new one.
  void Release(redisContext* c) {
    locks::UniqueLock lock(mu_);
    if (c->err != 0) {
      --open_;
      lock.unlock();
      redisFree(c);
    } else {
      idle_.push_back(c);
      lock.unlock();
    }
    freed_.notify_one();
  }

  // Runs the commands on one pooled connection in one round trip: all are written before the
  // first reply is read. Their replies in order; the first failure (of the wire, or a reply of
  // the error kind) becomes the error, after every reply was read.
  record::Result<std::vector<ReplyPtr>> Pipeline(
      const std::vector<std::vector<std::string_view>>& commands) {
    auto conn = Acquire();
    if (!conn.ok()) return conn.error();
    ContextPtr c(*conn);
    auto replies = RunAll(c.get(), commands);
    Release(c.release());
    return replies;
  }

 private:
  record::Result<std::vector<ReplyPtr>> RunAll(
      redisContext* c, const std::vector<std::vector<std::string_view>>& commands) {
    if (auto err = Write(c, commands)) return err;
    std::vector<ReplyPtr> replies;
    record::Error first;
    for (size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) return IoError(c);
      ReplyPtr reply(static_cast<redisReply*>(raw));
      if (reply->type == REDIS_REPLY_ERROR && !first) {
        first = record::Error(std::string(reply->str, reply->len));
      }
      replies.push_back(std::move(reply));
    }
    if (first) return first;
    return replies;
  }

  // Adds the command to the connection's output buffer; false when it could not be built.
  static bool Append(redisContext* c, const std::vector<std::string_view>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (std::string_view a : args) {
      argv.push_back(a.data() != nullptr ? a.data() : "");
      lens.push_back(a.size());
    }
    return redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) ==
           REDIS_OK;
  }

  record::Error IoError(const redisContext* c) const {
    return record::Error(record::Sprintf("redis %s: %s", options_.Addr, c->errstr), c->err);
  }

  record::Result<ReplyPtr> Run(redisContext* c, const std::vector<std::string_view>& args) {
    if (auto err = Write(c, {args})) return err;
    return Read(c);
  }

  record::Result<redisContext*> Connect() {
    auto hp = SplitAddr(options_.Addr);
    if (!hp.ok()) return hp.error();
    ContextPtr c(
        redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(options_.ConnectTimeout)));
    if (!c) return record::Error("redis: out of memory");
    if (c->err != 0) {
      return record::Error(record::Sprintf("dial redis %s: %s", options_.Addr, c->errstr),
                           c->err);
    }
    if (redisSetTimeout(c.get(), ToTimeval(readTimeout_)) != REDIS_OK) return IoError(c.get());
    if (!options_.Password.empty()) {
      auto reply = Run(c.get(), {"AUTH", options_.Password});
      if (!reply.ok()) return reply.error();
    }
    if (options_.DB != 0) {
      std::string db = std::to_string(options_.DB);
      auto reply = Run(c.get(), {"SELECT", db});
      if (!reply.ok()) return reply.error();
    }
    return c.release();
  }

  record::Result<redisContext*> Acquire() {
    locks::UniqueLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + readTimeout_ + kPoolWaitExtra;
    for (;;) {
      if (!idle_.empty()) {
        redisContext* c = idle_.back();
        idle_.pop_back();
        lock.unlock();
        if (StillOpen(c)) return c;
        redisFree(c);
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
  std::vector<redisContext*> idle_ PW_GUARDED_BY(mu_);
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
  redisContext* conn = nullptr;  // the connection held, or null
  record::Error err;             // the HKEYS write's failure
  bool keysUnread = false;       // HKEYS' reply is the next one on conn
  size_t pending = 0;            // HSET+EXPIRE pairs written on conn, their replies unread
  std::vector<record::Error> failed;  // pairs of a connection that broke, not collected yet

  // Reads the replies of the pairs written: the first failure of each pair, or none.
  std::vector<record::Error> Drain() {
    std::vector<record::Error> out;
    if (conn == nullptr) return out;
    if (keysUnread) {
      keysUnread = false;
      (void)pool->Read(conn);
    }
    out.reserve(pending);
    for (; pending > 0; --pending) {
      record::Error pair;
      for (int i = 0; i < 2; ++i) {
        // After a failure on the wire every read fails at once, and the rest carry its error.
        auto reply = pool->Read(conn);
        if (!reply.ok() && !pair) pair = reply.error();
      }
      out.push_back(std::move(pair));
    }
    return out;
  }
};

Client::Sent::Sent(std::unique_ptr<State> state) : state_(std::move(state)) {}

Client::Sent::~Sent() {
  (void)state_->Drain();
  if (state_->conn != nullptr) state_->pool->Release(state_->conn);
}

record::Result<std::vector<std::string>> Client::Sent::Fields() {
  if (!state_->keysUnread) {
    if (state_->err) return state_->err;
    return record::Error("redis: reply already read");
  }
  state_->keysUnread = false;
  auto reply = state_->pool->Read(state_->conn);
  if (!reply.ok()) return reply.error();
  return fieldsOf(reply->get());
}

record::Error Client::Sent::HSetExpire(std::string_view key, std::string_view field,
                                       std::string_view value, std::chrono::seconds expiration) {
  return HSetExpire(key, std::vector<std::string>{std::string(field)}, value, expiration);
}

record::Error Client::Sent::HSetExpire(std::string_view key,
                                       const std::vector<std::string>& fields,
                                       std::string_view value, std::chrono::seconds expiration) {
  const std::string ex = std::to_string(expiration.count());
  std::vector<std::string_view> hset = {"HSET", key};
  hset.reserve(2 + 2 * fields.size());
  for (const std::string& field : fields) {
    hset.push_back(field);
    hset.push_back(value);
  }
  const std::vector<std::vector<std::string_view>> commands = {std::move(hset),
                                                               {"EXPIRE", key, ex}};
  State& s = *state_;
  if (s.conn != nullptr && s.conn->err != 0) {
    // Broken: what was written on it failed (Collect says so first, in its order); the pair
    // goes on a new connection.
    for (auto& err : s.Drain()) s.failed.push_back(std::move(err));
    s.pool->Release(s.conn);
    s.conn = nullptr;
  }
  if (s.conn == nullptr) {
    auto conn = s.pool->Begin(commands);
    if (!conn.ok()) return conn.error();
    s.conn = *conn;
  } else if (auto err = s.pool->Write(s.conn, commands)) {
    return err;
  }
  ++s.pending;
  return record::Error();
}

std::vector<record::Error> Client::Sent::Collect() {
  std::vector<record::Error> out = std::move(state_->failed);
  state_->failed.clear();
  for (auto& err : state_->Drain()) out.push_back(std::move(err));
  return out;
}

bool Client::Sent::Answered() const {
  const State& s = *state_;
  if (s.conn == nullptr || s.conn->err != 0 || (s.pending == 0 && !s.keysUnread)) return true;
  // Read off the socket already and not yet parsed, or waiting on it.
  if (s.conn->reader != nullptr && s.conn->reader->len > s.conn->reader->pos) return true;
  pollfd p{};
  p.fd = s.conn->fd;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) > 0;
}

std::unique_ptr<Client::Sent> Client::HKeysSent(std::string_view key) {
  auto state = std::make_unique<Sent::State>();
  state->pool = pool_.get();
  auto conn = pool_->Begin({{"HKEYS", key}});
  if (conn.ok()) {
    state->conn = *conn;
    state->keysUnread = true;
  } else {
    state->err = conn.error();
  }
  return std::unique_ptr<Sent>(new Sent(std::move(state)));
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
