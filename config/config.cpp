#include "config/config.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "lib/apollo/apollo.h"
#include "lib/logs/logs.h"
#include "lib/record/print.h"
#include "lib/record/text.h"

#include "config/metrics.h"

namespace config {

namespace {

// One change at a time, from the comparison to the printed block, so the blocks come out in
// the order the changes were published and never interleave.
std::mutex& changeMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

template <class S>
bool sameSection(const std::shared_ptr<S>& a, const std::shared_ptr<S>& b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

std::string block(const EntityServer& s) {
  using record::Sprintf;
  std::string out;
  out += "====load config start==================================\n";
  out += Sprintf(" Port:%v\n", s.Port);
  out += Sprintf(" RunMode:%v\n", s.RunMode);
  out += Sprintf(" MaxWebConn:%v\n", s.MaxWebConn);
  out += Sprintf(" 跨域处理: cross: %v\n", s.Cross);
  out += Sprintf(" 战绩挂载: recordmount: %v\n", s.RecordMount);
  out += Sprintf(" FreeCard:%v\n", s.FreeCard);
  out += Sprintf(" Log:{%+v}\n", s.Log);
  out += Sprintf(" Brand:{%+v}\n", s.Brand);
  out += Sprintf(" Kafka:{%+v}\n", s.Kafka);
  out += Sprintf(" zhanji mysql :{%+v}\n", s.ZjMysql);
  out += Sprintf(" mysql :{%+v}\n", s.Mysql);
  out += Sprintf(" redis :{%+v}\n", s.Redis);
  out += Sprintf(" Redis8 :{%+v}\n", s.Redis8);
  out += Sprintf(" propServer :{%+v}\n", s.PropServer);
  out += Sprintf(" admin Gsdk:{%+v}\n", s.Gsdk);
  out += Sprintf(" alilog Alilog:{%+v}\n", s.Alilog);
  out += "====load config end====================================\n";
  return out;
}

}  // namespace

void loadConfig(const EntityServer& current) { record::WriteOut(block(current)); }

void applyChange(Settings& settings, const EntityServer& next, const record::Error& err,
                 const Rebuild& rebuild, Counts counts) {
  if (counts.settings != nullptr) counts.settings->SettingsReload(!err);
  if (err) {
    record::PrintLine("change config err: " + err.text());
    return;
  }
  std::lock_guard lock(changeMu());
  {
    // Requests go on with the version they hold while the logger and Redis are re-made.
    const Snapshot before = settings.Take();
    const EntityServer& current = before.Server();
    // A change without a log or redis section leaves that part as it is.
    if (next.Log && !sameSection(next.Log, current.Log) && rebuild.log) {
      if (auto e = rebuild.log(*next.Log)) {
        logs::Waringf("log config upgrade failed, the log stays as it was:%v", e);
      }
    }
    if (next.Redis && !sameSection(next.Redis, current.Redis) && rebuild.redis) {
      auto e = rebuild.redis(*next.Redis);
      if (counts.redis != nullptr) counts.redis->Call(redis::Slot::kDefault, redis::Op::kPing, !e);
      if (e) {
        logs::Waringf("redis config upgrade failed:%v", e);
      } else {
        logs::Infof("redis config upgrade success");
      }
    }
    // The consumer sizes its pool once, when it joins the group.
    if (next.Kafka && current.Kafka && next.Kafka->Concurrency != current.Kafka->Concurrency) {
      logs::Waringf("kafka concurrency changed from %d to %d, takes effect at the next start",
                    current.Kafka->Concurrency, next.Kafka->Concurrency);
    }
    // The dead-letter producer is made once, at start.
    if (next.Kafka && current.Kafka &&
        next.Kafka->TopicDeadletter != current.Kafka->TopicDeadletter) {
      logs::Waringf("kafka topic_deadletter changed from %q to %q, takes effect at the next start",
                    current.Kafka->TopicDeadletter, next.Kafka->TopicDeadletter);
    }
  }
  settings.SetServer(next);
  loadConfig(settings.Take().Server());
}

std::shared_ptr<apollo::Client> Init(Settings& settings, Rebuild rebuild, Counts counts) {
  // Filled at start and refilled on every change, only on the client's handler task once the
  // handler is registered; the handler holds it for as long as it runs.
  auto rec = std::make_shared<EntityServer>();
  std::shared_ptr<apollo::Client> client;
  record::Error err;
  if (auto conf = apollo::WorkerConf(); !conf.ok()) {
    err = conf.error();
  } else {
    client = apollo::NewClient(std::move(*conf));
    err = client->Start();
    if (!err) err = client->Unmarshal(*rec);
  }
  if (err) record::PrintLine("agollo start failed: " + err.text());
  {
    std::lock_guard lock(changeMu());
    settings.SetServer(*rec);
    loadConfig(settings.Take().Server());
  }
  if (err) return client;
  // Registered only after the first copy, so the handler's refills never race with it.
  client->OnConfigChange(apollo::refillHandler(
      *client, *rec,
      [&settings, rec, rebuild = std::move(rebuild), counts](const apollo::ChangeEvent&,
                                                              const record::Error& e) {
        applyChange(settings, *rec, e, rebuild, counts);
      }));
  return client;
}

std::optional<std::string_view> MissingSection(const EntityServer& s) {
  if (!s.Brand) return "brand";
  if (!s.Log) return "log";
  if (!s.Mysql) return "mysql";
  if (!s.Redis) return "redis";
  if (!s.Redis8) return "redis8";
  if (!s.Kafka) return "kafka";
  return std::nullopt;
}

}  // namespace config
