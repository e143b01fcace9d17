// The worker's settings as requests see them: the server settings, the pack settings and the
// VelPush clients of those packs, published whole. The change handler and the pack file watcher
// publish a new version; a request takes one Snapshot when it begins and reads only that, so a
// reload in the middle of a request never splits it across two versions (nor pairs one
// version's packs with another's clients), and no reader waits for a writer.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "lib/locks/locks.h"
#include "lib/record/error.h"

#include "config/entity.h"
#include "config/getui_conf.h"
#include "pkg/velpush/registry.h"

namespace config {

// One version of every setting. Never changed once published; copies share it, so any
// number of threads may hold and read one.
class Snapshot {
 public:
  // Empty server settings and pack settings, no VelPush client.
  Snapshot();
  // A null part reads as empty.
  Snapshot(std::shared_ptr<const EntityServer> server, std::shared_ptr<const getuiConf> pack,
           std::shared_ptr<const velpush::Registry> clients = nullptr);

  const EntityServer& Server() const { return *server_; }
  // The pack settings of this version.
  const getuiConf& GetuiConf() const { return *pack_; }
  // The same, shared: it stays readable for as long as the holder keeps it.
  const std::shared_ptr<const getuiConf>& Pack() const { return pack_; }
  // The VelPush clients of this version's packs (velClients), by pack key.
  const velpush::Registry& VelClients() const { return *clients_; }
  // The same, shared: its clients stay up for as long as the holder keeps it.
  const std::shared_ptr<const velpush::Registry>& Clients() const { return clients_; }

  // Section getters: a copy of the section, or a zero section when it is absent.
  EntityLog GetLog() const;
  KafkaConfig GetKafka() const;
  EntityMysql GetMysql() const;
  EntityRedis GetRedis() const;
  EntityRedis GetRedis8() const;
  EntityBrand GetBrand() const;
  // Also when absent: the defaults; a budget outside [0, kMaxRetryBudgetSeconds] is read as
  // the nearer end, and so is a max age outside [0, kMaxRetryMaxAgeSeconds], with one WRN line
  // naming the key and both values whenever the value read so differs from the last warned.
  EntityRetry GetRetry() const;
  // Also when absent: the defaults; a ttl outside [0, kMaxLedgerTtlSeconds] is read as the
  // nearer end.
  EntityLedger GetLedger() const;

 private:
  friend class Settings;
  std::shared_ptr<const EntityServer> server_;  // never null
  std::shared_ptr<const getuiConf> pack_;       // never null
  std::shared_ptr<const velpush::Registry> clients_;  // never null
};

// Makes the VelPush clients of a pack settings version from the clients of the version before
// it: keeps those whose credentials stay, makes the others (their first token taken before it
// returns). Runs on the thread that publishes the packs, never on a request's.
using PackClients = std::function<std::shared_ptr<const velpush::Registry>(
    const getuiConf& packs, const std::shared_ptr<const velpush::Registry>& before)>;

// Where the versions are published. Take, SetServer, SetPack, FillPack, SetClients and
// FollowPacks may be called from any thread at any time. A version that nobody holds any more
// is let go outside the lock, so the clients it alone held stop without holding up a Take.
class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The current version of both parts, taken at one moment.
  Snapshot Take() const;

  // Publishes these server settings. The sections are copied, so nothing done to the record
  // afterwards reaches a published version.
  void SetServer(const EntityServer& server);
  // Publishes these pack settings, with their clients once the packs are followed.
  void SetPack(getuiConf pack);
  // Applies a pack settings tree over a copy of the current pack settings and publishes the
  // copy (see FillGetuiConf), with its clients once the packs are followed; returns the
  // filling error, the rest of the tree applied.
  record::Error FillPack(const nlohmann::json& tree);
  // Publishes these VelPush clients with the current pack settings; later pack versions keep
  // them unless the packs are followed.
  void SetClients(std::shared_ptr<const velpush::Registry> clients);
  // From now on every pack version is published with the clients `make` builds for it from
  // the clients before it, starting with the current packs from `first`. Once, at start-up.
  void FollowPacks(std::shared_ptr<const velpush::Registry> first, PackClients make);
  // Ends the following and publishes no clients: those that no request holds stop now, their
  // refreshers with them. At shutdown, once the pack file is no longer watched.
  void StopClients();

 private:
  // Publishes next(current version) in place of the current version.
  template <class Next>
  void publish(Next next);
  // The clients of these packs, made from `before` by the follower; without one, `before`.
  std::shared_ptr<const velpush::Registry> clientsFor(
      const getuiConf& packs, std::shared_ptr<const velpush::Registry> before)
      PW_REQUIRES(packWriter_);

  mutable locks::Mutex mu_;
  Snapshot current_ PW_GUARDED_BY(mu_);
  // Held by the pack writers from reading the current pack to publishing the next, so two
  // fills never lose one another's entries and clients are made for one version at a time.
  // Never taken while mu_ is held.
  locks::Mutex packWriter_;
  PackClients makeClients_ PW_GUARDED_BY(packWriter_);
};

// The process's settings: the worker's own once it has installed them (what start-up reads,
// the change handler and the pack file watcher publish into, and every request is handed),
// else this package's, for what runs without a worker.
Settings& Current();
// Makes settings Current() (null: this package's again). The worker, as it is made and as it
// goes; nothing may use the settings through Current() across the change.
void Install(Settings* settings);

// The current VelPush clients of the process (velClients of Current()).
std::shared_ptr<const velpush::Registry> VelClients();

}  // namespace config
