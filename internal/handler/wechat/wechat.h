// The storage step of the WeChat subscription relay: the addressed users' pending
// subscriptions, with the composed text and the page to open, become one relay record in the
// "redis8" database, indexed in the hash "wechat_subscribe_redis", for the system that sends
// the WeChat subscribe-messages. Runs on the thread of the push request it belongs to, with
// what that request hands it (Services); it keeps no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/clocks/clock.h"
#include "lib/record/field.h"

#include "pkg/redis/metrics.h"

#include "internal/handler/wechat/metrics.h"
#include "internal/models/models.h"

namespace db {
class Database;
}  // namespace db

namespace redis {
class Client;
}  // namespace redis
namespace retry {
class Budget;
}  // namespace retry

namespace wechat {

inline constexpr std::string_view kIndexKey = "wechat_subscribe_redis";
inline constexpr std::chrono::seconds kRelayLifetime{18000};

// The relay record as stored under its relay key.
struct WechatSubscribeData {
  std::vector<models::SubscriptionLog> SubscribeData;
  std::string Content;
  std::string Page;

  static constexpr auto kFields = std::tuple{
      record::Field{
          "SubscribeData", &WechatSubscribeData::SubscribeData, {.json = "subscribe_data"}},
      record::Field{"Content", &WechatSubscribeData::Content, {.json = "content"}},
      record::Field{"Page", &WechatSubscribeData::Page, {.json = "page"}},
  };
};

// What the relay works with, lent by the request for the duration of one relay.
struct Services {
  db::Database* db = nullptr;       // null: the reads and marks fail with their error lines
  redis::Client* redis8 = nullptr;  // null: the relay ends with its error line
  // The source of "now" for relay keys and index values; null: clocks::System().
  const clocks::Clock* clock = nullptr;
  // The request's retry budget: a statement or Redis command that fails for a lost
  // connection is run again within it. Null: each runs once.
  retry::Budget* budget = nullptr;
  // Where the relays, the "redis8" commands and the statements are counted. Null: nowhere.
  const Metrics* relays = nullptr;
  const redis::Metrics* redis = nullptr;
  const models::Metrics* store = nullptr;
};

// One relay request: who invites, whom, with which text, to which page.
struct WechatSubscribeSendData {
  uint32_t MasterID = 0;
  std::vector<int64_t> UserID;
  std::string Content;
  std::string Page;

  static constexpr auto kFields = std::tuple{
      record::Field{"MasterID", &WechatSubscribeSendData::MasterID, {.json = "master_id"}},
      record::Field{"UserID", &WechatSubscribeSendData::UserID, {.json = "user_id"}},
      record::Field{"Content", &WechatSubscribeSendData::Content, {.json = "content"}},
      record::Field{"Page", &WechatSubscribeSendData::Page, {.json = "page"}},
  };

  // Reads the users' pending subscriptions, stores the relay record for kRelayLifetime under
  // "wechat_subscribe-MASTER-UNIXSECONDS" unless that key is taken, adds the key to the index
  // with the same moment in local time, and then marks exactly the stored subscriptions as
  // relayed. Each failure is logged and ends the relay. True when the record was stored (a
  // failed mark afterwards leaves the subscriptions pending, as before) or there was no user.
  bool WechatSubscribeSend(const Services& services) const;
};

// The relay key and the index value of one moment: "wechat_subscribe-%d-%d" with the master
// and the whole seconds since 1970 UTC, and "YYYY-MM-DD hh:mm:ss" in local time.
std::string RelayKey(uint32_t masterID, std::chrono::system_clock::time_point at);
std::string LocalTimeText(std::chrono::system_clock::time_point at);

}  // namespace wechat
