// The worker's settings as requests see them: the server settings and the pack settings,
// published whole. The change handler and the pack file watcher publish a new version; a
// request takes one Snapshot when it begins and reads only that, so a reload in the middle of
// a request never splits it across two versions, and no reader waits for a writer.
#pragma once

#include <memory>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

#include "lib/locks/locks.h"
#include "lib/record/error.h"

#include "config/entity.h"
#include "config/getui_conf.h"

namespace config {

// One version of every setting. Never changed once published; copies share it, so any
// number of threads may hold and read one.
class Snapshot {
 public:
  // Empty server settings and pack settings.
  Snapshot();
  Snapshot(std::shared_ptr<const EntityServer> server, std::shared_ptr<const getuiConf> pack);

  const EntityServer& Server() const { return *server_; }
  // The pack settings of this version.
  const getuiConf& GetuiConf() const { return *pack_; }
  // The same, shared: it stays readable for as long as the holder keeps it.
  const std::shared_ptr<const getuiConf>& Pack() const { return pack_; }

  // Section getters: a copy of the section, or a zero section when it is absent.
  EntityLog GetLog() const;
  KafkaConfig GetKafka() const;
  EntityMysql GetMysql() const;
  EntityRedis GetRedis() const;
  EntityRedis GetRedis8() const;
  EntityBrand GetBrand() const;
  // Also when absent: the defaults; a budget outside [0, kMaxRetryBudgetSeconds] is read as
  // the nearer end.
  EntityRetry GetRetry() const;
  // Also when absent: the defaults; a ttl outside [0, kMaxLedgerTtlSeconds] is read as the
  // nearer end.
  EntityLedger GetLedger() const;

 private:
  friend class Settings;
  std::shared_ptr<const EntityServer> server_;  // never null
  std::shared_ptr<const getuiConf> pack_;       // never null
};

// Where the versions are published. Take, SetServer, SetPack and FillPack may be called from
// any thread at any time.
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
  // Publishes these pack settings.
  void SetPack(getuiConf pack);
  // Applies a pack settings tree over a copy of the current pack settings and publishes the
  // copy (see FillGetuiConf); returns the filling error, the rest of the tree applied.
  record::Error FillPack(const nlohmann::json& tree);

 private:
  mutable locks::Mutex mu_;
  Snapshot current_ PW_GUARDED_BY(mu_);
  // Held by FillPack and SetPack from reading the current pack to publishing the next, so
  // two fills never lose one another's entries.
  std::mutex packWriter_;
};

// The process's settings: what start-up reads, the change handler and the pack file watcher
// publish into, and the entry hands to every request.
Settings& Current();

}  // namespace config
