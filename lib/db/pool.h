// The connection pool behind Database, and the statement runners that use it. Private to
// lib/db: it names Connector/C types.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <mysql.h>

#include "lib/db/db.h"
#include "lib/locks/locks.h"
#include "lib/record/error.h"

namespace db::detail {

// The error of the last call on a connection or a prepared statement, numbered by MySQL.
record::Error ConnError(MYSQL* conn);
record::Error StmtError(MYSQL_STMT* stmt);
struct Conn;
// The error for a packet of `bytes` that the connection's server would refuse (its
// max_allowed_packet), or none. Such a packet is never sent: the server drops the connection on
// it, which would read as a lost connection worth another attempt, and no attempt can succeed.
record::Error PacketTooLarge(const Conn* conn, uint64_t bytes);

// True for an error number after which a prepared statement is not run again: the server
// no longer knows it, or the client has lost track of it.
bool StmtGone(int number);

// Statements prepared on one connection, by their exact SQL text, so that a text run again
// costs one round trip instead of two. A statement is either here or out with the one call
// that runs it. Only the lease holding the connection touches it, so it has no lock. SQL texts
// come from callers: at most kMaxStatements are kept, and the one used longest ago is closed
// to make room.
class StmtCache {
 public:
  static constexpr size_t kMaxStatements = 32;

  struct Entry {
    std::string sql;
    MYSQL_STMT* stmt = nullptr;
  };

  StmtCache() = default;
  ~StmtCache() { Clear(); }
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // The statement for exactly this text, taken out; an empty entry when there is none.
  Entry Take(std::string_view sql);
  // Keeps a statement that is ready for its next execution.
  void Put(Entry entry);
  // Closes every statement.
  void Clear();
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;  // least recently used first
};

// One pooled connection with the statements prepared on it; they go with it.
struct Conn {
  explicit Conn(MYSQL* m) : mysql(m) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  MYSQL* const mysql;
  // The server's max_allowed_packet as read when the connection was made; 0: unknown.
  uint64_t maxPacket = 0;
  StmtCache stmts;
  // Statements that failed together with the connection: freed once it is closed, when
  // freeing them no longer talks to the server.
  std::vector<MYSQL_STMT*> retired;
};

class Pool;

// One connection taken from the pool; gives it back (or drops it when broken) on
// destruction.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~Lease() { Release(); }
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  MYSQL* get() const { return conn_ ? conn_->mysql : nullptr; }
  Conn* conn() const { return conn_.get(); }
  // Looks at an error of a call on this connection: one that means the connection can
  // no longer be trusted makes Release drop it instead of keeping it idle.
  void Note(const record::Error& err);
  // Hands back a statement taken from this connection's cache (or newly prepared on it)
  // once its execution is over: kept for the next call when reusable and the connection is
  // sound, closed otherwise.
  void ReturnStmt(StmtCache::Entry entry, bool reusable);
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool broken_ = false;
};

// Connections to one server. Open connections are bounded by maxOpen (when positive);
// at most maxIdle of them are kept between calls; none is retired by age. An idle
// connection that the server has closed meanwhile is dropped when it is next taken, and
// a new one is made in its place.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  record::Result<Lease> Acquire();
  void SetMaxIdle(int64_t n);
  void SetMaxOpen(int64_t n);
  PoolStats Stats();
  void Close();

 private:
  friend class Lease;
  void Put(std::unique_ptr<Conn> conn, bool broken);
  record::Result<MYSQL*> Connect();

  const Options options_;

  locks::Mutex mu_;
  std::condition_variable freed_;            // signalled when a connection is given back or dropped
  std::vector<std::unique_ptr<Conn>> idle_ PW_GUARDED_BY(mu_);
  int64_t open_ PW_GUARDED_BY(mu_) = 0;  // idle and in use
  int64_t maxIdle_ PW_GUARDED_BY(mu_) = 2;
  int64_t maxOpen_ PW_GUARDED_BY(mu_) = 0;  // 0: no limit
  bool closed_ PW_GUARDED_BY(mu_) = false;
};

// What runs a statement needs until its rows are read.
struct RowsState {
  Lease lease;
  MYSQL_RES* res = nullptr;    // plain-text statements
  MYSQL_STMT* stmt = nullptr;  // prepared statements, out of the lease's cache
  std::string sql;             // stmt's text, its key in the cache
  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> buffers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  std::vector<std::string> columns;
  std::vector<Raw> values;
  record::Error err;
  bool closed = false;

  RowsState() = default;
  RowsState(const RowsState&) = delete;
  RowsState& operator=(const RowsState&) = delete;
  ~RowsState() { Close(); }

  bool Next();
  void Close();
};

// Runs a statement that returns no rows (rows it does return are read and dropped).
record::Result<ExecResult> RunExec(Lease& lease, std::string_view sql, const Args& args);
// Runs a statement and opens its rows.
record::Result<std::unique_ptr<RowsState>> RunQuery(Lease lease, std::string_view sql,
                                                    const Args& args);

}  // namespace db::detail
