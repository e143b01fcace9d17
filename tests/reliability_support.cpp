/*
 * Drives the outside world of a worker under test: it queues Kafka requests and gathers their
 * offsets, reads or moves a group's committed offsets, sets up databases and servers, and inspects
 * the worker's output, pushes and process figures. Delivery reports arrive while the producer
 * polls or flushes and fill a state shared under one mutex, from which the offsets are then read.
 * A test database is made through an administrative connection and used through a second one.
 * Problems are mostly recorded as test failures where they occur, while the return value lets the
 * caller decide whether to go on.
 */
#include "tests/reliability_support.h"

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "lib/locks/locks.h"
#include "lib/record/print.h"

#include "testing/env.h"
#include "testing/stack/process.h"

namespace reliability {

namespace fs = std::filesystem;

namespace {

// A refused setting is recorded as a test failure but does not stop the others from being set; the
// configuration is returned either way.
std::unique_ptr<RdKafka::Conf> kafkaConf(const std::map<std::string, std::string>& values) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [key, value] : values) {
    EXPECT_EQ(conf->set(key, value, err), RdKafka::Conf::CONF_OK) << key << ": " << err;
  }
  return conf;
}

// A consumer of the group, not in it until it subscribes; null, with a failure, when it cannot
// be made.
std::unique_ptr<RdKafka::KafkaConsumer> groupConsumer(
    const std::string& brokers, const std::string& group,
    const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> values = {{"bootstrap.servers", brokers},
                                               {"group.id", group},
                                               {"socket.timeout.ms", "10000"},
                                               {"log_level", "3"}};
  // insert keeps keys that are already there, so extra can add settings but cannot replace the
  // four above.
  values.insert(extra.begin(), extra.end());
  auto conf = kafkaConf(values);
  std::string err;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer) ADD_FAILURE() << err;
  return consumer;
}

}  // namespace

// Serves as the delivery callback and holds what the reports bring. The Kafka client keeps a plain
// pointer to it, so it has to stay at one address while the producer lives; the unique_ptr in
// Producer sees to that.
struct Producer::State : RdKafka::DeliveryReportCb {
  // Runs inside poll or flush, on the thread that called them, once for each message that was
  // delivered or finally given up.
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
    // Queue allocated the number and handed it over with the message, so it is freed here on
    // success and failure alike. Unnumbered requests carry null, which delete accepts.
    delete number;
  }

  std::string topic;
  std::unique_ptr<RdKafka::Producer> producer;
  // Mutable so that the const Offsets can lock it.
  mutable locks::Mutex mu;
  std::map<int64_t, int64_t> offsets PW_GUARDED_BY(mu);
  int64_t lastOffset PW_GUARDED_BY(mu) = -1;
  // Not reset between flushes: after one lost request, later calls of Flush, and so of Send, fail
  // as well.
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
  // The callback has to be in the configuration before the producer is created from it. Without it
  // no offset would be recorded.
  EXPECT_EQ(conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(s_.get()), err),
            RdKafka::Conf::CONF_OK)
      << err;
  s_->producer.reset(RdKafka::Producer::create(conf.get(), err));
  EXPECT_TRUE(s_->producer) << err;
}

Producer::~Producer() {
  // Gives requests still queued up to 10 s to go out, and lets their reports run and free their
  // numbers.
  if (s_->producer) s_->producer->flush(10000);
}

// A negative number means the request is not listed in Offsets. True says only that the client has
// accepted the request; whether the broker has it shows in Flush.
bool Producer::Queue(const std::string& value, int64_t number, int32_t partition) {
  if (!s_->producer) return false;
  // On the heap because the report comes after this call has returned. Ownership passes to the
  // report once produce succeeds; on an error it stays here and is deleted below.
  auto* opaque = number >= 0 ? new int64_t(number) : nullptr;
  for (;;) {
    // RK_MSG_COPY makes the client take its own copy, so the caller's string may go right after
    // the call. The const_cast only satisfies the parameter type.
    RdKafka::ErrorCode e =
        s_->producer->produce(s_->topic, partition, RdKafka::Producer::RK_MSG_COPY,
                              const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, opaque);
    if (e == RdKafka::ERR_NO_ERROR) break;
    if (e != RdKafka::ERR__QUEUE_FULL) {
      ADD_FAILURE() << "produce: " << RdKafka::err2str(e);
      delete opaque;
      return false;
    }
    // A full queue is not an error: polling serves finished reports, which makes room, and the
    // same request is tried again.
    s_->producer->poll(100);
  }
  // Serves reports that are ready, without waiting, so they do not pile up until the next Flush.
  s_->producer->poll(0);
  return true;
}

bool Producer::Flush(std::chrono::milliseconds limit) {
  if (!s_->producer) return false;
  const RdKafka::ErrorCode e = s_->producer->flush(static_cast<int>(limit.count()));
  // Locked only after flush has returned: flush runs dr_cb on this thread, and that takes the same
  // mutex.
  locks::MutexLock lock(s_->mu);
  EXPECT_EQ(s_->failed, 0) << s_->lastError;
  return e == RdKafka::ERR_NO_ERROR && s_->failed == 0;
}

// Flush waits for earlier queued requests too. On a single partition the request queued last is
// confirmed last, so lastOffset is then this one's.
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
  // The consumer asks without subscribing, so it does not join the group or set off a rebalance
  // among its workers.
  auto consumer = groupConsumer(brokers, group);
  if (!consumer) return -1;
  std::vector<RdKafka::TopicPartition*> tps{RdKafka::TopicPartition::create(topic, partition)};
  const RdKafka::ErrorCode e = consumer->committed(tps, 30000);
  EXPECT_EQ(e, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(e);
  // committed writes its answer into the list passed to it, so the offset has to be read before
  // the list is destroyed.
  const int64_t offset = tps[0]->offset();
  RdKafka::TopicPartition::destroy(tps);
  consumer->close();
  return offset;
}

bool CommitOffsets(const std::string& brokers, const std::string& group, const std::string& topic,
                   const std::map<int32_t, int64_t>& offsets) {
  // The workers' session: the broker holds the join for the session of the member before, and
  // the next worker's join for this one's.
  auto consumer = groupConsumer(brokers, group,
                                {{"enable.auto.commit", "false"},
                                 {"enable.auto.offset.store", "false"},
                                 {"session.timeout.ms", std::to_string(workertest::kSessionTimeout.count())}});
  if (!consumer) return false;
  if (const RdKafka::ErrorCode e = consumer->subscribe({topic}); e != RdKafka::ERR_NO_ERROR) {
    ADD_FAILURE() << "subscribe " << topic << ": " << RdKafka::err2str(e);
    return false;
  }
  // The broker takes a group's commit only from a member of its current generation, which
  // the partitions handed over show this one to be.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    // Polling is what moves the join forward. The message or timeout it returns belongs to the
    // caller and is thrown away; with automatic commits off, that does not move the group's
    // offsets.
    delete consumer->consume(200);
    std::vector<RdKafka::TopicPartition*> assigned;
    if (consumer->assignment(assigned) == RdKafka::ERR_NO_ERROR) {
      size_t found = 0;
      for (const auto* tp : assigned) {
        // Counts only the partitions to be committed. With offsets for 0 and 2 on a topic of three
        // partitions, found reaches 2 and the wait ends, whether or not partition 1 was handed
        // over too.
        found += tp->topic() == topic && offsets.contains(tp->partition());
      }
      held = found == offsets.size();
    }
    RdKafka::TopicPartition::destroy(assigned);
  }
  bool ok = held;
  if (!held) {
    ADD_FAILURE() << "group " << group << " never handed over the partitions of " << topic;
  } else {
    std::vector<RdKafka::TopicPartition*> tps;
    for (const auto& [partition, offset] : offsets) {
      tps.push_back(RdKafka::TopicPartition::create(topic, partition, offset));
    }
    const RdKafka::ErrorCode e = consumer->commitSync(tps);
    EXPECT_EQ(e, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(e);
    ok = e == RdKafka::ERR_NO_ERROR;
    // The call as a whole can succeed while one partition is refused, so each partition's own
    // error counts as well.
    for (const auto* tp : tps) {
      EXPECT_EQ(tp->err(), RdKafka::ERR_NO_ERROR)
          << "partition " << tp->partition() << ": " << RdKafka::err2str(tp->err());
      ok &= tp->err() == RdKafka::ERR_NO_ERROR;
    }
    RdKafka::TopicPartition::destroy(tps);
  }
  // Leaves the group in order, on the failure path too, rather than leaving the member to time
  // out.
  consumer->close();
  return ok;
}

// Each early return leaves ready_ false, which the test has to check through Ready. A given server
// replaces only host and port; the account still comes from the test environment.
Database::Database(std::optional<MySqlServer> server) {
  auto env = testenv::RequireMySql();
  if (!env) return;
  db::Options o;
  o.Host = server ? server->host : env->host;
  o.Port = static_cast<unsigned>(server ? server->port : env->port);
  o.User = env->user;
  o.Password = env->password;
  o.Database = env->db;
  // Opened on the environment's database, because the test's own does not exist yet.
  auto admin = db::Database::Open(o);
  if (!admin.ok()) {
    ADD_FAILURE() << admin.error().text();
    return;
  }
  admin_ = *admin;
  // Set before the CREATE, so the destructor tries the drop even when a later step fails; IF
  // EXISTS covers a database that was not created.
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
  stack::Account account{o.Host, static_cast<int>(o.Port), o.User, o.Password, name_};
  if (auto err = stack::LoadSchema(account)) {
    ADD_FAILURE() << err.text();
    return;
  }
  ready_ = true;
}

// The test's own connection closes first, then the administrative one drops the database. An empty
// name means construction ended before a name was chosen, so there is nothing to drop.
Database::~Database() {
  db_.Close();
  if (!name_.empty()) (void)admin_.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  admin_.Close();
}

bool Database::Exec(const std::string& sql) {
  auto res = db_.Exec(sql);
  // The message part is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(res.ok()) << res.error().text() << "\n" << sql;
  return res.ok();
}

// Adds the user and marks it for VelPush in a second table. A test that wants a user without that
// mark has to insert the club_user row itself, as the soak does.
void Database::AddUser(int64_t id, int64_t app, int64_t channel, const std::string& name) {
  Exec(record::Sprintf(
      "INSERT INTO club_user (user_id, user_name, app_id, channel_id) VALUES (%d, '%s', %d, %d)",
      id, name, app, channel));
  Exec(record::Sprintf("INSERT INTO club_velpush (user_id, is_velpush) VALUES (%d, 1)", id));
}

// App 1001, channel 0 and the tag are fixed, and the open id follows from the user: user 7 gets
// open-7.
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

namespace {

stack::Redis::Options redisOptions(fs::path dir) {
  stack::Redis::Options o;
  o.dir = std::move(dir);
  // Picked once, when the server object is built, which is why a restart comes back on the same
  // port.
  o.port = stack::FreePort();
  if (auto env = testenv::RequireRedis()) o.password = env->password;
  return o;
}

stack::MariaDB::Options mariadbOptions(fs::path dir) {
  stack::MariaDB::Options o;
  o.dir = std::move(dir);
  o.port = stack::FreePort();
  if (auto env = testenv::RequireMySql()) {
    // The same account as on the shared server, so Database can log in here with the environment's
    // user and password.
    o.user = env->user;
    o.password = env->password;
    o.database = env->db;
  }
  return o;
}

}  // namespace

RedisServer::RedisServer(fs::path dir) : server_(redisOptions(std::move(dir))) {}

bool RedisServer::Start() {
  if (!testenv::RequireRedis()) return false;
  auto err = server_.Start();
  EXPECT_FALSE(err) << err.text();
  return !err;
}

void RedisServer::Stop() { server_.Stop(); }

MariaDBServer::MariaDBServer(fs::path dir) : server_(mariadbOptions(std::move(dir))) {}

bool MariaDBServer::Start() {
  if (!testenv::RequireMySql()) return false;
  auto err = server_.Start();
  EXPECT_FALSE(err) << err.text();
  return !err;
}

void MariaDBServer::Stop() { server_.Stop(); }

int FreePort() { return stack::FreePort(); }

std::string ReadFile(const fs::path& path) { return stack::ReadFile(path); }

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

fs::path TempDir(const std::string& name) {
  std::string pattern = (fs::path(::testing::TempDir()) / (name + ".XXXXXX")).string();
  // mkdtemp replaces the six X in place and creates the directory, so it needs the writable buffer
  // and pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

bool WaitFor(workertest::Worker& worker, const std::function<bool()>& ready,
             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it gets one more look after the last read, and
  // one that already holds returns without reading.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    worker.ReadFor(100ms);
  }
  return true;
}

void StopInOrder(workertest::Worker& worker) {
  worker.Signal(SIGTERM);
  const int status = worker.Wait();
  // A fatal failure here leaves only this function, not the calling test. The exit status below
  // means something only for a process that exited, not for one ended by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Err();
}

// A multiset makes the comparison independent of the order of the pushes while still showing one
// that was sent twice.
std::multiset<std::pair<std::string, std::string>> Pushes(fakevelpush::FakeVelPush& velpush,
                                                          const std::string& path, size_t from) {
  std::multiset<std::pair<std::string, std::string>> out;
  const auto sent = velpush.Requests(path);
  for (size_t i = from; i < sent.size(); ++i) {
    // With exceptions turned off, a body that does not parse comes back as discarded and is listed
    // as such. One that parses but has no content string makes the get below throw.
    auto body = nlohmann::json::parse(sent[i].body, nullptr, false);
    std::string content = body.is_discarded()
                              ? "<not JSON>"
                              : body["message"]["notification"]["content"].get<std::string>();
    std::string token = sent[i].Header("token").value_or("");
    const size_t dash = token.rfind('-');
    // Cuts off the four characters "tok-" and everything from the last dash. For
    // "tok-app-soak-0-12" that dash is at 14, so ten characters remain: "app-soak-0". Searching
    // from the end matters because app ids may contain dashes.
    out.emplace(std::move(content), token.substr(4, dash == std::string::npos ? 0 : dash - 4));
  }
  return out;
}

ProcessFigures Figures(pid_t pid) {
  ProcessFigures f;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    // stoll skips the blanks after the label and stops at the unit. When there is no such line, as
    // for a process that has gone, the figure stays -1.
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stoll(line.substr(6));
  }
  std::error_code ec;
  int64_t n = 0;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  // Stored only after a complete walk, so a directory that fails midway leaves -1 rather than a
  // count that is too low.
  if (!ec) f.fds = n;
  return f;
}

}  // namespace reliability
