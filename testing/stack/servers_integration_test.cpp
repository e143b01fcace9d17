// The schema loader against the test environment's MariaDB: a script is run by the server as
// written, whatever its statements hold.
#include <fstream>

#include <gtest/gtest.h>

#include "testing/env.h"
#include "testing/stack/servers.h"

namespace stack {
namespace {

// Runs small SQL scripts through RunSQLFile against a database made for the test, then reads the
// outcome back over a fresh connection. SetUp creates that database through `admin_`, which stays
// connected to the environment's own one, and TearDown drops it. A script reaches the loader as a
// temporary file that `run` writes.
class RunSQLFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testenv::RequireMySql();
    ASSERT_TRUE(env);
    account_ = {env->host, env->port, env->user, env->password, env->db};
    auto admin = Sql::Connect(account_);
    ASSERT_TRUE(admin.ok()) << admin.error().text();
    admin_ = std::move(*admin);
    // From here `account_` names the new database. The switch comes after `admin_` has connected,
    // since the new database does not exist yet.
    account_.database = testenv::UniqueName(env->db + "_sql");
    ASSERT_FALSE(admin_->Exec("CREATE DATABASE `" + account_.database + "`"));
    file_ = ::testing::TempDir() + "/" + account_.database + ".sql";
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed; without a connection there is nothing
    // to drop.
    if (admin_) (void)admin_->Exec("DROP DATABASE IF EXISTS `" + account_.database + "`");
    std::remove(file_.c_str());
  }

  record::Error run(const std::string& script) {
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // the loader opens it.
    std::ofstream(file_) << script;
    return RunSQLFile(account_, file_);
  }

  Account account_;
  std::unique_ptr<Sql> admin_;
  std::string file_;
};

TEST_F(RunSQLFileTest, RunsEveryStatementAsWritten) {
  // Semicolons sit in a line comment, a block comment and a string, and two INSERTs share a line,
  // so splitting at semicolons or line ends would break the script.
  ASSERT_FALSE(
      run("-- a comment; with a semicolon\n"
          "CREATE TABLE t (id INT, s VARCHAR(64)) DEFAULT CHARSET=utf8mb4;\n"
          "/* a block comment;\n   over two lines; */\n"
          "INSERT INTO t VALUES (1, 'ends a line;\n'), (2, '俱乐部');"
          "INSERT INTO t VALUES (3, 'two on one line');\n"));
  auto conn = Sql::Connect(account_);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto rows = (*conn)->Query("SELECT id, s FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  const std::vector<std::vector<std::string>> want = {
      {"1", "ends a line;\n"}, {"2", "俱乐部"}, {"3", "two on one line"}};
  EXPECT_EQ(*rows, want);
}

TEST_F(RunSQLFileTest, NamesTheFileAndTheStatementThatFailed) {
  auto err =
      run("CREATE TABLE t (id INT);\nINSERT INTO nowhere VALUES (1);\nCREATE TABLE u (id INT);\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(file_), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("statement 2"), std::string::npos) << err.text();
  // What follows the failed statement is not run.
  auto conn = Sql::Connect(account_);
  ASSERT_TRUE(conn.ok());
  auto tables =
      (*conn)->Value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" +
                     account_.database + "'");
  ASSERT_TRUE(tables.ok()) << tables.error().text();
  // Only `t` exists: statement 2 failed, so `u` was not created.
  EXPECT_EQ(*tables, "1");
}

}  // namespace
}  // namespace stack
