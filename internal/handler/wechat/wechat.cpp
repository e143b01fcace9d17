/*
 * Hands a user's pending WeChat subscriptions over through redis8. WechatSubscribeSend reads them
 * from the store, writes them with the content and page as one JSON record under a key of master
 * and second, enters that key in an index hash, and only then marks the subscriptions as sent. The
 * order matters: a failure at any step before the marking leaves them pending for a later request.
 * Both redis writes are retried within the request's budget, and each relay that gets past the
 * read is counted once by its result.
 */
#include "internal/handler/wechat/wechat.h"

#include <cstdio>
#include <ctime>

#include "lib/logs/logs.h"
#include "lib/record/json.h"
#include "lib/record/print.h"
#include "lib/record/text.h"
#include "lib/retry/retry.h"

#include "pkg/redis/client.h"
#include "pkg/redis/metrics.h"

#include "internal/handler/wechat/metrics.h"

namespace wechat {

namespace {

void relayed(const Services& services, RelayResult result) {
  if (services.relays != nullptr) services.relays->Relay(result);
}

void called(const Services& services, redis::Slot slot, redis::Op op, bool ok) {
  if (services.redis != nullptr) services.redis->Call(slot, op, ok);
}

std::chrono::system_clock::time_point now(const clocks::Clock* clock) {
  return (clock != nullptr ? clock : clocks::System().get())->Now();
}

// Tells retry::Do whether to try again. A key already taken is an ok result holding false, so it
// gives kNone and is not retried.
template <class T>
std::pair<retry::Reason, std::string> classify(const record::Result<T>& r) {
  if (r.ok()) return {retry::Reason::kNone, {}};
  return {redis::RetryReason(r.error()), r.error().text()};
}

}  // namespace

// Fractions of a second are cut off: master 7 at 1700000000.9 gives wechat_subscribe-7-1700000000,
// the same key as any other relay of master 7 in that second.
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

// True when the record was stored and indexed, and also when there is no user to relay for; false
// when the read or a redis write failed or the key was taken.
bool WechatSubscribeSendData::WechatSubscribeSend(const Services& services) const {
  if (UserID.empty()) return true;
  auto pending = models::GetSubscription(services.db, UserID, services.budget, services.store);
  if (!pending.ok()) return false;  // logged by the store

  WechatSubscribeData relay{std::move(pending).value(), Content, Page};
  const std::string text = record::EncodeJSON(relay);

  // One moment for both the key and the index value.
  const auto at = now(services.clock);
  const std::string key = RelayKey(MasterID, at);

  redis::Client* client = services.redis8;
  if (client == nullptr) {
    logs::Errorf("[redis.set]redisKey:%s value:%s err:%v", key, record::Excerpt(text),
                 record::Error("redis8 client not set up"));
    relayed(services, RelayResult::kRedisError);
    return false;
  }
  // NX: a relay of the same master in the same second must not replace a record whose
  // subscriptions are already marked; this one's stay pending for a later request.
  int attempts = 0;
  auto set = retry::Do(
      services.budget, retry::Step::kRedis, "redis8 SET " + key,
      [&]() -> record::Result<bool> {
        auto r = client->SetNX(key, text, kRelayLifetime);
        called(services, redis::Slot::kRedis8, redis::Op::kSetNX, r.ok());
        // Only from the second attempt on: at the first, a taken key belongs to another relay,
        // even if its text is the same.
        if (++attempts > 1 && r.ok() && !*r) {
          // An attempt before may have stored the record and lost only the answer.
          auto held = client->Get(key);
          if (held.ok() && held->has_value() && **held == text) return true;
        }
        return r;
      },
      [](const record::Result<bool>& r) { return classify(r); });
  if (!set.ok()) {
    logs::Errorf("[redis.set]redisKey:%s value:%s err:%v", key, record::Excerpt(text), set.error());
    relayed(services, RelayResult::kRedisError);
    return false;
  }
  if (!*set) {
    logs::Waringf("[redis.set]redisKey:%s already taken, %d subscriptions left pending", key,
                  relay.SubscribeData.size());
    relayed(services, RelayResult::kKeyTaken);
    return false;
  }
  const std::string when = LocalTimeText(at);
  // Needs no read-back as the SET does: repeating HSET with the same field and value changes
  // nothing, and the count it returns is not used.
  auto indexed = retry::Do(
      services.budget, retry::Step::kRedis, "redis8 HSET " + key,
      [&] {
        auto r = client->HSet(kIndexKey, key, when);
        called(services, redis::Slot::kRedis8, redis::Op::kHSet, r.ok());
        return r;
      },
      [](const record::Result<int64_t>& r) { return classify(r); });
  if (!indexed.ok()) {
    logs::Errorf("[redis.HSet] key:%s redisKey:%s err:%v", kIndexKey, key, indexed.error());
    relayed(services, RelayResult::kRedisError);
    return false;
  }
  relayed(services, relay.SubscribeData.empty() ? RelayResult::kNoPending : RelayResult::kStored);
  // Only what went into the record: a subscription that arrived since the read stays pending.
  (void)models::UpdateSubscriptionSendType(services.db, relay.SubscribeData, services.budget,
                                           services.store);
  return true;
}

}  // namespace wechat
