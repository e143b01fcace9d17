// The steps of a run, in the order they run: each starts one part of the stack and says where
// it is; the last ones produce the sample requests and wait for what they make.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "lib/record/print.h"

#include "testing/stack/local/console.h"
#include "testing/stack/local/local_stack.h"
#include "testing/stack/local/samples.h"
#include "testing/stack/local/signals.h"
#include "testing/stack/worker.h"

namespace local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using record::Sprintf;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStartLimit{60};  // for the worker to come up

record::Error interruptedError() { return record::Error("interrupted"); }

}  // namespace

// A normal exit gives its own code and a death by signal 128 plus the signal's number, so SIGTERM
// (15) becomes 143. A negative status, or one that is neither case, counts as a plain failure, 1.
int ShellStatus(int waitStatus) {
  if (waitStatus < 0) return 1;
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

LocalStack::LocalStack(const Args& args)
    : root_(args.root),
      build_(args.build),
      once_(args.once),
      resultsLimit_(args.limit),
      firstStep_(args.firstStep) {}

int LocalStack::Run() {
  // step() counts up before it prints, so the start is one below the first number shown: with
  // firstStep_ 3, step_ begins at 2 and MariaDB is step 3. makeRunDir prints no heading and takes
  // no number.
  step_ = firstStep_ - 1;
  int rc = 0;
  // 130 is 128 + SIGINT (2), and stands for all three stop signals. An interrupt is not reported
  // through fail(). Either way cleanup() still runs, and what it returns is the exit status of the
  // run.
  if (auto err = steps()) rc = Interrupted() ? 130 : fail(err.text());
  return cleanup(rc);
}

std::string LocalStack::show(const fs::path& p) const {
  const std::string s = p.string();
  // The trailing slash keeps a sibling out: with the root /src/repo, /src/repo2/a stays as it is,
  // while /src/repo/dev/a becomes dev/a.
  const std::string prefix = root_.string() + "/";
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

void LocalStack::step(const std::string& name, const fs::path& log) {
  ++step_;
  stepName_ = name;
  stepLog_ = log;
  // The totals go with the default first number 3: the headings from MariaDB to the summary are 3
  // to 11, and running(), which --once leaves out, is 12.
  Out(Sprintf("%s==> [%d/%d] %s%s\n", colors.bold, step_, once_ ? 11 : 12, name, colors.plain));
}

// The order of the list matters. startApollo fills in addresses and passwords that MariaDB, Redis
// and Kafka have only once they are started, startWorker needs the addresses of both fakes, and
// produce() needs the worker's consumer and the broker up.
record::Error LocalStack::steps() {
  // Each step, and before it whether Ctrl-C came.
  const std::vector<record::Error (LocalStack::*)()> all = {
      &LocalStack::makeRunDir,  &LocalStack::startMariaDB, &LocalStack::startRedis,
      &LocalStack::startKafka,  &LocalStack::startApollo,  &LocalStack::startVelPush,
      &LocalStack::startWorker, &LocalStack::produce,      &LocalStack::waitForResults,
  };
  for (auto run : all) {
    if (auto err = (this->*run)()) return err;
    if (PollSignal()) return interruptedError();
  }

  step("summary");
  const bool ok = summary();
  if (!ok) {
    // The summary step has no log of its own, so the worker's output becomes the log of this step.
    stepLog_ = work_ / "stdout.log";
    if (once_)
      return record::Error("the samples did not all come through (see the warnings above)");
    Warn("the samples did not all come through; the stack keeps running for a look");
  }
  if (once_) {
    stepLog_.clear();
    return {};  // the cleanup stops everything, and fails the run if the worker does not stop
  }
  return running();
}

// The binaries are checked before the directory is created, so a missing build target ends the run
// with nothing on disk.
record::Error LocalStack::makeRunDir() {
  brokerBin_ = build_ / "testing/kafka_broker";
  workerBin_ = build_ / "cmd/kafkasub/pushworker/pushworker";
  for (const auto& bin : {workerBin_, brokerBin_}) {
    if (::access(bin.c_str(), X_OK) != 0) {
      return record::Error(show(bin) +
                           " is missing; build the targets pushworker kafka_broker "
                           "run_local");
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds the
  // real path afterwards. An empty TMPDIR counts as unset and falls back to /tmp.
  std::string pattern =
      (fs::path(tmp != nullptr && *tmp ? tmp : "/tmp") / "pw-local.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return record::Error(std::string("cannot create a temporary directory: ") +
                         std::strerror(errno));
  }
  runDir_ = pattern;
  ::chmod(runDir_.c_str(), 0700);
  Note("everything of this run lives under " + runDir_.string());
  return {};
}

record::Error LocalStack::startMariaDB() {
  step("starting MariaDB with the schema and the sample data", runDir_ / "mysql/error.log");
  stack::MariaDB::Options o;
  o.dir = runDir_ / "mysql";
  o.maxConnections = 1000;
  o.bufferPoolMB = 128;
  o.session = true;
  mariadb_ = std::make_unique<stack::MariaDB>(o);
  if (auto err = mariadb_->Start()) return record::Error("MariaDB did not start: " + err.text());
  // Recorded as soon as the server is up and before the SQL files are loaded, so MariaDB is listed
  // as started even when the schema then fails to load.
  started_.push_back("MariaDB");
  const stack::Account& a = mariadb_->Login();
  for (const char* file : {"dev/schema.sql", "dev/sample-data.sql"}) {
    if (auto err = stack::RunSQLFile(a, root_ / file)) {
      return record::Error(Sprintf("loading %s failed: %s", file, err.text()));
    }
  }
  auto conn = stack::Sql::Connect(a);
  if (!conn.ok()) return conn.error();
  // The counts come back as one ready-made text, which goes into the note unchanged. A missing
  // table makes the query fail, and the step with it, before anything else is started.
  auto counts = (*conn)->Value(
      "SELECT CONCAT((SELECT COUNT(*) FROM club_user), ' users, ', "
      "(SELECT COUNT(*) FROM club_velpush WHERE is_velpush = 1), ' on VelPush, ', "
      "(SELECT COUNT(*) FROM wechat_subscription_log WHERE send_type = 0), "
      "' pending WeChat subscriptions')");
  if (!counts.ok()) return counts.error();
  Note(Sprintf("%s, database %s, user %s: %s", a.HostPort(), a.database, a.user, *counts));
  return {};
}

record::Error LocalStack::startRedis() {
  step("starting Redis", runDir_ / "redis/redis.log");
  stack::Redis::Options ro;
  ro.dir = runDir_ / "redis";
  ro.session = true;
  redis_ = std::make_unique<stack::Redis>(ro);
  if (auto err = redis_->Start()) return record::Error("Redis did not start: " + err.text());
  started_.push_back("Redis");
  // The worker's own client, on the relay database: one connection, a time limit on each call.
  redis::Options o;
  o.Addr = redis_->Addr();
  o.Password = redis_->Password();
  o.DB = 8;
  o.PoolSize = 1;
  o.ReadTimeout = 5s;
  o.ConnectTimeout = 5s;
  relay_ = std::make_unique<redis::Client>(o);
  Note(redis_->Addr() + " (database 0: the default client, 8: \"redis8\", the WeChat relay)");
  return {};
}

record::Error LocalStack::startKafka() {
  step(Sprintf("starting the Kafka test broker with the topic %s", kTopic),
       runDir_ / "kafka/kafka.log");
  fs::create_directories(runDir_ / "kafka");
  stack::Kafka::Options ko;
  ko.program = brokerBin_;
  ko.brokers = 3;
  // Each entry is a topic name and its number of partitions: three for the push topic, one for the
  // dead letters.
  ko.topics = {std::string(kTopic) + ":3", std::string(kDeadLetterTopic) + ":1"};
  ko.log = runDir_ / "kafka/kafka.log";
  ko.session = true;
  kafka_ = std::make_unique<stack::Kafka>();
  if (auto err = kafka_->Start(ko)) {
    return record::Error("the Kafka broker did not start: " + err.text());
  }
  started_.push_back("Kafka");
  Note(Sprintf("brokers %s, topic %s (3 partitions), dead letters %s", kafka_->Bootstraps(),
               kTopic, kDeadLetterTopic));
  return {};
}

record::Error LocalStack::startApollo() {
  step("starting the fake configuration service with the sample settings");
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
  // startWorker names the pack file after kBrandTag, so a template with another tag has to stop
  // the run here, before a worker is started that would look for a different file. The search
  // expects the tag at the start of a line, indented by exactly two spaces.
  if (text->find(Sprintf("\n  tag: \"%s\"", kBrandTag)) == std::string::npos) {
    return record::Error(
        Sprintf("the brand tag of dev/pushworker.yaml.in is not \"%s\", the "
                "pack file this program writes",
                kBrandTag));
  }
  {
    // The file holds passwords. With the mask 077 it is created as 0600, so no other user can open
    // it even for a moment, as would be possible with a chmod afterwards. The mask belongs to the
    // whole process, hence the restore.
    const mode_t old = ::umask(077);
    std::ofstream(settings_, std::ios::trunc) << *text << "\n";
    ::umask(old);
  }
  // The line break written to the file is added here too: running() compares the file with this
  // text, and without it the untouched file would look edited and be published again.
  settingsText_ = *text + "\n";
  fakeapollo::Options o;
  o.appId = std::string(stack::kAppID);
  o.cluster = "default";
  apollo_ = std::make_unique<fakeapollo::Server>(o);
  // The content is set before the server starts, so the first request already finds it. The
  // address is read only after Start, since port 0 leaves the choice of a port open until then.
  apollo_->SetNamespace(std::string(stack::kNamespace), {{"content", settingsText_}});
  if (auto err = apollo_->Start("127.0.0.1", 0)) {
    return record::Error("the fake configuration service did not start: " + err.text());
  }
  started_.push_back("fake configuration service");
  Note(Sprintf("%s: app %s, cluster default, namespace %s", apollo_->Address(), stack::kAppID,
               stack::kNamespace));
  Note("served from " + show(settings_) + " (mode 0600; edit it and the worker sees the change)");
  return {};
}

record::Error LocalStack::startVelPush() {
  step("starting the fake VelPush service as a sandbox", runDir_ / "velpush/fake_velpush.log");
  fs::create_directories(runDir_ / "velpush");
  sandboxLog_ = runDir_ / "velpush/fake_velpush.log";
  // Opening in append mode creates the file straight away, so the path shown to the user exists
  // before the first push.
  std::ofstream(sandboxLog_, std::ios::app).flush();
  velpush_ = std::make_unique<fakevelpush::FakeVelPush>();
  if (auto err = velpush_->Start()) {
    return record::Error("the fake VelPush service did not start: " + err.text());
  }
  started_.push_back("fake VelPush service");
  Note(velpush_->Endpoint() + "; every push it accepts is one line of " + show(sandboxLog_));
  return {};
}

record::Error LocalStack::startWorker() {
  work_ = runDir_ / "work";
  step("starting pushworker in " + work_.string(), work_ / "stdout.log");
  fs::create_directories(work_);
  const fs::path pack = work_ / Sprintf("getui_%s.yaml", kBrandTag);
  std::error_code ec;
  fs::copy_file(root_ / "dev/getui_local.yaml", pack, fs::copy_options::overwrite_existing, ec);
  if (ec) return record::Error("cannot write " + pack.string() + ": " + ec.message());
  // The pack file holds the secrets of the apps, so it is narrowed to its owner.
  fs::permissions(pack, fs::perms::owner_read | fs::perms::owner_write, ec);
  Note(Sprintf("pack file getui_%s.yaml (from dev/getui_local.yaml)", kBrandTag));
  // Which app serves which pack, as the pack file says.
  try {
    // This must come before the worker starts, because it asks for its tokens at start-up and the
    // fake needs the secrets by then. packOfApp_ goes from app to pack, so if two packs name the
    // same app, the later one stays. An entry without an appid or secret throws and ends in the
    // catch below.
    for (const auto& entry : YAML::LoadFile(pack.string())["velpushdata"]) {
      const std::string app = entry.second["appid"].as<std::string>();
      packOfApp_[app] = entry.first.as<std::string>();
      // As VelPush does: a token only for the app's own secret, so a pack file edited to a
      // wrong one has its pushes refused.
      velpush_->SetSecret(app, entry.second["secret"].as<std::string>());
    }
  } catch (const YAML::Exception& e) {
    return record::Error("dev/getui_local.yaml: " + std::string(e.what()));
  }

  // The port is picked here rather than by the worker, because the same address goes into its
  // environment, into the notes and to waitForWorker.
  const std::string metrics = Sprintf("127.0.0.1:%d", stack::FreePort());
  stack::Spawn spawn = stack::WorkerSpawn(
      workerBin_, work_,
      stack::WorkerEnvironment(apollo_->Address(), velpush_->Endpoint(), metrics));
  spawn.log = work_ / "stdout.log";
  spawn.errLog = work_ / "stderr.log";
  spawn.session = true;
  worker_ = std::make_unique<stack::Process>();
  if (auto err = worker_->Start(spawn)) return err;
  Note(Sprintf(
      "metrics: http://%s/metrics  (health: http://%s/healthz, readiness: http://%s/readyz)",
      metrics, metrics, metrics));
  Note("Grafana dashboard: " + show(root_ / "deploy/grafana/pushworker.json"));
  Note(Sprintf("pid %d; output %s, %s; log files %s/", worker_->Pid(), show(work_ / "stdout.log"),
               show(work_ / "stderr.log"), show(work_ / "log")));
  // Start only launches the process; the step succeeds once the worker answers as healthy.
  return waitForWorker(metrics);
}

record::Error LocalStack::waitForWorker(const std::string& metrics) {
  // The consumer loop runs once /healthz answers 200.
  httplib::Client health("127.0.0.1", std::stoi(metrics.substr(metrics.rfind(':') + 1)));
  health.set_connection_timeout(1s);
  health.set_read_timeout(2s);
  const auto deadline = Clock::now() + kStartLimit;
  for (;;) {
    // Checked before each request, so a worker that dies at start-up ends the wait at once, with
    // its output, instead of after the full 60 s.
    if (auto err = checkWorker()) return err;
    auto res = health.Get("/healthz");
    // While the worker is not listening yet, the result is empty; that and any status but 200 lead
    // to another try after 200 ms.
    if (res && res->status == 200) break;
    if (Clock::now() >= deadline) {
      return record::Error(
          Sprintf("pushworker did not start its Kafka consumer within %d s (no "
                  "200 from http://%s/healthz)",
                  kStartLimit.count(), metrics));
    }
    if (SleepOrSignal(200ms)) return interruptedError();
  }
  // Each client takes its first token at start-up, so the fake has handed it out by now.
  const auto tokens = velpush_->Tokens();
  std::map<std::string, std::string> appOfPack;
  // Turned round to go from pack to app, so that the notes below come out sorted by pack.
  for (const auto& [app, key] : packOfApp_) appOfPack[key] = app;
  for (const auto& [key, app] : appOfPack) {
    // The dash at the end matters: without it a token of app "ab1" would also count for app "ab".
    // A missing token gives just a warning, and the run goes on.
    const std::string prefix = "tok-" + app + "-";
    const bool taken = std::any_of(tokens.begin(), tokens.end(),
                                   [&](const std::string& t) { return t.starts_with(prefix); });
    if (taken) {
      Note(Sprintf("VelPush client of pack %s: app %s, token taken", key, app));
    } else {
      Warn(Sprintf("VelPush client of pack %s: app %s, no token handed out", key, app));
    }
  }
  Note(Sprintf("consumer started: group %s on topic %s", kGroup, kTopic));
  return {};
}

record::Error LocalStack::produce() {
  step("producing the sample push requests with kcat", runDir_ / "kafka/produce.log");
  std::vector<fs::path> requests;
  for (const auto& e : fs::directory_iterator(root_ / "dev/requests")) {
    if (e.path().extension() == ".json") requests.push_back(e.path());
  }
  // A directory is listed in no fixed order; sorting by path sends 1-broadcast.json, 2-users.json
  // and 3-relay.json in that order.
  std::sort(requests.begin(), requests.end());
  for (const auto& request : requests) {
    // One message per request: the JSON on one line, its keys in their order.
    auto doc = nlohmann::ordered_json::parse(stack::ReadFile(request), nullptr, false);
    if (doc.is_discarded()) return record::Error(show(request) + " is not JSON");
    stack::Spawn kcat;
    // All requests go to partition 0, since Kafka keeps the order of messages only within one
    // partition. kcat's own limit of 30 s lies below the 60 s given to Run, so a broker that does
    // not answer makes kcat give up first and leave its message in the log.
    kcat.argv = {
        "/usr/bin/kcat",           "-P", "-b", kafka_->Bootstraps(), "-t", kTopic, "-p", "0", "-X",
        "message.timeout.ms=30000"};
    // kcat ends a message at each line break. dump() without an indent writes none, and escapes
    // those inside strings, so the one added here is the only one.
    kcat.input = doc.dump() + "\n";
    kcat.log = runDir_ / "kafka/produce.log";
    if (auto err = stack::Run(kcat, 60s)) {
      showTail(kcat.log);
      return record::Error("producing " + show(request) + " failed");
    }
    Note(show(request));
  }
  return {};
}

// Running out of time is not an error here: it warns and returns normally, so that steps() still
// prints the summary, and its result decides whether the run fails.
record::Error LocalStack::waitForResults() {
  step(Sprintf("waiting for the pushes at the sandbox and the relay record (at most %d s)",
               resultsLimit_),
       sandboxLog_);
  const auto deadline = Clock::now() + std::chrono::seconds(resultsLimit_);
  for (;;) {
    // New pushes are shown before the worker is checked, so those that arrived just before it died
    // still appear.
    showNewPushes();
    if (auto err = checkWorker()) return err;
    checkRelay();
    // All three must hold: at least the 7 expected pushes, a relay record found, and its 3 pending
    // subscriptions marked. Only the number of pushes counts here, not which ones they are.
    if (pushTotal_ >= static_cast<int>(kExpectedPushes.size()) && !relayKey_.empty() &&
        relayMarked_ >= kRelayPending) {
      if (SleepOrSignal(1s)) return interruptedError();  // a push too many would show now
      showNewPushes();
      return {};
    }
    if (Clock::now() >= deadline) {
      Warn(Sprintf("not everything arrived within %d s", resultsLimit_));
      return {};
    }
    if (SleepOrSignal(300ms)) return interruptedError();
  }
}

record::Error LocalStack::running() {
  running_ = true;
  step("running; press Ctrl-C to stop everything");
  const stack::Account& a = mariadb_->Login();
  // The doubled percent signs are for Sprintf; the user sees the kcat format as %o %h %s.
  Out(Sprintf(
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
  // A stop signal leaves the loop and returns no error, so Run() passes 0 to cleanup(), whereas an
  // interrupt in an earlier step gives 130.
  while (!SleepOrSignal(500ms)) {
    showNewPushes();
    if (auto err = checkWorker()) return err;
    // The served file, as the fake configuration service process would: a change is published.
    if (Clock::now() - lastCheck >= 1s) {
      lastCheck = Clock::now();
      std::error_code ec;
      // Many editors replace a file when saving, so it can be gone for a moment. The last text
      // then stays served, and the next look a second later finds the new one.
      if (fs::exists(settings_, ec)) {
        std::string text = stack::ReadFile(settings_);
        // The contents are compared, not the time stamp, so saving without a change publishes
        // nothing. settingsText_ takes the new text, so one edit is published once.
        if (text != settingsText_) {
          settingsText_ = std::move(text);
          apollo_->SetNamespace(std::string(stack::kNamespace), {{"content", settingsText_}});
        }
      }
    }
  }
  return {};
}

// Call this only once startWorker has started the process: workerAlive() fills in the status read
// below when it finds that process ended. The step's log is switched to the worker's standard
// error, whichever step noticed the end.
record::Error LocalStack::checkWorker() {
  if (workerAlive()) return {};
  showTail(work_ / "stdout.log");
  showTail(work_ / "stderr.log");
  stepLog_ = work_ / "stderr.log";
  return record::Error(Sprintf("pushworker exited with status %d", *workerStatus_));
}

bool LocalStack::workerAlive() {
  if (worker_ == nullptr) return false;
  if (worker_->Running()) return true;
  // The status is taken once, when the end is first noticed, and kept for later calls.
  if (!workerStatus_) workerStatus_ = ShellStatus(worker_->Status());
  return false;
}

}  // namespace local
