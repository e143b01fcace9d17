#include "cmd/kafkasub/pushworker/worker.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/apollo/apollo.h"
#include "lib/db/db.h"
#include "lib/logs/logs.h"
#include "lib/metrics/metrics.h"
#include "lib/record/print.h"

#include "config/config.h"
#include "config/getui_conf.h"
#include "config/settings.h"
#include "pkg/dbx/dbx.h"
#include "pkg/kafka/producer.h"
#include "pkg/redis/client.h"
#include "pkg/velpush/client.h"

#include "internal/handler/kafkagetui/dead_letters.h"
#include "internal/handler/kafkagetui/dispatch.h"
#include "internal/handler/kafkagetui/vel_clients.h"

#include "cmd/kafkasub/pushworker/entry.h"
#include "cmd/kafkasub/pushworker/metrics_server.h"
#include "cmd/kafkasub/pushworker/pool_warnings.h"
#include "cmd/kafkasub/pushworker/startup_diagnosis.h"

namespace entry {
namespace {

// The most threads that help requests push, however many packs and requests in hand.
constexpr size_t kMaxPushThreads = 64;

// How long the stop waits, after the grace, for the requests given up to return: their calls
// to VelPush are cut at once, those to MySQL and Redis end within their own time limits.
constexpr std::chrono::milliseconds kGivenUpLimit{3000};

// How long one dead letter may wait for its acknowledgement before it is tried again; short
// enough that an orderly stop is not held up long by a dead-letter topic that does not answer.
constexpr std::chrono::milliseconds kDeadLetterProduceLimit{10000};

}  // namespace

Worker::Worker(Options options) : options_(std::move(options)) {
  config::Install(&settings_);
  wireMetrics();
}

void Worker::wireMetrics() {
  context_.metrics = &metrics_.requests;
  context_.store = &metrics_.store;
  context_.relays = &metrics_.relays;
  context_.redis = &metrics_.redis;
  // Each request's budget counts its retries and holds here.
  context_.retries = &metrics_.retries;
}

Worker::~Worker() { config::Install(nullptr); }

void Worker::Start() {
  watch_.Start(root_);
  record::WriteOut(record::Sprintf("Version: %s\nBuildTime: %s\n\n", Version, BuildTime));
  // The log is there from the first line (on standard output until its section is read), so
  // it closes last.
  onExit([] { logs::Default().Close(kLogDrainLimit); });
  startSettings();
  startPackWatcher();
  startLog();
  {
    std::vector<std::string> packs;
    for (const auto& entry : config::GetuiConf()->VelPushData) packs.push_back(entry.first);
    StartMetrics(metrics_.registry, packs);
    // Late in the stop, so the requests' last counts are still served while the rest closes.
    if (metrics_.registry.Enabled()) onExit([this] { metrics_.registry.StopListening(); });
  }
  startMySQL();
  startRedis();
  startVelPush();
  if (auto timings = ReadTimings(); !timings.ok()) {
    startFailed("server start failed when kafka init:%v", timings.error());
  } else {
    timings_ = *timings;
  }
  kafkaAtStart_ = config::GetKafka();
  startDeadLetters();
  startPushPool();
  // SIGINT and SIGTERM were directed to the interrupt queue first of all; from here the main
  // thread's wait takes them instead of the start-up watch.
  if (const int sig = watch_.Finish()) StartupInterrupted(sig);
  startConsumer();
}

// The server settings from the configuration service, printed. A worker without a section
// that start-up reads cannot work: it stops here rather than half-starting.
void Worker::startSettings() {
  config::Settings& settings = settings_;
  context_.settings = &settings;
  context_.clock = options_.clock;
  // Seeded as the worker starts, in whole seconds.
  context_.random = tools::SeededRandom(
      static_cast<uint64_t>(std::chrono::system_clock::to_time_t(options_.clock->Now())));
  // A stop ends a request's retry waits at once; the request is then left for the next owner.
  context_.stop = consumerScope_.Token();
  context_.abort = abort_.get_token();
  settingsClient_ = config::Init(
      settings, {.log = [this](const config::EntityLog& l) { return rebuildLog(l); },
                 .redis = [this](const config::EntityRedis& r) { return rebuildRedis(r); }},
      {.settings = &metrics_.settings, .redis = &metrics_.redis});
  if (settingsClient_) {
    onExit([this] {
      // Its poller ends, and with the client its change handler's task.
      (void)settingsClient_->Stop();
      if (orderly_) settingsClient_.reset();
    });
  }
  if (auto missing = config::MissingSection(settings.Take().Server())) {
    record::PrintLine(record::Sprintf("missing settings section: %s", *missing), stderr);
    tellStartFailure(settingsFailure(*missing, settingsClient_.get()));
    exitProcess(1);
  }
}

// The brand's pack settings file, read now and followed from here on; a file that cannot be
// read or watched ends the process, through exitProcess, inside Register.
void Worker::startPackWatcher() {
  watchconf::Options packOptions;
  packOptions.counts = &metrics_.packFile;
  const std::string packName = record::Sprintf("getui_%s", config::GetBrand().Tag);
  packOptions.exit = [packName](int status) {
    tellStartFailure(packFileFailure(packName));
    exitProcess(status);
  };
  packWatcher_ = watchconf::Register(packName, config::FillGetuiConf, std::move(packOptions));
  onExit([this] { packWatcher_.reset(); });
}

// The log's section: from here on the day files are the channel of start-up messages.
void Worker::startLog() {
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

void Worker::startMySQL() {
  const config::EntityMysql mysql = config::GetMysql();
  // The pool was not opened on failure, so there is nothing to close.
  if (auto err = dbx::ConnMySQL(mysql.Host, mysql.DBName, mysql.User, mysql.Password,
                                mysql.MaxIdleConnection, mysql.MaxConnection)) {
    tellStartFailure(mysqlFailure(mysql.Host, mysql.DBName, mysql.User, err));
    startFailed("server start failed when mysql init:%v", err);
  }
  onExit([this] {
    if (orderly_) context_.db.reset();
    dbx::Close();
    // And the SQL layer's queue of writes nobody waits for, whose writer runs from the
    // program's start.
    db::Stop();
  });
  context_.db = dbx::DB();
}

// The default client, which holds the push ledger, and "redis8", which holds the WeChat relay
// records.
void Worker::startRedis() {
  const config::EntityRedis defaultRedis = config::GetRedis();
  if (auto err = redis::Init(defaultRedis.Addr, defaultRedis.Password, defaultRedis.DB,
                             defaultRedis.PoolSize, defaultRedis.PoolTimeout)) {
    tellStartFailure(redisFailure("redis", defaultRedis.Addr, defaultRedis.DB, err));
    startFailed("server start failed when redis init:%v", err);
  }
  onExit([this] {
    if (orderly_) {
      context_.redis8.reset();
      context_.ledger.reset();
    }
    redis::Close();
  });
  const config::EntityRedis redis8 = config::GetRedis8();
  if (auto err = redis::Init(redis8.Addr, redis8.Password, redis8.DB, redis8.PoolSize,
                             redis8.PoolTimeout, "redis8")) {
    tellStartFailure(redisFailure("redis8", redis8.Addr, redis8.DB, err));
    startFailed("server start failed when redis init:%v", err);
  }
  context_.redis8 = redis::Client8();
  context_.ledger = redis::DefaultClient();
  // The ledger follows a change of the redis section, which replaces the default client.
  context_.ledgerSource = [] { return redis::DefaultClient(); };
  context_.claims = std::make_shared<kafkagetui::Claims>(options_.clock);
  // The raise of a short ledger ttl is told at start, not only with the first request.
  const config::Snapshot at = settings_.Take();
  (void)kafkagetui::LedgerTtl(at.GetLedger().TtlSeconds, at.GetRetry().BudgetSeconds,
                              at.GetRetry().MaxAgeSeconds);
}

// The VelPush clients, and from here on those of every pack version the watcher publishes.
// Packs without an endpoint to send to leave the worker unable to push anything.
void Worker::startVelPush() {
  const char* endpoint = std::getenv(std::string(velpush::kEndpointEnv).c_str());
  velpush::Options options;
  options.Stop = abort_.get_token();
  options.Clock = options_.clock;
  options.Counts = &metrics_.pushes;
  if (auto err = kafkagetui::FollowPacks(settings_, endpoint, std::move(options))) {
    record::PrintLine(err.text(), stderr);
    tellStartFailure(velPushFailure(endpoint, err));
    exitProcess(1);
  }
  // From here on a pack version makes no clients, and those held stop with the last request
  // that holds them.
  onExit([this] { settings_.StopClients(); });
}

// The producer of kafka.topic_deadletter, when it is set: made at start, on the request
// topic's brokers, and kept until the stop (the Kafka section is read at start). It closes
// after the consumer, once no request can take a letter to it any more.
void Worker::startDeadLetters() {
  const std::string& topic = kafkaAtStart_.TopicDeadletter;
  if (topic.empty()) return;
  auto producer = kafka::Producer::Create({.Brokers = kafkaAtStart_.Brokers,
                                           .Timeout = kDeadLetterProduceLimit,
                                           .ClientID = "pushworker-deadletter"});
  if (!producer.ok()) {
    tellStartFailure(record::Sprintf("the dead-letter producer cannot be made (%v); check "
                                     "kafka.brokers and kafka.topic_deadletter",
                                     producer.error()));
    startFailed("server start failed when kafka init:%v", producer.error());
  }
  context_.deadLetters = std::make_shared<const kafkagetui::DeadLetterTopic>(
      kafkagetui::DeadLetterTopic{std::move(*producer), topic});
  onExit([this] {
    if (orderly_) context_.deadLetters.reset();
  });
  logs::Infof("dead letters go to kafka topic %s", topic);
}

// With several requests in hand, each request's pushes to different groups go out together:
// one thread per request in hand and group beyond the first, which the caller runs itself.
void Worker::startPushPool() {
  const size_t concurrency = kafka::Workers(kafkaAtStart_.Concurrency);
  if (concurrency > 1) {
    const size_t groups = config::VelClients()->size();
    const size_t helpers = std::min(concurrency * (groups > 1 ? groups - 1 : 1), kMaxPushThreads);
    context_.pushes = std::make_shared<const kafkagetui::PushPool>(helpers);
    onExit([this] {
      if (orderly_) context_.pushes.reset();
    });
    logs::Infof("kafka concurrency %d: up to %d requests in hand, %d push threads", concurrency,
                concurrency, helpers);
  }
  WarnSmallPools(concurrency, config::GetMysql(), config::GetRedis(), config::GetRedis8());
}

// The consumer task. The main thread does not wait for it to start; the stop joins it.
void Worker::startConsumer() {
  kafka::Options options =
      ConsumerOptions(kafkaAtStart_, timings_, metrics_.registry.Enabled());
  options.InFlight = &inFlightCount_;
  options.Counts = &metrics_.consumer;
  options.Abort = abort_;
  consumerTask_.Start([this, options = std::move(options)] {
    kafka::StartKafkaConsumer(consumerScope_.Token(),
                              [this](const kafka::Message& m) { return handle(m); }, options);
  });
  onExit([this] {
    // Closing the membership commits the offsets marked in the last second; without it those
    // requests are pushed again after the restart.
    // Within the stop's own limit, which with the grace, the closing and the log's drain
    // stays inside the unit's 60 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        closeBy_ - std::chrono::steady_clock::now());
    if (!consumerTask_.JoinFor(std::max(left, std::chrono::milliseconds(1000)))) {
      logs::Errorf(
          "kafka consumer not closed %ds after the stop's grace, exiting without closing the rest",
                   std::chrono::duration_cast<std::chrono::seconds>(kConsumerCloseLimit).count());
      // Its thread still uses what the other parts hold: nothing else can close in order.
      logs::Flush(kLogDrainLimit);
      std::_Exit(0);
    }
  });
}

kafka::Handled Worker::handle(const kafka::Message& message) {
  const metrics::InHand inHand = context_.metrics->Request();
  // Committed, or left for the next owner, from the request's result alone.
  kafkagetui::RequestResult result = kafkagetui::Handle(context_, message, kafkaAtStart_.GroupID);
  kafka::Handled answer = result.Answer();
  // The ledger's confirmations are read while the partition's next request is handled.
  answer.Settle = result.TakeLedgerConfirmation();
  return answer;
}

record::Error Worker::rebuildLog(const config::EntityLog& l) {
  if (stopping_.load()) return record::Error("the worker is stopping");
  return logs::InitChecked(l.Dir, l.File, l.Level, l.SaveFile);
}

record::Error Worker::rebuildRedis(const config::EntityRedis& r) {
  if (stopping_.load()) return record::Error("the worker is stopping");
  // config counts the result on the worker's registry.
  return redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout);
}

void Worker::Stop() {
  // Before anything else, so no balancer sends work to a worker on its way out.
  metrics_.registry.ShuttingDown();
  stdLog("Received the signal to exit kafka server ");
  stopping_.store(true);
  orderly_ = true;
  closeBy_ = std::chrono::steady_clock::now() + timings_.stopGrace + kConsumerCloseLimit;
  root_.Cancel();
  stdLog("To send cancel signal");
  // The consumer gives up what is still in hand at the grace's end; what it gave up returns
  // soon after.
  if (!inFlight_.WaitFor(timings_.stopGrace + kGivenUpLimit)) {
    logs::Waringf("requests still in hand %ds after the stop's grace",
                  std::chrono::duration_cast<std::chrono::seconds>(kGivenUpLimit).count());
  }
  stdLog("Waitgroup all kafka done");
  closeParts();
}

}  // namespace entry
