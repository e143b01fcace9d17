#include "config/settings.h"

#include <atomic>
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/logs/logs.h"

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

const std::shared_ptr<const velpush::Registry>& noClients() {
  static const auto* none = new std::shared_ptr<const velpush::Registry>(
      std::make_shared<const velpush::Registry>());  // never destroyed, like the settings
  return *none;
}

locks::Mutex maxAgeWarnMu;
int64_t maxAgeWarned PW_GUARDED_BY(maxAgeWarnMu) = EntityRetry::kDefaultRetryMaxAgeSeconds;

}  // namespace

Snapshot::Snapshot()
    : server_(std::make_shared<const EntityServer>()),
      pack_(std::make_shared<const getuiConf>()),
      clients_(noClients()) {}

Snapshot::Snapshot(std::shared_ptr<const EntityServer> server,
                   std::shared_ptr<const getuiConf> pack,
                   std::shared_ptr<const velpush::Registry> clients)
    : server_(server ? std::move(server) : std::make_shared<const EntityServer>()),
      pack_(pack ? std::move(pack) : std::make_shared<const getuiConf>()),
      clients_(clients ? std::move(clients) : noClients()) {}

EntityLog Snapshot::GetLog() const { return sectionOf(*server_, &EntityServer::Log); }
KafkaConfig Snapshot::GetKafka() const { return sectionOf(*server_, &EntityServer::Kafka); }
EntityMysql Snapshot::GetMysql() const { return sectionOf(*server_, &EntityServer::Mysql); }
EntityRedis Snapshot::GetRedis() const { return sectionOf(*server_, &EntityServer::Redis); }
EntityRedis Snapshot::GetRedis8() const { return sectionOf(*server_, &EntityServer::Redis8); }
EntityBrand Snapshot::GetBrand() const { return sectionOf(*server_, &EntityServer::Brand); }
EntityRetry Snapshot::GetRetry() const {
  EntityRetry retry = sectionOf(*server_, &EntityServer::Retry);
  retry.BudgetSeconds = std::clamp<int64_t>(retry.BudgetSeconds, 0, kMaxRetryBudgetSeconds);
  const int64_t maxAge = std::clamp<int64_t>(retry.MaxAgeSeconds, 0, kMaxRetryMaxAgeSeconds);
  if (maxAge != retry.MaxAgeSeconds) {
    // Read per request: the line is written once per value, at start and after a change.
    locks::MutexLock lock(maxAgeWarnMu);
    if (std::exchange(maxAgeWarned, retry.MaxAgeSeconds) != retry.MaxAgeSeconds) {
      logs::Waringf("retry max_age_seconds %d is outside 0 to %d: read as %d", retry.MaxAgeSeconds,
                    kMaxRetryMaxAgeSeconds, maxAge);
    }
    retry.MaxAgeSeconds = maxAge;
  }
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

template <class Next>
void Settings::publish(Next next) {
  // The version replaced is let go after the lock: the clients only it held stop then, and a
  // Take meanwhile does not wait for their refreshers to end.
  Snapshot replaced;
  {
    locks::MutexLock lock(mu_);
    replaced = std::exchange(current_, next(static_cast<const Snapshot&>(current_)));
  }
}

void Settings::SetServer(const EntityServer& server) {
  auto next = std::make_shared<EntityServer>(server);
  own(next->Log), own(next->Mysql), own(next->ZjMysql), own(next->Redis), own(next->Redis8);
  own(next->RedisQP), own(next->PropServer), own(next->Brand), own(next->Kafka);
  own(next->Alilog), own(next->Gsdk), own(next->Retry), own(next->Ledger);
  publish([&](const Snapshot& now) { return Snapshot(std::move(next), now.pack_, now.clients_); });
}

std::shared_ptr<const velpush::Registry> Settings::clientsFor(
    const getuiConf& packs, std::shared_ptr<const velpush::Registry> before) {
  if (!makeClients_) return before;
  auto made = makeClients_(packs, before);
  return made ? made : noClients();
}

void Settings::SetPack(getuiConf pack) {
  auto next = std::make_shared<const getuiConf>(std::move(pack));
  locks::MutexLock writer(packWriter_);
  // Made before the packs are published, so no request sees the packs without their clients.
  auto clients = clientsFor(*next, Take().clients_);
  publish([&](const Snapshot& now) {
    return Snapshot(now.server_, std::move(next), std::move(clients));
  });
}

record::Error Settings::FillPack(const nlohmann::json& tree) {
  locks::MutexLock writer(packWriter_);
  // Filled outside mu_, so requests taking a snapshot meanwhile never wait for the decoding
  // or the token requests.
  const Snapshot before = Take();
  auto next = std::make_shared<getuiConf>(before.GetuiConf());
  record::Error err = FillPackRecord(tree, *next);
  auto clients = clientsFor(*next, before.clients_);
  publish([&](const Snapshot& now) {
    return Snapshot(now.server_, std::move(next), std::move(clients));
  });
  return err;
}

void Settings::SetClients(std::shared_ptr<const velpush::Registry> clients) {
  locks::MutexLock writer(packWriter_);
  publish([&](const Snapshot& now) { return Snapshot(now.server_, now.pack_, std::move(clients)); });
}

void Settings::FollowPacks(std::shared_ptr<const velpush::Registry> first, PackClients make) {
  locks::MutexLock writer(packWriter_);
  makeClients_ = std::move(make);
  // The packs may have changed since `first` was made for them.
  const Snapshot before = Take();
  auto clients = clientsFor(before.GetuiConf(), first ? std::move(first) : noClients());
  publish([&](const Snapshot& now) { return Snapshot(now.server_, now.pack_, std::move(clients)); });
}

void Settings::StopClients() {
  locks::MutexLock writer(packWriter_);
  makeClients_ = nullptr;
  publish([&](const Snapshot& now) { return Snapshot(now.server_, now.pack_, noClients()); });
}

namespace {
std::atomic<Settings*> installed{nullptr};
}  // namespace

Settings& Current() {
  if (Settings* s = installed.load(std::memory_order_acquire)) return *s;
  static Settings* settings = new Settings();  // never destroyed: readable until the process ends
  return *settings;
}

void Install(Settings* settings) { installed.store(settings, std::memory_order_release); }

std::shared_ptr<const velpush::Registry> VelClients() { return Current().Take().Clients(); }

}  // namespace config
