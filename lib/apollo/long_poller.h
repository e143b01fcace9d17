// The notification side of the client: the service's long poll, repeated on a background
// task, handing every namespace the service names to the client.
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
#include <vector>

#include "lib/apollo/apollo.h"
#include "lib/apollo/parse.h"
#include "lib/apollo/requester.h"
#include "lib/locks/locks.h"
#include "lib/record/error.h"

namespace apollo {

// The last notification id handled per namespace. Any thread may use it.
class notificatonRepo {
 public:
  void setNotificationID(const std::string& name, int64_t id);
  std::optional<int64_t> getNotificationID(const std::string& name) const;
  // The list the service expects, as JSON; "null" when empty, "" when it cannot be written.
  std::string toString() const;

 private:
  mutable locks::Mutex mu_;
  std::map<std::string, int64_t> notifications PW_GUARDED_BY(mu_);
};

using notificationHandler = std::function<record::Error(const std::string& ns)>;

class poller {
 public:
  virtual ~poller() = default;
  // One notification pass on the calling thread.
  virtual record::Error preload() = 0;
  // Starts the background loop and returns at once.
  virtual void start() = 0;
  // Ends the loop at its next check, also when it has not started yet.
  virtual void stop() = 0;
};

class longPoller final : public poller {
 public:
  // Every configured namespace starts at the id -1. Requests give up once stopped.
  longPoller(const Conf& conf, std::chrono::milliseconds interval,
             std::chrono::milliseconds timeout, notificationHandler handler);
  // Stops and waits for the loop.
  ~longPoller() override;

  record::Error preload() override;
  void start() override;
  void stop() override;

  // One pass: poll, then the handler for every namespace named, in the answer's order.
  record::Error pumpUpdates();
  // The notification request: the namespaces the service names as changed.
  record::Result<std::vector<notification>> poll();

  const notificatonRepo& repo() const { return notifications; }

 private:
  void watchUpdates();

  const Conf conf;
  const std::chrono::milliseconds pollerInterval;
  std::stop_source ctx;
  locks::Mutex mu_;  // for the pause's wait only
  std::condition_variable_any cv_;
  std::unique_ptr<apollo::requester> requester;
  notificatonRepo notifications;
  notificationHandler handler;
  std::jthread loop_;  // last: joined before the members it uses die
};

std::unique_ptr<longPoller> newLongPoller(const Conf& conf, std::chrono::milliseconds interval,
                                          std::chrono::milliseconds timeout,
                                          notificationHandler handler);

}  // namespace apollo
