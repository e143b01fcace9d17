// The local services on loopback: MariaDB, Redis and the Kafka broker tool, each a child process
// with its files under a directory of its own. Used by the tests that own a server, by the
// benchmarks and by the local stack. Secrets never appear on a command line or in a log: the
// Redis password reaches the server on its standard input, the MariaDB one through SQL on the
// client's standard input. Every wait has a time limit, and a failure names the service and its
// log. Each object is owned by one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/record/error.h"

#include "testing/stack/process.h"

namespace stack {

// A MySQL login: where, as whom, on which database.
struct Account {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user;
  std::string password;
  std::string database;

  std::string HostPort() const { return host + ":" + std::to_string(port); }
};

// MariaDB with its own data directory, socket and pid file under `dir`, a database and an
// account with every right on it and on any database named DATABASE_*. It keeps its port and
// its data across restarts.
class MariaDB {
 public:
  struct Options {
    std::filesystem::path dir;
    int port = 0;  // 0: a free one, kept from the first start on
    std::string user = "pw_test";
    std::string password;  // empty: a random one
    std::string database = "pw_test";
    int maxConnections = 200;
    int bufferPoolMB = 32;
    std::chrono::seconds startLimit{90};
    bool session = false;  // a session of its own (see Spawn::session)
  };

  explicit MariaDB(Options options);
  ~MariaDB();  // stops
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  // The first start creates the data directory, the account and the database.
  record::Error Start();
  void Stop();
  bool Running() { return server_.Running(); }
  pid_t Pid() const { return server_.Pid(); }

  const Account& Login() const { return account_; }
  std::filesystem::path Socket() const { return options_.dir / "mysqld.sock"; }
  std::filesystem::path Log() const { return options_.dir / "error.log"; }
  // Runs SQL as the server's administrator, over the socket, with the `mariadb` client.
  record::Error RunAsAdmin(const std::string& sql, const std::string& database = "") const;

 private:
  record::Error startOn(int port);

  Options options_;
  Account account_;
  bool installed_ = false;
  Process server_;
};

// Redis with a password and no persistence, on a port it keeps across restarts.
class Redis {
 public:
  struct Options {
    std::filesystem::path dir;
    int port = 0;          // 0: a free one, kept from the first start on
    std::string password;  // empty: a random one
    std::chrono::seconds startLimit{30};
    bool session = false;
  };

  explicit Redis(Options options);
  ~Redis();  // stops
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  record::Error Start();  // waits until it answers PING
  void Stop();
  pid_t Pid() const { return server_.Pid(); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  const std::string& Password() const { return options_.password; }
  std::filesystem::path Log() const { return options_.dir / "redis.log"; }

 private:
  record::Error startOn(int port);

  Options options_;
  int port_ = 0;
  Process server_;
};

// The Kafka broker tool (testing/kafka_broker.cpp), driven through its standard input: the
// cluster ends when its owner closes it, also when the owner dies. With a control FIFO it is
// stopped with SIGTERM instead.
class Kafka {
 public:
  struct Options {
    std::filesystem::path program;  // the kafka_broker executable
    int brokers = 3;
    std::vector<std::string> topics;  // "name:partitions[:replicas]"
    std::filesystem::path log;        // its standard error; empty: this process's
    // Commands come from a FIFO made at this path (for scripts and people) instead of the
    // owner's pipe: the tool's output then goes to `log`, and Control is not available.
    std::filesystem::path controlFifo;
    std::chrono::seconds startLimit{30};
    bool session = false;
  };

  Kafka() = default;
  ~Kafka();  // stops
  Kafka(const Kafka&) = delete;
  Kafka& operator=(const Kafka&) = delete;

  record::Error Start(Options options);
  // "quit", then SIGKILL when it has not gone within 10 s; an error when it had to be killed.
  record::Error Stop();
  // Sends one command ("down all", "up 2", "rtt 1 500", "topic t:4", ...) and waits at most
  // 10 s for the reply; an error with the reply unless it is "ok".
  record::Error Control(const std::string& command);
  pid_t Pid() const { return tool_.Pid(); }

  const std::string& Bootstraps() const { return bootstraps_; }

 private:
  Process tool_;
  bool fifo_ = false;
  std::string bootstraps_;
};

// The source tree's files that the stack loads.
std::filesystem::path SourceFile(const std::string& relative);  // e.g. "dev/schema.sql"

// Runs a file of SQL statements as one script on `account`'s database: the server parses it,
// so a ";" inside a string or a comment is no end of a statement. The error names the file and
// the statement's number.
record::Error RunSQLFile(const Account& account, const std::filesystem::path& file);
// The tables of dev/schema.sql.
record::Error LoadSchema(const Account& account);

// One MariaDB connection (Connector/C, utf8mb4, every call with a time limit), closed with the
// object.
class Sql {
 public:
  static record::Result<std::unique_ptr<Sql>> Connect(const Account& account);
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Runs one statement or several separated by ";", dropping any rows.
  record::Error Exec(const std::string& sql);
  // The rows of one statement, every column as text ("" for NULL).
  record::Result<std::vector<std::vector<std::string>>> Query(const std::string& sql);
  // The first column of the first row, or an error when there is none.
  record::Result<std::string> Value(const std::string& sql);

 private:
  struct Handle;
  explicit Sql(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> h_;
};

}  // namespace stack
