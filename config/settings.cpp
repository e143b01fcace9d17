#include "config/settings.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace config {

namespace {

template <class S>
S sectionOf(const EntityServer& s, const std::shared_ptr<S> EntityServer::*section) {
  return s.*section ? *(s.*section) : S{};
}

// A published version owns its sections: the record it came from may be refilled later.
template <class S>
void own(std::shared_ptr<S>& section) {
  if (section) section = std::make_shared<S>(*section);
}

}  // namespace

Snapshot::Snapshot()
    : server_(std::make_shared<const EntityServer>()), pack_(std::make_shared<const getuiConf>()) {}

Snapshot::Snapshot(std::shared_ptr<const EntityServer> server,
                   std::shared_ptr<const getuiConf> pack)
    : server_(server ? std::move(server) : std::make_shared<const EntityServer>()),
      pack_(pack ? std::move(pack) : std::make_shared<const getuiConf>()) {}

EntityLog Snapshot::GetLog() const { return sectionOf(*server_, &EntityServer::Log); }
KafkaConfig Snapshot::GetKafka() const { return sectionOf(*server_, &EntityServer::Kafka); }
EntityMysql Snapshot::GetMysql() const { return sectionOf(*server_, &EntityServer::Mysql); }
EntityRedis Snapshot::GetRedis() const { return sectionOf(*server_, &EntityServer::Redis); }
EntityRedis Snapshot::GetRedis8() const { return sectionOf(*server_, &EntityServer::Redis8); }
EntityBrand Snapshot::GetBrand() const { return sectionOf(*server_, &EntityServer::Brand); }
EntityRetry Snapshot::GetRetry() const {
  EntityRetry retry = sectionOf(*server_, &EntityServer::Retry);
  retry.BudgetSeconds = std::clamp<int64_t>(retry.BudgetSeconds, 0, kMaxRetryBudgetSeconds);
  return retry;
}

EntityLedger Snapshot::GetLedger() const {
  EntityLedger ledger = sectionOf(*server_, &EntityServer::Ledger);
  ledger.TtlSeconds = std::clamp<int64_t>(ledger.TtlSeconds, 0, kMaxLedgerTtlSeconds);
  return ledger;
}

Snapshot Settings::Take() const {
  locks::MutexLock lock(mu_);
  return current_;
}

void Settings::SetServer(const EntityServer& server) {
  auto next = std::make_shared<EntityServer>(server);
  own(next->Log), own(next->Mysql), own(next->ZjMysql), own(next->Redis), own(next->Redis8);
  own(next->RedisQP), own(next->PropServer), own(next->Brand), own(next->Kafka);
  own(next->Alilog), own(next->Gsdk), own(next->Retry), own(next->Ledger);
  locks::MutexLock lock(mu_);
  current_ = Snapshot(std::move(next), current_.pack_);
}

void Settings::SetPack(getuiConf pack) {
  auto next = std::make_shared<const getuiConf>(std::move(pack));
  std::lock_guard writer(packWriter_);
  locks::MutexLock lock(mu_);
  current_ = Snapshot(current_.server_, std::move(next));
}

record::Error Settings::FillPack(const nlohmann::json& tree) {
  std::lock_guard writer(packWriter_);
  // Filled outside mu_, so requests taking a snapshot meanwhile never wait for the decoding.
  auto next = std::make_shared<getuiConf>(Take().GetuiConf());
  record::Error err = FillPackRecord(tree, *next);
  locks::MutexLock lock(mu_);
  current_ = Snapshot(current_.server_, std::move(next));
  return err;
}

Settings& Current() {
  static Settings* settings = new Settings();  // never destroyed: readable until the process ends
  return *settings;
}

}  // namespace config
