// The worker: one object, built by the entry, that owns every long-lived part and hands each
// part what it uses. Read this first.
//
// Start, in this order (Start), each part registered for closing as it opens:
//   1. the log            lines go to standard output until step 4 re-targets them
//   2. settings           the configuration client and its poller (config::Init)
//   3. pack watcher       the brand's pack file, followed from here on
//   4. the log's section  the day files; then the metrics listener, when one is asked for
//                         (the registry and every part's families are the worker's from its
//                         construction on, so a part counts into them from its start)
//   5. MySQL              the pool (dbx::DB())
//   6. Redis              the default client (the ledger) and "redis8" (the WeChat relay)
//   7. VelPush clients    one per pack, each with its token refresher; every pack version the
//                         watcher publishes carries its own
//   8. dead letters       the producer of kafka.topic_deadletter, when it is set
//   9. push pool          with a concurrency above 1: a request's groups push side by side
//  10. consumer           its task polls Kafka and hands requests to Handle(context, message)
// Stop (Stop), on SIGINT or SIGTERM: no request starts any more; those in hand may finish
// for the stop grace (45 s); those still in hand then are left uncommitted, one WRN line each,
// and their VelPush exchanges are cut. Then every part closes in the reverse order of its
// start: the consumer (its close commits the marked offsets), the push pool, the dead-letter
// producer, the VelPush clients (their refreshers end), Redis, MySQL, the metrics listener
// (its threads take about 2 s to end), the pack watcher, the configuration poller, and last
// the log. Run returns from main, with no thread left.
//
// The worker's clock, random source and metrics (the retries' among them, which each request's
// budget counts into) go to every request through its context, the abort of
// the stop's grace to the VelPush clients and the consumer. The old process-wide names are
// thin accessors onto what the worker holds: config::Current() (its settings; with them the
// section getters, config::GetuiConf() and config::VelClients()), and the slots it fills and
// empties, dbx::DB() and redis::Client8(). Only a package itself and this entry reach them
// (tests/process_wide_test.cpp). A change of the log or redis section comes back here
// (config::Rebuild) to be rebuilt.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

#include "lib/clocks/clock.h"
#include "lib/metrics/metrics.h"
#include "lib/retry/metrics.h"
#include "lib/record/error.h"

#include "config/entity.h"
#include "config/metrics.h"
#include "config/settings.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/metrics.h"
#include "pkg/redis/metrics.h"
#include "pkg/velpush/metrics.h"
#include "pkg/watchconf/metrics.h"
#include "pkg/watchconf/watchconf.h"
#include "tools/tools.h"

#include "internal/handler/kafkagetui/context.h"
#include "internal/handler/kafkagetui/metrics.h"
#include "internal/handler/wechat/metrics.h"
#include "internal/models/metrics.h"

#include "cmd/kafkasub/pushworker/consumer_options.h"
#include "cmd/kafkasub/pushworker/scope.h"
#include "cmd/kafkasub/pushworker/startup_watch.h"

namespace apollo {
class Client;
}

namespace entry {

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

class Worker {
 public:
  struct Options {
    // The time of the relay records and of every retry's wait.
    std::shared_ptr<const clocks::Clock> clock = clocks::System();
  };

  explicit Worker(Options options);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // The steps of start-up, in order, up to the consumer's start. A step that fails ends the
  // process (exitProcess(1)) after telling the operator why; so does a signal meanwhile.
  void Start();
  // The orderly stop (above); returns once every part is closed.
  void Stop();

 private:
  void startSettings();
  void startPackWatcher();
  void startLog();
  void startMySQL();
  void startRedis();
  void startVelPush();
  void startDeadLetters();
  void startPushPool();
  void startConsumer();

  // What a change of these sections does to the parts built from them.
  record::Error rebuildLog(const config::EntityLog& log);
  record::Error rebuildRedis(const config::EntityRedis& redis);

  // The consumer handler; runs on the consumer's workers.
  kafka::Handled handle(const kafka::Message& message);

  // Counts the requests in hand for the stop's wait.
  class InFlight final : public kafka::RequestCount {
   public:
    explicit InFlight(WaitGroup& group) : group_(group) {}
    void Add() override { group_.Add(); }
    void Done() override { group_.Done(); }

   private:
    WaitGroup& group_;
  };

  // Hands the requests their share of the metrics; the other parts are handed theirs as they
  // start.
  void wireMetrics();

  const Options options_;
  // Every part counts into it, so it goes after all of them; its listener stops in the stop.
  PartMetrics metrics_;
  // The settings versions; config::Current() while the worker lives.
  config::Settings settings_;
  Scope root_;
  Scope consumerScope_ = root_.Child();  // ends with root_
  // Requested when the stop's grace ends with requests in hand: cuts their VelPush exchanges.
  std::stop_source abort_;
  // Set when the stop begins: a change of a section rebuilds nothing any more.
  std::atomic<bool> stopping_{false};
  // Set by Stop on the main thread: the parts then close on it, and may let go of what the
  // context holds. A failed start closes them on whichever thread ends the process, while the
  // main thread may still be filling the context, which is then left as it is.
  bool orderly_ = false;
  // Push requests whose handling has begun and not yet returned.
  WaitGroup inFlight_;
  InFlight inFlightCount_{inFlight_};
  StartupWatch watch_;

  Timings timings_;
  // When the consumer must have closed: the stop's grace and kConsumerCloseLimit after the
  // signal.
  std::chrono::steady_clock::time_point closeBy_;
  config::KafkaConfig kafkaAtStart_;
  std::shared_ptr<apollo::Client> settingsClient_;
  std::unique_ptr<watchconf::Watcher> packWatcher_;
  // What every push request is handed: filled step by step by Start, complete before the
  // consumer starts, and only read from then on.
  kafkagetui::Context context_;
  // The consumer task: the Kafka loop, and the close of its group membership after it.
  Task consumerTask_;  // last: joined before anything above goes
};

}  // namespace entry
