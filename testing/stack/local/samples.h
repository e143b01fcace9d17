// The sample data of dev/ as the local stack uses it: the names it runs under, and what the
// sample requests of dev/requests/ must produce at the sandbox, in Redis and in MariaDB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace local {

inline constexpr const char* kBrandTag = "local";  // the "tag" of the brand section of the template
inline constexpr const char* kTopic = "pushworker_getui";
inline constexpr const char* kDeadLetterTopic = "pushworker_deadletter";
inline constexpr const char* kGroup = "pushworker-local";

// "pack kind" per push.
inline const std::vector<std::string> kExpectedPushes = {
    "1001-0 all",         "1003-0 all",   "0-0 all",  // dev/requests/1-broadcast.json
    "1001-0 alias-batch", "1003-0 alias",             // dev/requests/2-users.json
    "1001-0 alias",       "0-0 alias",                // dev/requests/3-relay.json
};
inline constexpr int64_t kRelayMaster = 10001;             // from_game_user_id of 3-relay.json
inline constexpr const char* kRelayUsers = "10002,10004";  // its game_user_id
inline constexpr int64_t kRelayPending = 3;                // their pending subscriptions
// The hash in which the worker indexes each relay record it stores.
inline constexpr const char* kRelayIndex = "wechat_subscribe_redis";

}  // namespace local
