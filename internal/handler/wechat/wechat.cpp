#include "internal/handler/wechat/wechat.h"

#include <cstdio>
#include <ctime>

#include "lib/logs/logs.h"
#include "lib/record/json.h"
#include "lib/record/print.h"

#include "pkg/redis/client.h"
#include "pkg/redis/metrics.h"

#include "internal/handler/wechat/metrics.h"

namespace wechat {

namespace {

std::chrono::system_clock::time_point now(const clocks::Clock* clock) {
  return (clock != nullptr ? clock : clocks::System().get())->Now();
}

}  // namespace

std::string RelayKey(uint32_t masterID, std::chrono::system_clock::time_point at) {
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return record::Sprintf("wechat_subscribe-%d-%d", masterID, seconds);
}

std::string LocalTimeText(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void WechatSubscribeSendData::WechatSubscribeSend(const Services& services) const {
  if (UserID.empty()) return;
  auto pending = models::GetSubscription(services.db, UserID);
  if (!pending.ok()) return;  // logged by the store

  WechatSubscribeData relay{std::move(pending).value(), Content, Page};
  const std::string text = record::EncodeJSON(relay);

  // One moment for both the key and the index value.
  const auto at = now(services.clock);
  const std::string key = RelayKey(MasterID, at);

  redis::Client* client = services.redis8;
  if (client == nullptr) {
    logs::Errorf("[redis.set]redisKey:%s value:%s err:%v", key, text,
                 record::Error("redis8 client not set up"));
    RelayMetrics().Relay(RelayResult::kRedisError);
    return;
  }
  // NX: a relay of the same master in the same second must not replace a record whose
  // subscriptions are already marked; this one's stay pending for a later request.
  auto set = client->SetNX(key, text, kRelayLifetime);
  redis::ClientMetrics().Call(redis::Slot::kRedis8, redis::Op::kSetNX, set.ok());
  if (!set.ok()) {
    logs::Errorf("[redis.set]redisKey:%s value:%s err:%v", key, text, set.error());
    RelayMetrics().Relay(RelayResult::kRedisError);
    return;
  }
  if (!*set) {
    logs::Waringf("[redis.set]redisKey:%s already taken, %d subscriptions left pending", key,
                  relay.SubscribeData.size());
    RelayMetrics().Relay(RelayResult::kKeyTaken);
    return;
  }
  auto indexed = client->HSet(kIndexKey, key, LocalTimeText(at));
  redis::ClientMetrics().Call(redis::Slot::kRedis8, redis::Op::kHSet, indexed.ok());
  if (!indexed.ok()) {
    logs::Errorf("[redis.HSet] key:%s redisKey:%s err:%v", kIndexKey, key, indexed.error());
    RelayMetrics().Relay(RelayResult::kRedisError);
    return;
  }
  RelayMetrics().Relay(relay.SubscribeData.empty() ? RelayResult::kNoPending
                                                   : RelayResult::kStored);
  // Only what went into the record: a subscription that arrived since the read stays pending.
  (void)models::UpdateSubscriptionSendType(services.db, relay.SubscribeData);
}

}  // namespace wechat
