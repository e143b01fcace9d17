/*
 * Runs statements for the Database handle and turns their results into cursors, single rows,
 * name-to-text maps or counts. Exec and Query are the base: each takes a lease on a connection
 * from the shared pool and passes it to the detail functions that talk to the server. The other
 * statement calls go through these two, and the procedure calls first build their text with
 * ProcCall. A handle without a pool gets the NotOpen() error from them.
 */
#include <memory>
#include <utility>

#include <errmsg.h>
#include <mysqld_error.h>

#include "lib/db/db.h"
#include "lib/db/pool.h"

namespace db {

namespace detail {
void Enqueue(const Database& db, std::string sql, Args args);
}  // namespace detail

namespace {

const record::Error& NotOpen() {
  static const record::Error err("sql: database is not open");
  return err;
}

std::string ProcCall(std::string_view name, const Args& args) {
  std::string sql = "EXEC ";
  sql += name;
  sql += ' ';
  sql += GetProcPlaceholder(static_cast<int64_t>(args.size()));
  return sql;
}

}  // namespace

// ---- Rows ----

Rows::Rows() = default;
// Defined here because db.h only declares RowsState, and unique_ptr needs the complete type to
// destroy it.
Rows::~Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::Rows(std::unique_ptr<detail::RowsState> state) : state_(std::move(state)) {}

bool Rows::Next() { return state_ && state_->Next(); }

const std::vector<Raw>& Rows::RawValues() const {
  // Gives a cursor without state something lasting to refer to, as the function returns a
  // reference.
  static const std::vector<Raw> none;
  return state_ ? state_->values : none;
}

record::Result<std::vector<std::string>> Rows::Columns() const {
  if (!state_) return record::Error("sql: Rows are closed");
  return state_->columns;
}

// A cursor without state reports no error here, and its Next() is false, so it looks like an empty
// result; Columns() does tell the two apart.
record::Error Rows::Err() const { return state_ ? state_->err : record::Error(); }

void Rows::Close() {
  if (state_) state_->Close();
}

record::Error Rows::ScanTargets(const detail::ScanTarget* targets, size_t n) {
  if (!state_ || state_->closed) return record::Error("sql: Rows are closed");
  // Columns without values mean that no row has been read yet. A result with no columns at all
  // passes on to ScanRow, which checks the count.
  if (state_->values.empty() && !state_->columns.empty()) {
    return record::Error("sql: Scan called without calling Next");
  }
  return detail::ScanRow(state_->columns, state_->values, targets, n);
}

// ---- Database ----

record::Result<Database> Database::Open(Options options) {
  if (options.Host.empty()) return record::Error("mysql: no server address given");
  if (options.Port == 0 || options.Port > 65535) {
    return record::Error("mysql: invalid server port " + std::to_string(options.Port));
  }
  return Database(std::make_shared<detail::Pool>(std::move(options)));
}

record::Error Database::Ping() const {
  if (!pool_) return NotOpen();
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  if (mysql_ping(lease->get())) {
    // The error is read from the connection while the lease still holds it, and Note tells the
    // lease about it before the lease ends.
    record::Error err = detail::ConnError(lease->get());
    lease->Note(err);
    return err;
  }
  return {};
}

void Database::SetMaxIdleConns(int64_t n) const {
  if (pool_) pool_->SetMaxIdle(n);
}

void Database::SetMaxOpenConns(int64_t n) const {
  if (pool_) pool_->SetMaxOpen(n);
}

PoolStats Database::Stats() const { return pool_ ? pool_->Stats() : PoolStats{}; }

record::Result<ExecResult> Database::Exec(std::string_view sql, const Args& args) const {
  if (!pool_) return NotOpen();
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  return detail::RunExec(*lease, sql, args);
}

record::Result<Rows> Database::Query(std::string_view sql, const Args& args) const {
  if (!pool_) return NotOpen();
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  // The lease moves on with the query instead of ending with this call, because the cursor goes on
  // reading from the connection.
  auto state = detail::RunQuery(std::move(*lease), sql, args);
  if (!state.ok()) return state.error();
  return Rows(std::move(*state));
}

Row Database::QueryRow(std::string_view sql, const Args& args) const {
  Row row;
  auto rows = Query(sql, args);
  if (!rows.ok()) {
    row.err_ = rows.error();
    return row;
  }
  if (!rows->Next()) {
    // Next() is false both for a failure and for an empty result, so the cursor's own error goes
    // first.
    row.err_ = rows->Err() ? rows->Err() : record::Error("sql: no rows in result set");
    return row;
  }
  row.columns_ = rows->Columns().value();
  const std::vector<Raw>& raw = rows->RawValues();
  row.values_.reserve(raw.size());
  for (const Raw& r : raw) {
    // The raw values are views that end with the cursor, so they are copied before Close(). NULL
    // stays nullopt, so Scan can still tell it from empty text.
    row.values_.push_back(r ? std::optional<std::string>(std::string(*r)) : std::nullopt);
  }
  rows->Close();
  row.raw_.reserve(row.values_.size());
  // The views are made only once values_ is full, since growing it could move the strings they
  // point into. Moving the Row keeps them valid, because a moved vector hands over its elements in
  // place.
  for (const auto& v : row.values_) row.raw_.push_back(v ? Raw(*v) : std::nullopt);
  return row;
}

bool IsNoRows(const record::Error& err) {
  // Compares with the exact text set in QueryRow, so the two must change together. The code test
  // keeps out numbered MySQL errors.
  return err && err.code() == 0 && err.text() == "sql: no rows in result set";
}

retry::Reason RetryReason(const record::Error& err) {
  if (!err) return retry::Reason::kNone;
  switch (err.code()) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
      return retry::Reason::kConnection;
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
      return retry::Reason::kLock;
    default:
      return retry::Reason::kNone;
  }
}

CountAndError Database::Insert(std::string_view sql, const Args& args) const {
  auto res = Exec(sql, args);
  if (!res.ok()) return {-1, res.error()};
  auto id = res->LastInsertId();
  if (!id.ok()) return {-1, id.error()};
  return {*id, {}};
}

CountAndError Database::Update(std::string_view sql, const Args& args) const {
  auto res = Exec(sql, args);
  if (!res.ok()) return {-1, res.error()};
  auto n = res->RowsAffected();
  // -1 keeps a failure apart from 0, which is a normal count for an update that matched no row.
  if (!n.ok()) return {-1, n.error()};
  return {*n, {}};
}

CountAndError Database::Delete(std::string_view sql, const Args& args) const {
  return Update(sql, args);
}

record::Result<Results> Database::Select(std::string_view sql, const Args& args) const {
  auto rows = Query(sql, args);
  if (!rows.ok()) return rows.error();
  auto columns = rows->Columns();
  if (!columns.ok()) {
    rows->Close();
    return columns.error();
  }
  Results out;
  while (rows->Next()) {
    OneRow row;
    const std::vector<Raw>& raw = rows->RawValues();
    for (size_t i = 0; i < raw.size() && i < columns->size(); ++i) {
      // A repeated column name overwrites the earlier one: for "SELECT a.id, b.id" the row has a
      // single "id", holding the value of b.
      row.Set((*columns)[i], raw[i] ? std::string(*raw[i]) : std::string());
    }
    out.push_back(std::move(row));
  }
  rows->Close();
  return out;
}

record::Result<OneRow> Database::SelectOne(std::string_view sql, const Args& args) const {
  auto rows = Select(sql, args);
  if (!rows.ok()) return rows.error();
  // No row is not an error here, unlike in QueryRow; callers test empty(). Select has by now read
  // the whole result, however many rows it has.
  if (rows->empty()) return OneRow();
  return std::move(rows->front());
}

CountAndError Database::ExecProc(std::string_view name, const Args& args) const {
  auto res = Exec(ProcCall(name, args), args);
  if (!res.ok()) return {0, res.error()};
  auto affected = res->RowsAffected();
  if (!affected.ok()) return {0, affected.error()};
  auto id = res->LastInsertId();
  if (id.ok()) return {*id, {}};
  return {*affected, {}};
}

record::Error Database::GetExecProcErr(std::string_view name, const Args& args) const {
  return ExecProc(name, args).Err;
}

record::Result<Rows> Database::ProcQuery(std::string_view name, const Args& args) const {
  return Query(ProcCall(name, args), args);
}

Row Database::ProcQueryRow(std::string_view name, const Args& args) const {
  return QueryRow(ProcCall(name, args), args);
}

record::Result<Results> Database::ProcSelect(std::string_view name, const Args& args) const {
  return Select(ProcCall(name, args), args);
}

record::Result<OneRow> Database::ProcSelectOne(std::string_view name, const Args& args) const {
  return SelectOne(ProcCall(name, args), args);
}

ProcStatusResult Database::ProcStatus(std::string_view name, const Args& args) const {
  ProcStatusResult out;
  // The procedure must return exactly two columns, code then message, neither of them NULL.
  // Otherwise, or when the call fails or gives no row, the result is -99 with the error text. It
  // is built anew because Scan may already have filled out.Code before the message failed.
  record::Error err = ProcQueryRow(name, args).Scan(out.Code, out.Msg);
  if (err) return {-99, err.text()};
  return out;
}

void Database::Queue(std::string sql, Args args) const {
  detail::Enqueue(*this, std::move(sql), std::move(args));
}

// Closes the pool for every copy of this handle. pool_ stays set, so later calls pass the
// NotOpen() check and get their answer from the pool.
void Database::Close() const {
  if (pool_) pool_->Close();
}

// ---- OneRow ----

std::string OneRow::Get(const std::string& column) const {
  auto it = data_.find(column);
  return it == data_.end() ? std::string() : it->second;
}

// 0 stands for a real zero, an absent column and text such as "12.5" alike; Exist tells only the
// absent column apart.
int64_t OneRow::GetInt(const std::string& column) const { return Atoi(Get(column)); }

int64_t OneRow::GetInt64(const std::string& column) const { return Atoi64(Get(column)); }

// True for a column that was NULL too, since Select stores it as empty text.
bool OneRow::Exist(const std::string& column) const { return data_.count(column) > 0; }

void OneRow::Set(const std::string& column, std::string text) { data_[column] = std::move(text); }

}  // namespace db
