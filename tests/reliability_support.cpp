#include "tests/reliability_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/locks/locks.h"
#include "lib/record/print.h"

#include "pkg/redis/client.h"

#include "testing/env.h"

extern char** environ;

namespace reliability {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<RdKafka::Conf> kafkaConf(const std::map<std::string, std::string>& values) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [key, value] : values) {
    EXPECT_EQ(conf->set(key, value, err), RdKafka::Conf::CONF_OK) << key << ": " << err;
  }
  return conf;
}

}  // namespace

struct Producer::State : RdKafka::DeliveryReportCb {
  void dr_cb(RdKafka::Message& message) override {
    locks::MutexLock lock(mu);
    auto* number = static_cast<int64_t*>(message.msg_opaque());
    if (message.err() == RdKafka::ERR_NO_ERROR) {
      lastOffset = message.offset();
      if (number != nullptr) offsets[*number] = message.offset();
    } else {
      ++failed;
      lastError = message.errstr();
    }
    delete number;
  }

  std::string topic;
  std::unique_ptr<RdKafka::Producer> producer;
  mutable locks::Mutex mu;
  std::map<int64_t, int64_t> offsets PW_GUARDED_BY(mu);
  int64_t lastOffset PW_GUARDED_BY(mu) = -1;
  int failed PW_GUARDED_BY(mu) = 0;
  std::string lastError PW_GUARDED_BY(mu);
};

Producer::Producer(const std::string& brokers, std::string topic, size_t maxMessageBytes)
    : s_(std::make_unique<State>()) {
  s_->topic = std::move(topic);
  std::map<std::string, std::string> values = {
      {"bootstrap.servers", brokers},
      {"socket.timeout.ms", "10000"},
      {"message.timeout.ms", "120000"},
      {"enable.idempotence", "true"},
      {"linger.ms", "5"},
      {"log_level", "3"},
  };
  if (maxMessageBytes > 0) values["message.max.bytes"] = std::to_string(maxMessageBytes);
  auto conf = kafkaConf(values);
  std::string err;
  EXPECT_EQ(conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(s_.get()), err),
            RdKafka::Conf::CONF_OK)
      << err;
  s_->producer.reset(RdKafka::Producer::create(conf.get(), err));
  EXPECT_TRUE(s_->producer) << err;
}

Producer::~Producer() {
  if (s_->producer) s_->producer->flush(10000);
}

bool Producer::Queue(const std::string& value, int64_t number, int32_t partition) {
  if (!s_->producer) return false;
  auto* opaque = number >= 0 ? new int64_t(number) : nullptr;
  for (;;) {
    RdKafka::ErrorCode e =
        s_->producer->produce(s_->topic, partition, RdKafka::Producer::RK_MSG_COPY,
                              const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, opaque);
    if (e == RdKafka::ERR_NO_ERROR) break;
    if (e != RdKafka::ERR__QUEUE_FULL) {
      ADD_FAILURE() << "produce: " << RdKafka::err2str(e);
      delete opaque;
      return false;
    }
    s_->producer->poll(100);
  }
  s_->producer->poll(0);
  return true;
}

bool Producer::Flush(std::chrono::milliseconds limit) {
  if (!s_->producer) return false;
  const RdKafka::ErrorCode e = s_->producer->flush(static_cast<int>(limit.count()));
  locks::MutexLock lock(s_->mu);
  EXPECT_EQ(s_->failed, 0) << s_->lastError;
  return e == RdKafka::ERR_NO_ERROR && s_->failed == 0;
}

int64_t Producer::Send(const std::string& value, int32_t partition) {
  if (!Queue(value, -1, partition) || !Flush()) return -1;
  locks::MutexLock lock(s_->mu);
  return s_->lastOffset;
}

std::map<int64_t, int64_t> Producer::Offsets() const {
  locks::MutexLock lock(s_->mu);
  return s_->offsets;
}

int64_t CommittedOffset(const std::string& brokers, const std::string& group,
                        const std::string& topic, int32_t partition) {
  auto conf = kafkaConf({{"bootstrap.servers", brokers},
                         {"group.id", group},
                         {"socket.timeout.ms", "10000"},
                         {"log_level", "3"}});
  std::string err;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer) {
    ADD_FAILURE() << err;
    return -1;
  }
  std::vector<RdKafka::TopicPartition*> tps{RdKafka::TopicPartition::create(topic, partition)};
  const RdKafka::ErrorCode e = consumer->committed(tps, 30000);
  EXPECT_EQ(e, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(e);
  const int64_t offset = tps[0]->offset();
  RdKafka::TopicPartition::destroy(tps);
  consumer->close();
  return offset;
}

Database::Database(std::optional<MySqlServer> server) {
  auto env = testenv::RequireMySql();
  if (!env) return;
  db::Options o;
  o.Host = server ? server->host : env->host;
  o.Port = static_cast<unsigned>(server ? server->port : env->port);
  o.User = env->user;
  o.Password = env->password;
  o.Database = env->db;
  auto admin = db::Database::Open(o);
  if (!admin.ok()) {
    ADD_FAILURE() << admin.error().text();
    return;
  }
  admin_ = *admin;
  name_ = testenv::UniqueName(env->db + "_rel");
  if (auto res = admin_.Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4"); !res.ok()) {
    ADD_FAILURE() << res.error().text();
    return;
  }
  o.Database = name_;
  auto own = db::Database::Open(o);
  if (!own.ok()) {
    ADD_FAILURE() << own.error().text();
    return;
  }
  db_ = *own;
  const std::string all = ReadFile(PW_SCHEMA_SQL);
  for (size_t start = 0, end; (end = all.find(";\n", start)) != std::string::npos;
       start = end + 2) {
    if (!Exec(all.substr(start, end - start))) return;
  }
  ready_ = !all.empty();
}

Database::~Database() {
  db_.Close();
  if (!name_.empty()) (void)admin_.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  admin_.Close();
}

bool Database::Exec(const std::string& sql) {
  auto res = db_.Exec(sql);
  EXPECT_TRUE(res.ok()) << res.error().text() << "\n" << sql;
  return res.ok();
}

void Database::AddUser(int64_t id, int64_t app, int64_t channel, const std::string& name) {
  Exec(record::Sprintf(
      "INSERT INTO club_user (user_id, user_name, app_id, channel_id) VALUES (%d, '%s', %d, %d)",
      id, name, app, channel));
  Exec(record::Sprintf("INSERT INTO club_velpush (user_id, is_velpush) VALUES (%d, 1)", id));
}

void Database::AddSubscription(int64_t user, const std::string& templateID) {
  Exec(record::Sprintf(
      "INSERT INTO wechat_subscription_log (user_id, app_id, channel_id, template_id, tag, "
      "open_id) VALUES (%d, 1001, 0, '%s', 'club', 'open-%d')",
      user, templateID, user));
}

std::vector<std::string> Database::Subscriptions() {
  auto rows =
      db_.Select("SELECT user_id, template_id, send_type FROM wechat_subscription_log ORDER BY id");
  std::vector<std::string> out;
  if (!rows.ok()) {
    ADD_FAILURE() << rows.error().text();
    return out;
  }
  for (const auto& r : *rows) {
    out.push_back(r.Get("user_id") + "/" + r.Get("template_id") + "/" + r.Get("send_type"));
  }
  return out;
}

Child::~Child() { Stop(5s); }

bool Child::Start(const std::string& command, const std::string& input, const fs::path& log) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const int rc = posix_spawn(&pid_, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]);
    return false;
  }
  for (size_t off = 0; off < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) off += static_cast<size_t>(n);
  }
  ::close(in[1]);
  return true;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return got > 0 ? status : -1;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void Child::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {

// Runs a shell command line to its end; true when it exits with status 0.
bool run(const std::string& command, const std::string& input, const fs::path& log) {
  Child c;
  if (!c.Start(command, input, log)) return false;
  const int status = c.Wait();
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

RedisServer::RedisServer(fs::path dir) : dir_(std::move(dir)), port_(FreePort()) {
  addr_ = "127.0.0.1:" + std::to_string(port_);
}

bool RedisServer::Start() {
  auto env = testenv::RequireRedis();
  if (!env) return false;
  fs::create_directories(dir_);
  const std::string conf = record::Sprintf(
      "bind 127.0.0.1\nport %d\nprotected-mode yes\nsave \"\"\nappendonly no\ndir %s\n"
      "daemonize no\nrequirepass %s\n",
      port_, dir_.string(), env->password);
  if (!child_.Start("exec redis-server -", conf, dir_ / "redis.log")) {
    ADD_FAILURE() << "redis-server did not start";
    return false;
  }
  redis::Client probe(redis::Options{.Addr = addr_, .Password = env->password});
  const bool up =
      waitUntil(30s, [&] { return !probe.Ping() || !child_.Running(); }) && child_.Running();
  EXPECT_TRUE(up) << "redis-server on " << addr_ << ": " << ReadFile(dir_ / "redis.log");
  return up;
}

void RedisServer::Stop() { child_.Stop(); }

MariaDBServer::MariaDBServer(fs::path dir) : dir_(std::move(dir)), port_(FreePort()) {}

MariaDBServer::~MariaDBServer() { Stop(); }

namespace {

std::string currentUser() {
  char name[256] = {0};
  if (::getlogin_r(name, sizeof name) == 0 && name[0] != '\0') return name;
  const char* user = std::getenv("USER");
  if (user != nullptr && *user != '\0') return user;
  return ::geteuid() == 0 ? "root" : "";
}

}  // namespace

bool MariaDBServer::Start() {
  auto env = testenv::RequireMySql();
  if (!env) return false;
  const std::string user = ::geteuid() == 0 ? "root" : currentUser();
  const std::string asUser = ::geteuid() == 0 ? " --user=root" : "";
  const fs::path data = dir_ / "data";
  const fs::path sock = dir_ / "mysqld.sock";
  const fs::path log = dir_ / "error.log";
  if (!installed_) {
    fs::create_directories(dir_ / "tmp");
    fs::permissions(dir_, fs::perms::owner_all);
    const std::string install = record::Sprintf(
        // A private tmpdir: two servers bootstrapping at once in /tmp collide on temp tables.
        "exec mariadb-install-db --no-defaults --datadir=%s%s "
        "--auth-root-authentication-method=socket --auth-root-socket-user=%s --skip-test-db "
        "--skip-name-resolve --tmpdir=%s",
        data.string(), asUser, user, (dir_ / "tmp").string());
    if (!run(install, "", dir_ / "install-db.log")) {
      ADD_FAILURE() << "mariadb-install-db failed: " << ReadFile(dir_ / "install-db.log");
      return false;
    }
  }
  const std::string command = record::Sprintf(
      "exec mariadbd --no-defaults --datadir=%s --socket=%s --pid-file=%s --port=%d "
      "--bind-address=127.0.0.1 --skip-name-resolve --tmpdir=%s%s --skip-log-bin "
      "--max-connections=200 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci "
      "--innodb-buffer-pool-size=32M --innodb-log-file-size=16M "
      "--innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0",
      data.string(), sock.string(), (dir_ / "mysqld.pid").string(), port_, (dir_ / "tmp").string(),
      asUser);
  if (!child_.Start(command, "", log)) {
    ADD_FAILURE() << "mariadbd did not start";
    return false;
  }
  const std::string ping = record::Sprintf(
      "exec mariadb-admin --no-defaults --socket=%s --user=%s --connect-timeout=2 ping",
      sock.string(), user);
  const bool up =
      waitUntil(90s, [&] { return !child_.Running() || run(ping, "", dir_ / "ping.log"); }) &&
      child_.Running();
  if (!up) {
    ADD_FAILURE() << "mariadbd on port " << port_ << " did not answer: " << ReadFile(log);
    return false;
  }
  if (!installed_) {
    const std::string sql = record::Sprintf(
        "CREATE DATABASE `%s`;\n"
        "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s';\n"
        "GRANT ALL PRIVILEGES ON `%s`.* TO '%s'@'127.0.0.1';\n"
        "GRANT ALL PRIVILEGES ON `%s\\_%%`.* TO '%s'@'127.0.0.1';\n",
        env->db, env->user, env->password, env->db, env->user, env->db, env->user);
    const std::string client =
        record::Sprintf("exec mariadb --no-defaults --socket=%s --user=%s --connect-timeout=5",
                        sock.string(), user);
    if (!run(client, sql, dir_ / "setup.log")) {
      ADD_FAILURE() << "creating the account failed: " << ReadFile(dir_ / "setup.log");
      return false;
    }
    installed_ = true;
  }
  return true;
}

void MariaDBServer::Stop() { child_.Stop(60s); }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

ProcessFigures Figures(pid_t pid) {
  ProcessFigures f;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stoll(line.substr(6));
  }
  std::error_code ec;
  int64_t n = 0;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  if (!ec) f.fds = n;
  return f;
}

}  // namespace reliability
