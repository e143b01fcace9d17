// Running one statement on a leased connection: as plain text without arguments, as a
// prepared statement with them.
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include <mysqld_error.h>

#include "lib/db/pool.h"
#include "lib/record/print.h"

namespace db::detail {

namespace {

// Result buffers start at the column's declared width, within these bounds, and grow
// when a value does not fit.
constexpr unsigned long kMinBuffer = 64;
constexpr unsigned long kMaxFirstBuffer = 4096;

struct ResFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResFreer>;

// The size of a length-encoded integer in the client/server protocol.
uint64_t lengthSize(uint64_t n) {
  if (n < 251) return 1;
  if (n < (1U << 16)) return 3;
  if (n < (1U << 24)) return 4;
  return 9;
}

// The size of the packet that executes a prepared statement with args: command, statement
// id, flags, iteration count, the NULL bitmap, the types and the values.
uint64_t executePacket(const Args& args) {
  uint64_t bytes = 1 + 4 + 1 + 4 + (args.size() + 7) / 8 + 1 + 2 * args.size();
  for (const Value& v : args) {
    std::visit(
        [&bytes](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            bytes += lengthSize(x.size()) + x.size();
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            bytes += 8;
          }
        },
        v.get());
  }
  return bytes;
}

// Checks a packet before it is sent. A refusal leaves the connection (and a statement already
// prepared) as sound as before, so the lease is not told.
record::Error checkPacket(const Lease& lease, uint64_t bytes) {
  return PacketTooLarge(lease.conn(), bytes);
}

// Binds args to the statement's marks. The binds point into args, which outlive the
// execution.
record::Error BindParams(MYSQL_STMT* stmt, const Args& args, std::vector<MYSQL_BIND>& binds) {
  unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return record::Error(record::Sprintf("sql: expected %d arguments, got %d",
                                         static_cast<int64_t>(want),
                                         static_cast<int64_t>(args.size())));
  }
  binds.assign(args.size(), MYSQL_BIND{});
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::visit(
        [&b](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<int64_t*>(&v);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<uint64_t*>(&v);
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<T, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          } else {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = static_cast<unsigned long>(v.size());
          }
        },
        args[i].get());
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) return StmtError(stmt);
  return {};
}

// A new statement for sql on the lease's connection. When the server has no room left for
// another statement, this connection's cached ones are closed to make room, and the prepare
// is tried once more.
record::Result<MYSQL_STMT*> Prepare(Lease& lease, std::string_view sql) {
  if (record::Error err = checkPacket(lease, sql.size() + 1)) return err;
  for (bool retried = false;; retried = true) {
    MYSQL_STMT* stmt = mysql_stmt_init(lease.get());
    if (stmt == nullptr) {
      record::Error err = ConnError(lease.get());
      lease.Note(err);
      return err;
    }
    if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) == 0) {
      return stmt;
    }
    record::Error err = StmtError(stmt);
    lease.Note(err);
    // A statement that did not prepare is never kept.
    lease.ReturnStmt({std::string(), stmt}, false);
    if (err.code() != ER_MAX_PREPARED_STMT_COUNT_REACHED || retried ||
        lease.conn()->stmts.size() == 0) {
      return err;
    }
    lease.conn()->stmts.Clear();
  }
}

// Executes sql with args through the connection's statement for that text, prepared first
// when there is none. On success *out holds the statement, to be handed back with
// Lease::ReturnStmt; on failure it has been handed back already, and the lease told about
// the error.
record::Error Execute(Lease& lease, std::string_view sql, const Args& args, StmtCache::Entry* out) {
  StmtCache::Entry entry = lease.conn()->stmts.Take(sql);
  if (entry.stmt == nullptr) {
    auto stmt = Prepare(lease, sql);
    if (!stmt.ok()) return stmt.error();
    entry = {std::string(sql), *stmt};
  }
  if (record::Error err = checkPacket(lease, executePacket(args))) {
    lease.ReturnStmt(std::move(entry), true);
    return err;
  }
  std::vector<MYSQL_BIND> binds;
  record::Error err = BindParams(entry.stmt, args, binds);
  if (!err && mysql_stmt_execute(entry.stmt)) err = StmtError(entry.stmt);
  if (err) {
    lease.Note(err);
    // A failure of the statement itself (a duplicate key, a wrong argument count) leaves it
    // prepared and ready for the next call.
    lease.ReturnStmt(std::move(entry), !StmtGone(err.code()));
    return err;
  }
  *out = std::move(entry);
  return {};
}

// The error left by mysql_stmt_free_result: it clears the errors of both handles before it
// reads the rest of the rows, so any error now comes from that read.
record::Error FreeError(const Lease& lease, MYSQL_STMT* stmt) {
  if (mysql_stmt_errno(stmt)) return StmtError(stmt);
  if (lease.get() != nullptr && mysql_errno(lease.get())) return ConnError(lease.get());
  return {};
}

std::vector<std::string> ColumnNames(MYSQL_RES* meta) {
  std::vector<std::string> names;
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  names.reserve(n);
  for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

}  // namespace

record::Result<ExecResult> RunExec(Lease& lease, std::string_view sql, const Args& args) {
  if (args.empty()) {
    MYSQL* conn = lease.get();
    if (record::Error err = checkPacket(lease, sql.size() + 1)) return err;
    if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size()))) {
      record::Error err = ConnError(conn);
      lease.Note(err);
      return err;
    }
    if (mysql_field_count(conn) > 0) {
      // Rows nobody asked for are read and dropped so the connection is free again.
      ResPtr res(mysql_use_result(conn));
      if (res) {
        while (mysql_fetch_row(res.get()) != nullptr) {
        }
      }
      if (mysql_errno(conn)) {
        record::Error err = ConnError(conn);
        lease.Note(err);
        return err;
      }
    }
    return ExecResult(static_cast<int64_t>(mysql_affected_rows(conn)),
                      static_cast<int64_t>(mysql_insert_id(conn)));
  }
  StmtCache::Entry stmt;
  if (record::Error err = Execute(lease, sql, args, &stmt)) return err;
  ExecResult out(static_cast<int64_t>(mysql_stmt_affected_rows(stmt.stmt)),
                 static_cast<int64_t>(mysql_stmt_insert_id(stmt.stmt)));
  bool reusable = true;
  if (mysql_stmt_field_count(stmt.stmt) > 0) {
    // Rows nobody asked for are read and dropped so the statement and the connection are
    // ready for the next call.
    mysql_stmt_free_result(stmt.stmt);
    if (record::Error err = FreeError(lease, stmt.stmt)) {
      lease.Note(err);
      reusable = false;
    }
  }
  lease.ReturnStmt(std::move(stmt), reusable);
  return out;
}

record::Result<std::unique_ptr<RowsState>> RunQuery(Lease lease, std::string_view sql,
                                                    const Args& args) {
  auto state = std::make_unique<RowsState>();
  if (args.empty()) {
    MYSQL* conn = lease.get();
    if (record::Error err = checkPacket(lease, sql.size() + 1)) return err;
    if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size()))) {
      record::Error err = ConnError(conn);
      lease.Note(err);
      return err;
    }
    if (mysql_field_count(conn) > 0) {
      state->res = mysql_use_result(conn);
      if (state->res == nullptr) {
        record::Error err = ConnError(conn);
        lease.Note(err);
        return err;
      }
      state->columns = ColumnNames(state->res);
    }
    state->lease = std::move(lease);
    if (state->res == nullptr) state->Close();
    return state;
  }

  StmtCache::Entry stmt;
  if (record::Error err = Execute(lease, sql, args, &stmt)) return err;
  // The columns are read and bound again on every execution: a statement taken from the
  // cache may deliver other widths (or types) than last time.
  ResPtr meta(mysql_stmt_result_metadata(stmt.stmt));
  if (!meta) {
    lease.ReturnStmt(std::move(stmt), true);
    state->lease = std::move(lease);
    state->Close();
    return state;
  }
  state->columns = ColumnNames(meta.get());
  const size_t n = state->columns.size();
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  state->binds.assign(n, MYSQL_BIND{});
  state->buffers.resize(n);
  state->lengths.assign(n, 0);
  state->nulls.assign(n, 0);
  state->errors.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // Every value is read as its text form, as a plain-text statement would deliver it.
    state->buffers[i].resize(
        std::clamp<unsigned long>(fields[i].length + 1, kMinBuffer, kMaxFirstBuffer));
    MYSQL_BIND& b = state->binds[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = state->buffers[i].data();
    b.buffer_length = static_cast<unsigned long>(state->buffers[i].size());
    b.length = &state->lengths[i];
    b.is_null = &state->nulls[i];
    b.error = &state->errors[i];
  }
  if (mysql_stmt_bind_result(stmt.stmt, state->binds.data())) {
    record::Error err = StmtError(stmt.stmt);
    lease.Note(err);
    lease.ReturnStmt(std::move(stmt), false);
    return err;
  }
  state->stmt = stmt.stmt;
  state->sql = std::move(stmt.sql);
  state->lease = std::move(lease);
  return state;
}

bool RowsState::Next() {
  if (closed) return false;
  values.clear();
  if (res != nullptr) {
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row == nullptr) {
      if (mysql_errno(lease.get())) {
        err = ConnError(lease.get());
        lease.Note(err);
      }
      Close();
      return false;
    }
    unsigned long* len = mysql_fetch_lengths(res);
    values.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      if (row[i] == nullptr)
        values.emplace_back(std::nullopt);
      else
        values.emplace_back(std::string_view(row[i], len[i]));
    }
    return true;
  }
  if (stmt == nullptr) {
    Close();
    return false;
  }
  int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) {
    Close();
    return false;
  }
  if (rc == 1) {
    // A row that could not be read (an error the server sent instead of it, a lost
    // connection) leaves its error on the connection, not on the statement.
    err = mysql_stmt_errno(stmt) ? StmtError(stmt) : ConnError(lease.get());
    lease.Note(err);
    Close();
    return false;
  }
  bool rebind = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!nulls[i] && lengths[i] > buffers[i].size()) {
      buffers[i].resize(lengths[i]);
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = static_cast<unsigned long>(buffers[i].size());
      if (mysql_stmt_fetch_column(stmt, &binds[i], static_cast<unsigned>(i), 0)) {
        err = StmtError(stmt);
        lease.Note(err);
        Close();
        return false;
      }
      rebind = true;
    }
  }
  if (rebind && mysql_stmt_bind_result(stmt, binds.data())) {
    err = StmtError(stmt);
    lease.Note(err);
    Close();
    return false;
  }
  values.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (nulls[i])
      values.emplace_back(std::nullopt);
    else
      values.emplace_back(std::string_view(buffers[i].data(), lengths[i]));
  }
  return true;
}

void RowsState::Close() {
  if (closed) return;
  closed = true;
  values.clear();
  if (res != nullptr) {
    // Reads what is left of the rows, so the connection can serve the next call.
    mysql_free_result(res);
    res = nullptr;
    if (lease.get() != nullptr && mysql_errno(lease.get())) lease.Note(ConnError(lease.get()));
  }
  if (stmt != nullptr) {
    // Reads what is left of the rows; the statement then goes back to its connection's
    // cache, unless reading its rows failed and it may be in any state.
    mysql_stmt_free_result(stmt);
    bool reusable = !err;
    if (record::Error freeErr = FreeError(lease, stmt)) {
      lease.Note(freeErr);
      reusable = false;
    }
    lease.ReturnStmt({std::move(sql), stmt}, reusable);
    stmt = nullptr;
  }
  lease.Release();
}

}  // namespace db::detail
