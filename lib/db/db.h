// A small SQL access layer over a MySQL connection pool of our own.
//
// Database is a cheap, copyable handle to one pool; every copy names the same pool, and
// the pool lives while any handle, cursor or queued write still refers to it. All of its
// operations may be called from several threads at once: each call takes a connection of
// its own for as long as it runs (a cursor keeps its connection until it is closed).
//
// A statement without arguments is sent as plain text, so its values arrive as text; with
// arguments it is prepared and the values are bound to its "?" marks, never written into
// the text. Errors of the MySQL client and server are returned as values whose code() is
// the MySQL error number (1062 for a duplicate key, 2013 for a lost connection, ...).
// This layer writes no log lines.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/record/error.h"
#include "lib/record/field.h"
#include "lib/record/text.h"
#include "lib/retry/retry.h"

namespace db {

namespace detail {
class Pool;
struct RowsState;
}  // namespace detail

// One argument bound to a "?" mark. NULL when default-constructed, from nullptr or from an
// empty optional. Booleans go to the server as 1 and 0.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

  Value() = default;
  Value(std::nullptr_t) {}                   // NOLINT: implicit by design, like the other forms
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}  // NOLINT
  template <std::signed_integral I>
  Value(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Value(U v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <std::floating_point F>
  Value(F v) : v_(static_cast<double>(v)) {}             // NOLINT
  Value(std::string v) : v_(std::move(v)) {}             // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}      // NOLINT
  Value(const char* v) : v_(std::string(v ? v : "")) {}  // NOLINT
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }

  const Variant& get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Variant v_;
};

using Args = std::vector<Value>;

// One raw column value of the current row: the bytes as delivered, or nullopt for NULL.
// It stays valid until the cursor moves on or closes.
using Raw = std::optional<std::string_view>;

// What a statement did.
class ExecResult {
 public:
  ExecResult() = default;
  ExecResult(int64_t rowsAffected, int64_t lastInsertId)
      : rowsAffected_(rowsAffected), lastInsertId_(lastInsertId) {}
  record::Result<int64_t> RowsAffected() const { return rowsAffected_; }
  record::Result<int64_t> LastInsertId() const { return lastInsertId_; }

 private:
  int64_t rowsAffected_ = 0;
  int64_t lastInsertId_ = 0;
};

// A count that comes back together with the error that ended its statement: callers get a
// number in every case (-1 from a failed Insert or Update, 0 from a failed ExecProc).
struct CountAndError {
  int64_t Count = 0;
  record::Error Err;

  bool ok() const { return !Err; }
};

// True for the error of a one-row read that found no row.
bool IsNoRows(const record::Error& err);

// Whether the statement may be run again: kConnection when the connection could not be made
// or was lost (2002, 2003, 2006, 2013), kLock for a lock wait time-out or a deadlock (1205,
// 1213), after which the server has undone the statement (each of ours runs on its own). Every other error, and no error, is
// kNone.
retry::Reason RetryReason(const record::Error& err);

// Typed reads of a column. Supported destinations: std::string, std::vector<uint8_t>,
// bool, every integer type, float, double, and std::optional of any of those (which is
// how a column that may be NULL is read). A NULL into a non-optional destination, a text
// that does not parse, or a number outside the destination's range is an error.
record::Error ScanValue(const Raw& raw, std::string* dest);
record::Error ScanValue(const Raw& raw, std::vector<uint8_t>* dest);
record::Error ScanValue(const Raw& raw, bool* dest);
record::Error ScanValue(const Raw& raw, int8_t* dest);
record::Error ScanValue(const Raw& raw, int16_t* dest);
record::Error ScanValue(const Raw& raw, int32_t* dest);
record::Error ScanValue(const Raw& raw, long* dest);       // NOLINT: int64_t is one of these two
record::Error ScanValue(const Raw& raw, long long* dest);  // NOLINT
record::Error ScanValue(const Raw& raw, uint8_t* dest);
record::Error ScanValue(const Raw& raw, uint16_t* dest);
record::Error ScanValue(const Raw& raw, uint32_t* dest);
record::Error ScanValue(const Raw& raw, unsigned long* dest);       // NOLINT
record::Error ScanValue(const Raw& raw, unsigned long long* dest);  // NOLINT
record::Error ScanValue(const Raw& raw, float* dest);
record::Error ScanValue(const Raw& raw, double* dest);
template <class T>
record::Error ScanValue(const Raw& raw, std::optional<T>* dest) {
  if (!raw) {
    dest->reset();
    return {};
  }
  T value{};
  record::Error err = ScanValue(raw, &value);
  if (!err) *dest = std::move(value);
  return err;
}

namespace detail {

struct ScanTarget {
  void* dest;
  record::Error (*scan)(const Raw&, void*);
};

template <class T>
ScanTarget MakeScanTarget(T& dest) {
  return ScanTarget{&dest,
                    [](const Raw& raw, void* p) { return ScanValue(raw, static_cast<T*>(p)); }};
}

// Reads values into targets in column order, stopping at the first that fails; the
// targets before it keep what they got.
record::Error ScanRow(const std::vector<std::string>& columns, const std::vector<Raw>& values,
                      const ScanTarget* targets, size_t n);

}  // namespace detail

// An open result cursor. It holds its connection until Close, the end of the rows, or
// its destruction. Move-only; used by one thread at a time.
class Rows {
 public:
  Rows();
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;

  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // Reads the current row's columns into dests, one destination per column.
  template <class... T>
  record::Error Scan(T&... dests) {
    const detail::ScanTarget targets[] = {detail::MakeScanTarget(dests)..., {nullptr, nullptr}};
    return ScanTargets(targets, sizeof...(T));
  }
  // The raw values of the current row, in column order.
  const std::vector<Raw>& RawValues() const;
  // The column names (aliases where the statement gives them); an error for a cursor that
  // was never opened.
  record::Result<std::vector<std::string>> Columns() const;
  // The error that ended the iteration early, if any.
  record::Error Err() const;
  void Close();

 private:
  friend class Database;
  explicit Rows(std::unique_ptr<detail::RowsState> state);
  record::Error ScanTargets(const detail::ScanTarget* targets, size_t n);

  std::unique_ptr<detail::RowsState> state_;
};

// The first row of a result, read when the statement ran. An error of the statement, or
// "no row", surfaces from Scan.
class Row {
 public:
  Row() = default;
  template <class... T>
  record::Error Scan(T&... dests) const {
    if (err_) return err_;
    const detail::ScanTarget targets[] = {detail::MakeScanTarget(dests)..., {nullptr, nullptr}};
    return detail::ScanRow(columns_, raw_, targets, sizeof...(T));
  }
  record::Error Err() const { return err_; }

 private:
  friend class Database;
  record::Error err_;
  std::vector<std::string> columns_;
  std::vector<std::optional<std::string>> values_;
  std::vector<Raw> raw_;  // views into values_
};

// One result row as column name -> text.
class OneRow {
 public:
  // The text of column, or the empty text when the column is absent.
  std::string Get(const std::string& column) const;
  int64_t GetInt(const std::string& column) const;
  int64_t GetInt64(const std::string& column) const;
  bool Exist(const std::string& column) const;
  void Set(const std::string& column, std::string text);

  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  const std::map<std::string, std::string>& Map() const { return data_; }

 private:
  std::map<std::string, std::string> data_;
};

// Rows in the order the server returned them.
using Results = std::vector<OneRow>;

// Where and how to connect. The time limits apply to every connection of the pool.
struct Options {
  std::string Host;
  unsigned Port = 3306;
  std::string User;
  std::string Password;
  std::string Database;
  std::string Charset = "utf8mb4";
  int ConnectTimeoutSeconds = 5;
  int ReadTimeoutSeconds = 30;
  int WriteTimeoutSeconds = 30;
};

struct PoolStats {
  int64_t MaxOpenConnections = 0;  // 0: no limit
  int64_t OpenConnections = 0;     // in use and idle
  int64_t InUse = 0;
  int64_t Idle = 0;
};

// The outcome of a status procedure: its code and message.
struct ProcStatusResult {
  int64_t Code = 0;
  std::string Msg;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Stores one raw value into a record field by the field's kind. Values that do not parse
// leave the field at its zero value; integers keep the low bits that fit the field.
template <class T>
void FillField(T& field, const Raw& raw) {
  if constexpr (std::is_same_v<T, bool>) {
    field = raw.has_value() && *raw != "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    if (raw && record::ParseInt(*raw, v) == record::NumError::kNone) field = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0;
    if (raw && record::ParseDigits(*raw, v) == record::NumError::kNone) field = static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (raw && record::ParseFloat(*raw, v) == record::NumError::kNone) field = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (raw) field.assign(raw->data(), raw->size());
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (raw) field.assign(raw->begin(), raw->end());
  }
  // Any other kind (times, nested records, other lists) keeps its zero value.
}

// Index of the field each column fills, or -1; built from the fields' sql names, a later
// field winning over an earlier one of the same name.
template <record::Record T>
std::vector<int> ColumnMap(const std::vector<std::string>& columns) {
  std::vector<int> map(columns.size(), -1);
  int index = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!field.tags.sql.empty() && field.tags.sql != "-") {
                for (size_t c = 0; c < columns.size(); ++c) {
                  if (columns[c] == field.tags.sql) map[c] = index;
                }
              }
              ++index;
            }(),
            ...);
      },
      T::kFields);
  return map;
}

template <record::Record T>
void FillFieldAt(T& rec, int target, const Raw& raw) {
  int index = 0;
  std::apply(
      [&](const auto&... field) {
        ((index++ == target ? FillField(rec.*(field.member), raw) : void()), ...);
      },
      T::kFields);
}

}  // namespace detail

class Database {
 public:
  // Names the kind of database; nothing reads it.
  std::string Type;

  // A handle that is not open: every operation fails.
  Database() = default;

  // Sets up a pool for these settings without connecting; connections are made on use.
  static record::Result<Database> Open(Options options);

  // Checks that a connection can be made and answers.
  record::Error Ping() const;
  // Limits applied only when positive; otherwise the pool keeps its own (2 idle
  // connections, no limit on open ones). Connections are never retired by age.
  void SetMaxIdleConns(int64_t n) const;
  void SetMaxOpenConns(int64_t n) const;
  PoolStats Stats() const;

  record::Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) const;
  record::Result<Rows> Query(std::string_view sql, const Args& args = {}) const;
  Row QueryRow(std::string_view sql, const Args& args = {}) const;
  // The last insert id, or -1 with the error.
  CountAndError Insert(std::string_view sql, const Args& args = {}) const;
  // The rows affected, or -1 with the error.
  CountAndError Update(std::string_view sql, const Args& args = {}) const;
  CountAndError Delete(std::string_view sql, const Args& args = {}) const;

  // Reads every row into *dest, a list of records, filling each field whose sql name
  // matches a column (converted by the field's kind, see detail::FillField); columns
  // without a field are skipped. On an error of the statement *dest is unchanged. A
  // destination that is not a pointer, not a pointer to a list, or a list of something
  // other than records does not compile; a null pointer is refused at run time.
  template <class D>
  record::Error Query2(std::string_view sql, D* dest, const Args& args = {}) const;

  // Every row as column name -> text (NULL as the empty text).
  record::Result<Results> Select(std::string_view sql, const Args& args = {}) const;
  // The first row of Select, or an empty row when there is none.
  record::Result<OneRow> SelectOne(std::string_view sql, const Args& args = {}) const;

  // Appends a write for the background writer and returns at once.
  void Queue(std::string sql, Args args = {}) const;

  // Stored procedures, called as "EXEC name ?,?,...".
  // The last insert id when there is one, else the rows affected; 0 with the error.
  CountAndError ExecProc(std::string_view name, const Args& args = {}) const;
  record::Error GetExecProcErr(std::string_view name, const Args& args = {}) const;
  record::Result<Rows> ProcQuery(std::string_view name, const Args& args = {}) const;
  Row ProcQueryRow(std::string_view name, const Args& args = {}) const;
  record::Result<Results> ProcSelect(std::string_view name, const Args& args = {}) const;
  record::Result<OneRow> ProcSelectOne(std::string_view name, const Args& args = {}) const;
  ProcStatusResult ProcStatus(std::string_view name, const Args& args = {}) const;

  // Closes the pool: idle connections at once, the others when their call ends. Later
  // calls fail.
  void Close() const;

 private:
  explicit Database(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<detail::Pool> pool_;
};

template <class D>
record::Error Database::Query2(std::string_view sql, D* dest, const Args& args) const {
  static_assert(detail::IsVector<D>::value, "is not slice pointer");
  using T = typename D::value_type;
  static_assert(record::Record<T>, "is not struct slice pointer");
  static_assert(record::CheckRecord<T>());
  if (dest == nullptr) return record::Error("is not pointer");

  auto rows = Query(sql, args);
  if (!rows.ok()) return rows.error();
  auto columns = rows->Columns();
  if (!columns.ok()) {
    rows->Close();
    return columns.error();
  }
  const std::vector<int> map = detail::ColumnMap<T>(*columns);
  std::vector<T> result;
  result.reserve(50);
  while (rows->Next()) {
    T rec{};
    const std::vector<Raw>& raw = rows->RawValues();
    for (size_t c = 0; c < raw.size() && c < map.size(); ++c) {
      if (map[c] >= 0) detail::FillFieldAt(rec, map[c], raw[c]);
    }
    result.push_back(std::move(rec));
  }
  rows->Close();
  *dest = std::move(result);
  return {};
}

// n question marks joined by ",": "?,?,?" for 3, empty for 0.
std::string GetProcPlaceholder(int64_t n);

// A base-10 integer with an optional sign and nothing around it, in 64 bits; def when the
// text does not parse.
int64_t Atoi(std::string_view s, int64_t def = 0);
int64_t Atoi64(std::string_view s, int64_t def = 0);

// Stops the background writer of the write queue: returns once the writer has taken the
// signal. The writer runs no further item; items still queued are never run.
void Stop();

}  // namespace db
