/*
 * Lends out connections to one MySQL server and takes them back. Acquire gives a caller a Lease on
 * an idle connection or a new one, waiting when the limit is reached; Lease::Release passes it to
 * Put, which keeps it idle or closes it. An error reported through Note can mark the connection as
 * broken, and Put then closes it. Statements go back through ReturnStmt before the release. The
 * counters and the idle list are guarded by mu_, while connecting, probing and closing are done
 * with the lock let go.
 */
#include "lib/db/pool.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include "lib/record/print.h"

namespace db::detail {

namespace {

// The number goes into the error's code as well as its text, because BreaksConnection and StmtGone
// judge by the code.
record::Error MakeError(unsigned number, const char* state, const char* text) {
  return record::Error(record::Sprintf("Error %d (%s): %s", number, state, text),
                       static_cast<int>(number));
}

// Errors after which a connection is not given to the next caller: the client lost or
// could not trust the connection (Connector/C's own numbers), or the server
// closed it.
bool BreaksConnection(int number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) ||
         (number >= CER_MIN_ERROR && number <= CER_MAX_ERROR) || number == ER_CONNECTION_KILLED ||
         number == ER_SERVER_SHUTDOWN || number == ER_NET_READ_ERROR ||
         number == ER_NET_READ_INTERRUPTED || number == ER_NET_ERROR_ON_WRITE ||
         number == ER_NET_WRITE_INTERRUPTED || number == ER_NET_PACKET_TOO_LARGE;
}

// An idle connection has nothing to read: readable data or a hang-up means the server
// closed it (a timeout, a KILL, a restart) while it waited.
bool StillOpen(MYSQL* conn) {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(conn));
  // poll skips a negative descriptor and would return 0, which below means still open.
  if (p.fd < 0) return false;
  p.events = POLLIN;
  // A zero timeout makes this a glance, not a wait. A failed poll returns -1 and counts as closed,
  // at the cost of one new connection.
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

std::once_flag libraryOnce;

// The largest packet the server takes, 0 when it cannot be read (nothing is then checked).
uint64_t serverMaxPacket(MYSQL* conn) {
  static constexpr std::string_view kSql = "SELECT @@max_allowed_packet";
  if (mysql_real_query(conn, kSql.data(), static_cast<unsigned long>(kSql.size())) != 0) return 0;
  MYSQL_RES* res = mysql_store_result(conn);
  if (res == nullptr) return 0;
  uint64_t n = 0;
  if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) {
    n = std::strtoull(row[0], nullptr, 10);
  }
  mysql_free_result(res);
  return n;
}

}  // namespace

record::Error ConnError(MYSQL* conn) {
  return MakeError(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn));
}

record::Error StmtError(MYSQL_STMT* stmt) {
  return MakeError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

record::Error PacketTooLarge(const Conn* conn, uint64_t bytes) {
  if (conn == nullptr || conn->maxPacket == 0 || bytes <= conn->maxPacket) return {};
  // BreaksConnection lists this number, so a caller must not pass the error to Lease::Note:
  // nothing was sent, and a sound connection would be dropped.
  return MakeError(ER_NET_PACKET_TOO_LARGE, "08S01",
                   record::Sprintf("Got a packet bigger than 'max_allowed_packet' bytes (%d of "
                                   "at most %d, not sent)",
                                   bytes, conn->maxPacket)
                       .c_str());
}

bool StmtGone(int number) {
  return number == ER_UNKNOWN_STMT_HANDLER || number == ER_NEED_REPREPARE ||
         number == CR_NO_PREPARE_STMT || number == CR_STMT_CLOSED ||
         number == CR_NEW_STMT_METADATA || BreaksConnection(number);
}

StmtCache::Entry StmtCache::Take(std::string_view sql) {
  // Searches from the newest end; the index is tested before it is lowered, so an empty list is
  // never read. With Put adding at the back, running A out of A, B, C leaves B, C, A, and B is the
  // next to be closed.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].sql == sql) {
      Entry found = std::move(entries_[i]);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      return found;
    }
  }
  return {};
}

void StmtCache::Put(Entry entry) {
  if (entries_.size() >= kMaxStatements) {
    mysql_stmt_close(entries_.front().stmt);
    entries_.erase(entries_.begin());
  }
  entries_.push_back(std::move(entry));
}

void StmtCache::Clear() {
  for (Entry& e : entries_) mysql_stmt_close(e.stmt);
  entries_.clear();
}

Conn::~Conn() {
  // Closing the connection first leaves each statement a client-side handle to free: the
  // server drops a session's statements with it, and a broken connection is not read from
  // or written to again.
  mysql_close(mysql);
  stmts.Clear();
  for (MYSQL_STMT* s : retired) mysql_stmt_close(s);
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Gives back the connection held so far; overwriting conn_ directly would close it without
    // Put, and open_ would go on counting it.
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    broken_ = o.broken_;
  }
  return *this;
}

void Lease::Note(const record::Error& err) {
  if (err && BreaksConnection(err.code())) broken_ = true;
}

void Lease::ReturnStmt(StmtCache::Entry entry, bool reusable) {
  if (entry.stmt == nullptr) return;
  if (!conn_) {
    mysql_stmt_close(entry.stmt);
    return;
  }
  if (broken_) {
    // Closing it now could talk to the server over a broken connection; ~Conn frees it after
    // mysql_close.
    conn_->retired.push_back(entry.stmt);
    return;
  }
  // A statement with result sets still to come (a procedure call) is closed, which reads
  // them off the connection.
  if (!reusable || mysql_more_results(conn_->mysql)) {
    mysql_stmt_close(entry.stmt);
    return;
  }
  conn_->stmts.Put(std::move(entry));
}

void Lease::Release() {
  if (conn_ && pool_) pool_->Put(std::move(conn_), broken_);
  conn_.reset();
  pool_.reset();
}

Pool::Pool(Options options) : options_(std::move(options)) {
  // Connector/C's global set-up is not safe to race; do it before any connection.
  std::call_once(libraryOnce, [] { mysql_library_init(0, nullptr, nullptr); });
}

Pool::~Pool() = default;

record::Result<MYSQL*> Pool::Connect() {
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) return record::Error("mysql: out of memory", CR_OUT_OF_MEMORY);
  // "localhost" would otherwise mean the Unix socket; the worker always speaks TCP.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // Zero or less becomes one second; a bare cast would turn -1 into 4294967295.
  unsigned connectTimeout = static_cast<unsigned>(std::max(options_.ConnectTimeoutSeconds, 1));
  unsigned readTimeout = static_cast<unsigned>(std::max(options_.ReadTimeoutSeconds, 1));
  unsigned writeTimeout = static_cast<unsigned>(std::max(options_.WriteTimeoutSeconds, 1));
  // A server may not ask for our local files.
  unsigned localInfile = 0;
  mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  mysql_optionsv(conn, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, options_.Charset.c_str());
  if (mysql_real_connect(conn, options_.Host.c_str(), options_.User.c_str(),
                         options_.Password.c_str(),
                         options_.Database.empty() ? nullptr : options_.Database.c_str(),
                         options_.Port, nullptr, 0) == nullptr) {
    // The error is read first, since mysql_close frees the handle that holds it.
    record::Error err = ConnError(conn);
    mysql_close(conn);
    return err;
  }
  return conn;
}

record::Result<Lease> Pool::Acquire() {
  locks::UniqueLock lock(mu_);
  for (;;) {
    // Checked on every pass, because Close may have run while the lock was let go.
    if (closed_) return record::Error("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (StillOpen(conn->mysql)) return Lease(shared_from_this(), std::move(conn));
      // Closed without the lock but still counted, so the slot is not given away until the socket
      // is gone.
      conn.reset();
      lock.lock();
      --open_;
      freed_.notify_one();
      continue;
    }
    if (maxOpen_ > 0 && open_ >= maxOpen_) {
      freed_.wait(lock.native());
      continue;
    }
    // The slot is taken before the lock is let go. With maxOpen_ at 1, two callers could otherwise
    // both see open_ at 0 and both connect.
    ++open_;
    lock.unlock();
    auto conn = Connect();
    if (!conn.ok()) {
      lock.lock();
      --open_;
      freed_.notify_one();
      return conn.error();
    }
    auto made = std::make_unique<Conn>(*conn);
    made->maxPacket = serverMaxPacket(*conn);
    return Lease(shared_from_this(), std::move(made));
  }
}

void Pool::Put(std::unique_ptr<Conn> conn, bool broken) {
  locks::UniqueLock lock(mu_);
  // With maxIdle_ at 2 and two idle already, a third is closed even when sound. After Close, every
  // connection that comes back ends here.
  if (broken || closed_ || static_cast<int64_t>(idle_.size()) >= maxIdle_) {
    --open_;
    lock.unlock();
    conn.reset();
    freed_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  freed_.notify_one();
}

void Pool::SetMaxIdle(int64_t n) {
  // Declared outside the block so that the surplus is closed after the lock is released.
  std::vector<std::unique_ptr<Conn>> surplus;
  {
    locks::MutexLock lock(mu_);
    if (n <= 0) return;
    maxIdle_ = n;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    while (static_cast<int64_t>(idle_.size()) > maxIdle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  surplus.clear();
  freed_.notify_all();
}

// Only idle connections are trimmed. With 5 in use and a new limit of 3, open_ stays at 5 and
// Acquire makes no new connection until it falls below 3.
void Pool::SetMaxOpen(int64_t n) {
  std::vector<std::unique_ptr<Conn>> surplus;
  {
    locks::MutexLock lock(mu_);
    if (n <= 0) return;
    maxOpen_ = n;
    if (maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    while (static_cast<int64_t>(idle_.size()) > maxIdle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  surplus.clear();
  freed_.notify_all();
}

PoolStats Pool::Stats() {
  locks::MutexLock lock(mu_);
  PoolStats s;
  s.MaxOpenConnections = maxOpen_;
  s.OpenConnections = open_;
  s.Idle = static_cast<int64_t>(idle_.size());
  // Includes slots Acquire holds for a connection still being made or probed.
  s.InUse = open_ - s.Idle;
  return s;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    locks::MutexLock lock(mu_);
    closed_ = true;
    // Connections out on lease stay counted; Put closes them when they return.
    idle.swap(idle_);
    open_ -= static_cast<int64_t>(idle.size());
  }
  idle.clear();
  // All waiters have to wake, as each must see closed_ and return its error.
  freed_.notify_all();
}

}  // namespace db::detail
