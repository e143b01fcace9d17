// What the worker's end-to-end and reliability tests share: a producer that records where each
// request landed, the group's committed offset, a database of the test's own, Redis and MariaDB
// servers that a test owns and may restart (the shared ones serve other tests at the same time),
// and the waits and stops of a worker process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "lib/db/db.h"

#include "testing/fakevelpush/fake_velpush.h"
#include "testing/stack/servers.h"
#include "tests/worker_process.h"

namespace reliability {

using namespace std::chrono_literals;

// Writes push requests to one partition of a topic (0 unless told), so their offsets follow
// their order. The producer is idempotent: a retry never writes a request twice or out of order.
class Producer {
 public:
  // maxMessageBytes: 0 for the client's default limit.
  Producer(const std::string& brokers, std::string topic, size_t maxMessageBytes = 0);
  ~Producer();

  // Writes one request and waits until the broker has it; its offset, or -1 (with a failure).
  int64_t Send(const std::string& value, int32_t partition = 0);
  // Writes one request without waiting; `number` names it in Offsets.
  bool Queue(const std::string& value, int64_t number, int32_t partition = 0);
  // Waits until every queued request is with the broker.
  bool Flush(std::chrono::milliseconds limit = 90s);
  // Offset of each request queued under a number, once the broker has confirmed it.
  std::map<int64_t, int64_t> Offsets() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The offset the group has committed for the topic's partition; -1 when none.
int64_t CommittedOffset(const std::string& brokers, const std::string& group,
                        const std::string& topic, int32_t partition = 0);

// Commits `offsets` (partition -> the next offset to read) for the group on the topic, as the
// group's one member for a moment: no worker of the group may be in it (one stopped in order has
// left). The test broker lets a member in once the rebalance that the last leave started has run
// out, the leaver's session less a second, so this takes about 30 s after a worker's stop, and
// the next worker waits as long again after this one's. False, with a failure, when it could not.
bool CommitOffsets(const std::string& brokers, const std::string& group, const std::string& topic,
                   const std::map<int32_t, int64_t>& offsets);

// Where a MariaDB server listens and how the tests log in (the test environment's account).
struct MySqlServer {
  std::string host;
  int port = 0;
};

// A database of the test's own with the tables of dev/schema.sql, dropped at the end.
class Database {
 public:
  // On the test environment's server, or on `server` when given.
  explicit Database(std::optional<MySqlServer> server = std::nullopt);
  ~Database();

  bool Ready() const { return ready_; }
  const std::string& Name() const { return name_; }

  bool Exec(const std::string& sql);
  void AddUser(int64_t id, int64_t app, int64_t channel, const std::string& name);
  void AddSubscription(int64_t user, const std::string& templateID);
  // Subscriptions as "user/template/send_type", in insertion order.
  std::vector<std::string> Subscriptions();

 private:
  bool ready_ = false;
  db::Database admin_;
  db::Database db_;
  std::string name_;
};

// A Redis server owned by one test, with the test environment's password, on a port of its
// own that it keeps across restarts.
class RedisServer {
 public:
  explicit RedisServer(std::filesystem::path dir);
  bool Start();  // waits until it answers PING
  void Stop();
  std::string Addr() const { return server_.Addr(); }

 private:
  stack::Redis server_;
};

// A MariaDB server owned by one test, with its own data directory, the test environment's
// account and database; it keeps its port and its data across restarts.
class MariaDBServer {
 public:
  explicit MariaDBServer(std::filesystem::path dir);
  bool Start();  // the first start creates the data directory, the account and the database
  void Stop();
  MySqlServer Server() const { return {"127.0.0.1", server_.Login().port}; }
  std::string HostPort() const { return server_.Login().HostPort(); }

 private:
  stack::MariaDB server_;
};

// A TCP port on 127.0.0.1 that is free now.
int FreePort();

std::string ReadFile(const std::filesystem::path& path);
size_t Count(const std::string& text, const std::string& what);

// A fresh directory under the test's temporary directory, named from `name`; empty on failure.
std::filesystem::path TempDir(const std::string& name);

// The wall clock in whole seconds since 1970, as the relay's keys carry it.
int64_t UnixNow();

// Reads the worker's output until `ready` holds or the limit passes.
bool WaitFor(workertest::Worker& worker, const std::function<bool()>& ready,
             std::chrono::milliseconds limit = workertest::kLimit);

// SIGTERM, then the worker must end on its own with status 0.
void StopInOrder(workertest::Worker& worker);

// (content, app id) of every push to `path` from index `from` on, the app read from the token
// each push carried ("tok-APP-n").
std::multiset<std::pair<std::string, std::string>> Pushes(fakevelpush::FakeVelPush& velpush,
                                                          const std::string& path,
                                                          size_t from = 0);

// What a process holds: its resident memory and its open file descriptors.
struct ProcessFigures {
  int64_t rssKiB = -1;
  int64_t fds = -1;
};
ProcessFigures Figures(pid_t pid);

}  // namespace reliability
