/*
 * Runs real MariaDB, Redis and Kafka broker processes for tests and gives SQL access to the
 * database. The MariaDB and Redis starters share one pattern: empty the log, spawn the process,
 * poll until it answers or exits, and on a port clash try again with another free port. The port
 * and credentials that worked are kept for clients, so a database account is complete only after a
 * successful start. The Kafka tool is driven either through its standard input or through a FIFO,
 * which decides how readiness is learned and how it is stopped. The SQL helpers open their own
 * client connection from such an account, so they need a server that is already up.
 */
#include "testing/stack/servers.h"

#include <hiredis/hiredis.h>
#include <mysql.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/record/print.h"

namespace stack {

namespace fs = std::filesystem;

namespace {

// Bounds the tries with freshly picked ports. A port found free can be taken by another process
// before the server binds it.
constexpr int kRetries = 3;

// Looks for the bind failure in the log text, in both capitalisations. This works only because
// startOn empties the log before each attempt; otherwise an old clash would be mistaken for a new
// one.
bool portTaken(const fs::path& log) {
  const std::string text = ReadFile(log);
  return text.find("Address already in use") != std::string::npos ||
         text.find("address already in use") != std::string::npos;
}

// An existing directory is not an error here, so a later Start can call this again on the same
// path.
record::Error privateDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return record::Error("cannot create " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  return {};
}

}  // namespace

// ---- MariaDB ----

MariaDB::MariaDB(Options options) : options_(std::move(options)) {
  // Must come before the copy into account_ below, so that server and clients share the generated
  // password.
  if (options_.password.empty()) options_.password = RandomSecret();
  // May still be 0 here, meaning that Start picks the port and writes it back.
  account_.port = options_.port;
  account_.user = options_.user;
  account_.password = options_.password;
  account_.database = options_.database;
}

MariaDB::~MariaDB() { Stop(); }

// Connects over the Unix socket as the current system user, which the install step made the admin
// account, so no password is involved. The SQL goes in on standard input, and the client's output
// is quoted in the error.
record::Error MariaDB::RunAsAdmin(const std::string& sql, const std::string& database) const {
  Spawn s;
  s.argv = {"/usr/bin/mariadb",        "--no-defaults",       "--socket=" + Socket().string(),
            "--user=" + CurrentUser(), "--connect-timeout=5", "--default-character-set=utf8mb4"};
  if (!database.empty()) s.argv.push_back(database);
  s.input = sql;
  s.log = options_.dir / "admin.log";
  if (auto err = Run(s, 30s)) {
    return record::Error("MariaDB: " + err.text() + "\n" + Tail(s.log));
  }
  return {};
}

// Makes one attempt on one port and returns an empty error only if the server answered a ping and
// is still running. Choosing another port is left to Start.
record::Error MariaDB::startOn(int port) {
  const fs::path data = options_.dir / "data";
  const fs::path tmp = options_.dir / "tmp";
  Spawn s;
  s.argv = {"/usr/sbin/mariadbd",
            "--no-defaults",
            "--datadir=" + data.string(),
            "--socket=" + Socket().string(),
            "--pid-file=" + (options_.dir / "mysqld.pid").string(),
            "--port=" + std::to_string(port),
            "--bind-address=127.0.0.1",
            "--skip-name-resolve",
            "--tmpdir=" + tmp.string(),
            "--log-error=" + Log().string(),
            "--skip-log-bin",
            "--max-connections=" + std::to_string(options_.maxConnections),
            "--character-set-server=utf8mb4",
            "--collation-server=utf8mb4_general_ci",
            "--innodb-buffer-pool-size=" + std::to_string(options_.bufferPoolMB) + "M",
            "--innodb-log-file-size=16M",
            "--innodb-flush-log-at-trx-commit=2",
            "--innodb-doublewrite=0"};
  // mariadbd refuses to run as root unless told so explicitly.
  if (::geteuid() == 0) s.argv.push_back("--user=root");
  s.log = Log();
  s.session = options_.session;
  std::error_code ec;
  // The first run has no log yet, so a failure here is ignored.
  fs::resize_file(Log(), 0, ec);
  if (auto err = server_.Start(s)) return err;
  Spawn ping;
  ping.argv = {"/usr/bin/mariadb-admin",  "--no-defaults",       "--socket=" + Socket().string(),
               "--user=" + CurrentUser(), "--connect-timeout=2", "ping"};
  // The wait also ends when the process dies, to avoid sitting out the whole limit. So up alone
  // does not mean success, and Running is checked again below.
  const bool up = WaitUntil(
      options_.startLimit, [&] { return !server_.Running() || !Run(ping, 10s); }, 200ms);
  if (up && server_.Running()) return {};
  if (!up) {
    // On a timeout the process is still alive and must be stopped before the error goes back.
    server_.Stop(10s);
    return record::Error(
        record::Sprintf("MariaDB did not answer within %d s on port %d; its log: %s\n%s",
                        options_.startLimit.count(), port, Log().string(), Tail(Log())));
  }
  return record::Error(record::Sprintf("MariaDB exited while starting on port %d; its log: %s\n%s",
                                       port, Log().string(), Tail(Log())));
}

// The first successful call installs the data directory, starts the server and creates the
// database and account. Later calls after Stop find installed_ set and only start the server, on
// the same port and with the old data.
record::Error MariaDB::Start() {
  if (server_.Running()) return {};
  if (!installed_) {
    if (auto err = privateDir(options_.dir)) return err;
    fs::create_directories(options_.dir / "tmp");
    Spawn install;
    install.argv = {
        "/usr/bin/mariadb-install-db", "--no-defaults",
        "--datadir=" + (options_.dir / "data").string(), "--auth-root-authentication-method=socket",
        "--auth-root-socket-user=" + CurrentUser(), "--skip-test-db", "--skip-name-resolve",
        // Two servers bootstrapping at once in /tmp collide on temporary tables.
        "--tmpdir=" + (options_.dir / "tmp").string()};
    if (::geteuid() == 0) install.argv.push_back("--user=root");
    install.log = options_.dir / "install-db.log";
    if (auto err = Run(install, 120s)) {
      return record::Error("MariaDB: mariadb-install-db failed: " + err.text() + "\n" +
                           Tail(install.log));
    }
  }
  record::Error err;
  // With port 0, a clash on the first pick leads to a second and then a third; after that the last
  // error is returned. With a fixed port the first failure is final.
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const int port = account_.port != 0 ? account_.port : FreePort();
    err = startOn(port);
    if (!err) {
      // Stored only after success, so a failed pick is not reused, while a restart keeps the
      // address clients already hold.
      account_.port = port;
      break;
    }
    // Only a port picked here may be given up for another; a fixed one is the caller's.
    if (account_.port != 0 || !portTaken(Log())) return err;
  }
  if (err) return err;
  if (!installed_) {
    const std::string& db = account_.database;
    const std::string& user = account_.user;
    // The last grant covers further databases that share the prefix. Sprintf turns %% into %, and
    // the backslash makes the underscore literal: for a database named app the pattern is app\_%,
    // which matches app_1 but not appx1.
    const std::string sql = record::Sprintf(
        "CREATE DATABASE `%s`;\n"
        "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s';\n"
        "GRANT ALL PRIVILEGES ON `%s`.* TO '%s'@'127.0.0.1';\n"
        "GRANT ALL PRIVILEGES ON `%s\\_%%`.* TO '%s'@'127.0.0.1';\n",
        db, user, account_.password, db, user, db, user);
    if (auto e = RunAsAdmin(sql)) {
      return record::Error("MariaDB: creating the database and the account failed: " + e.text());
    }
    // Set last, so a failed install or account setup is not recorded as done.
    installed_ = true;
  }
  return {};
}

void MariaDB::Stop() { server_.Stop(60s); }

// ---- Redis ----

namespace {

// Authenticates first, because a server with requirepass rejects PING before AUTH. A different
// Redis on the same port with another password therefore does not count as an answer.
bool redisAnswers(int port, const std::string& password) {
  const timeval limit{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, limit);
  if (c == nullptr) return false;
  // The connect timeout does not cover commands, so the same two seconds are set for them too. A
  // context with an error is still allocated and must reach redisFree below.
  bool ok = c->err == 0 && redisSetTimeout(c, limit) == REDIS_OK;
  if (ok) {
    auto* auth = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password.c_str()));
    // A wrong password comes back as an error reply, not as null, so the type has to be checked as
    // well.
    ok = auth != nullptr && auth->type == REDIS_REPLY_STATUS;
    if (auth != nullptr) freeReplyObject(auth);
  }
  if (ok) {
    auto* pong = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = pong != nullptr && pong->type == REDIS_REPLY_STATUS && std::string(pong->str) == "PONG";
    if (pong != nullptr) freeReplyObject(pong);
  }
  redisFree(c);
  return ok;
}

}  // namespace

Redis::Redis(Options options) : options_(std::move(options)), port_(options_.port) {
  if (options_.password.empty()) options_.password = RandomSecret();
}

Redis::~Redis() { Stop(); }

record::Error Redis::startOn(int port) {
  Spawn s;
  // The dash makes Redis read its configuration from standard input, which keeps the password off
  // the command line.
  s.argv = {"/usr/bin/redis-server", "-"};
  // Snapshots and the append-only file are both off, so data does not survive a restart. With
  // daemonize no, the server stays the child process that server_ watches.
  s.input = record::Sprintf(
      "bind 127.0.0.1\nport %d\nprotected-mode yes\nsave \"\"\nappendonly no\ndir %s\n"
      "logfile %s\ndaemonize no\nrequirepass %s\n",
      port, options_.dir.string(), Log().string(), options_.password);
  s.log = Log();
  s.session = options_.session;
  std::error_code ec;
  fs::resize_file(Log(), 0, ec);
  if (auto err = server_.Start(s)) return err;
  const bool up = WaitUntil(
      options_.startLimit,
      [&] { return !server_.Running() || redisAnswers(port, options_.password); }, 100ms);
  if (up && server_.Running()) return {};
  // If up is true the process has already exited, so only a timeout leaves something to stop.
  if (!up) server_.Stop(10s);
  return record::Error(record::Sprintf("Redis %s on port %d; its log: %s\n%s",
                                       up ? "exited while starting" : "did not answer in time",
                                       port, Log().string(), Tail(Log())));
}

record::Error Redis::Start() {
  if (server_.Running()) return {};
  if (auto err = privateDir(options_.dir)) return err;
  record::Error err;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const int port = port_ != 0 ? port_ : FreePort();
    err = startOn(port);
    if (!err) {
      // Keeps a picked port for later restarts, which also makes it fixed: from then on a clash is
      // returned at once.
      port_ = port;
      return {};
    }
    if (port_ != 0 || !portTaken(Log())) return err;
  }
  return err;
}

void Redis::Stop() { server_.Stop(30s); }

// ---- Kafka ----

Kafka::~Kafka() { (void)Stop(); }

// Without a control FIFO, the tool reads commands from a pipe and prints its ready line. With one,
// it writes its addresses to a file beside the FIFO, and this call polls for that file.
record::Error Kafka::Start(Options options) {
  Spawn s;
  s.argv = {options.program.string(), "--brokers", std::to_string(options.brokers)};
  for (const auto& t : options.topics) {
    s.argv.push_back("--topic");
    s.argv.push_back(t);
  }
  s.session = options.session;
  fifo_ = !options.controlFifo.empty();
  const fs::path bootstrap = options.controlFifo.string() + ".bootstrap";
  if (fifo_) {
    std::error_code ec;
    // A file left by an earlier run would make the wait below succeed at once with stale
    // addresses.
    fs::remove(bootstrap, ec);
    s.argv.insert(s.argv.end(), {"--control", options.controlFifo.string(), "--bootstrap-file",
                                 bootstrap.string()});
    s.log = options.log;
  } else {
    s.argv.insert(s.argv.end(), {"--control", "-"});
    s.pipes = true;
    // The pipe has to stay open after the start, since Control and Stop write to it.
    s.keepInput = true;
    if (options.log.empty()) {
      s.inheritErr = true;
    } else {
      s.errLog = options.log;
    }
  }
  if (auto err = tool_.Start(s)) return err;
  std::optional<std::string> ready;
  if (fifo_) {
    WaitUntil(
        options.startLimit,
        [&] {
          std::error_code ec;
          // On failure file_size returns the largest possible value, which passes the first test,
          // so ec must be checked after it. An existing but empty file is not ready yet. The added
          // prefix lets both modes share the parsing below.
          if (fs::file_size(bootstrap, ec) > 0 && !ec) ready = "ready " + ReadFile(bootstrap);
          return ready.has_value() || !tool_.Running();
        },
        100ms);
  } else {
    ready = tool_.ReadLine(options.startLimit);
  }
  // Covers a timeout, an early exit and an unexpected first line alike.
  if (!ready || !ready->starts_with("ready ")) {
    tool_.Stop(10s);
    const std::string where = options.log.empty()
                                  ? " (its errors are on standard error above)"
                                  : "; its log: " + options.log.string() + "\n" + Tail(options.log);
    return record::Error(record::Sprintf("the Kafka broker tool did not report ready within %d s%s",
                                         options.startLimit.count(), where));
  }
  // Drops the six characters of the prefix, then trailing newlines and spaces: "ready a:1,b:2\n"
  // becomes "a:1,b:2".
  bootstraps_ = ready->substr(6);
  while (!bootstraps_.empty() && (bootstraps_.back() == '\n' || bootstraps_.back() == ' ')) {
    bootstraps_.pop_back();
  }
  return {};
}

// In pipe mode the tool is asked to quit and gets ten seconds to do so; exceeding that is reported
// as an error. In FIFO mode it is stopped directly.
record::Error Kafka::Stop() {
  if (tool_.Pid() <= 0) return {};
  if (fifo_) {
    tool_.Stop(10s);
    return {};
  }
  (void)tool_.Write("quit\n");
  // Only -1 means it is still running. Any other exit status, even a failing one, counts as
  // stopped.
  if (tool_.Wait(10s) != -1) return {};
  tool_.Stop(0ms);
  return record::Error("the Kafka broker tool did not stop within 10 s and was killed");
}

// Sends one line and reads one line back, so commands must go one at a time for replies to match.
// Success needs "ok" followed by a space; a bare "ok" is treated as a refusal.
record::Error Kafka::Control(const std::string& command) {
  if (fifo_) return record::Error("the Kafka broker tool takes its commands from its FIFO");
  if (!tool_.Write(command + "\n")) {
    return record::Error("cannot send \"" + command + "\" to the Kafka broker tool");
  }
  auto reply = tool_.ReadLine(10s);
  if (!reply) {
    return record::Error("the Kafka broker tool did not answer \"" + command + "\" within 10 s");
  }
  if (!reply->starts_with("ok ")) {
    return record::Error("the Kafka broker tool refused \"" + command + "\": " + *reply);
  }
  return {};
}

// ---- SQL ----

fs::path SourceFile(const std::string& relative) { return fs::path(PW_SOURCE_DIR) / relative; }

struct Sql::Handle {
  MYSQL* conn = nullptr;
  // conn is null when mysql_init failed in Connect.
  ~Handle() {
    if (conn != nullptr) mysql_close(conn);
  }
};

Sql::Sql(std::unique_ptr<Handle> handle) : h_(std::move(handle)) {}
// Defined here, where Handle is complete, because unique_ptr needs the full type to delete it.
Sql::~Sql() = default;

// The handle owns the connection from the start, so every early return closes it. Options take
// effect only if set before mysql_real_connect.
record::Result<std::unique_ptr<Sql>> Sql::Connect(const Account& a) {
  auto h = std::make_unique<Handle>();
  h->conn = mysql_init(nullptr);
  if (h->conn == nullptr) return record::Error("mysql_init failed");
  const unsigned timeout = 10;
  mysql_options(h->conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(h->conn, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(h->conn, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_options(h->conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // CLIENT_MULTI_STATEMENTS lets Exec send a whole script in one call. On failure the error text
  // is copied out before the handle is destroyed.
  if (mysql_real_connect(h->conn, a.host.c_str(), a.user.c_str(), a.password.c_str(),
                         a.database.c_str(), static_cast<unsigned>(a.port), nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    return record::Error("MariaDB " + a.HostPort() + ": connect: " + mysql_error(h->conn),
                         static_cast<int>(mysql_errno(h->conn)));
  }
  return std::unique_ptr<Sql>(new Sql(std::move(h)));
}

// Runs one or more statements and discards their rows. It stops at the first failure; what ran
// before stays applied unless the script's own transaction says otherwise. If the second of three
// statements fails, the error names statement 2 and the third does not run.
record::Error Sql::Exec(const std::string& sql) {
  MYSQL* c = h_->conn;
  int statement = 1;
  auto failure = [&] {
    return record::Error(record::Sprintf("MariaDB: statement %d: %s", statement, mysql_error(c)),
                         static_cast<int>(mysql_errno(c)));
  };
  if (mysql_real_query(c, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return failure();
  }
  for (;;) {
    // Each result has to be taken off the connection before the next can be read. Statements
    // without rows yield null here.
    if (MYSQL_RES* res = mysql_store_result(c)) mysql_free_result(res);
    // Returns 0 when another result follows, -1 when there are none left, and a positive value
    // when the next statement failed.
    const int next = mysql_next_result(c);
    if (next < 0) return {};
    ++statement;
    if (next > 0) return failure();
  }
}

// Returns the rows of the first statement only. SQL NULL becomes an empty string, so callers
// cannot tell the two apart; a statement without a result set gives no rows.
record::Result<std::vector<std::vector<std::string>>> Sql::Query(const std::string& sql) {
  MYSQL* c = h_->conn;
  if (mysql_real_query(c, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return record::Error(std::string("MariaDB: ") + mysql_error(c),
                         static_cast<int>(mysql_errno(c)));
  }
  std::vector<std::vector<std::string>> rows;
  MYSQL_RES* res = mysql_store_result(c);
  if (res != nullptr) {
    const unsigned columns = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<std::string> r;
      for (unsigned i = 0; i < columns; ++i) {
        // The explicit length keeps zero bytes inside a value, which a plain C string would cut
        // short.
        r.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : std::string());
      }
      rows.push_back(std::move(r));
    }
    mysql_free_result(res);
  }
  // Leftover results must be drained, or the connection would reject the next query as out of
  // sync.
  while (mysql_next_result(c) == 0) {
    if (MYSQL_RES* more = mysql_store_result(c)) mysql_free_result(more);
  }
  return rows;
}

// Takes the first column of the first row and ignores the rest. No rows is an error, whereas a
// NULL value succeeds as an empty string.
record::Result<std::string> Sql::Value(const std::string& sql) {
  auto rows = Query(sql);
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->front().empty()) return record::Error("no row from: " + sql);
  return rows->front().front();
}

record::Error RunSQLFile(const Account& account, const fs::path& file) {
  std::error_code ec;
  // Checked up front so that a missing file is reported by name instead of being run as a script.
  if (!fs::is_regular_file(file, ec)) return record::Error("cannot read " + file.string());
  const std::string text = ReadFile(file);
  auto conn = Sql::Connect(account);
  if (!conn.ok()) return conn.error();
  // Adds the file name to the statement number given by Exec. Only the text is passed on, not the
  // MariaDB error number.
  if (auto err = (*conn)->Exec(text)) return record::Error(file.string() + ": " + err.text());
  return {};
}

// The path is built from the source directory set at compile time, so it does not depend on where
// the tests are run.
record::Error LoadSchema(const Account& account) {
  return RunSQLFile(account, SourceFile("dev/schema.sql"));
}

}  // namespace stack
