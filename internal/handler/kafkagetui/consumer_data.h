// The push request: one JSON object per Kafka message, read case-insensitively by its keys
// (see Send in dispatch.h for how a message is read).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/record/field.h"

#include "internal/handler/kafkagetui/metrics.h"
#include "internal/handler/kafkagetui/outcome.h"
#include "internal/handler/wechat/wechat.h"

namespace retry {
class Budget;
}  // namespace retry
namespace velpush {
class Client;
}  // namespace velpush

namespace kafkagetui {

// The table sent as a push's "action": "isShow", "title", "content", "cmd", "url".
using ActionMap = std::map<std::string, std::string>;

struct ConsumerData {
  bool PushToAll = false;
  // Broadcast targets, "<app>-<channel>"; "0" or an empty part means any.
  std::vector<std::string> PushoAllData;
  std::vector<int64_t> GameUserIDs;
  int64_t ClubID = 0;
  int64_t Union = 0;
  int64_t FromUserID = 0;
  std::string Cmd;
  std::string Title;
  std::string Content;
  std::string From;
  std::string SubPage;
  std::string SubGame;
  std::string SubFullGame;

  static constexpr auto kFields = std::tuple{
      record::Field{"PushToAll", &ConsumerData::PushToAll, {.json = "push_to_all"}},
      record::Field{"PushoAllData", &ConsumerData::PushoAllData, {.json = "push_to_all_data"}},
      record::Field{"GameUserIDs", &ConsumerData::GameUserIDs, {.json = "game_user_id"}},
      record::Field{"ClubID", &ConsumerData::ClubID, {.json = "club_friends_id"}},
      record::Field{"Union", &ConsumerData::Union, {.json = "union"}},
      record::Field{"FromUserID", &ConsumerData::FromUserID, {.json = "from_game_user_id"}},
      record::Field{"Cmd", &ConsumerData::Cmd, {.json = "cmd"}},
      record::Field{"Title", &ConsumerData::Title, {.json = "title"}},
      record::Field{"Content", &ConsumerData::Content, {.json = "content"}},
      record::Field{"From", &ConsumerData::From, {.json = "from"}},
      record::Field{"SubPage", &ConsumerData::SubPage, {.json = "sub_page"}},
      record::Field{"SubGame", &ConsumerData::SubGame, {.json = "sub_game"}},
      record::Field{"SubFullGame", &ConsumerData::SubFullGame, {.json = "sub_fullgame"}},
  };

  // VelPush deliveries (velpush_delivery.cpp), on the calling thread. Each reports its own
  // outcome line, and does nothing at all when the client is null (then refused, "no
  // client"). With the request's retry budget, a push that was not sent (no connection, 429,
  // 503) is sent again, and so is an alias push whose outcome is unknown (no answer after
  // sending, 502, 504), never a broadcast; the outcome line is written once, for the last
  // attempt. The push's outcome (velpush::OutcomeOf of its last answer); its step is left
  // for the caller to name.

  // One alias: the alias push with a one-element "aliases" list.
  StepResult VelPushSingle(velpush::Client* client, const std::string& alias,
                           const ActionMap& action, retry::Budget* budget = nullptr) const;
  // A group's aliases, whole and in order, in one batch request.
  StepResult VelPushToList(velpush::Client* client, const std::vector<std::string>& aliases,
                           const ActionMap& action, retry::Budget* budget = nullptr) const;
  // A broadcast to every user of the client's app, with this request's own texts.
  // counts: where an unknown outcome is counted; null: nowhere.
  StepResult VelPushToAll(velpush::Client* client, retry::Budget* budget = nullptr,
                          const Metrics* counts = nullptr) const;

  // The WeChat relay (subscribe.cpp): unless SubPage is empty or "nil", composes the
  // invitation or online text from the inviting user's name (FromUserID's lower 32 bits) and
  // hands the addressed users to wechat::WechatSubscribeSend with services. Failures are
  // logged there. True when there was nothing to relay or its record was stored.
  bool SubscribeSend(const wechat::Services& services) const;
};

}  // namespace kafkagetui
