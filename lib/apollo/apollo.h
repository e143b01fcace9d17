// Client of the Apollo configuration service: reads its own settings from the environment
// or "agollo.json", fetches the configured namespaces, keeps them current through the
// service's long poll, can keep a local backup file of them, and fills a caller's record
// from them, again on every change.
//
// The usual caller does, once at start-up:
//
//   apollo::StartAndUnmarshalOnChange(settings, [](const apollo::ChangeEvent& ev,
//                                                  const record::Error& err) { ... });
//
// after which `settings` is replaced whole on the change-handler task before each call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/apollo/cache.h"
#include "lib/apollo/parse.h"
#include "lib/locks/locks.h"
#include "lib/record/error.h"
#include "lib/record/field.h"

namespace apollo {

// The client's own settings, read once at start and never changed.
struct Conf {
  std::string AppID{};
  std::string Cluster{};
  std::vector<std::string> NameSpaceNames{};
  // Host, or host:port, of the service.
  std::string IP{};
  // With a single namespace in the cache, records are filled from its own keys.
  bool OneNamespaceMode = false;
  // The annotation by which record fields are matched to keys.
  std::string TagName{};
  bool EnableLocalCache = false;

  static constexpr auto kFields = std::tuple{
      record::Field{"AppID", &Conf::AppID, {.json = "appId"}},
      record::Field{"Cluster", &Conf::Cluster, {.json = "cluster"}},
      record::Field{"NameSpaceNames", &Conf::NameSpaceNames, {.json = "namespaceNames"}},
      record::Field{"IP", &Conf::IP, {.json = "ip"}},
      record::Field{"OneNamespaceMode", &Conf::OneNamespaceMode, {.json = "oneNamespaceMode"}},
      record::Field{"TagName", &Conf::TagName, {.json = "tagname"}},
      record::Field{"EnableLocalCache", &Conf::EnableLocalCache, {.json = "enable_local_cache"}},
  };
  friend bool operator==(const Conf&, const Conf&) = default;
};

// Reads one JSON object from the file (member names matched ignoring case). When the file
// cannot be opened, also writes "err: " and the error to standard output.
record::Result<Conf> NewConf(const std::string& path);
// Reads the "agollo_*" environment variables; "environment variable not set" when the app
// id or the address is missing.
record::Result<Conf> NewConfWithENV();

struct ChangeType {
  int64_t value = 0;

  // "ADD", "MODIFY", "DELETE", or "UNKNOW" for any other value.
  std::string String() const;
  friend bool operator==(ChangeType, ChangeType) = default;
};
inline constexpr ChangeType ADD{0};
inline constexpr ChangeType MODIFY{1};
inline constexpr ChangeType DELETE{2};

struct Change {
  std::string OldValue{};
  std::string NewValue{};
  apollo::ChangeType ChangeType{};

  static constexpr auto kFields = std::tuple{
      record::Field{"OldValue", &Change::OldValue},
      record::Field{"NewValue", &Change::NewValue},
      record::Field{"ChangeType", &Change::ChangeType},
  };
  friend bool operator==(const Change&, const Change&) = default;
};

// What one fetch changed in one namespace.
struct ChangeEvent {
  std::string Namespace{};
  std::map<std::string, Change> Changes{};

  static constexpr auto kFields = std::tuple{
      record::Field{"Namespace", &ChangeEvent::Namespace},
      record::Field{"Changes", &ChangeEvent::Changes},
  };
  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

// A hand-over of change events without a buffer: Send waits until a receiver has taken
// the event. Any thread may send or receive.
class UpdateChan {
 public:
  // Waits until one receiver took ev; false when stop fired or the chan closed first (the
  // event is then withdrawn).
  bool Send(ChangeEvent ev, std::stop_token stop);
  // Waits for the next event; empty once the chan is closed.
  std::optional<ChangeEvent> Receive();
  void Close();

 private:
  locks::Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<ChangeEvent> slot_ PW_GUARDED_BY(mu_);
  uint64_t sent_ PW_GUARDED_BY(mu_) = 0;
  uint64_t taken_ PW_GUARDED_BY(mu_) = 0;
  bool closed_ PW_GUARDED_BY(mu_) = false;
};

// Pauses and time limits; the defaults are what the service's protocol expects.
struct ClientOptions {
  // From the end of one notification pass to the start of the next.
  std::chrono::milliseconds pollerInterval{2000};
  // A configuration fetch.
  std::chrono::milliseconds fetchTimeout{2000};
  // The notification request, which the service holds open for up to a minute.
  std::chrono::milliseconds notificationTimeout{90000};
};

class poller;
class requester;

// One client of the service. Made by NewClient; its operations may be called from any
// thread. It owns two kinds of background task: the poller's loop (from Start until Stop)
// and one change-handler task per OnConfigChange (until the client is destroyed).
// Operations in lower camel case belong to the package and its tests.
class Client {
 public:
  Client(Conf conf, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One notification pass that loads every namespace (the backup file stands in for an
  // unreachable service when EnableLocalCache is set); on success the background loop.
  record::Error Start();
  // Ends the loop, makes a waiting delivery give up and later events be dropped.
  record::Error Stop();

  // The event queue, made on the first call.
  std::shared_ptr<UpdateChan> WatchUpdate();
  // Calls handler with each event, one at a time, on a task of its own.
  void OnConfigChange(std::function<void(const ChangeEvent&)> handler);

  // The key's value in the namespace when present and not empty, else def.
  std::string GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                          const std::string& def);
  // The same in the namespace "application".
  std::string GetStringValue(const std::string& key, const std::string& def);
  // The same for the key "content".
  std::string GetNameSpaceContent(const std::string& ns, const std::string& def);
  std::vector<std::string> GetAllKeys(const std::string& ns);

  template <record::Record T>
  record::Error Unmarshal(T& rec) {
    return caches.decode(rec, conf.OneNamespaceMode, conf.TagName);
  }

  const Conf& config() const { return conf; }

  record::Error preload();
  record::Error handleNamespaceUpdate(const std::string& ns);
  record::Result<std::optional<ChangeEvent>> sync(const std::string& ns);
  std::optional<ChangeEvent> handleResult(const result& r);
  std::string getReleaseKey(const std::string& ns) const;
  void setReleaseKey(const std::string& ns, const std::string& key);
  std::string getDumpFileName() const;
  record::Error dump(const std::string& path) const;
  record::Error loadLocal(const std::string& path);
  void deliveryChangeEvent(ChangeEvent ev);
  apollo::poller& getPoller() { return *longPoller; }

 private:
  const Conf conf;
  locks::Mutex mu_;
  std::shared_ptr<UpdateChan> updateChan PW_GUARDED_BY(mu_);  // absent until watched
  std::vector<std::weak_ptr<UpdateChan>> watched_ PW_GUARDED_BY(mu_);  // closed at destruction
  namespaceCache caches;
  cache releaseKeyRepo;
  std::unique_ptr<apollo::poller> longPoller;
  std::unique_ptr<apollo::requester> requester;
  std::stop_source ctx;
  std::vector<std::jthread> handlers_ PW_GUARDED_BY(mu_);  // joined before anything above dies
};

std::shared_ptr<Client> NewClient(Conf conf, ClientOptions options = {});

// The process's client, set by StartWithConf; empty before.
std::shared_ptr<Client> DefaultClient();

// NewConfWithENV, or "agollo.json" when the environment does not name a service, with the
// tag name "config" when it names none.
record::Result<Conf> WorkerConf();
// StartWithConf of WorkerConf.
record::Error Start();
record::Error StartWithConfFile(const std::string& path);
// Makes a client of conf the default client (also when its start fails) and starts it.
record::Error StartWithConf(Conf conf, ClientOptions options = {});

// Start, then fills rec from the default client's cache.
template <record::Record T>
record::Error StartAndUnmarshal(T& rec) {
  if (auto err = Start()) return err;
  return DefaultClient()->Unmarshal(rec);
}

using ChangeCallback = std::function<void(const ChangeEvent&, const record::Error&)>;

// The handler that refills rec from scratch on each event: a fresh T is filled from the
// whole cache and replaces rec only when that succeeded; then callback gets the event and
// the decode error. rec and callback must outlive the client's handler task.
template <record::Record T>
std::function<void(const ChangeEvent&)> refillHandler(Client& client, T& rec,
                                                      ChangeCallback callback) {
  return [&client, &rec, callback = std::move(callback)](const ChangeEvent& ev) {
    T fresh{};
    record::Error err = client.Unmarshal(fresh);
    if (!err) rec = std::move(fresh);
    if (callback) callback(ev, err);
  };
}

// StartAndUnmarshal; on success, every later change refills rec (see refillHandler) on
// the default client's change-handler task and then calls callback there. rec is written
// only on that task once this returns.
template <record::Record T>
record::Error StartAndUnmarshalOnChange(T& rec, ChangeCallback callback) {
  if (auto err = StartAndUnmarshal(rec)) return err;
  auto client = DefaultClient();
  client->OnConfigChange(refillHandler(*client, rec, std::move(callback)));
  return {};
}

}  // namespace apollo
