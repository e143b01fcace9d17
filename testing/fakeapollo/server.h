// A fake Apollo configuration service over real HTTP, for tests (in-process) and for the
// local stack (the fake_apollo executable). It serves
//   GET /configs/{appId}/{cluster}/{namespace}?releaseKey=..&ip=..
//       200 with {"appId","cluster","namespaceName","configurations","releaseKey"},
//       304 when releaseKey is the current one, 404 for an unknown namespace or app;
//   GET /notifications/v2?appId=..&cluster=..&notifications=[{"namespaceName","notificationId"}]
//       200 with the namespaces whose notification id differs from the caller's, at once or
//       as soon as one changes; 304 once the hold time has passed without a change.
// Namespaces can be changed while it runs, and faults (slow answers, error statuses,
// garbage bodies, refused connections) switched on per endpoint. All operations may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/record/error.h"

namespace fakeapollo {

struct Options {
  std::string appId = "app";
  std::string cluster = "default";
  // How long a notification request is held open without a change (the real service: 60 s).
  std::chrono::milliseconds hold{60000};
  // Worker threads: every held poll and every idle kept connection occupies one.
  int threads = 32;
  // Idle kept connections are closed after this long; it also bounds how long Stop waits.
  int keepAliveSeconds = 1;
};

enum class Endpoint { kConfigs, kNotifications };

// A fault applied to every answer of one endpoint.
struct Fault {
  // Waited before answering (cut short by Stop or by going down).
  std::chrono::milliseconds delay{0};
  // Answer with this status and an empty body instead (0: answer normally).
  int status = 0;
  // Answer 200 with this body instead.
  std::optional<std::string> body{};

  static Fault Delay(std::chrono::milliseconds d) { return Fault{d, 0, std::nullopt}; }
  static Fault Status(int status) {
    return Fault{std::chrono::milliseconds(0), status, std::nullopt};
  }
  static Fault Body(std::string body) {
    return Fault{std::chrono::milliseconds(0), 0, std::move(body)};
  }
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (port 0: an ephemeral port); returns once connections are taken.
  record::Error Start(const std::string& host = "127.0.0.1", int port = 0);
  // Answers every held request at once, then stops listening. Safe to call twice.
  void Stop();
  int Port() const;
  // "host:port", as the client's IP setting.
  std::string Address() const;

  // Publishes a namespace with these entries: a new release key and notification id.
  void SetNamespace(const std::string& name, std::map<std::string, std::string> configurations);
  // Publishes one entry changed or added.
  void SetValue(const std::string& name, const std::string& key, const std::string& value);
  // A new notification id without a new release, so the client's fetch is answered 304.
  void Touch(const std::string& name);
  std::optional<std::map<std::string, std::string>> Configurations(const std::string& name) const;
  // The namespace's current notification id.
  std::optional<int64_t> NotificationID(const std::string& name) const;

  void SetHold(std::chrono::milliseconds hold);
  void SetFault(Endpoint endpoint, Fault fault);
  // While refusing, nothing listens on the port; held requests are answered first.
  record::Error SetRefusing(bool refusing);

  // Requests seen so far, per endpoint.
  int64_t Requests(Endpoint endpoint) const;
  // The notification id the latest notification request sent for the namespace.
  std::optional<int64_t> LastPolledID(const std::string& name) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace fakeapollo
