// Against the test MariaDB: every test works in a database of its own, dropped at the end.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/db/db.h"
#include "lib/db/pool.h"

#include "testing/env.h"

namespace {

using namespace std::chrono_literals;

// Runs the database client against a live MariaDB server and checks how values, errors and
// connections behave. The fixture opens an administrative handle, creates a uniquely named
// database through it, and gives the test a second handle on that database. Tests work through the
// second handle and use the first for what must happen from outside, such as killing a connection
// or watching the process list. Many tests cap the pool at one open connection, so that session
// counters and connection ids describe a single known session. Setup must finish before a test
// body runs, and teardown drops the database before the administrative handle closes.
struct Kinds {
  bool Flag = false;
  int64_t I64 = 0;
  uint32_t U32 = 0;
  int8_t I8 = 0;
  double F64 = 0;
  std::string Text;
  std::string When;
  // Has a column name in kFields, but no query here returns that column, so it must still hold 0
  // after a read.
  int64_t Untouched = 0;

  // Ties members to result columns through the sql name, not the member name: When is filled from
  // when_at. A column without an entry, such as unknown in the conversion test, is ignored.
  static constexpr auto kFields = std::tuple{
      record::Field{"Flag", &Kinds::Flag, {.sql = "flag"}},
      record::Field{"I64", &Kinds::I64, {.sql = "i64"}},
      record::Field{"U32", &Kinds::U32, {.sql = "u32"}},
      record::Field{"I8", &Kinds::I8, {.sql = "i8"}},
      record::Field{"F64", &Kinds::F64, {.sql = "f64"}},
      record::Field{"Text", &Kinds::Text, {.sql = "text"}},
      record::Field{"When", &Kinds::When, {.sql = "when_at"}},
      record::Field{"Untouched", &Kinds::Untouched, {.sql = "untouched"}},
  };
};

// Fixture state is rebuilt for each test, since GoogleTest constructs a new object per test;
// limits set on database_ in one test therefore do not carry over.
class DbTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp at once; GoogleTest then skips the test body but still
  // calls TearDown, which has to cope with members that were never filled.
  void SetUp() override {
    auto env = testenv::RequireMySql();
    ASSERT_TRUE(env);
    base_.Host = env->host;
    base_.Port = static_cast<unsigned>(env->port);
    base_.User = env->user;
    base_.Password = env->password;
    base_.Database = env->db;
    auto admin = db::Database::Open(base_);
    ASSERT_TRUE(admin.ok()) << admin.error().text();
    admin_ = *admin;
    // Set before CREATE DATABASE runs, so TearDown has a name to drop whatever the outcome of the
    // creation.
    name_ = testenv::UniqueName(env->db + "_db");
    auto created = admin_.Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    ASSERT_TRUE(created.ok()) << created.error().text();
    database_ = Open();
    ASSERT_FALSE(database_
                     .Exec("CREATE TABLE t (id bigint AUTO_INCREMENT PRIMARY KEY, "
                           "k varchar(32) UNIQUE, v mediumtext, n int)")
                     .error());
  }

  // An empty name_ means setup stopped before choosing a database, so there is nothing to drop.
  // database_ closes first, and admin_ last because the DROP goes through it.
  void TearDown() override {
    database_.Close();
    if (!name_.empty()) (void)admin_.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    admin_.Close();
  }

  // Works on a copy of base_, so the shared options keep pointing at the environment's database.
  // On failure it records a test failure and returns a default Database, leaving the caller to run
  // into its own assertions.
  db::Database Open(int readTimeoutSeconds = 30) {
    db::Options o = base_;
    o.Database = name_;
    o.ReadTimeoutSeconds = readTimeoutSeconds;
    auto opened = db::Database::Open(o);
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? *opened : db::Database();
  }

  // Returns the id of whichever pooled connection served this call; it names a particular
  // connection only when the pool holds just one. A failed query leaves 0, which is why tests
  // compare the result with 0.
  int64_t ConnectionID(const db::Database& d) {
    int64_t id = 0;
    EXPECT_FALSE(d.QueryRow("SELECT CONNECTION_ID()").Scan(id));
    return id;
  }

  // Waits until the server has finished closing a killed connection.
  void WaitGone(int64_t id) {
    // KILL can return before the connection has left the process list, hence the polling: 200
    // tries 50 ms apart, about 10 seconds. A poll that itself fails counts as still open.
    for (int i = 0; i < 200; ++i) {
      auto n = admin_.SelectOne(
          "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
      if (n.ok() && n->GetInt("n") == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "connection " << id << " still open after KILL";
  }

  // Statements prepared and closed so far by the session of d's connection; meaningful with
  // an open limit of 1, where every call runs on that one connection.
  struct StmtCounts {
    // Stays -1 if the status row was not found, which keeps a missing counter apart from a real
    // count of 0.
    int64_t prepared = -1;
    int64_t closed = -1;
  };
  StmtCounts Counts(const db::Database& d) {
    StmtCounts c;
    // Sent without arguments, so it travels as plain text and does not raise the prepare counter
    // it reads. Tests rely on this when they subtract two readings.
    auto rows = d.Select(
        "SHOW SESSION STATUS WHERE Variable_name IN ('Com_stmt_prepare', 'Com_stmt_close')");
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    if (!rows.ok()) return c;
    for (const db::OneRow& r : *rows) {
      if (r.Get("Variable_name") == "Com_stmt_prepare") c.prepared = r.GetInt64("Value");
      if (r.Get("Variable_name") == "Com_stmt_close") c.closed = r.GetInt64("Value");
    }
    return c;
  }

  int64_t Prepares(const db::Database& d) { return Counts(d).prepared; }

  // Options for the environment's own database; Open swaps in name_ to reach the test's database.
  db::Options base_;
  std::string name_;
  // Has a pool separate from database_, so it can kill the connections of database_ and still
  // report on them afterwards.
  db::Database admin_;
  db::Database database_;
};

// Both protocols must give the same conversions. Among the flag cases NULL and 'false' read as
// false, while '0' and 'no' read as true. Out-of-range integers wrap instead of failing: 300 is
// 256 + 44, so the int8_t field gets 44.
TEST_F(DbTest, Query2ConvertsByFieldKindOverTextAndPreparedStatements) {
  // The same row read as plain text (no arguments) and as a prepared statement (one).
  const std::string select =
      "SELECT %s AS flag, '4294967297' AS u32, '12ab' AS i64, '300' AS i8, '2.5' AS f64, "
      "NULL AS text, CAST('2024-01-02 03:04:05' AS DATETIME) AS when_at, 'x' AS unknown";
  struct Case {
    // The flag text is pasted into the SQL as it stands, so string cases carry their own quotes
    // and NULL has none.
    const char* flag;
    bool want;
  } cases[] = {
      {"NULL", false}, {"'false'", false}, {"'0'", true}, {"'no'", true}, {"'true'", true}};
  for (const auto& c : cases) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(c.flag) + (prepared ? " prepared" : " text"));
      std::string sql = select;
      sql.replace(sql.find("%s"), 2, c.flag);
      // Starts with three elements so that the size check of 1 proves the result replaces the old
      // contents and is not appended to them.
      std::vector<Kinds> out(3);
      // The condition ? = 1 is bound to 1 and so holds; it is there to supply an argument, which
      // selects the prepared path without changing the row.
      record::Error err = prepared ? database_.Query2(sql + " FROM DUAL WHERE ? = 1", &out, {1})
                                   : database_.Query2(sql, &out);
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].Flag, c.want);
      EXPECT_EQ(out[0].U32, 1u);  // 2^32 + 1 keeps its low 32 bits
      EXPECT_EQ(out[0].I64, 0);   // does not parse
      EXPECT_EQ(out[0].I8, 44);   // 300 keeps its low 8 bits
      EXPECT_EQ(out[0].F64, 2.5);
      EXPECT_EQ(out[0].Text, "");
      EXPECT_EQ(out[0].When, "2024-01-02 03:04:05");  // time values arrive as text
      EXPECT_EQ(out[0].Untouched, 0);
    }
  }
}

// An empty result is a success and clears the vector, whereas a failed query leaves its two
// elements in place. A caller must therefore check the error before trusting the size.
TEST_F(DbTest, Query2NoRowsEmptiesAndFailureLeavesDestination) {
  std::vector<Kinds> out(2);
  ASSERT_FALSE(database_.Query2("SELECT n AS i64 FROM t", &out));
  EXPECT_TRUE(out.empty());

  out.resize(2);
  record::Error err = database_.Query2("SELECT i64 FROM no_such_table", &out);
  EXPECT_EQ(err.code(), 1146);
  EXPECT_EQ(out.size(), 2u);
}

// Count carries the generated id for Insert and the number of affected rows for Update and Delete.
// Failure gives -1, which keeps it distinct from a statement that affected 0 rows.
TEST_F(DbTest, ExecInsertUpdateAndServerErrors) {
  auto id = database_.Insert("INSERT INTO t (k, v, n) VALUES (?, ?, ?)", {"a", "x", 1});
  ASSERT_TRUE(id.ok()) << id.Err.text();
  EXPECT_GT(id.Count, 0);

  auto dup = database_.Insert("INSERT INTO t (k) VALUES (?)", {"a"});
  EXPECT_EQ(dup.Count, -1);
  EXPECT_EQ(dup.Err.code(), 1062);
  auto missing = database_.Insert("INSERT INTO nowhere VALUES (1)");
  EXPECT_EQ(missing.Count, -1);
  EXPECT_EQ(missing.Err.code(), 1146);

  EXPECT_EQ(database_.Update("UPDATE t SET n = ? WHERE k = ?", {2, "a"}).Count, 1);
  // The row matches but n is already 2 from the update above, so the count is of changed rows, not
  // matched ones.
  EXPECT_EQ(database_.Update("UPDATE t SET n = 2 WHERE k = 'a'").Count, 0);  // unchanged
  EXPECT_EQ(database_.Update("UPDATE nowhere SET n = 1").Count, -1);
  EXPECT_EQ(database_.Delete("DELETE FROM t WHERE k = ?", {"a"}).Count, 1);

  // Two placeholders and one argument: the call has to report an error.
  auto wrongCount = database_.Exec("UPDATE t SET n = ? WHERE k = ?", {1});
  EXPECT_FALSE(wrongCount.ok());
}

// Quotes, a backslash, a newline and SQL text in a bound value must come back byte for byte, and
// so must a value of 100000 characters.
TEST_F(DbTest, BoundValuesTravelVerbatim) {
  const std::string hostile = "x'); DROP TABLE t; -- \\ \" \n";
  const std::string longText(100000, 'z');  // far beyond the first read buffer
  ASSERT_TRUE(
      database_.Exec("INSERT INTO t (k, v, n) VALUES (?, ?, ?)", {"h", hostile, nullptr}).ok());
  ASSERT_TRUE(database_.Exec("INSERT INTO t (k, v) VALUES (?, ?)", {"l", longText}).ok());

  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    std::string v;
    // Preset to 5 so that the later has_value check shows a NULL resets the optional.
    std::optional<int64_t> n = 5;
    db::Row row = prepared ? database_.QueryRow("SELECT v, n FROM t WHERE k = ?", {"h"})
                           : database_.QueryRow("SELECT v, n FROM t WHERE k = 'h'");
    ASSERT_FALSE(row.Scan(v, n));
    EXPECT_EQ(v, hostile);
    EXPECT_FALSE(n.has_value());

    // Since 'h' sorts before 'l', k >= 'h' matches both rows, and both variants return the short
    // value followed by the long one.
    auto rows = prepared ? database_.Query("SELECT v FROM t WHERE k >= ? ORDER BY k", {"h"})
                         : database_.Query("SELECT v FROM t ORDER BY k");
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> got;
    while (rows->Next()) {
      ASSERT_FALSE(rows->Scan(v));
      got.push_back(v);
    }
    // Next returning false can mean the end of the rows or an error, so Err is needed to tell them
    // apart.
    EXPECT_FALSE(rows->Err());
    EXPECT_EQ(got, (std::vector<std::string>{hostile, longText}));
  }
}

// Scan is stricter than Query2: a NULL read into a plain string is an error that leaves the string
// alone, and 300 read into an int8_t is out of range instead of wrapping to 44.
TEST_F(DbTest, RowReadsReportNullsRangeAndNoRow) {
  ASSERT_TRUE(database_.Exec("INSERT INTO t (k, v, n) VALUES ('a', NULL, 300)").ok());
  std::string v = "kept";
  int8_t small = 0;
  record::Error err = database_.QueryRow("SELECT v FROM t WHERE k = 'a'").Scan(v);
  EXPECT_TRUE(err);
  EXPECT_EQ(v, "kept");
  err = database_.QueryRow("SELECT n FROM t WHERE k = ?", {"a"}).Scan(small);
  EXPECT_NE(err.text().find("value out of range"), std::string::npos) << err.text();

  err = database_.QueryRow("SELECT v FROM t WHERE k = 'none'").Scan(v);
  // A missing row is reported as an error of its own kind, which IsNoRows separates from server
  // errors such as 1146.
  EXPECT_TRUE(db::IsNoRows(err)) << err.text();
  err = database_.QueryRow("SELECT v FROM nowhere").Scan(v);
  EXPECT_EQ(err.code(), 1146);
  EXPECT_FALSE(db::IsNoRows(err));
}

// Get turns a NULL into an empty string, though Exist still finds the column. SelectOne without a
// match succeeds with an empty row, unlike QueryRow, whose Scan reports the missing row as an
// error.
TEST_F(DbTest, SelectGivesTextsAndSelectOneAnEmptyRow) {
  ASSERT_TRUE(database_.Exec("INSERT INTO t (k, v, n) VALUES ('a', NULL, 7), ('b', 'x', -1)").ok());
  auto rows = database_.Select("SELECT k, v, n FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Get("v"), "");
  EXPECT_TRUE((*rows)[0].Exist("v"));
  EXPECT_EQ((*rows)[0].GetInt("n"), 7);
  EXPECT_EQ((*rows)[1].GetInt64("n"), -1);

  auto none = database_.SelectOne("SELECT k FROM t WHERE k = ?", {"none"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(database_.SelectOne("SELECT k FROM nowhere").ok());
}

TEST_F(DbTest, KilledConnectionsAreReplaced) {
  // Keeps the connection in the pool after ConnectionID returns, so that the KILL hits an idle
  // pooled connection.
  database_.SetMaxIdleConns(1);
  const int64_t idle = ConnectionID(database_);
  // Killed while idle in the pool: the next call gets a fresh connection.
  ASSERT_TRUE(admin_.Exec("KILL " + std::to_string(idle)).ok());
  WaitGone(idle);
  const int64_t fresh = ConnectionID(database_);
  EXPECT_NE(fresh, 0);
  EXPECT_NE(fresh, idle);

  // Killed in the middle of a call: that call fails with the error, the next one works.
  const std::string sleeper = "SELECT SLEEP(20) FROM DUAL WHERE '" + name_ + "' <> ''";
  // Polls until the sleeping statement shows up in the process list and then kills its connection.
  // The statement text contains the unique name_, so another test's sleeper cannot match.
  std::thread killer([&] {
    for (int i = 0; i < 200; ++i) {
      auto busy =
          admin_.Select("SELECT id FROM information_schema.PROCESSLIST WHERE INFO = ?", {sleeper});
      if (busy.ok() && !busy->empty()) {
        (void)admin_.Exec("KILL " + busy->front().Get("id"));
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  int64_t slept = 0;
  record::Error err = database_.QueryRow(sleeper).Scan(slept);
  // Must come before any assertion that could leave the test, because destroying a joinable
  // std::thread ends the process.
  killer.join();
  EXPECT_TRUE(err) << "the killed call reported success";
  EXPECT_EQ(db::RetryReason(err), retry::Reason::kConnection) << err.text();
  EXPECT_NE(ConnectionID(database_), 0);
  // The killed connection has to leave the pool's count too; otherwise this would show more than
  // 1.
  EXPECT_EQ(database_.Stats().OpenConnections, 1);
}

// A server that refuses the connection is a failure worth another attempt; a refused log-in
// is not.
TEST_F(DbTest, RefusedConnectionsMayBeTriedAgainRefusedLogInsNot) {
  struct Case {
    const char* name;
    db::Options options;
    retry::Reason want;
  };
  db::Options closedPort = base_;
  closedPort.Host = "127.0.0.1";
  closedPort.Port = 1;
  db::Options wrongPassword = base_;
  wrongPassword.Password += "-wrong";
  const Case cases[] = {{"closed port", closedPort, retry::Reason::kConnection},
                        {"wrong password", wrongPassword, retry::Reason::kNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = db::Database::Open(c.options);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    record::Error err = opened->Ping();
    ASSERT_TRUE(err);
    EXPECT_EQ(db::RetryReason(err), c.want) << err.text();
    opened->Close();
  }
}

TEST_F(DbTest, RepeatedStatementsArePreparedOncePerConnection) {
  // With one connection, the session's prepare counter covers the calls of this test, and a
  // changed connection id would reveal a reconnect.
  database_.SetMaxOpenConns(1);
  const int64_t connection = ConnectionID(database_);
  const int64_t before = Prepares(database_);
  const std::string longText(100000, 'z');  // grows the reused statement's read buffer

  const std::string insert = "INSERT INTO t (k, v, n) VALUES (?, ?, ?)";
  const std::string select = "SELECT v, n FROM t WHERE k = ?";
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const std::string k = "k" + std::to_string(i);
    // Multiples of 7 get a value of just over 100000 characters and the rest a few, so a reused
    // statement meets long and short values in turn and must not return leftovers.
    const std::string v = i % 7 == 0 ? longText + std::to_string(i) : "v" + std::to_string(i);
    auto id = database_.Insert(insert, {k, v, i});
    ASSERT_TRUE(id.ok()) << id.Err.text();
    EXPECT_GT(id.Count, 0);
    std::string gotV;
    int64_t gotN = -1;
    ASSERT_FALSE(database_.QueryRow(select, {k}).Scan(gotV, gotN));
    EXPECT_EQ(gotV, v);
    EXPECT_EQ(gotN, i);
  }

  // One text with arguments of every kind in turn: the types bound and the columns read
  // follow each execution.
  struct Case {
    // The argument kind changes from one run of the same statement to the next. The largest
    // uint64_t is included because binding it as signed would come back as -1.
    db::Value arg;
    std::optional<std::string> want;
  } cases[] = {{int64_t{7}, "7"},
               {"text", "text"},
               {2.5, "2.5"},
               {nullptr, std::nullopt},
               {longText, longText},
               {uint64_t{18446744073709551615u}, "18446744073709551615"},
               {"", ""}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      // Cut to 20 characters to keep the 100000-character value out of the trace.
      SCOPED_TRACE(c.want ? c.want->substr(0, 20) : "NULL");
      std::optional<std::string> got = "unset";
      ASSERT_FALSE(database_.QueryRow("SELECT ? AS x", {c.arg}).Scan(got));
      EXPECT_EQ(got, c.want);
    }
  }

  // Rows closed early, or dropped unread, leave the statement ready for its next run.
  const std::string ordered = "SELECT k FROM t WHERE n >= ? ORDER BY n";
  for (int round = 0; round < 3; ++round) {
    {
      auto rows = database_.Query(ordered, {0});
      ASSERT_TRUE(rows.ok());
      ASSERT_TRUE(rows->Next());
      // Round 0 closes the rows explicitly; later rounds let the end of the scope drop them with
      // most rows unread. Either way the sole connection must be released, or the Select below
      // would wait for it.
      if (round == 0) rows->Close();
    }
    auto all = database_.Select(ordered, {100});
    ASSERT_TRUE(all.ok()) << all.error().text();
    // n runs from 0 to 299, so n >= 100 leaves 200 rows, starting with k100.
    ASSERT_EQ(all->size(), 200u);
    EXPECT_EQ(all->front().Get("k"), "k100");
    EXPECT_EQ(database_.Update("UPDATE t SET n = n WHERE n >= ?", {1000}).Count, 0);
  }

  // The five texts are the insert, the select by key, SELECT ? AS x, the ordered select and the
  // update. ConnectionID and the counter query have no arguments and add nothing.
  EXPECT_EQ(Prepares(database_) - before, 5) << "each text is prepared once";
  EXPECT_EQ(ConnectionID(database_), connection);
}

// Each failure is provoked three times, with a probe after each one to show that the connection
// still works. Then the same text runs with good arguments, where there are any.
TEST_F(DbTest, FailingStatementsLeaveLaterCallsWorking) {
  database_.SetMaxOpenConns(1);
  ASSERT_TRUE(database_.Exec("INSERT INTO t (k, n) VALUES ('a', 1), ('b', 2), ('c', 3)").ok());
  const std::string probe = "SELECT n FROM t WHERE k = ?";
  const int64_t connection = ConnectionID(database_);

  struct Case {
    const char* name;
    std::string sql;
    db::Args bad;
    int code;
    std::string text;  // when not empty, the whole error text
    std::optional<db::Args> good;
    // A statement that prepares but fails when run stays cached: three bad calls and one good call
    // cost 1 prepare. Text the server rejects while preparing leaves nothing to reuse, so three
    // calls cost 3.
    int prepares;  // for all the calls of the case; -1: not counted
  } cases[] = {
      {"duplicate key",
       "INSERT INTO t (k, n) VALUES (?, ?)",
       {"a", 9},
       1062,
       "",
       db::Args{"d", 4},
       1},
      {"wrong argument count",
       "SELECT n FROM t WHERE k = ? AND n = ?",
       {"a"},
       0,
       "sql: expected 2 arguments, got 1",
       db::Args{"a", 1},
       1},
      {"out of range at run time",
       "UPDATE t SET n = ? WHERE k = ?",
       {int64_t{1} << 40, "a"},
       1264,
       "",
       db::Args{1, "a"},
       1},
      {"syntax", "SELEC n FROM t WHERE k = ?", {"a"}, 1064, "", std::nullopt, 3},
      {"unknown column", "SELECT nope FROM t WHERE k = ?", {"a"}, 1054, "", std::nullopt, 3},
      // The second row's subquery finds two rows: the error arrives while the rows are read.
      {"error among the rows",
       "SELECT (SELECT k FROM t AS u WHERE u.n <= t.n - ?) AS x FROM t "
       "ORDER BY n",
       {0},
       1242,
       "",
       db::Args{10},
       -1},
  };
  // The probe is prepared before the cases so that their counts are their own.
  int64_t n = 0;
  // Prepares are counted per case from here on; the probe is already cached and adds 0 to each
  // difference.
  ASSERT_FALSE(database_.QueryRow(probe, {"b"}).Scan(n));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Prepares(database_);
    for (int i = 0; i < 3; ++i) {
      record::Error err;
      // The error may come from Query itself or only while rows are read. Both paths feed err, so
      // the checks below treat them alike.
      auto rows = database_.Query(c.sql, c.bad);
      if (!rows.ok()) {
        err = rows.error();
      } else {
        while (rows->Next()) {
        }
        err = rows->Err();
      }
      ASSERT_TRUE(err) << "the call reported success";
      EXPECT_EQ(err.code(), c.code) << err.text();
      EXPECT_EQ(db::RetryReason(err), retry::Reason::kNone) << err.text();
      if (!c.text.empty()) {
        EXPECT_EQ(err.text(), c.text);
      }
      // Reset so that a 2 left over from the previous probe cannot satisfy the check.
      n = 0;
      ASSERT_FALSE(database_.QueryRow(probe, {"b"}).Scan(n));
      EXPECT_EQ(n, 2);
    }
    if (c.good) {
      auto rows = database_.Select(c.sql, *c.good);
      ASSERT_TRUE(rows.ok()) << rows.error().text();
    }
    if (c.prepares >= 0) {
      EXPECT_EQ(Prepares(database_) - before, c.prepares);
    }
  }
  EXPECT_EQ(ConnectionID(database_), connection) << "a plain error dropped the connection";
  // Three rows at the start plus the good insert of 'd' make 4; the rejected duplicates added
  // none.
  EXPECT_EQ(database_.SelectOne("SELECT COUNT(*) AS c FROM t")->GetInt("c"), 4);
}

TEST_F(DbTest, StatementsWorkAfterTheServerKilledTheirConnection) {
  database_.SetMaxOpenConns(1);
  ASSERT_TRUE(database_.Exec("INSERT INTO t (k, n) VALUES (?, ?)", {"a", 1}).ok());
  const std::string probe = "SELECT n FROM t WHERE k = ?";
  int64_t n = 0;
  ASSERT_FALSE(database_.QueryRow(probe, {"a"}).Scan(n));

  // Killed while idle with its statements cached.
  const int64_t idle = ConnectionID(database_);
  ASSERT_TRUE(admin_.Exec("KILL CONNECTION " + std::to_string(idle)).ok());
  WaitGone(idle);
  n = 0;
  record::Error err = database_.QueryRow(probe, {"a"}).Scan(n);
  if (err) err = database_.QueryRow(probe, {"a"}).Scan(n);  // that moment's call may fail
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(n, 1);
  const int64_t second = ConnectionID(database_);
  EXPECT_NE(second, idle);

  // Killed while it runs a cached statement: that call fails, the same statement then works.
  const std::string sleeper = "SELECT SLEEP(?) AS s FROM DUAL WHERE ? <> ''";
  int64_t slept = -1;
  // Runs once with a sleep of 0 so that the statement is already cached when the connection is
  // killed during its next run.
  ASSERT_FALSE(database_.QueryRow(sleeper, {0, name_}).Scan(slept));
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    for (int i = 0; i < 200; ++i) {
      // Waiting for the sleep state, not just for the connection to exist, makes the KILL land
      // while the statement is running.
      auto busy = admin_.SelectOne(
          "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ? AND "
          "STATE = 'User sleep'",
          {second});
      if (busy.ok() && busy->GetInt("n") == 1) {
        killed = admin_.Exec("KILL CONNECTION " + std::to_string(second)).ok();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  err = database_.QueryRow(sleeper, {20, name_}).Scan(slept);
  killer.join();
  // Without a successful KILL, the sleep would simply end after 20 seconds and the checks below
  // would prove nothing.
  ASSERT_TRUE(killed);
  EXPECT_TRUE(err) << "the killed call reported success";
  slept = -1;
  err = database_.QueryRow(sleeper, {0, name_}).Scan(slept);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(slept, 0);
  n = 0;
  ASSERT_FALSE(database_.QueryRow(probe, {"a"}).Scan(n));
  EXPECT_EQ(n, 1);
  EXPECT_NE(ConnectionID(database_), second);
  EXPECT_EQ(database_.Stats().OpenConnections, 1);
}

TEST_F(DbTest, ProcedureCallsWithArgumentsRunRepeatedly) {
  // A call returns its rows and then one more result: the statement must not be run again
  // before that has been read off the connection.
  database_.SetMaxOpenConns(1);
  ASSERT_FALSE(database_
                   .Exec("CREATE PROCEDURE twice(IN x INT) BEGIN SELECT x * 2 AS y; "
                         "INSERT INTO t (k, n) VALUES (CONCAT('p', x), x); END")
                   .error());
  const int64_t connection = ConnectionID(database_);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int64_t y = -1;
    ASSERT_FALSE(database_.QueryRow("CALL twice(?)", {i}).Scan(y));
    EXPECT_EQ(y, 2 * i);
    // Each pass calls the procedure twice, with i and 100 + i. Keys such as p0 and p100 differ, so
    // the UNIQUE key is not violated, and five passes leave 10 rows.
    ASSERT_TRUE(database_.Exec("CALL twice(?)", {100 + i}).ok());
    int64_t n = -1;
    // The procedure inserts after its SELECT, so finding this row shows that the call ran to its
    // end although QueryRow read just y.
    ASSERT_FALSE(
        database_.QueryRow("SELECT n FROM t WHERE k = ?", {"p" + std::to_string(i)}).Scan(n));
    EXPECT_EQ(n, i);
  }
  EXPECT_EQ(database_.SelectOne("SELECT COUNT(*) AS c FROM t")->GetInt("c"), 10);
  EXPECT_EQ(ConnectionID(database_), connection);
}

TEST_F(DbTest, MoreTextsThanTheCacheHoldsKeepWorking) {
  database_.SetMaxOpenConns(1);
  const int kTexts = 100;  // well past the number kept per connection
  // Each i yields a different SQL text and therefore a separate cache entry.
  auto text = [](int i) { return "SELECT ? + " + std::to_string(i) + " AS x"; };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kTexts; ++i) {
      int64_t x = -1;
      ASSERT_FALSE(database_.QueryRow(text(i), {round}).Scan(x)) << i;
      ASSERT_EQ(x, round + i);
    }
  }
  const StmtCounts counts = Counts(database_);
  // Prepared minus closed is the number of statements the server still holds for this session;
  // dropping one from the cache must also close it there.
  EXPECT_LE(counts.prepared - counts.closed,
            static_cast<int64_t>(db::detail::StmtCache::kMaxStatements))
      << "statements left open on the server";

  // The texts used last are still prepared; the one used longest ago had to make room.
  const int64_t before = Prepares(database_);
  // Texts 90 to 99 ran last, so repeating them must not raise the prepare count. Text 0 then
  // raises it by exactly one.
  for (int i = kTexts - 10; i < kTexts; ++i) {
    int64_t x = -1;
    ASSERT_FALSE(database_.QueryRow(text(i), {1}).Scan(x));
    EXPECT_EQ(x, 1 + i);
  }
  EXPECT_EQ(Prepares(database_), before);
  int64_t x = -1;
  ASSERT_FALSE(database_.QueryRow(text(0), {1}).Scan(x));
  EXPECT_EQ(x, 1);
  EXPECT_EQ(Prepares(database_), before + 1);
}

// Uses the pool and lease directly, since a Database does not expose the cached statement that
// this test has to alter.
TEST_F(DbTest, AStatementTheServerNoLongerKnowsIsPreparedAgain) {
  db::Options o = base_;
  o.Database = name_;
  auto pool = std::make_shared<db::detail::Pool>(o);
  pool->SetMaxOpen(1);
  const std::string insert = "INSERT INTO t (k, n) VALUES (?, ?)";
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().text();
    ASSERT_TRUE(db::detail::RunExec(*lease, insert, {"a", 1}).ok());
    // The server forgets the statement behind the client's back.
    db::detail::StmtCache::Entry e = lease->conn()->stmts.Take(insert);
    ASSERT_NE(e.stmt, nullptr);
    // Puts in an id the server did not hand out, so the next run fails there with 1243. Put must
    // follow Take, or the cache would hold no entry and simply prepare afresh.
    e.stmt->stmt_id = 0x7ffffff0;
    lease->conn()->stmts.Put(std::move(e));

    auto lost = db::detail::RunExec(*lease, insert, {"b", 2});
    EXPECT_EQ(lost.error().code(), 1243) << lost.error().text();
    // The failed run is not repeated automatically, but it discards the stale entry, so this call
    // prepares the text again. The cache ends with one statement, not two.
    auto again = db::detail::RunExec(*lease, insert, {"b", 2});
    EXPECT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(lease->conn()->stmts.size(), 1u);
  }
  // Leaving the block returns the lease, so one idle connection shows that the error did not cost
  // the connection.
  EXPECT_EQ(pool->Stats().Idle, 1) << "the connection was dropped";
  EXPECT_EQ(database_.SelectOne("SELECT COUNT(*) AS c FROM t")->GetInt("c"), 2);
  pool->Close();
}

// The read limit is 1 second against a sleep of 5, so the call has to fail and its connection must
// not be handed to the next call.
TEST_F(DbTest, ReadTimeLimitEndsAHungCall) {
  db::Database shortLimit = Open(1);
  int64_t slept = 0;
  record::Error err = shortLimit.QueryRow("SELECT SLEEP(5)").Scan(slept);
  EXPECT_TRUE(err);
  EXPECT_NE(ConnectionID(shortLimit), 0) << "the next call gets a working connection";
  shortLimit.Close();
}

TEST_F(DbTest, OpenLimitMakesCallsWaitForAConnection) {
  database_.SetMaxOpenConns(1);
  // Open rows keep their connection leased, so with a limit of 1 the other thread has to wait.
  auto held = database_.Query("SELECT 1");
  ASSERT_TRUE(held.ok());
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_NE(ConnectionID(database_), 0);
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "a second connection was opened past the limit";
  EXPECT_EQ(database_.Stats().OpenConnections, 1);
  // Must come before join: the other thread cannot finish until this connection is released.
  held->Close();
  other.join();
  EXPECT_TRUE(done);
}

// A maximum of 0 means no limit. The four held results need four connections; once released, two
// stay idle under the default and the other two are closed.
TEST_F(DbTest, WithoutLimitsEveryCallGetsItsOwnConnectionAndTwoStayIdle) {
  std::vector<db::Rows> held;
  for (int i = 0; i < 4; ++i) {
    auto rows = database_.Query("SELECT ?", {i});
    ASSERT_TRUE(rows.ok());
    held.push_back(std::move(*rows));
  }
  EXPECT_EQ(database_.Stats().OpenConnections, 4);
  EXPECT_EQ(database_.Stats().MaxOpenConnections, 0);
  held.clear();
  EXPECT_EQ(database_.Stats().Idle, 2);
  EXPECT_EQ(database_.Stats().OpenConnections, 2);
}

TEST_F(DbTest, ConcurrentCallsShareThePool) {
  database_.SetMaxOpenConns(3);
  database_.SetMaxIdleConns(2);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while the threads run, and the keys
    // must differ between threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string k = std::to_string(t) + "-" + std::to_string(i);
        if (!database_.Exec("INSERT INTO t (k, n) VALUES (?, ?)", {k, i}).ok()) ++failures;
        std::vector<Kinds> out;
        if (database_.Query2("SELECT n AS i64 FROM t WHERE k = ?", &out, {k}) || out.size() != 1)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(database_.Stats().OpenConnections, 3);
  // 8 threads with 25 inserts each give 200 rows, though at most 3 connections served them.
  EXPECT_EQ(database_.SelectOne("SELECT COUNT(*) AS c FROM t")->GetInt("c"), 200);
}

// Ping returns an error object, so false means success: the first call must succeed and the one
// after Close must fail.
TEST_F(DbTest, ClosedPoolRefusesCalls) {
  db::Database other = Open();
  ASSERT_FALSE(other.Ping());
  other.Close();
  EXPECT_TRUE(other.Ping());
  EXPECT_EQ(other.Stats().OpenConnections, 0);
}

// Queue returns no result, so the test polls for about 10 seconds. Reaching 2 proves the order: an
// update run before the insert would match nothing and leave n at 1.
TEST_F(DbTest, QueuedWritesRunInOrderUntilStop) {
  database_.Queue("INSERT INTO t (k, n) VALUES (?, ?)", {"q1", 1});
  database_.Queue("UPDATE t SET n = 2 WHERE k = 'q1'");
  int64_t n = 0;
  for (int i = 0; i < 100 && n != 2; ++i) {
    std::this_thread::sleep_for(100ms);
    (void)database_.QueryRow("SELECT n FROM t WHERE k = 'q1'").Scan(n);
  }
  EXPECT_EQ(n, 2);

  db::Stop();
  db::Stop();  // a second stop returns too
  database_.Queue("INSERT INTO t (k, n) VALUES ('q2', 1)");
  std::this_thread::sleep_for(2500ms);  // longer than the writer's idle wake-up
  EXPECT_TRUE(db::IsNoRows(database_.QueryRow("SELECT n FROM t WHERE k = 'q2'").Scan(n)));
}

}  // namespace
