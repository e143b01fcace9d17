// The club user and subscription store: the records of the tables `club_user`,
// `club_velpush` and `wechat_subscription_log`, and the statements the worker runs on them.
// Every statement goes through the database handle the caller lends (the worker's shared pool,
// pkg/dbx); a null handle fails each statement with its error line. With the request's retry
// budget, a statement that fails for a lost or refused connection or a lock wait is run again
// (only that statement); its error line is written once, for the last attempt. Failures are logged here,
// at error level. Any thread may call; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "lib/record/error.h"
#include "lib/record/field.h"

#include "config/getui_conf.h"

#include "internal/models/metrics.h"

namespace db {
class Database;
}  // namespace db
namespace retry {
class Budget;
}  // namespace retry

namespace models {

// One club user.
struct Users {
  int64_t ID = 0;
  int64_t Userid = 0;
  std::string Username;
  int64_t AppID = 0;
  int64_t ChannelID = 0;
  int8_t Sex = 0;
  std::string Hdavatarurl;
  std::string Avatarurl;
  std::string Createdat;
  // Written to `club_velpush` by CreateUsers; no column is read into it.
  int64_t IsVelpush = 0;

  static constexpr auto kFields = std::tuple{
      record::Field{"ID", &Users::ID, {.json = "id", .sql = "id"}},
      record::Field{"Userid", &Users::Userid, {.json = "user_id", .sql = "user_id"}},
      record::Field{"Username", &Users::Username, {.json = "user_name", .sql = "user_name"}},
      record::Field{"AppID", &Users::AppID, {.json = "app_id", .sql = "app_id"}},
      record::Field{"ChannelID", &Users::ChannelID, {.json = "channel_id", .sql = "channel_id"}},
      record::Field{"Sex", &Users::Sex, {.json = "sex", .sql = "sex"}},
      record::Field{
          "Hdavatarurl", &Users::Hdavatarurl, {.json = "hdavatarurl", .sql = "hdavatarurl"}},
      record::Field{"Avatarurl", &Users::Avatarurl, {.json = "avatarurl", .sql = "avatarurl"}},
      record::Field{"Createdat", &Users::Createdat, {.json = "created_at", .sql = "created_at"}},
      record::Field{"IsVelpush", &Users::IsVelpush, {.json = "is_velpush", .sql = "-"}},
  };

  // Reads the user's name, sex, avatars and id. No row is no error and leaves the record as
  // it was; a column that cannot be read stops the reading there (earlier fields keep
  // their new values), is logged and returned.
  record::Error GetUser(db::Database* handle, uint32_t userID, retry::Budget* budget = nullptr,
                        const Metrics* counts = nullptr);
  // Inserts the user, or updates the row with the same user id; then, when IsVelpush > 0,
  // writes the VelPush flag (a failure of that second write is logged, not returned).
  record::Error CreateUsers(db::Database* handle, const Metrics* counts = nullptr);
  // Updates the user's row: the number of rows affected, 0 on error.
  int64_t UpdatUser(db::Database* handle, const Metrics* counts = nullptr);
};

// One WeChat subscription of a user; its JSON form is part of the relay record.
struct SubscriptionLog {
  uint32_t UserID = 0;
  int32_t AppID = 0;
  int32_t ChannelID = 0;
  std::string OpenID;
  std::string TemplateID;
  std::string Tag;

  static constexpr auto kFields = std::tuple{
      record::Field{"UserID", &SubscriptionLog::UserID, {.json = "user_id", .sql = "user_id"}},
      record::Field{"AppID", &SubscriptionLog::AppID, {.json = "app_id", .sql = "app_id"}},
      record::Field{
          "ChannelID", &SubscriptionLog::ChannelID, {.json = "channel_id", .sql = "channel_id"}},
      record::Field{"OpenID", &SubscriptionLog::OpenID, {.json = "open_id", .sql = "open_id"}},
      record::Field{"TemplateID",
                    &SubscriptionLog::TemplateID,
                    {.json = "template_id", .sql = "template_id"}},
      record::Field{"Tag", &SubscriptionLog::Tag, {.json = "tag", .sql = "tag"}},
  };

  // Inserts the record as pending. A duplicate of an existing record counts as success.
  record::Error InsertData(db::Database* handle, const Metrics* counts = nullptr);
};

// Pack key ("1001-3", or "0-0") -> user ids in decimal.
using GroupTable = std::map<std::string, std::vector<std::string>>;

// Adds every VelPush user among ids to groups, under the pack key of the user's app and
// channel when packs (the request's pack settings) have that pack, else under "0-0". Appends
// to what groups already holds. Failures are logged and returned, so the caller knows whose
// pushes were not made; rows read before one stay added.
record::Error GetUserAppChannel(db::Database* handle, const config::getuiConf& packs,
                                std::span<const int64_t> ids, GroupTable& groups,
                                retry::Budget* budget = nullptr, const Metrics* counts = nullptr);

// The user's name, avatar address and sex; empty texts and 0 when there is no such user or
// the read fails (logged).
std::tuple<std::string, std::string, int64_t> GetEasyUser(db::Database* handle, int64_t userID,
                                                          retry::Budget* budget = nullptr,
                                                          const Metrics* counts = nullptr);

// The most user ids one request may name; a request with more is refused whole, before any
// lookup, push or relay.
inline constexpr size_t kMaxIdsPerRequest = 100000;
// The refusal of a request naming n user ids, or none when n is within kMaxIdsPerRequest.
record::Error CheckIdCount(size_t n);

// The most ids one statement of a lookup carries; a longer list is read in several.
inline constexpr size_t kIdsPerStatement = 180;

// The pending subscriptions of these users, in the server's order within each statement of
// kIdsPerStatement ids, the statements in the order of the ids; on the first failure (logged,
// with a bounded excerpt of the statement and its ids) the error.
record::Result<std::vector<SubscriptionLog>> GetSubscription(db::Database* handle,
                                                             std::span<const int64_t> userIDs,
                                                             retry::Budget* budget = nullptr,
                                                             const Metrics* counts = nullptr);

// Marks these subscriptions as relayed: the rows that match one of them on every column and
// are still pending; a NULL column matches 0 or the empty text, which is how it was read. A
// subscription that arrived after they were read stays pending. True on success (also when
// there is nothing to mark); false on failure (logged).
bool UpdateSubscriptionSendType(db::Database* handle, std::span<const SubscriptionLog> relayed,
                                retry::Budget* budget = nullptr, const Metrics* counts = nullptr);

}  // namespace models
