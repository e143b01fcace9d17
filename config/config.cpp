#include "config/config.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "lib/apollo/apollo.h"
#include "lib/logs/logs.h"
#include "lib/record/print.h"
#include "lib/record/text.h"

#include "config/metrics.h"
#include "pkg/redis/client.h"
#include "pkg/redis/metrics.h"

namespace config {

namespace {

// One change at a time, from the comparison to the printed block, so the blocks come out in
// the order the changes were published and never interleave.
std::mutex& changeMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The record the configuration client fills at start and refills on every change; touched
// only by Init before the change handler is registered, then only on the handler's task.
EntityServer& received() {
  static EntityServer r;
  return r;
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
                 Counts counts) {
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
    if (next.Log && !sameSection(next.Log, current.Log)) {
      const EntityLog& l = *next.Log;
      if (auto e = logs::InitChecked(l.Dir, l.File, l.Level, l.SaveFile)) {
        logs::Waringf("log config upgrade failed, the log stays as it was:%v", e);
      }
    }
    if (next.Redis && !sameSection(next.Redis, current.Redis)) {
      const EntityRedis& r = *next.Redis;
      auto e = redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout);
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

void Init(Settings& settings, Counts counts) {
  EntityServer& rec = received();
  record::Error err = apollo::StartAndUnmarshal(rec);
  if (err) record::PrintLine("agollo start failed: " + err.text());
  {
    std::lock_guard lock(changeMu());
    settings.SetServer(rec);
    loadConfig(settings.Take().Server());
  }
  if (err) return;
  // Registered only after the first copy, so the handler's refills never race with it.
  auto client = apollo::DefaultClient();
  client->OnConfigChange(apollo::refillHandler(
      *client, rec, [&settings, &rec, counts](const apollo::ChangeEvent&, const record::Error& e) {
        applyChange(settings, rec, e, counts);
      }));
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
