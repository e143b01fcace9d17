#include "cmd/kafkasub/pushworker/entry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "lib/clocks/clock.h"
#include "lib/locks/locks.h"
#include "lib/metrics/metrics.h"
#include "lib/record/print.h"
#include "lib/record/text.h"
#include "lib/retry/metrics.h"

#include "config/config.h"
#include "config/getui_conf.h"
#include "config/metrics.h"
#include "config/settings.h"
#include "pkg/dbx/dbx.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/metrics.h"
#include "pkg/kafka/producer.h"
#include "pkg/redis/client.h"
#include "pkg/redis/metrics.h"
#include "pkg/velpush/client.h"
#include "pkg/velpush/metrics.h"
#include "pkg/watchconf/metrics.h"
#include "pkg/watchconf/watchconf.h"
#include "tools/tools.h"

#include "internal/handler/kafkagetui/context.h"
#include "internal/handler/kafkagetui/dispatch.h"
#include "internal/handler/kafkagetui/metrics.h"
#include "internal/handler/kafkagetui/vel_clients.h"
#include "internal/handler/wechat/metrics.h"
#include "internal/models/metrics.h"

#include "cmd/kafkasub/pushworker/startup_diagnosis.h"

namespace entry {

// The package's version comes from the project; the banner must not tell another one.
static_assert(Version == PW_PROJECT_VERSION, "entry::Version differs from the project version");

Scope rootScope;
Scope consumerScope = rootScope.Child();
WaitGroup inFlight;
Task consumerTask;
// Also process-wide before the first step, in their own packages: the random source for
// callers handed none (tools) and the SQL layer's idle write queue (db), whose writer blocks
// the exit signals itself. Every other thread starts from Run, after the exit signals are
// blocked.

namespace {

// Closers of what start-up opened, in the order of opening. Registered by the main thread;
// run by whichever thread ends the process, which during start-up may be the start-up watch.
locks::Mutex closersMu;
std::vector<std::function<void()>> closers PW_GUARDED_BY(closersMu);
// Set by the first way out; any later one waits for the process to end.
std::atomic<bool> exiting{false};

// Follows the pack settings file for the life of the process.
std::unique_ptr<watchconf::Watcher> packWatcher;

// What every push request is handed: filled step by step by Run, complete before the consumer
// starts, and only read from then on.
kafkagetui::Context worker;

sigset_t exitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Threads inherit the mask of the thread that starts them, so with both signals blocked here,
// before any thread exists, they stay pending for the main thread's sigwait: they are the
// interrupt queue, of capacity one per signal. A second signal during shutdown waits unread.
// Every other signal keeps its default action.
void blockExitSignals() {
  const sigset_t set = exitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

[[noreturn]] void startupInterrupted(int sig) {
  stdLog(record::Sprintf("start-up interrupted by %s, exiting", signalName(sig)));
  exitProcess(1);
}

// Takes SIGINT and SIGTERM while start-up runs on the main thread, whose steps may wait on the
// network for a long time (a configuration service or a MySQL server that accepts the
// connection and never answers). A signal then ends the process from here, at once, with what
// start-up has opened so far closed. Once start-up is done the main thread's own wait takes the
// signals again.
class StartupWatch {
 public:
  void Start() {
    thread_ = std::thread([this] { run(); });
  }

  // Ends the watch. The signal it took after start-up had finished, or 0: start-up was done,
  // but the consumer has not started, so the caller treats it as a stop during start-up.
  int Finish() {
    {
      locks::MutexLock lock(mu_);
      done_ = true;
    }
    thread_.join();
    return late_;
  }

 private:
  // The longest a signal that arrives as start-up finishes waits to be taken.
  static constexpr long kSliceNanos = 50'000'000;

  void run() {
    const sigset_t set = exitSignals();
    for (;;) {
      {
        locks::MutexLock lock(mu_);
        if (done_) return;
      }
      const timespec slice{0, kSliceNanos};
      const int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig <= 0) continue;
      {
        locks::MutexLock lock(mu_);
        if (done_) {
          late_ = sig;
          return;
        }
      }
      rootScope.Cancel();
      startupInterrupted(sig);
    }
  }

  locks::Mutex mu_;
  bool done_ PW_GUARDED_BY(mu_) = false;
  int late_ = 0;       // written by the watch before it returns; read after the join
  std::thread thread_;
};

int waitForExitSignal() {
  const sigset_t set = exitSignals();
  for (;;) {
    const int sig = sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
  }
}

// Lines reach standard output as they are written, also into a file or a pipe; standard
// error is unbuffered already.
void unbufferOutput() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

void printBanner() {
  record::WriteOut(record::Sprintf("Version: %s\nBuildTime: %s\n\n", Version, BuildTime));
}

void initLogger() {
  const config::EntityLog log = config::GetLog();
  if (auto err = logs::InitChecked(log.Dir, log.File, log.Level, log.SaveFile)) {
    record::PrintLine("server start failed when log init:" + err.text(), stderr);
    tellStartFailure(record::Sprintf(
        "the log settings cannot be used (%v); check log.dir (a directory the worker may write) "
        "and log.file (a file name without '/')",
        err));
    exitProcess(1);
  }
  loggerUp();
}

// The worker's registry with every part's metrics on it, made before any part starts so that
// all their series are there from the first scrape on; members in the order of the exposition.
struct PartMetrics {
  metrics::Registry registry;
  const config::Metrics settings{registry};
  const watchconf::Metrics packFile{registry};
  const redis::Metrics redis{registry};
  const velpush::Metrics pushes{registry};
  const kafka::Metrics consumer{registry};
  const models::Metrics store{registry};
  const wechat::Metrics relays{registry};
  const kafkagetui::Metrics requests{registry};
  const retry::Metrics retries{registry};
};
// Made by wireMetrics and kept until the process ends.
std::unique_ptr<PartMetrics> partMetrics;

// Makes the worker's metrics and hands the request's share to the context; the other parts
// are handed theirs as they start.
PartMetrics& wireMetrics() {
  partMetrics = std::make_unique<PartMetrics>();
  PartMetrics& m = *partMetrics;
  worker.metrics = &m.requests;
  worker.store = &m.store;
  worker.relays = &m.relays;
  worker.redis = &m.redis;
  worker.retries = &m.retries;
  return m;
}

// The metrics listener, only when the operator names an address for it: a worker deployed
// without the variable opens no port. Its series are made for the pack keys read at start-up.
void startMetrics(metrics::Registry& registry) {
  const char* addr = std::getenv(std::string(metrics::kAddrEnv).c_str());
  if (addr == nullptr || *addr == '\0') return;
  std::vector<std::string> packs;
  for (const auto& entry : config::GetuiConf()->VelPushData) packs.push_back(entry.first);
  if (auto err = registry.Start(addr, packs)) {
    tellStartFailure(metricsFailure(addr, err));
    startFailed("server start failed when metrics init:%v", err);
  }
  logs::Infof("metrics on http://%s/metrics, health on /healthz and /readyz",
              registry.ListenAddress());
}

// The Kafka section as start-up read it: the consumer joins with it and sizes its pool from it;
// the push ledger names its group.
config::KafkaConfig kafkaAtStart;

// The consumer handler. inFlight is raised and lowered around it by the consumer loop, which
// alone can raise it before its own look at the scope.
std::pair<bool, record::Error> handleMessage(const kafka::Message& message) {
  const metrics::InHand inHand = worker.metrics->Request();
  // Committed, or left for the next owner, from the request's result alone.
  return kafkagetui::Handle(worker, message, kafkaAtStart.GroupID).Answer();
}

// How long one dead letter may wait for its acknowledgement before it is tried again; short
// enough that an orderly stop is not held up long by a dead-letter topic that does not answer.
constexpr std::chrono::milliseconds kDeadLetterProduceLimit{10000};

// The producer of kafka.topic_deadletter, when it is set: made at start, on the request
// topic's brokers, and kept for the life of the process (the Kafka section is read at start).
void startDeadLetters() {
  const std::string& topic = kafkaAtStart.TopicDeadletter;
  if (topic.empty()) return;
  auto producer = kafka::Producer::Create({.Brokers = kafkaAtStart.Brokers,
                                           .Timeout = kDeadLetterProduceLimit,
                                           .ClientID = "pushworker-deadletter"});
  if (!producer.ok()) {
    tellStartFailure(record::Sprintf("the dead-letter producer cannot be made (%v); check "
                                     "kafka.brokers and kafka.topic_deadletter",
                                     producer.error()));
    startFailed("server start failed when kafka init:%v", producer.error());
  }
  worker.deadLetters = std::make_shared<const kafkagetui::DeadLetterTopic>(
      kafkagetui::DeadLetterTopic{std::move(*producer), topic});
  logs::Infof("dead letters go to kafka topic %s", topic);
}

// inFlight as the consumer loop counts the requests it hands over.
class InFlightCount final : public kafka::RequestCount {
 public:
  void Add() override { inFlight.Add(); }
  void Done() override { inFlight.Done(); }
};
InFlightCount inFlightCount;

// The most threads that help requests push, however many packs and requests in hand.
constexpr size_t kMaxPushThreads = 64;

// How often the Kafka client reports the consumer lag, when there are metrics to show it.
constexpr std::chrono::milliseconds kStatisticsInterval{5000};
constexpr std::chrono::milliseconds kMinHeartbeat{100};

// Requests in hand at once share the MySQL pool and the Redis clients; a pool smaller than
// that makes requests wait for one another (none deadlocks: a request holds one connection of
// each at a time), which the operator should hear of at start.
void warnSmallPools(size_t concurrency, const config::EntityMysql& mysql,
                    const config::EntityRedis& defaultRedis, const config::EntityRedis& redis8) {
  if (concurrency <= 1) return;
  const auto n = static_cast<int64_t>(concurrency);
  if (mysql.MaxConnection > 0 && mysql.MaxConnection < n) {
    logs::Waringf(
        "mysql max_conncetion %d is smaller than kafka concurrency %d: requests wait "
        "for a connection",
        mysql.MaxConnection, n);
  }
  const std::pair<const char*, const config::EntityRedis*> clients[] = {{"redis", &defaultRedis},
                                                                        {"redis8", &redis8}};
  for (const auto& [name, r] : clients) {
    const int64_t size = r->PoolSize > 0 ? r->PoolSize : redis::kDefaultPoolSize;
    if (size < n) {
      logs::Waringf(
          "%s pool_size %d is smaller than kafka concurrency %d: requests wait for a "
          "connection",
          name, size, n);
    }
  }
}

// The group session, when the operator sets one: how long the group waits for a member that
// went silent (a killed worker's partitions sit idle that long) and, on the test broker, how
// long every rebalance is held open. The client's default (30 s) otherwise.
constexpr std::string_view kSessionTimeoutEnv = "PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS";
// At least one second, and at most the consumer's poll limit (15 minutes), which the client
// refuses to be shorter than the session.
constexpr int64_t kMinSessionTimeoutMs = 1000;
constexpr int64_t kMaxSessionTimeoutMs = 900000;
std::optional<std::chrono::milliseconds> sessionTimeout;

// Reads kSessionTimeoutEnv; a value that is not a whole number of milliseconds within the
// bounds stops the start, rather than joining with a session nobody asked for.
record::Error readSessionTimeout() {
  const char* text = std::getenv(std::string(kSessionTimeoutEnv).c_str());
  if (text == nullptr || *text == '\0') return {};
  const std::string_view value(text);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms < kMinSessionTimeoutMs ||
      ms > kMaxSessionTimeoutMs) {
    return record::Error(record::Sprintf("%s must be milliseconds from %d to %d, not %q",
                                         kSessionTimeoutEnv, kMinSessionTimeoutMs,
                                         kMaxSessionTimeoutMs, value.substr(0, 40)));
  }
  sessionTimeout = std::chrono::milliseconds(ms);
  return {};
}

void startKafkaSub() {
  const config::KafkaConfig& settings = kafkaAtStart;
  kafka::Options options;
  options.Brokers = settings.Brokers;
  options.GroupID = settings.GroupID;
  options.Topic = settings.TopicGetui;
  options.Concurrency = settings.Concurrency;
  if (sessionTimeout) {
    options.SessionTimeout = *sessionTimeout;
    // A tenth of the session, as the default's 3 s of 30 s, so a few lost heartbeats never
    // end a membership.
    options.HeartbeatInterval =
        std::min(options.HeartbeatInterval, std::max(*sessionTimeout / 10, kMinHeartbeat));
  }
  if (partMetrics->registry.Enabled()) options.StatisticsInterval = kStatisticsInterval;
  options.InFlight = &inFlightCount;
  options.Counts = &partMetrics->consumer;
  kafka::StartKafkaConsumer(consumerScope.Token(), handleMessage, options);
}

[[noreturn]] void shutdown() {
  // Before anything else, so no balancer sends work to a worker on its way out.
  partMetrics->registry.ShuttingDown();
  stdLog("Received the signal to exit kafka server ");
  rootScope.Cancel();
  stdLog("To send cancel signal");
  inFlight.Wait();
  stdLog("Waitgroup all kafka done");
  // Closing the membership commits the offsets marked in the last second; without it those
  // requests are pushed again after the restart.
  if (!consumerTask.JoinFor(kConsumerCloseLimit)) {
    logs::Waringf("kafka consumer not closed after %ds, exiting",
                  std::chrono::duration_cast<std::chrono::seconds>(kConsumerCloseLimit).count());
  }
  exitProcess(0);
}

}  // namespace

void stdLog(std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[40];
  const int n =
      std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  record::AppendOneLine(line, text);
  line += '\n';
  record::WriteOut(line, stderr);
}

void onExit(std::function<void()> close) {
  locks::MutexLock lock(closersMu);
  closers.push_back(std::move(close));
}

void startFailed(logs::Format format, const record::Error& err) {
  logs::Errorf(format, err);
  exitProcess(1);
}

void exitProcess(int status) {
  if (exiting.exchange(true)) {
    // Another thread is on its way out already; its status and closing stand.
    for (;;) ::pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + kLogDrainLimit;
  // The line that explains the exit reaches the file even when closing hangs.
  logs::Flush(kLogDrainLimit);
  std::vector<std::function<void()>> closing;
  {
    locks::MutexLock lock(closersMu);
    closing.swap(closers);
  }
  while (!closing.empty()) {
    auto close = std::move(closing.back());
    closing.pop_back();
    close();
  }
  // And what the closing itself logged, within what is left of the limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() > 0) logs::Flush(left);
  std::fflush(nullptr);
  // Not exit(): the consumer, the Kafka client and the configuration client may still run on
  // their threads, and the static destructors would pull their objects away under them.
  std::_Exit(status);
}

void Run() {
  blockExitSignals();  // before anything starts a thread
  unbufferOutput();
  StartupWatch watch;
  watch.Start();

  // 1. The banner.
  printBanner();

  // 2. The server settings from the configuration service, printed. A worker without a
  //    section that start-up reads cannot work: it stops here rather than half-starting.
  worker.settings = &config::Current();
  worker.clock = clocks::System();
  // Seeded as the process starts, in whole seconds.
  worker.random = tools::SeededRandom(static_cast<uint64_t>(::time(nullptr)));
  PartMetrics& counts = wireMetrics();
  // A stop ends a request's retry waits at once; the request is then left for the next owner.
  worker.stop = consumerScope.Token();
  config::Init(config::Current(), {.settings = &counts.settings, .redis = &counts.redis});
  if (auto missing = config::MissingSection(config::Current().Take().Server())) {
    record::PrintLine(record::Sprintf("missing settings section: %s", *missing), stderr);
    tellStartFailure(settingsFailure(*missing));
    exitProcess(1);
  }

  // 3. The brand's pack settings file, read now and followed from here on; a file that
  //    cannot be read or watched ends the process, through exitProcess, inside Register.
  watchconf::Options packOptions;
  packOptions.counts = &counts.packFile;
  const std::string packName = record::Sprintf("getui_%s", config::GetBrand().Tag);
  packOptions.exit = [packName](int status) {
    tellStartFailure(packFileFailure(packName));
    exitProcess(status);
  };
  packWatcher = watchconf::Register(packName, config::FillGetuiConf, std::move(packOptions));

  // 4. The logger, from here on the channel of start-up messages.
  initLogger();
  // And the metrics listener, when one is asked for, before anything it counts begins.
  startMetrics(counts.registry);

  // 5. MySQL. The pool was not opened on failure, so there is nothing to close.
  const config::EntityMysql mysql = config::GetMysql();
  if (auto err = dbx::ConnMySQL(mysql.Host, mysql.DBName, mysql.User, mysql.Password,
                                mysql.MaxIdleConnection, mysql.MaxConnection)) {
    tellStartFailure(mysqlFailure(mysql.Host, mysql.DBName, mysql.User, err));
    startFailed("server start failed when mysql init:%v", err);
  }
  // 6. From here every way out closes the MySQL pool.
  onExit([] { dbx::Close(); });
  worker.db = dbx::DB();
  // 7. The default Redis client.
  const config::EntityRedis defaultRedis = config::GetRedis();
  if (auto err = redis::Init(defaultRedis.Addr, defaultRedis.Password, defaultRedis.DB,
                             defaultRedis.PoolSize, defaultRedis.PoolTimeout)) {
    tellStartFailure(redisFailure("redis", defaultRedis.Addr, defaultRedis.DB, err));
    startFailed("server start failed when redis init:%v", err);
  }
  // 8. The "redis8" client, which holds the WeChat relay records.
  const config::EntityRedis redis8 = config::GetRedis8();
  if (auto err = redis::Init(redis8.Addr, redis8.Password, redis8.DB, redis8.PoolSize,
                             redis8.PoolTimeout, "redis8")) {
    tellStartFailure(redisFailure("redis8", redis8.Addr, redis8.DB, err));
    startFailed("server start failed when redis init:%v", err);
  }
  worker.redis8 = redis::Client8();
  worker.ledger = redis::DefaultClient();
  // The ledger follows a change of the redis section, which replaces the default client.
  worker.ledgerSource = [] { return redis::DefaultClient(); };
  {
    // The raise of a short ledger ttl is told at start, not only with the first request.
    const config::Snapshot at = config::Current().Take();
    (void)kafkagetui::LedgerTtl(at.GetLedger().TtlSeconds, at.GetRetry().BudgetSeconds,
                                at.GetRetry().MaxAgeSeconds);
  }
  // 9. The VelPush clients, and from here on those of every pack version the watcher
  //    publishes. Packs without an endpoint to send to leave the worker unable to push anything.
  const char* endpoint = std::getenv(std::string(velpush::kEndpointEnv).c_str());
  if (auto err = kafkagetui::FollowPacks(config::Current(), endpoint, {.Counts = &counts.pushes})) {
    record::PrintLine(err.text(), stderr);
    tellStartFailure(velPushFailure(endpoint, err));
    exitProcess(1);
  }
  // With several requests in hand, each request's pushes to different groups go out together;
  // one thread per request in hand and group beyond the first, which the caller runs itself.
  kafkaAtStart = config::GetKafka();
  if (auto err = readSessionTimeout()) {
    startFailed("server start failed when kafka init:%v", err);
  }
  startDeadLetters();
  const size_t concurrency = kafka::Workers(kafkaAtStart.Concurrency);
  if (concurrency > 1) {
    const size_t groups = config::VelClients()->size();
    const size_t helpers = std::min(concurrency * (groups > 1 ? groups - 1 : 1), kMaxPushThreads);
    worker.pushes = std::make_shared<const kafkagetui::PushPool>(helpers);
    logs::Infof("kafka concurrency %d: up to %d requests in hand, %d push threads", concurrency,
                concurrency, helpers);
  }
  warnSmallPools(concurrency, mysql, defaultRedis, redis8);
  // 10. SIGINT and SIGTERM were directed to the interrupt queue first of all, above; from
  //     here the main thread's wait takes them instead of the start-up watch.
  if (const int sig = watch.Finish()) startupInterrupted(sig);
  // 11. The consumer task. The main thread does not wait for it to start; shutdown joins it
  //     within a bounded time, once it has closed its group membership.
  consumerTask.Start(startKafkaSub);

  // 12. Wait for SIGINT or SIGTERM.
  waitForExitSignal();
  shutdown();
}

}  // namespace entry
