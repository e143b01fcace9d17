// run_local: the local stack of scripts/run-local, which installs and builds, then hands over.
//
//   run_local --root SOURCE_DIR --build BUILD_DIR [--once] [--limit SECONDS]
//
// It starts on 127.0.0.1, under one temporary directory: MariaDB with dev/schema.sql and
// dev/sample-data.sql, Redis, the Kafka test broker with the push topic, the fake configuration
// service serving dev/pushworker.yaml.in with the generated addresses and passwords filled in,
// and the fake VelPush service as a sandbox. It writes the pack file dev/getui_local.yaml into
// the worker's working directory, starts pushworker, produces the requests of dev/requests/
// with kcat and prints what came through: the pushes from the fake's own record, the relay
// record from Redis, the marked subscriptions from MariaDB. Every child runs in a session of
// its own, so Ctrl-C reaches only this process, which stops the worker with SIGTERM, then the
// services, newest first, and removes the directory. After a failure the logs are kept in
// BUILD_DIR/local-logs/.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "lib/record/print.h"

#include "testing/fakeapollo/server.h"
#include "testing/fakevelpush/fake_velpush.h"
#include "testing/stack/process.h"
#include "testing/stack/servers.h"
#include "testing/stack/worker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using record::Sprintf;
using Clock = std::chrono::steady_clock;

constexpr const char* kBrandTag = "local";  // the "tag" of the brand section of the template
constexpr const char* kTopic = "pushworker_getui";
constexpr const char* kDeadLetterTopic = "pushworker_deadletter";
constexpr const char* kGroup = "pushworker-local";
constexpr std::chrono::seconds kStartLimit{60};  // for the worker to come up

// What the sample requests must produce at the sandbox: "pack kind" per push.
const std::vector<std::string> kExpectedPushes = {
    "1001-0 all",         "1003-0 all",   "0-0 all",  // dev/requests/1-broadcast.json
    "1001-0 alias-batch", "1003-0 alias",             // dev/requests/2-users.json
    "1001-0 alias",       "0-0 alias",                // dev/requests/3-relay.json
};
constexpr int64_t kRelayMaster = 10001;             // from_game_user_id of 3-relay.json
constexpr const char* kRelayUsers = "10002,10004";  // its game_user_id
constexpr int64_t kRelayPending = 3;                // their pending subscriptions

// Empty unless main finds a terminal on standard output, so messages can embed them without a
// test.
std::string bold, red, green, plain;

// Stop signals are blocked in every thread and taken here, between steps and while waiting.
sigset_t stopSignals;
// Nothing resets this. Once it is set, each later wait returns at once, and Run and cleanup choose
// the exit status by it.
bool interrupted = false;

bool pollSignal() {
  if (interrupted) return true;
  // A zero timeout makes sigtimedwait take a signal that is already pending and otherwise return
  // at once.
  timespec zero{0, 0};
  if (sigtimedwait(&stopSignals, nullptr, &zero) > 0) interrupted = true;
  return interrupted;
}

// Sleeps `d`, waking at once for a stop signal; true when one came.
bool sleepOrSignal(std::chrono::milliseconds d) {
  if (interrupted) return true;
  // Splits the milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
  const timespec t{static_cast<time_t>(d.count() / 1000),
                   static_cast<long>(d.count() % 1000) * 1000000};
  if (sigtimedwait(&stopSignals, nullptr, &t) > 0) interrupted = true;
  return interrupted;
}

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so that progress shows while a step is still waiting and keeps its place
  // among the messages on standard error.
  std::fflush(stdout);
}
void note(const std::string& text) { out("    " + text + "\n"); }
void warn(const std::string& text) { out("    " + red + "warning:" + plain + " " + text + "\n"); }

// A redis-cli of the relay database: one connection with a time limit on every call.
class Redis8 {
 public:
  // No error is reported from here. After a failed connection command() returns null, and after a
  // refused login the server's error replies are neither text nor an array, so Text and FirstKey
  // give nothing in both cases.
  Redis8(int port, const std::string& password) {
    const timeval limit{5, 0};
    c_ = redisConnectWithTimeout("127.0.0.1", port, limit);
    if (c_ == nullptr || c_->err != 0) return;
    redisSetTimeout(c_, limit);
    // AUTH has to come first, since a server with a password refuses other commands before it.
    // SELECT then holds for the life of the connection.
    for (const auto& args : {std::vector<std::string>{"AUTH", password}, {"SELECT", "8"}}) {
      if (redisReply* r = command(args)) freeReplyObject(r);
    }
  }
  ~Redis8() {
    if (c_ != nullptr) redisFree(c_);
  }
  Redis8(const Redis8&) = delete;
  Redis8& operator=(const Redis8&) = delete;

  // The reply as text (a string, a status or an integer); nothing for nil or a failure.
  std::optional<std::string> Text(const std::vector<std::string>& args) {
    redisReply* r = command(args);
    std::optional<std::string> v;
    if (r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)) {
      // Built from the length, so a value with zero bytes inside is kept whole. The copy also
      // outlives the reply, which is freed below.
      v = std::string(r->str, r->len);
    } else if (r != nullptr && r->type == REDIS_REPLY_INTEGER) {
      v = std::to_string(r->integer);
    }
    if (r != nullptr) freeReplyObject(r);
    return v;
  }

  // The first key matching `pattern`, walking the whole key space.
  std::optional<std::string> FirstKey(const std::string& pattern) {
    std::string cursor = "0";
    do {
      redisReply* r = command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
      if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
        if (r != nullptr) freeReplyObject(r);
        return std::nullopt;
      }
      // A page may hold no match while keys remain, so an empty page does not end the walk. The
      // server marks the end by returning the cursor "0".
      cursor = std::string(r->element[0]->str, r->element[0]->len);
      const redisReply* keys = r->element[1];
      std::optional<std::string> found;
      // The key must be copied before the reply is freed, because `keys` points into it.
      if (keys->elements > 0) found = std::string(keys->element[0]->str, keys->element[0]->len);
      freeReplyObject(r);
      if (found) return found;
    } while (cursor != "0");
    return std::nullopt;
  }

 private:
  redisReply* command(const std::vector<std::string>& args) {
    // hiredis cannot use a context again after an error, so one timeout makes each later command
    // of this object return null.
    if (c_ == nullptr || c_->err != 0) return nullptr;
    std::vector<const char*> argv;
    // Passing lengths avoids a format string: spaces or percent signs in a password or key reach
    // the server unchanged. Both arrays point into `args`, which lives through the call.
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
  }

  redisContext* c_ = nullptr;
};

// Exit status as a shell reports it.
int shellStatus(int waitStatus) {
  // Process gives -1 when it has no wait status; that is reported as a plain failure.
  if (waitStatus < 0) return 1;
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  // A worker killed with SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

// One run of the stack from the first service to the removal of its directory. steps() returns at
// the first error or stop signal, and cleanup() follows in either case, so a step can simply
// return without undoing what earlier steps started.
class LocalStack {
 public:
  LocalStack(fs::path root, fs::path build, bool once, int limit)
      : root_(std::move(root)), build_(std::move(build)), once_(once), resultsLimit_(limit) {}

  int Run(int firstStep) {
    // step() counts up before it prints, so the counter begins one below the first number shown.
    step_ = firstStep - 1;
    int rc = 0;
    // An interrupt also travels up as an error, but it is no failure: nothing is printed for it,
    // and 130 is the shell's value for SIGINT, 128 + 2.
    if (auto err = steps()) rc = interrupted ? 130 : fail(err.text());
    return cleanup(rc);
  }

 private:
  // A path as the user best reads it: relative to the repository when inside it.
  std::string show(const fs::path& p) const {
    const std::string s = p.string();
    // The slash keeps a sibling directory apart: with the root /src/app, the path /src/app2/x
    // stays as it is.
    const std::string prefix = root_.string() + "/";
    return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
  }

  void step(const std::string& name, const fs::path& log = {}) {
    ++step_;
    stepName_ = name;
    // A step without a log clears the one before it, so keepLogs does not name the log of an
    // earlier step.
    stepLog_ = log;
    // Numbered from 3, the first step started here, the summary is step 11. Without --once the
    // step of running() follows as the twelfth. Adding a step means changing both totals.
    out(Sprintf("%s==> [%d/%d] %s%s\n", bold, step_, once_ ? 11 : 12, name, plain));
  }

  int fail(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%srun-local: FAILED at step %d (%s): %s%s\n", red.c_str(), step_,
                 stepName_.c_str(), why.c_str(), plain.c_str());
    std::fflush(stderr);
    return 1;
  }

  void showTail(const fs::path& log, size_t n = 15) const {
    std::error_code ec;
    // A missing file sets `ec`, so a process that has written no log yet adds nothing to the
    // message.
    if (fs::file_size(log, ec) == 0 || ec) return;
    std::fflush(stdout);
    std::string text = "    last lines of " + show(log) + ":\n";
    for (const auto& line : lines(stack::Tail(log, n))) text += "  " + line + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  // A newline at the end starts no further line, but empty lines in between are kept: "a\n\nb\n"
  // gives "a", "" and "b".
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  // The text is not shown to the user, since Run looks at `interrupted` before it prints an error.
  record::Error interruptedError() { return record::Error("interrupted"); }

  record::Error steps();
  record::Error startMariaDB();
  record::Error startApollo();
  record::Error startWorker();
  record::Error produce();
  void showNewPushes();
  bool workerAlive();
  // An error naming the worker's exit status once it has ended, with the end of its output.
  record::Error checkWorker();
  void checkRelay();
  bool summary();
  record::Error running();
  int cleanup(int rc);
  void stopWorker();
  void keepLogs();

  fs::path root_;
  fs::path build_;
  bool once_;
  int resultsLimit_;
  int step_ = 0;
  std::string stepName_;
  fs::path stepLog_;
  bool running_ = false;  // reached the last step: an interrupt is then the normal end

  fs::path workerBin_;
  fs::path runDir_;
  std::unique_ptr<stack::MariaDB> mariadb_;
  std::unique_ptr<stack::Redis> redis_;
  std::unique_ptr<stack::Kafka> kafka_;
  std::unique_ptr<fakeapollo::Server> apollo_;
  std::unique_ptr<fakevelpush::FakeVelPush> velpush_;
  // cleanup() picks what to stop by comparing these names, so a name pushed here must match its
  // branch there letter by letter.
  std::vector<std::string> started_;  // the services in the order they started
  fs::path settings_;
  // The settings as last published, byte for byte; running() compares the file with it to notice
  // an edit.
  std::string settingsText_;
  fs::path sandboxLog_;
  std::unique_ptr<stack::Process> worker_;
  // Outlives worker_, which stopWorker resets; cleanup() still needs the status after that.
  std::optional<int> workerStatus_;  // as a shell reports it, once it ended
  fs::path work_;
  // From app id to pack key, filled from the pack file in startWorker. Pushes carry the app, while
  // the expectations name the pack.
  std::map<std::string, std::string> packOfApp_;

  // The index of the first push not printed yet, so each push is printed and counted once.
  size_t pushesSeen_ = 0;
  std::map<std::string, int> pushesOf_;  // by pack
  std::map<std::string, int> kindsOf_;   // by "pack kind"
  int pushTotal_ = 0;
  // Empty when the last look found no relay record.
  std::string relayKey_;
  int64_t relayMarked_ = 0;
};

record::Error LocalStack::steps() {
  const fs::path broker = build_ / "testing/kafka_broker";
  workerBin_ = build_ / "cmd/kafkasub/pushworker/pushworker";
  for (const auto& bin : {workerBin_, broker}) {
    // Checked before anything is created, so a missing program leaves no directory and no service
    // behind.
    if (::access(bin.c_str(), X_OK) != 0) {
      return record::Error(show(bin) +
                           " is missing; build the targets pushworker kafka_broker "
                           "run_local");
    }
  }
  // A TMPDIR that is set but empty counts as unset, which leads to /tmp.
  std::string pattern =
      (fs::path(std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") ? std::getenv("TMPDIR")
                                                                           : "/tmp") /
       "pw-local.XXXXXX")
          .string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return record::Error(std::string("cannot create a temporary directory: ") +
                         std::strerror(errno));
  }
  // Set only once the directory exists: cleanup() takes an empty runDir_ to mean that there is
  // nothing to stop or remove.
  runDir_ = pattern;
  ::chmod(runDir_.c_str(), 0700);
  note("everything of this run lives under " + runDir_.string());
  // A signal that arrives during a blocking start stays pending and is noticed here, once the
  // service is listed for cleanup.
  if (pollSignal()) return interruptedError();

  step("starting MariaDB with the schema and the sample data", runDir_ / "mysql/error.log");
  if (auto err = startMariaDB()) return err;
  if (pollSignal()) return interruptedError();

  step("starting Redis", runDir_ / "redis/redis.log");
  stack::Redis::Options ro;
  ro.dir = runDir_ / "redis";
  ro.session = true;
  redis_ = std::make_unique<stack::Redis>(ro);
  if (auto err = redis_->Start()) return record::Error("Redis did not start: " + err.text());
  // Added only after a successful start, since cleanup() stops the services in this list.
  started_.push_back("Redis");
  note(redis_->Addr() + " (database 0: the default client, 8: \"redis8\", the WeChat relay)");
  if (pollSignal()) return interruptedError();

  step(Sprintf("starting the Kafka test broker with the topic %s", kTopic),
       runDir_ / "kafka/kafka.log");
  fs::create_directories(runDir_ / "kafka");
  stack::Kafka::Options ko;
  ko.program = broker;
  ko.brokers = 3;
  ko.topics = {std::string(kTopic) + ":3", std::string(kDeadLetterTopic) + ":1"};
  ko.log = runDir_ / "kafka/kafka.log";
  ko.session = true;
  kafka_ = std::make_unique<stack::Kafka>();
  if (auto err = kafka_->Start(ko)) {
    return record::Error("the Kafka broker did not start: " + err.text());
  }
  started_.push_back("Kafka");
  note(Sprintf("brokers %s, topic %s (3 partitions), dead letters %s", kafka_->Bootstraps(),
               kTopic, kDeadLetterTopic));
  if (pollSignal()) return interruptedError();

  step("starting the fake configuration service with the sample settings");
  if (auto err = startApollo()) return err;
  if (pollSignal()) return interruptedError();

  step("starting the fake VelPush service as a sandbox", runDir_ / "velpush/fake_velpush.log");
  fs::create_directories(runDir_ / "velpush");
  sandboxLog_ = runDir_ / "velpush/fake_velpush.log";
  // Creates the file now, so that the path in the note below exists before the first push.
  std::ofstream(sandboxLog_, std::ios::app).flush();
  velpush_ = std::make_unique<fakevelpush::FakeVelPush>();
  if (auto err = velpush_->Start()) {
    return record::Error("the fake VelPush service did not start: " + err.text());
  }
  started_.push_back("fake VelPush service");
  note(velpush_->Endpoint() + "; every push it accepts is one line of " + show(sandboxLog_));
  if (pollSignal()) return interruptedError();

  work_ = runDir_ / "work";
  step("starting pushworker in " + work_.string(), work_ / "stdout.log");
  if (auto err = startWorker()) return err;
  if (pollSignal()) return interruptedError();

  step("producing the sample push requests with kcat", runDir_ / "kafka/produce.log");
  if (auto err = produce()) return err;
  if (pollSignal()) return interruptedError();

  step(Sprintf("waiting for the pushes at the sandbox and the relay record (at most %d s)",
               resultsLimit_),
       sandboxLog_);
  const auto deadline = Clock::now() + std::chrono::seconds(resultsLimit_);
  for (;;) {
    // Comes before the check of the worker, so pushes sent just before a crash are still printed.
    showNewPushes();
    if (auto err = checkWorker()) return err;
    checkRelay();
    // Ends the wait early when the push count, the relay key and the marked rows are all there.
    // The count alone does not show that they are the right pushes; summary() compares them by
    // pack and kind.
    if (pushTotal_ >= static_cast<int>(kExpectedPushes.size()) && !relayKey_.empty() &&
        relayMarked_ >= kRelayPending) {
      if (sleepOrSignal(1s)) return interruptedError();  // a push too many would show now
      showNewPushes();
      break;
    }
    if (Clock::now() >= deadline) {
      // A missing result is no error yet. summary() finds out what differs, and only a run with
      // --once fails for it.
      warn(Sprintf("not everything arrived within %d s", resultsLimit_));
      break;
    }
    if (sleepOrSignal(300ms)) return interruptedError();
  }

  step("summary");
  const bool ok = summary();
  if (!ok) {
    // Gives keepLogs the worker's output as the log to name, because the summary step has none of
    // its own.
    stepLog_ = work_ / "stdout.log";
    if (once_)
      return record::Error("the samples did not all come through (see the warnings above)");
    warn("the samples did not all come through; the stack keeps running for a look");
  }
  if (once_) {
    stepLog_.clear();
    return {};  // the cleanup stops everything, and fails the run if the worker does not stop
  }
  return running();
}

record::Error LocalStack::startMariaDB() {
  stack::MariaDB::Options o;
  o.dir = runDir_ / "mysql";
  o.maxConnections = 1000;
  o.bufferPoolMB = 128;
  o.session = true;
  mariadb_ = std::make_unique<stack::MariaDB>(o);
  if (auto err = mariadb_->Start()) return record::Error("MariaDB did not start: " + err.text());
  started_.push_back("MariaDB");
  const stack::Account& a = mariadb_->Login();
  // The order matters: the sample data goes into the tables that the schema creates.
  for (const char* file : {"dev/schema.sql", "dev/sample-data.sql"}) {
    if (auto err = stack::RunSQLFile(a, root_ / file)) {
      return record::Error(Sprintf("loading %s failed: %s", file, err.text()));
    }
  }
  auto conn = stack::Sql::Connect(a);
  if (!conn.ok()) return conn.error();
  // Reads the rows back, so the note shows what was really loaded. CONCAT makes one value out of
  // three counts, as Value is asked for a single one.
  auto counts = (*conn)->Value(
      "SELECT CONCAT((SELECT COUNT(*) FROM club_user), ' users, ', "
      "(SELECT COUNT(*) FROM club_velpush WHERE is_velpush = 1), ' on VelPush, ', "
      "(SELECT COUNT(*) FROM wechat_subscription_log WHERE send_type = 0), "
      "' pending WeChat subscriptions')");
  if (!counts.ok()) return counts.error();
  note(Sprintf("%s, database %s, user %s: %s", a.HostPort(), a.database, a.user, *counts));
  return {};
}

record::Error LocalStack::startApollo() {
  fs::create_directories(runDir_ / "apollo");
  settings_ = runDir_ / "apollo" / std::string(stack::kNamespace);
  const stack::Account& a = mariadb_->Login();
  // Filled in here, so that no password passes through a command line.
  auto text = stack::FillPlaceholders(stack::ReadFile(root_ / "dev/pushworker.yaml.in"),
                                      {{"MYSQL_HOST", a.HostPort()},
                                       {"MYSQL_DATABASE", a.database},
                                       {"MYSQL_USER", a.user},
                                       {"MYSQL_PASSWORD", a.password},
                                       {"REDIS_ADDR", redis_->Addr()},
                                       {"REDIS_PASSWORD", redis_->Password()},
                                       {"KAFKA_BROKERS", stack::QuotedList(kafka_->Bootstraps())},
                                       {"KAFKA_GROUP", kGroup},
                                       {"KAFKA_TOPIC", kTopic},
                                       {"KAFKA_DEADLETTER_TOPIC", kDeadLetterTopic}});
  if (!text.ok()) {
    return record::Error("dev/pushworker.yaml.in has a placeholder this program does not fill (" +
                         text.error().text() + ")");
  }
  // startWorker names the pack file after kBrandTag, so the template has to carry the same tag.
  // The newline and the two spaces in front match only a key that begins its line at that
  // indentation.
  if (text->find(Sprintf("\n  tag: \"%s\"", kBrandTag)) == std::string::npos) {
    return record::Error(
        Sprintf("the brand tag of dev/pushworker.yaml.in is not \"%s\", the "
                "pack file this program writes",
                kBrandTag));
  }
  {
    // The text holds the passwords. With this mask the new file gets mode 0600, as 0666 without
    // 077 leaves that. The mask belongs to the whole process, so it is put back right after the
    // write.
    const mode_t old = ::umask(077);
    std::ofstream(settings_, std::ios::trunc) << *text << "\n";
    ::umask(old);
  }
  // The added newline matches the one written to the file; without it running() would take the
  // untouched file for an edit and publish it again.
  settingsText_ = *text + "\n";
  fakeapollo::Options o;
  o.appId = std::string(stack::kAppID);
  o.cluster = "default";
  apollo_ = std::make_unique<fakeapollo::Server>(o);
  apollo_->SetNamespace(std::string(stack::kNamespace), {{"content", settingsText_}});
  if (auto err = apollo_->Start("127.0.0.1", 0)) {
    return record::Error("the fake configuration service did not start: " + err.text());
  }
  started_.push_back("fake configuration service");
  note(Sprintf("%s: app %s, cluster default, namespace %s", apollo_->Address(), stack::kAppID,
               stack::kNamespace));
  note("served from " + show(settings_) + " (mode 0600; edit it and the worker sees the change)");
  return {};
}

record::Error LocalStack::startWorker() {
  fs::create_directories(work_);
  const fs::path pack = work_ / Sprintf("getui_%s.yaml", kBrandTag);
  std::error_code ec;
  fs::copy_file(root_ / "dev/getui_local.yaml", pack, fs::copy_options::overwrite_existing, ec);
  if (ec) return record::Error("cannot write " + pack.string() + ": " + ec.message());
  // The pack file holds the secret of each app, so only the owner may read it.
  fs::permissions(pack, fs::perms::owner_read | fs::perms::owner_write, ec);
  note(Sprintf("pack file getui_%s.yaml (from dev/getui_local.yaml)", kBrandTag));
  // Which app serves which pack, as the pack file says.
  try {
    for (const auto& entry : YAML::LoadFile(pack.string())["velpushdata"]) {
      const std::string app = entry.second["appid"].as<std::string>();
      // The entry's key names the pack and its appid the app; the map is turned round because a
      // push is looked up by its app.
      packOfApp_[app] = entry.first.as<std::string>();
      // As VelPush does: a token only for the app's own secret, so a pack file edited to a
      // wrong one has its pushes refused.
      velpush_->SetSecret(app, entry.second["secret"].as<std::string>());
    }
  } catch (const YAML::Exception& e) {
    return record::Error("dev/getui_local.yaml: " + std::string(e.what()));
  }

  // One string serves the worker's environment, the notes and the health check below, so they
  // agree on the port.
  const std::string metrics = Sprintf("127.0.0.1:%d", stack::FreePort());
  stack::Spawn spawn = stack::WorkerSpawn(
      workerBin_, work_,
      stack::WorkerEnvironment(apollo_->Address(), velpush_->Endpoint(), metrics));
  // Standard output and standard error go to files of their own, since stopWorker prints just the
  // second one at the end.
  spawn.log = work_ / "stdout.log";
  spawn.errLog = work_ / "stderr.log";
  spawn.session = true;
  worker_ = std::make_unique<stack::Process>();
  if (auto err = worker_->Start(spawn)) return err;
  note(Sprintf(
      "metrics: http://%s/metrics  (health: http://%s/healthz, readiness: http://%s/readyz)",
      metrics, metrics, metrics));
  note("Grafana dashboard: " + show(root_ / "deploy/grafana/pushworker.json"));
  note(Sprintf("pid %d; output %s, %s; log files %s/", worker_->Pid(), show(work_ / "stdout.log"),
               show(work_ / "stderr.log"), show(work_ / "log")));

  // The consumer loop runs once /healthz answers 200.
  httplib::Client health("127.0.0.1", std::stoi(metrics.substr(metrics.rfind(':') + 1)));
  // Short limits keep a worker that hangs from holding up the checks for its exit, for a stop
  // signal and for the deadline.
  health.set_connection_timeout(1s);
  health.set_read_timeout(2s);
  const auto deadline = Clock::now() + kStartLimit;
  for (;;) {
    // Comes first in each round, so a worker that quits during start-up is reported at once with
    // its output and not after the full start limit.
    if (auto err = checkWorker()) return err;
    auto res = health.Get("/healthz");
    if (res && res->status == 200) break;
    if (Clock::now() >= deadline) {
      return record::Error(
          Sprintf("pushworker did not start its Kafka consumer within %d s (no "
                  "200 from http://%s/healthz)",
                  kStartLimit.count(), metrics));
    }
    if (sleepOrSignal(200ms)) return interruptedError();
  }
  // Each client takes its first token at start-up, so the fake has handed it out by now.
  const auto tokens = velpush_->Tokens();
  std::map<std::string, std::string> appOfPack;
  // Turned round again so that the notes below come out in the order of the pack names.
  for (const auto& [app, key] : packOfApp_) appOfPack[key] = app;
  for (const auto& [key, app] : appOfPack) {
    // The dash at the end keeps app 12 from matching a token of app 123.
    const std::string prefix = "tok-" + app + "-";
    const bool taken = std::any_of(tokens.begin(), tokens.end(),
                                   [&](const std::string& t) { return t.starts_with(prefix); });
    if (taken) {
      note(Sprintf("VelPush client of pack %s: app %s, token taken", key, app));
    } else {
      warn(Sprintf("VelPush client of pack %s: app %s, no token handed out", key, app));
    }
  }
  note(Sprintf("consumer started: group %s on topic %s", kGroup, kTopic));
  return {};
}

record::Error LocalStack::produce() {
  std::vector<fs::path> requests;
  for (const auto& e : fs::directory_iterator(root_ / "dev/requests")) {
    if (e.path().extension() == ".json") requests.push_back(e.path());
  }
  // A directory is listed in no fixed order. Sorting sends 1-, 2- and 3- in turn; the order is by
  // characters, so a file 10-x.json would come before 2-users.json.
  std::sort(requests.begin(), requests.end());
  for (const auto& request : requests) {
    // One message per request: the JSON on one line, its keys in their order.
    auto doc = nlohmann::ordered_json::parse(stack::ReadFile(request), nullptr, false);
    // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
    // before use.
    if (doc.is_discarded()) return record::Error(show(request) + " is not JSON");
    stack::Spawn kcat;
    // All requests go to partition 0, because Kafka keeps the order of messages only within one
    // partition.
    kcat.argv = {
        "/usr/bin/kcat",           "-P", "-b", kafka_->Bootstraps(), "-t", kTopic, "-p", "0", "-X",
        "message.timeout.ms=30000"};
    // kcat takes each input line as one message. dump() without an indent puts no newline into the
    // text, so the one added here ends the message.
    kcat.input = doc.dump() + "\n";
    kcat.log = runDir_ / "kafka/produce.log";
    // Longer than the 30 s that kcat itself allows for delivery, so kcat can give up first and
    // write its reason to the log shown below.
    if (auto err = stack::Run(kcat, 60s)) {
      showTail(kcat.log);
      return record::Error("producing " + show(request) + " failed");
    }
    note(show(request));
  }
  return {};
}

// Needs worker_ to be set, as it is from startWorker on: only then has workerAlive filled
// workerStatus_ by the time it returns false, and the message reads it without a test.
record::Error LocalStack::checkWorker() {
  if (workerAlive()) return {};
  showTail(work_ / "stdout.log");
  showTail(work_ / "stderr.log");
  // The failure belongs to the worker, whatever step noticed it, so the log named at the end is
  // the worker's and not the step's.
  stepLog_ = work_ / "stderr.log";
  return record::Error(Sprintf("pushworker exited with status %d", *workerStatus_));
}

bool LocalStack::workerAlive() {
  if (worker_ == nullptr) return false;
  // This call also reaps a worker that has ended, which is what makes Status() below valid.
  if (worker_->Running()) return true;
  if (!workerStatus_) workerStatus_ = shellStatus(worker_->Status());
  return false;
}

void LocalStack::showNewPushes() {
  const auto pushes = velpush_->Pushes();
  std::ofstream log(sandboxLog_, std::ios::app);
  for (; pushesSeen_ < pushes.size(); ++pushesSeen_) {
    const auto& p = pushes[pushesSeen_];
    log << "[fake_velpush] " << p.Line() << "\n";
    auto it = packOfApp_.find(p.app);
    // A push for an app outside the pack file is counted under "app" and its id. It matches no
    // expectation, so summary() reports it.
    const std::string pack = it != packOfApp_.end() ? it->second : "app " + p.app;
    ++pushesOf_[pack];
    ++kindsOf_[pack + " " + p.kind];
    ++pushTotal_;
    // Dumping the title and the command as JSON quotes them and escapes line breaks, so that each
    // push stays on one line.
    out(Sprintf("    %spush%s pack %-7s %-12s to=%s title=%s cmd=%s\n", green, plain, pack, p.kind,
                p.targets, nlohmann::json(p.title).dump(), nlohmann::json(p.cmd).dump()));
  }
}

void LocalStack::checkRelay() {
  // A new connection for each look, so one that failed in an earlier round does not spoil this
  // one.
  Redis8 r(redis_->Port(), redis_->Password());
  // The pattern becomes wechat_subscribe-10001-* with the sample data. No match sets the key back
  // to empty, so it reflects the latest look.
  relayKey_ = r.FirstKey(Sprintf("wechat_subscribe-%d-*", kRelayMaster)).value_or("");
  auto conn = stack::Sql::Connect(mariadb_->Login());
  // When the database cannot be asked, the last known count stays, and the caller's loop asks
  // again.
  if (!conn.ok()) return;
  auto marked = (*conn)->Value(Sprintf(
      "SELECT COUNT(*) FROM wechat_subscription_log WHERE user_id IN (%s) AND send_type = 1",
      kRelayUsers));
  if (marked.ok()) relayMarked_ = std::atoll(marked->c_str());
}

bool LocalStack::summary() {
  bool ok = true;
  std::map<std::string, int> expected;
  // Counts equal entries, so a push listed twice in kExpectedPushes would be expected twice.
  for (const auto& e : kExpectedPushes) ++expected[e];
  note(Sprintf("pushes received by the VelPush sandbox: %d (the samples make %d)", pushTotal_,
               kExpectedPushes.size()));
  for (const auto& [pack, n] : pushesOf_) {
    std::string detail;
    for (const auto& [k, count] : kindsOf_) {
      // Cut at the last space, because the pack part may hold one itself: "app 77 alias" splits
      // into "app 77" and "alias".
      if (k.substr(0, k.rfind(' ')) == pack) {
        detail +=
            (detail.empty() ? "" : ", ") + k.substr(k.rfind(' ') + 1) + " " + std::to_string(count);
      }
    }
    std::string app;
    for (const auto& [a, p] : packOfApp_) {
      if (p == pack) app = "app " + a;
    }
    out(Sprintf("      pack %-7s %-22s %d  (%s)\n", pack, app, n, detail));
  }
  std::string mismatch;
  std::map<std::string, int> all = expected;
  // Naming the key is enough to add it with 0. The union makes the loop below report pushes of a
  // kind nobody expected as well as missing ones.
  for (const auto& [k, n] : kindsOf_) all[k];
  for (const auto& [k, n] : all) {
    const int want = expected.count(k) ? expected[k] : 0;
    const int got = kindsOf_.count(k) ? kindsOf_[k] : 0;
    // A lost push reads "[0-0 alias] expected 1, got 0; ". The separator after the last entry is
    // cut off in the warning.
    if (want != got) mismatch += Sprintf("[%s] expected %d, got %d; ", k, want, got);
  }
  if (!mismatch.empty()) {
    ok = false;
    warn("the pushes differ from what the samples make: " +
         mismatch.substr(0, mismatch.size() - 2));
  }

  Redis8 r(redis_->Port(), redis_->Password());
  if (!relayKey_.empty()) {
    note(Sprintf("relay record in Redis database 8 (expires in %s s):",
                 r.Text({"TTL", relayKey_}).value_or("?")));
    out(Sprintf("      %s = %s\n", relayKey_, r.Text({"GET", relayKey_}).value_or("")));
    auto index = r.Text({"HGET", "wechat_subscribe_redis", relayKey_});
    note(Sprintf("index hash wechat_subscribe_redis: field %s = %s", relayKey_,
                 index.value_or("(none)")));
    // The relay record alone is not enough: its field in the index hash must exist too.
    if (!index) ok = false;
  } else {
    ok = false;
    warn(Sprintf("no relay record wechat_subscribe-%d-* in Redis database 8", kRelayMaster));
  }
  // Stays -1 when the database gives no answer. The number is for the reader and does not change
  // the result.
  int64_t pending = -1;
  if (auto conn = stack::Sql::Connect(mariadb_->Login()); conn.ok()) {
    auto v = (*conn)->Value(Sprintf(
        "SELECT COUNT(*) FROM wechat_subscription_log WHERE user_id IN (%s) AND send_type = 0",
        kRelayUsers));
    if (v.ok()) pending = std::atoll(v->c_str());
  }
  std::string users = kRelayUsers;
  // Stepping by 2 passes the comma and the space just put in; searching again from the same place
  // would find that comma forever. "10002,10004" becomes "10002, 10004".
  for (size_t at = 0; (at = users.find(',', at)) != std::string::npos; at += 2) {
    users.replace(at, 1, ", ");
  }
  note(Sprintf("WeChat subscriptions of users %s marked as relayed: %d of %d (still pending: %d)",
               users, relayMarked_, kRelayPending, pending));
  // Too many marked rows are as wrong as too few, so this asks for equality, although the wait
  // ended at "at least".
  if (relayMarked_ != kRelayPending) ok = false;

  int errors = 0;
  int warnings = 0;
  std::error_code ec;
  // A missing log directory sets `ec` and gives an empty loop, so both counts stay 0. They inform
  // the reader and leave `ok` alone.
  for (const auto& e : fs::directory_iterator(work_ / "log", ec)) {
    if (e.path().extension() != ".log") continue;
    for (const auto& line : lines(stack::ReadFile(e.path()))) {
      if (line.find("[ERR]") != std::string::npos) ++errors;
      if (line.find("[WRN]") != std::string::npos) ++warnings;
    }
  }
  note(Sprintf("worker log: %d error and %d warning lines in %s/", errors, warnings,
               show(work_ / "log")));
  if (ok) note(green + "the samples came through" + plain);
  return ok;
}

record::Error LocalStack::running() {
  // From here on cleanup() treats a stop signal as the normal end and returns 0 if the worker also
  // stopped with 0.
  running_ = true;
  step("running; press Ctrl-C to stop everything");
  const stack::Account& a = mariadb_->Login();
  out(Sprintf(
      "    More requests:   echo '{\"game_user_id\":[10003],\"title\":\"hi\"}' | kcat -P -b %s -t "
      "%s\n"
      "    Dead letters:    kcat -C -b %s -t %s -o beginning -e -f '%%o %%h %%s\\n'\n"
      "    Pack file:       %s\n"
      "    Settings:        edit %s (log and redis apply at run time, brand.id per request)\n"
      "    Worker output:   %s, %s, log files in %s/\n"
      "    Data:            mariadb --socket=%s %s  (as %s);\n"
      "                     the Redis password is in the settings file above\n"
      "    New pushes at the sandbox appear below.\n",
      kafka_->Bootstraps(), kTopic, kafka_->Bootstraps(), kDeadLetterTopic,
      (work_ / Sprintf("getui_%s.yaml", kBrandTag)).string(), settings_.string(),
      (work_ / "stdout.log").string(),
      (work_ / "stderr.log").string(), (work_ / "log").string(), mariadb_->Socket().string(),
      a.database, stack::CurrentUser()));
  auto lastCheck = Clock::now();
  // Wakes twice a second for new pushes and the worker's state; the settings file is read at most
  // once a second.
  while (!sleepOrSignal(500ms)) {
    showNewPushes();
    if (auto err = checkWorker()) return err;
    // The served file, as the fake configuration service process would: a change is published.
    if (Clock::now() - lastCheck >= 1s) {
      lastCheck = Clock::now();
      std::error_code ec;
      // ReadFile gives an empty string for a missing file. Without this test, a file that is gone
      // for a moment while an editor replaces it would be published as empty settings.
      if (fs::exists(settings_, ec)) {
        std::string text = stack::ReadFile(settings_);
        // Compares the content, so saving the file without a change publishes nothing.
        if (text != settingsText_) {
          settingsText_ = std::move(text);
          apollo_->SetNamespace(std::string(stack::kNamespace), {{"content", settingsText_}});
        }
      }
    }
  }
  // Reached by a stop signal. No error is returned, and cleanup() sees `interrupted` for itself.
  return {};
}

void LocalStack::stopWorker() {
  if (worker_ == nullptr) return;
  // Asking also fills workerStatus_ for a worker that has ended, which the note below relies on.
  if (!workerAlive()) {
    note(Sprintf("pushworker had already ended (exit status %d)", *workerStatus_));
  } else {
    out(Sprintf("    stopping pushworker (pid %d) with SIGTERM ... ", worker_->Pid()));
    // The worker waits up to 10 s for the consumer to leave its group, then drains its log.
    const auto start = Clock::now();
    const int status = worker_->Stop(30s);
    // Stop has already sent SIGKILL by the time it returns after the full limit, so the elapsed
    // time is what tells the two endings apart. A killed worker shows as 137.
    if (Clock::now() - start >= 30s) out("no exit within 30 s, killing it\n");
    workerStatus_ = shellStatus(status);
    out(Sprintf("exit status %d\n", *workerStatus_));
  }
  // Printed now because cleanup() removes the file together with the run's directory.
  for (const auto& line : lines(stack::ReadFile(work_ / "stderr.log"))) {
    out("      pushworker: " + line + "\n");
  }
  worker_.reset();
}

void LocalStack::keepLogs() {
  const fs::path keep = build_ / "local-logs";
  std::error_code ec;
  // The directory holds the logs of one run, so those of an earlier failure go first.
  fs::remove_all(keep, ec);
  fs::create_directories(keep, ec);
  for (auto it = fs::recursive_directory_iterator(runDir_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Copies just the logs; the database files and the rest of the run's directory are left to be
    // removed.
    if (!it->is_regular_file() || it->path().extension() != ".log") continue;
    // Keeps the subdirectory, so that kafka/kafka.log becomes local-logs/kafka/kafka.log and equal
    // names do not collide.
    const fs::path to = keep / fs::relative(it->path(), runDir_);
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "    the logs of this run are kept in %s\n", show(keep).c_str());
  const std::string prefix = runDir_.string() + "/";
  if (!stepLog_.empty() && stepLog_.string().starts_with(prefix)) {
    // stepLog_ points into the directory about to be removed, so the message names the copy and
    // not the original.
    const fs::path kept = keep / stepLog_.string().substr(prefix.size());
    if (fs::is_regular_file(kept, ec)) {
      std::fprintf(stderr, "    the log of the failed step: %s\n", show(kept).c_str());
    }
  }
  std::fflush(stderr);
}

int LocalStack::cleanup(int rc) {
  // Without a run directory no service was started, as each start comes after its creation.
  if (runDir_.empty()) return interrupted ? 130 : rc;
  out(Sprintf("%s==> %sstopping the local stack%s\n", bold, interrupted ? "interrupted; " : "",
              plain));
  // A second Ctrl-C must not cut the stopping short: the signals stay blocked until the end.
  stopWorker();
  // A run that went well still fails if the worker ends with another status than 0. For an
  // interrupted run the status is decided again further down.
  if (rc == 0 && workerStatus_ && *workerStatus_ != 0) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%srun-local: FAILED: pushworker did not stop cleanly (exit status %d)%s\n",
                 red.c_str(), *workerStatus_, plain.c_str());
    std::fflush(stderr);
    rc = 1;
  }
  // The two fakes run inside this process, so its own pid stands for both.
  const pid_t self = ::getpid();
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    const std::string& name = *it;
    if (name == "fake VelPush service") {
      note(Sprintf("stopping %s (pid %d)", name, self));
      velpush_->Stop();
    } else if (name == "fake configuration service") {
      note(Sprintf("stopping %s (pid %d)", name, self));
      apollo_->Stop();
    } else if (name == "Kafka") {
      note(Sprintf("stopping %s (pid %d)", name, kafka_->Pid()));
      (void)kafka_->Stop();
    } else if (name == "Redis") {
      note(Sprintf("stopping %s (pid %d)", name, redis_->Pid()));
      redis_->Stop();
    } else if (name == "MariaDB") {
      note(Sprintf("stopping %s (pid %d)", name, mariadb_->Pid()));
      mariadb_->Stop();
    }
  }
  if (interrupted) {
    // A signal before the last step means an unfinished run, hence 130. In the last step the
    // worker's exit status decides between 0 and 1.
    rc = 130;
    if (running_) rc = workerStatus_.value_or(0) == 0 ? 0 : 1;
  }
  // Has to come before remove_all, which deletes the originals. An interrupted run keeps no logs.
  if (rc != 0 && !interrupted) keepLogs();
  std::error_code ec;
  // The services are stopped by now, so none of them is still writing into the directory.
  fs::remove_all(runDir_, ec);
  note("removed " + runDir_.string() + "; nothing of this run is left running");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  fs::path build;
  bool once = false;
  int limit = 90;
  // With 3 as the first number, the ten steps of a full run end at 12, the total that step()
  // prints.
  int firstStep = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves `i` past the value, which the loop would otherwise read as an option. A missing value
    // ends the program here, before anything has been started.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "run_local: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--root") {
      root = value();
    } else if (a == "--build") {
      build = value();
    } else if (a == "--once") {
      once = true;
    } else if (a == "--limit") {
      // Text that is no number becomes 0, which the check after the loop turns away with the usage
      // line.
      limit = std::atoi(value().c_str());
    } else if (a == "--first-step") {
      firstStep = std::atoi(value().c_str());
    } else {
      std::fprintf(stderr,
                   "usage: run_local --root SOURCE_DIR --build BUILD_DIR [--once] [--limit S]\n");
      return 2;
    }
  }
  if (root.empty() || build.empty() || limit <= 0) {
    std::fprintf(stderr,
                 "usage: run_local --root SOURCE_DIR --build BUILD_DIR [--once] [--limit S]\n");
    return 2;
  }
  // Colours go only to a terminal, so output sent to a file or a pipe has no escape codes in it.
  if (::isatty(STDOUT_FILENO)) {
    bold = "\x1b[1m";
    red = "\x1b[31m";
    green = "\x1b[32m";
    plain = "\x1b[0m";
  }
  // Before any thread starts, so that every thread inherits the mask and only the waits here
  // take the signals.
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
  // A child started through Process gets an empty mask in Start, so a SIGTERM sent to it still
  // works.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A reader that closes this program's output early then causes a failed write, and the cleanup
  // still runs.
  std::signal(SIGPIPE, SIG_IGN);

  // Absolute paths stay valid for a child that is started in another working directory.
  LocalStack stack(fs::absolute(root).lexically_normal(), fs::absolute(build).lexically_normal(),
                   once, limit);
  return stack.Run(firstStep);
}
