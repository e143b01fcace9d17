// The metrics and health listener of a real worker: the counters after a known sequence of push
// requests, an exposition that promtool accepts, series that no message can add to, readiness
// that follows MySQL, "redis8" and shutdown, no secret anywhere it serves, and no port at all
// without PUSHWORKER_METRICS_ADDR.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/record/print.h"

#include "pkg/redis/client.h"

#include "testing/env.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reliability::Database;
using reliability::Producer;
using reliability::UnixNow;
using ::testing::HasSubstr;
using ::testing::Not;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;

// The fake service's path that the tests script; each reply set on it here is met by a single push
// to user 101.
constexpr const char* kAliasPath = "/v1/message/push/alias";
// Only a hung worker reaches it.
constexpr auto kLimit = 90s;

// A listen address the kernel completes with a free port; the worker logs the one it got.
std::vector<std::string> withMetrics(std::vector<std::string> env) {
  env.push_back("PUSHWORKER_METRICS_ADDR=127.0.0.1:0");
  return env;
}

// Reads the worker's output (so it never blocks on a full pipe) until done() or the limit.
bool waitUntil(Worker& worker, const std::function<bool()>& done) {
  // The limit is only checked between calls of done(), so a slow done() can run past it. done() is
  // tried first, so a condition that already holds returns at once without reading.
  const auto deadline = Clock::now() + kLimit;
  while (!done()) {
    // ReadFor is also the pause between two polls. When it returns false the wait ends there, and
    // done() is not asked again.
    if (Clock::now() >= deadline || !worker.ReadFor(100ms)) return false;
  }
  return true;
}

// The worker's metrics listener, at the address it logged.
class Listener {
 public:
  // A constructor cannot use ASSERT_*, so a missing line is recorded with ADD_FAILURE and port_
  // stays 0. Callers must check Ready() before they use anything else.
  explicit Listener(Worker& worker) : worker_(worker) {
    const std::string marker = "metrics on http://";
    if (!worker.WaitForOutput(marker)) {
      ADD_FAILURE() << "no metrics line: " << worker.Out();
      return;
    }
    const size_t at = worker.Out().find(marker) + marker.size();
    const std::string addr = worker.Out().substr(at, worker.Out().find('/', at) - at);
    // Splitting at the last colon keeps a host that contains colons itself in one piece.
    host_ = addr.substr(0, addr.rfind(':'));
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  const std::string& Host() const { return host_; }

  // Status and body; status -1 when nothing answered.
  std::pair<int, std::string> Get(const std::string& path) {
    // A new client per call, so no connection outlives a request and a probe during shutdown does
    // not depend on an earlier one.
    httplib::Client client(host_, port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    auto got = client.Get(path);
    // No HTTP answer at all is kept apart from an error status: a 503 comes back as 503 with its
    // body, a refused connection or a timeout as -1.
    if (!got) return {-1, ""};
    return {got->status, got->body};
  }

  // Every sample of the exposition: "name{labels}" -> value.
  std::map<std::string, double> Samples() {
    // Keys keep the label text exactly as served, so a caller has to spell the labels in the
    // exposition's order. A status other than 200 fails the test, but the body is still parsed.
    std::map<std::string, double> out;
    auto [status, body] = Get("/metrics");
    EXPECT_EQ(status, 200);
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      // The value follows the last space, because a label value may contain spaces.
      // "pushworker_ready 1" becomes the key "pushworker_ready" with 1. A timestamp after the
      // value would be taken for the value.
      const size_t space = line.rfind(' ');
      out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
  }

  // Fetches the whole exposition on each call. -1 means the series is absent, which is different
  // from a series that is present with 0.
  double Value(const std::string& series) {
    auto samples = Samples();
    auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }

  // Waits until the series has at least `value`.
  bool WaitFor(const std::string& series, double value) {
    // At least, not exactly: a counter may pass the value between two polls. An absent series
    // counts as -1, so it keeps the wait going for any value from 0 up.
    return waitUntil(worker_, [&] { return Value(series) >= value; });
  }

 private:
  // Held by reference for reading output while waiting, so the Worker has to outlive its Listener.
  Worker& worker_;
  std::string host_;
  int port_ = 0;
};

// The TCP sockets the process listens on, as "address:port" (IPv4) or the kernel's hex form.
std::vector<std::string> listening(pid_t pid) {
  // The tables under /proc/<pid>/net cover the whole network namespace, not one process. So the
  // inodes of the process's own sockets are collected first, and only table rows with one of those
  // inodes count.
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    // A descriptor can be closed between the listing and the readlink. It has an error code of its
    // own, so such a descriptor is skipped without failing the check on ec below.
    std::error_code linkErr;
    const std::string target = fs::read_symlink(fd.path(), linkErr).string();
    if (!linkErr && target.starts_with("socket:[")) {
      // The link reads like "socket:[12345]": 8 characters before the number and one after. With a
      // size of 14, substr(8, 5) gives "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  // Without this an unreadable fd directory would look like a process that listens on nothing.
  EXPECT_FALSE(ec) << ec.message();
  std::vector<std::string> out;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc / table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Fields are taken by position. The two queue sizes are joined by a colon and so are the
      // timer's two parts, so each pair is one field and the inode is the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
      // 13 characters are 8 hex digits of address, a colon and 4 of port.
      if (std::string_view(table) == "net/tcp" && local.size() == 13) {
        // The kernel prints the address as a host-order word, so on a little-endian machine its
        // first byte is the lowest: "0100007F" gives 127, 0, 0, 1. The port is plain hex: "1F90"
        // is 8080.
        const unsigned long ip = std::stoul(local.substr(0, 8), nullptr, 16);
        const unsigned long port = std::stoul(local.substr(9), nullptr, 16);
        out.push_back(record::Sprintf("%d.%d.%d.%d:%d", ip & 0xff, (ip >> 8) & 0xff,
                                      (ip >> 16) & 0xff, ip >> 24, port));
      } else {
        out.push_back(local);
      }
    }
  }
  return out;
}

// Returns what promtool printed. status gets the raw wait status of the shell, 0 only if promtool
// accepted the text; a missing promtool gives a non-zero status too. -1 means the pipe could not
// be opened.
std::string promtool(const std::string& exposition, int& status) {
  const fs::path file =
      fs::path(::testing::TempDir()) / ("exposition-" + std::to_string(::getpid()) + ".txt");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before promtool opens it.
  std::ofstream(file) << exposition;
  std::string out;
  // popen gives a pipe in one direction only, so the input goes through a file. Stderr is merged
  // in so that the complaints reach the failure message.
  FILE* p = ::popen(("promtool check metrics < " + file.string() + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return "popen failed";
  }
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command to end, so the file is removed only after promtool is done with
  // it.
  status = ::pclose(p);
  fs::remove(file);
  return out;
}

// Inviting users no other run against the same Redis uses.
uint32_t uniqueMaster() {
  // Each process has a block of 1000 ids: pid 12345 gives 17345001, 17345002 and so on. The
  // largest block starts at 104999000, well within 32 bits, and all lie far above the small fixed
  // user ids of the tests.
  static uint32_t counter = 0;
  return (static_cast<uint32_t>(::getpid()) % 100000) * 1000 + 5000000 + ++counter;
}

std::string packFile(const std::string& title,
                     const std::map<std::string, workertest::Pack>& packs) {
  // Writes YAML with quoted values and no escaping, so the title, keys and secrets must not
  // contain a double quote or a backslash.
  std::string text = "title: \"" + title + "\"\ncontent:\n  \"1\": \"Your club is waiting\"\n";
  text += "velpushdata:\n";
  for (const auto& [key, p] : packs) {
    text += "  \"" + key + "\": {appid: \"" + p.appID + "\", secret: \"" + p.secret + "\"}\n";
  }
  return text;
}

// One worker goes through a fixed list of requests, one after the other, and each series is then
// compared with a number worked out by hand. Adding or reordering a request changes the expected
// table further down.
TEST(MetricsE2ETest, CountersFollowAKnownSequenceOfRequests) {
  Database db;
  ASSERT_TRUE(db.Ready());
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  auto mysqlEnv = testenv::RequireMySql();
  auto redisEnv = testenv::RequireRedis();
  ASSERT_TRUE(mysqlEnv && redisEnv);
  StackOptions options;
  // One attempt per step, as without retries: this test is about what a single failure does.
  options.retryBudgetSeconds = 0;
  options.brandID = 1;
  options.mysqlDatabase = db.Name();
  // No default pack: users of an app without a pack of its own have no client.
  options.packs = {{"1001-0", {"app-1001", "secret-pack-1001"}},
                   {"1003-0", {"app-1003", "secret-pack-1003"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());

  const uint32_t inviter = uniqueMaster();
  const uint32_t busy = uniqueMaster();
  // The app and the number after it select the pack: 101 belongs to "1003-0", 102 and 104 to
  // "1001-0". 103 is of app 2000, which has no pack here, so it is the one skipped user.
  db.AddUser(inviter, 1001, 0, "ann");
  db.AddUser(busy, 1001, 0, "bob");
  db.AddUser(101, 1003, 0, "u101");
  db.AddUser(102, 1001, 0, "u102");
  db.AddUser(104, 1001, 0, "u104");
  db.AddUser(103, 2000, 0, "u103");
  db.AddSubscription(101, "t1");
  // The busy inviter's relay keys of the next minutes are taken already.
  redis::Client redis8(
      redis::Options{.Addr = redisEnv->addr, .Password = redisEnv->password, .DB = 8});
  const int64_t start = UnixNow();
  // One key per second, 302 in all, from one second before start to 300 after. The key_taken
  // result below needs the busy inviter's request to be handled inside that window. The keys
  // expire by themselves after 900 s.
  for (int64_t s = start - 1; s <= start + 300; ++s) {
    ASSERT_FALSE(redis8.Set(record::Sprintf("wechat_subscribe-%d-%d", busy, s), "{}", 900s));
  }

  Worker worker(stack.Dir(), withMetrics(stack.Environment()));
  Listener metrics(worker);
  ASSERT_TRUE(metrics.Ready());
  // Exactly the given address, and nothing else.
  EXPECT_EQ(metrics.Host(), "127.0.0.1");
  EXPECT_THAT(listening(worker.Pid()),
              ::testing::ElementsAre("127.0.0.1:" + std::to_string(metrics.Port())));

  Producer producer(*brokers, stack.Options().topic);
  auto& velpush = stack.VelPush();
  int handled = 0;
  // Sends one request and waits until the worker has finished it, so a reply set before a send
  // applies to that request alone. handled must count every finished request, or the next wait
  // would return too early. An ASSERT in here leaves only the lambda, not the test.
  auto send = [&](const std::string& request) {
    ASSERT_GE(producer.Send(request), 0);
    ++handled;
    ASSERT_TRUE(metrics.WaitFor("pushworker_request_duration_seconds_count", handled))
        << worker.Out();
  };
  // The first three cover the outcomes that reach no single user: unreadable, a broadcast to one
  // pack, and an empty user list.
  send("not json");
  send(R"({"push_to_all":true,"push_to_all_data":["1001-0"]})");
  send(R"({"game_user_id":[]})");
  // One request, two pushes: 101 is alone in "1003-0" and gets a single push, 102 and 104 share
  // "1001-0" and get a list push, 103 is skipped.
  send(record::Sprintf(R"({"game_user_id":[101,102,104,103],"from_game_user_id":%d,)"
                       R"("sub_page":"p","sub_game":"g","sub_fullgame":"game"})",
                       inviter));
  // An answer that arrives but cannot be decoded counts as undecodable_answer; the truncated one
  // after it counts as transport_error.
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Garbage());
  send(R"({"game_user_id":[101]})");
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Truncated());
  send(R"({"game_user_id":[101]})");
  // Back to normal answers, so the next two single pushes, both for "1001-0", are the 2 counted as
  // ok.
  velpush.ClearReplies();
  send(record::Sprintf(R"({"game_user_id":[102],"from_game_user_id":%d,"sub_page":"p"})", inviter));
  send(record::Sprintf(R"({"game_user_id":[104],"from_game_user_id":%d,"sub_page":"p"})", busy));

  // A settings change, and the pack file written again.
  std::string settings = stack.SettingsYAML();
  // 14 is the length of "run_mode: test". If the settings lacked that text, find would give npos
  // and replace would throw std::out_of_range.
  settings.replace(settings.find("run_mode: test"), 14, "run_mode: tested");
  stack.ServeSettings(settings);
  ASSERT_TRUE(metrics.WaitFor(R"(pushworker_settings_reloads_total{result="ok"})", 1))
      << worker.Out();
  // The same packs are written again, so the set of pack labels stays the same; the table still
  // expects one token refresh per pack after this reload.
  std::ofstream(stack.Dir() / "getui_test.yaml") << packFile("Club", options.packs);
  ASSERT_TRUE(metrics.WaitFor(R"(pushworker_pack_file_reloads_total{result="ok"})", 1))
      << worker.Out();
  // The Kafka client's statistics come every 5 s.
  const std::string lag = record::Sprintf(R"(pushworker_consumer_lag{partition="0",topic="%s"})",
                                          stack.Options().topic);
  // Every request is handled and committed, so a later report shows no lag.
  ASSERT_TRUE(waitUntil(worker, [&] { return metrics.Value(lag) == 0; }))
      << metrics.Value(lag) << worker.Out();

  // A single fetch, so all values below come from the same exposition.
  auto samples = metrics.Samples();
  // The sums: 3 requests without user pushes and 5 delivered make 8. Delivered includes the two
  // whose push failed. Single calls are 1 ok, 1 undecodable, 1 transport error and 2 ok, so 5. The
  // three requests with an inviter give one relay result each. Entries with 0 check that a series
  // is served before anything has happened to it.
  struct Expected {
    std::string series;
    double value;
  } expected[] = {
      {R"(pushworker_requests_total{outcome="unreadable"})", 1},
      {R"(pushworker_requests_total{outcome="broadcast"})", 1},
      {R"(pushworker_requests_total{outcome="no_users"})", 1},
      {R"(pushworker_requests_total{outcome="delivered"})", 5},
      {R"(pushworker_pushes_total{kind="all",pack="1001-0",result="ok"})", 1},
      {R"(pushworker_pushes_total{kind="single",pack="1003-0",result="ok"})", 1},
      {R"(pushworker_pushes_total{kind="list",pack="1001-0",result="ok"})", 1},
      {R"(pushworker_pushes_total{kind="single",pack="1003-0",result="undecodable_answer"})", 1},
      {R"(pushworker_pushes_total{kind="single",pack="1003-0",result="transport_error"})", 1},
      {R"(pushworker_pushes_total{kind="single",pack="1001-0",result="ok"})", 2},
      {R"(pushworker_pushes_total{kind="all",pack="other",result="ok"})", 0},
      {"pushworker_users_skipped_total", 1},
      {R"(pushworker_relay_records_total{result="stored"})", 1},
      {R"(pushworker_relay_records_total{result="no_pending"})", 1},
      {R"(pushworker_relay_records_total{result="key_taken"})", 1},
      {R"(pushworker_relay_records_total{result="redis_error"})", 0},
      {R"(pushworker_sql_errors_total{operation="GetUserAppChannel"})", 0},
      {R"(pushworker_redis_errors_total{client="redis8",operation="set_nx"})", 0},
      {R"(pushworker_token_refreshes_total{pack="1001-0",result="ok"})", 1},
      {R"(pushworker_token_refreshes_total{pack="1003-0",result="ok"})", 1},
      {R"(pushworker_token_refreshes_total{pack="1003-0",result="error"})", 0},
      {R"(pushworker_settings_reloads_total{result="error"})", 0},
      {R"(pushworker_pack_file_reloads_total{result="error"})", 0},
      {"pushworker_requests_in_hand", 0},
      {"pushworker_ready", 1},
      {"pushworker_request_duration_seconds_count", 8},
      {R"(pushworker_velpush_request_duration_seconds_count{call="token"})", 2},
      {R"(pushworker_velpush_request_duration_seconds_count{call="single"})", 5},
      {R"(pushworker_velpush_request_duration_seconds_count{call="list"})", 1},
      {R"(pushworker_velpush_request_duration_seconds_count{call="all"})", 1},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.series);
    // Must come before the lookup: operator[] would insert a missing series with 0, and the
    // entries that expect 0 would pass without it.
    ASSERT_EQ(samples.count(e.series), 1u);
    EXPECT_EQ(samples[e.series], e.value);
  }
  for (const char* pack : {"1001-0", "1003-0"}) {
    SCOPED_TRACE(pack);
    const std::string age = record::Sprintf(R"(pushworker_token_age_seconds{pack="%s"})", pack);
    ASSERT_EQ(samples.count(age), 1u);
    EXPECT_GE(samples[age], 0);
    // The age depends on how long the test has run, so only a range is checked.
    EXPECT_LT(samples[age], 3600);
  }

  // The exposition is what Prometheus expects.
  auto [status, exposition] = metrics.Get("/metrics");
  ASSERT_EQ(status, 200);
  int rc = 0;
  const std::string lint = promtool(exposition, rc);
  EXPECT_EQ(rc, 0) << lint;

  // A message full of pack-like keys and texts adds no series.
  std::set<std::string> before;
  // Only the names are kept, since the values go on changing.
  for (const auto& [series, value] : metrics.Samples()) before.insert(series);
  std::string entries;
  std::string users;
  for (int i = 0; i < 1000; ++i) {
    // Keys from "7000-0" to "7999-5", none of them a configured pack. The user ids, 900000 to
    // 900999, are not among those added above.
    entries += (i ? "," : "") + record::Sprintf(R"("%d-%d")", 7000 + i, i % 7);
    users += (i ? "," : "") + std::to_string(900000 + i);
  }
  send(R"({"push_to_all":true,"push_to_all_data":[)" + entries + "]}");
  send(R"({"game_user_id":[)" + users + R"(],"cmd":"pelomi7001://x","title":"9001-1"})");
  std::set<std::string> after;
  // send has waited for both requests to finish, so whatever series they could add would be in
  // this fetch.
  for (const auto& [series, value] : metrics.Samples()) after.insert(series);
  EXPECT_EQ(after, before);

  // Nothing served carries a password, a pack secret or a token.
  const std::vector<std::string> secrets = {mysqlEnv->password, redisEnv->password,
                                            "secret-pack-1001", "secret-pack-1003", "tok-"};
  for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
    SCOPED_TRACE(path);
    auto [code, body] = metrics.Get(path);
    // With no answer the body would be empty and the search for secrets would pass without having
    // looked at anything.
    EXPECT_NE(code, -1);
    for (const std::string& secret : secrets) EXPECT_THAT(body, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(metrics.Get("/healthz"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(metrics.Get("/readyz"), std::make_pair(200, std::string("ready\n")));

  // During shutdown, while a request is still in hand, the worker is no longer ready.
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Slow(8s));
  // Sent directly, because the send lambda would wait for the request to finish, and here it has
  // to stay unfinished.
  ASSERT_GE(producer.Send(R"({"game_user_id":[101]})"), 0);
  // The signal may only go out once the worker holds the request; otherwise it could shut down
  // with nothing in hand and the listener might be gone before the probe.
  ASSERT_TRUE(metrics.WaitFor("pushworker_requests_in_hand", 1)) << worker.Out();
  worker.Signal(SIGTERM);
  // A signal is delivered asynchronously, so the probes wait for the worker to log that it has
  // seen it. They must then fit into the 8 s of the slow answer.
  ASSERT_TRUE(worker.WaitForError("Received the signal to exit")) << worker.Err();
  EXPECT_EQ(metrics.Get("/readyz"), std::make_pair(503, std::string("not ready: shutting down\n")));
  EXPECT_EQ(metrics.Value("pushworker_ready"), 0);
  const int exit = worker.Wait();
  // Wait gives a raw wait status: a worker killed by a signal fails here, one that ended with an
  // error code fails on the next check.
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0) << worker.Err();
}

// Readiness reports how the last call to each service went, so after each stop and each start a
// request has to go through before the state is read.
TEST(MetricsE2ETest, ReadinessFollowsMySQLAndRedis8) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("metrics-ready-" + std::to_string(::getpid()));
  // Servers of its own, because this test stops them and would disturb others on the shared ones.
  reliability::MariaDBServer mariadb(dir / "mariadb");
  ASSERT_TRUE(mariadb.Start());
  reliability::RedisServer redisServer(dir / "redis");
  ASSERT_TRUE(redisServer.Start());
  Database db(mariadb.Server());
  ASSERT_TRUE(db.Ready());
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  // Needed here only for its password, which the readiness text must not contain.
  auto mysqlEnv = testenv::RequireMySql();
  ASSERT_TRUE(mysqlEnv);

  StackOptions options;
  // One attempt per step, as without retries: this test is about what a single failure does.
  options.retryBudgetSeconds = 0;
  options.brandID = 1;
  options.mysqlHost = mariadb.HostPort();
  options.mysqlDatabase = db.Name();
  options.redis8Addr = redisServer.Addr();
  // Neither user's app has a pack of its own here, so this default pack is the one left to serve
  // them.
  options.packs = {{"0-0", {"app-default", "secret-default"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  const uint32_t inviter = uniqueMaster();
  db.AddUser(inviter, 1001, 0, "ann");
  db.AddUser(301, 1001, 0, "u301");

  Worker worker(stack.Dir(), withMetrics(stack.Environment()));
  Listener metrics(worker);
  ASSERT_TRUE(metrics.Ready());
  auto readiness = [&] { return metrics.Get("/readyz"); };
  // The listener can answer before the services have been reached, so the first 200 is waited for,
  // not assumed.
  ASSERT_TRUE(waitUntil(worker, [&] { return readiness().first == 200; }))
      << readiness().second << worker.Out();

  Producer producer(*brokers, stack.Options().topic);
  int handled = 0;
  auto send = [&] {
    // The inviter makes each request use both services: a MySQL read of the user and a redis8
    // set_nx for the relay key. One message can therefore show either failure and either recovery.
    ASSERT_GE(producer.Send(record::Sprintf(
                  R"({"game_user_id":[301],"from_game_user_id":%d,"sub_page":"p"})", inviter)),
              0);
    ++handled;
    ASSERT_TRUE(metrics.WaitFor("pushworker_request_duration_seconds_count", handled))
        << worker.Out();
  };

  // missing is the exact body /readyz gives while the service is down, errors the series that has
  // to count the failed call. The cases run in order, and the second needs the MariaDB that the
  // first has started again.
  struct Case {
    const char* name;
    std::function<void()> stop;
    std::function<bool()> start;
    std::string missing;
    std::string errors;
  } cases[] = {
      {"MariaDB stopped", [&] { mariadb.Stop(); }, [&] { return mariadb.Start(); },
       "not ready: last MySQL call failed\n",
       R"(pushworker_sql_errors_total{operation="GetEasyUser"})"},
      {"redis8 stopped", [&] { redisServer.Stop(); }, [&] { return redisServer.Start(); },
       "not ready: last redis8 call failed\n",
       R"(pushworker_redis_errors_total{client="redis8",operation="set_nx"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stop();
    // A request that meets a stopped service still counts as finished, so this returns instead of
    // running into the limit.
    send();
    auto [status, body] = readiness();
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body, c.missing);
    EXPECT_THAT(body, Not(HasSubstr(mysqlEnv->password)));
    // At least one, since a request may fail in more than one call.
    EXPECT_GE(metrics.Value(c.errors), 1);
    EXPECT_EQ(metrics.Value("pushworker_ready"), 0);
    // Still alive: only readiness depends on the services.
    EXPECT_EQ(metrics.Get("/healthz").first, 200);
    ASSERT_TRUE(c.start());
    // The restart alone changes nothing that is checked; this request makes the successful call
    // that brings readiness back.
    send();
    EXPECT_EQ(readiness(), std::make_pair(200, std::string("ready\n")));
    EXPECT_EQ(metrics.Value("pushworker_ready"), 1);
  }
  worker.Signal(SIGTERM);
  const int exit = worker.Wait();
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0) << worker.Err();
  std::error_code ignored;
  // A directory that cannot be removed does not fail the test.
  fs::remove_all(dir, ignored);
}

TEST(MetricsE2ETest, WithoutTheAddressNothingListens) {
  Database db;
  ASSERT_TRUE(db.Ready());
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-default", "secret-default"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  Worker worker(stack.Dir(), stack.Environment());
  // Waiting for the consumer puts the check past start-up. Earlier, an empty list could just mean
  // that the worker had not got that far.
  ASSERT_TRUE(worker.WaitForOutput("starts up kafka consumer")) << worker.Out();
  EXPECT_THAT(listening(worker.Pid()), ::testing::IsEmpty());
  EXPECT_THAT(worker.Out(), Not(HasSubstr("metrics on")));
  worker.Signal(SIGTERM);
  const int exit = worker.Wait();
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0) << worker.Err();
}

TEST(MetricsE2ETest, AnAddressThatCannotBeListenedOnEndsStartUp) {
  Database db;
  ASSERT_TRUE(db.Ready());
  StackOptions options;
  options.mysqlDatabase = db.Name();
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  // The first is a host name, not a numeric address. The second is from a range reserved for
  // documentation, which no interface should have, so binding to it fails.
  for (const char* addr : {"localhost:9108", "192.0.2.1:9108"}) {
    SCOPED_TRACE(addr);
    // A fresh copy for each address, so that the variable is in the list only once.
    auto env = stack.Environment();
    env.push_back(std::string("PUSHWORKER_METRICS_ADDR=") + addr);
    Worker worker(stack.Dir(), env);
    // No signal is sent: the worker has to end by itself.
    const int exit = worker.Wait();
    ASSERT_TRUE(WIFEXITED(exit)) << exit;
    EXPECT_EQ(WEXITSTATUS(exit), 1);
    EXPECT_THAT(worker.Out(), HasSubstr("server start failed when metrics init:"));
    EXPECT_THAT(worker.Out(), HasSubstr(addr));
    // It stops before MySQL.
    EXPECT_THAT(worker.Out(), Not(HasSubstr("db close success!")));
  }
}

}  // namespace
