#include "internal/models/models.h"

#include <algorithm>
#include <concepts>
#include <iterator>
#include <optional>
#include <string_view>

#include "lib/db/db.h"
#include "lib/logs/logs.h"
#include "lib/record/print.h"
#include "lib/record/text.h"
#include "lib/retry/retry.h"

#include "config/getui_conf.h"

#include "internal/models/metrics.h"

namespace models {

namespace {

// One MySQL call's outcome, where the caller counts them.
void count(const Metrics* counts, SqlOp op, bool ok) {
  if (counts != nullptr) counts->SqlCall(op, ok);
}

// MySQL's number for a duplicate key.
constexpr int kDuplicateEntry = 1062;
// Subscriptions marked by one statement; a longer list is marked in several.
constexpr size_t kMarkedPerStatement = 1000;

constexpr std::string_view kDefaultPack = "0-0";

const record::Error& NotConnected() {
  static const record::Error err("mysql: the database handle is not open");
  return err;
}

static_assert(record::CheckRecord<Users>());
static_assert(record::CheckRecord<SubscriptionLog>());

// Ids written into a statement's text: decimal integers joined by commas, nothing else.
template <std::integral Int>
std::string idList(std::span<const Int> ids) {
  std::string out;
  out.reserve(ids.size() * 8);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// One attempt of the user lookup. atQuery: the failure came before any row.
struct Lookup {
  record::Error err;
  bool atQuery = false;
};

const record::Error& errorOf(const Lookup& l) { return l.err; }
const record::Error& errorOf(const record::Error& err) { return err; }
template <class T>
const record::Error& errorOf(const record::Result<T>& r) {
  static const record::Error kNone;
  return r.ok() ? kNone : r.error();
}

// One statement, tried again within the request's budget while it fails for a lost or refused
// connection or a lock wait; its last outcome. Without a budget, the single attempt.
template <class Attempt>
auto statement(retry::Budget* budget, std::string_view what, Attempt&& attempt) {
  return retry::Do(budget, retry::Step::kSql, what, attempt, [](const auto& outcome) {
    const record::Error& err = errorOf(outcome);
    return std::pair{db::RetryReason(err), err.text()};
  });
}

Lookup lookUp(db::Database* handle, const config::getuiConf& packs, const std::string& sql,
              GroupTable& found, const Metrics* counts) {
  auto rows = handle ? handle->Query(sql) : record::Result<db::Rows>(NotConnected());
  if (!rows.ok()) {
    count(counts, SqlOp::kGetUserAppChannel, false);
    return {rows.error(), true};
  }
  record::Error failed;
  while (rows->Next()) {
    int64_t userID = 0;
    int64_t appID = 0;
    int64_t channelID = 0;
    std::optional<int64_t> isVelpush;
    if (record::Error err = rows->Scan(userID, appID, channelID, isVelpush)) {
      failed = err;
      break;
    }
    if (isVelpush.value_or(0) != 1) continue;
    std::string key = record::Sprintf("%d-%d", appID, channelID);
    const bool hasPack = packs.VelPushData.count(key) > 0;
    found[hasPack ? key : std::string(kDefaultPack)].push_back(std::to_string(userID));
  }
  // A read that broke off part-way would otherwise drop the remaining users unseen.
  if (!failed) failed = rows->Err();
  rows->Close();
  count(counts, SqlOp::kGetUserAppChannel, !failed);
  return {failed, false};
}

}  // namespace

record::Error GetUserAppChannel(db::Database* handle, const config::getuiConf& packs,
                                std::span<const int64_t> ids, GroupTable& groups,
                                retry::Budget* budget, const Metrics* counts) {
  const std::string list = idList(ids);
  const std::string sql = record::Sprintf(
      "SELECT c.`user_id`, c.`app_id`, c.`channel_id`, m.`is_velpush` FROM `club_user` as c "
      "left join `club_velpush` as m  on c.user_id = m.user_id WHERE  c.`user_id` IN (%s)",
      list);
  // Each attempt reads afresh, so the rows of a broken-off read are not added twice.
  GroupTable found;
  const Lookup got = statement(budget, "GetUserAppChannel", [&] {
    found.clear();
    return lookUp(handle, packs, sql, found, counts);
  });
  if (got.err) {
    if (got.atQuery) {
      logs::Errorf("GetUserAppChannel sql: %s ids:%s err:%v", record::Excerpt(sql),
                   record::Excerpt(list), got.err);
    } else {
      logs::Errorf("GetUserAppChannel err:%v", got.err);
    }
  }
  for (auto& [key, users] : found) {
    auto& into = groups[key];
    into.insert(into.end(), users.begin(), users.end());
  }
  return got.err;
}

std::tuple<std::string, std::string, int64_t> GetEasyUser(db::Database* handle, int64_t userID,
                                                          retry::Budget* budget,
                                                          const Metrics* counts) {
  static constexpr std::string_view kSql =
      "SELECT `user_name`,`sex`,`avatarurl` FROM `club_user` WHERE `user_id` = ? ";
  std::string name;
  std::string avatar;
  int64_t sex = 0;
  record::Error err = statement(budget, "GetEasyUser", [&] {
    record::Error e =
        handle ? handle->QueryRow(kSql, {userID}).Scan(name, sex, avatar) : NotConnected();
    count(counts, SqlOp::kGetEasyUser, !e || db::IsNoRows(e));
    return e;
  });
  if (err) {
    if (!db::IsNoRows(err)) logs::Errorf("GetEasyUser sql: %s err:%v", kSql, err);
    return {"", "", 0};
  }
  return {name, avatar, sex};
}

record::Error Users::GetUser(db::Database* handle, uint32_t userID, retry::Budget* budget,
                             const Metrics* counts) {
  static constexpr std::string_view kSql =
      "SELECT `user_name`,`sex`,`avatarurl`, `user_id`, `hdavatarurl` FROM `club_user` WHERE "
      "`user_id` = ?";
  record::Error err = statement(budget, "GetUser", [&] {
    record::Error e = handle ? handle->QueryRow(kSql, {userID})
                                   .Scan(Username, Sex, Avatarurl, Userid, Hdavatarurl)
                             : NotConnected();
    count(counts, SqlOp::kGetUser, !e || db::IsNoRows(e));
    return e;
  });
  if (!err || db::IsNoRows(err)) return {};
  logs::Errorf("GetUser sql: %s err:%v", kSql, err);
  return err;
}

record::Error CheckIdCount(size_t n) {
  if (n <= kMaxIdsPerRequest) return {};
  return record::Error(record::Sprintf(
      "request names %d user ids, more than the %d one request may carry", n, kMaxIdsPerRequest));
}

record::Result<std::vector<SubscriptionLog>> GetSubscription(db::Database* handle,
                                                             std::span<const int64_t> userIDs,
                                                             retry::Budget* budget,
                                                             const Metrics* counts) {
  std::vector<SubscriptionLog> out;
  // In statements of kIdsPerStatement ids, as the user lookup: one statement of every id of a
  // large request would outgrow the server's packet limit.
  for (size_t start = 0; start < userIDs.size(); start += kIdsPerStatement) {
    const auto part = userIDs.subspan(start, std::min(kIdsPerStatement, userIDs.size() - start));
    const std::string list = idList(part);
    const std::string sql = record::Sprintf(
        "SELECT user_id,app_id,channel_id,template_id,tag,open_id FROM wechat_subscription_log "
        "WHERE user_id IN(%s) AND send_type=0",
        list);
    std::vector<SubscriptionLog> rows;
    record::Error err = statement(budget, "GetSubscription", [&] {
      rows.clear();
      record::Error e = handle ? handle->Query2(sql, &rows) : NotConnected();
      count(counts, SqlOp::kGetSubscription, !e);
      return e;
    });
    if (err) {
      logs::Errorf("querySQL:%s userIDS:%s err: %v", record::Excerpt(sql), record::Excerpt(list),
                   err);
      return err;
    }
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  }
  return out;
}

bool UpdateSubscriptionSendType(db::Database* handle, std::span<const SubscriptionLog> relayed,
                                retry::Budget* budget, const Metrics* counts) {
  bool ok = true;
  for (size_t start = 0; start < relayed.size(); start += kMarkedPerStatement) {
    std::span<const SubscriptionLog> part =
        relayed.subspan(start, std::min(kMarkedPerStatement, relayed.size() - start));
    // Only rows that still match a relayed record and are pending: one that came in after
    // the read is left for the next relay. A NULL column was read, and relayed, as 0 or the
    // empty text, so it is compared as that: with a plain `=` such a row never matched and
    // went out again with every later request of its user. The bare user_id still lets the
    // server find the rows by its index.
    std::string sql =
        "UPDATE wechat_subscription_log SET send_type = 1 WHERE send_type = 0 AND "
        "(user_id,IFNULL(app_id,0),IFNULL(channel_id,0),IFNULL(template_id,''),IFNULL(tag,''),"
        "IFNULL(open_id,'')) IN (";
    db::Args args;
    args.reserve(part.size() * 6);
    std::vector<uint32_t> users;
    users.reserve(part.size());
    for (size_t i = 0; i < part.size(); ++i) {
      const SubscriptionLog& s = part[i];
      sql += i == 0 ? "(?,?,?,?,?,?)" : ",(?,?,?,?,?,?)";
      args.insert(args.end(), {s.UserID, s.AppID, s.ChannelID, s.TemplateID, s.Tag, s.OpenID});
      users.push_back(s.UserID);
    }
    sql += ')';
    // Matching on every column and on send_type 0 makes a repeated mark harmless, also after a
    // lost connection whose statement the server had already run.
    auto res = statement(budget, "UpdateSubscriptionSendType", [&] {
      auto r = handle ? handle->Exec(sql, args) : record::Result<db::ExecResult>(NotConnected());
      count(counts, SqlOp::kUpdateSubscriptionSendType, r.ok());
      return r;
    });
    if (!res.ok()) {
      logs::Errorf("querySQL:%s userIDS:%s err: %v", record::Excerpt(sql),
                   record::Excerpt(idList(std::span<const uint32_t>(users))), res.error());
      ok = false;
    }
  }
  return ok;
}

record::Error Users::CreateUsers(db::Database* handle, const Metrics* counts) {
  static constexpr std::string_view kUserSql =
      "INSERT INTO club_user (user_id,user_name,sex,hdavatarurl,avatarurl,app_id,channel_id)\n\t "
      "VALUES (?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE user_name = ?,sex = ?,hdavatarurl = "
      "?,avatarurl = ?,app_id=?,channel_id=?";
  static constexpr std::string_view kVelpushSql =
      "INSERT INTO club_velpush (user_id,is_velpush)\n\t VALUES (?,?) ON DUPLICATE KEY UPDATE "
      "is_velpush = ?";
  if (!handle) {
    logs::Errorf("CreateUsers: %s err: %v", kUserSql, NotConnected());
    count(counts, SqlOp::kCreateUsers, false);
    return NotConnected();
  }
  auto res =
      handle->Exec(kUserSql, {Userid, Username, Sex, Hdavatarurl, Avatarurl, AppID, ChannelID,
                              Username, Sex, Hdavatarurl, Avatarurl, AppID, ChannelID});
  count(counts, SqlOp::kCreateUsers, res.ok());
  if (!res.ok()) {
    logs::Errorf("CreateUsers: %s err: %v", kUserSql, res.error());
    return res.error();
  }
  if (IsVelpush > 0) {
    auto flag = handle->Exec(kVelpushSql, {Userid, IsVelpush, IsVelpush});
    count(counts, SqlOp::kCreateVelpush, flag.ok());
    if (!flag.ok()) logs::Errorf("CreateVelpush: %s err: %v", kVelpushSql, flag.error());
  }
  return {};
}

int64_t Users::UpdatUser(db::Database* handle, const Metrics* counts) {
  static constexpr std::string_view kSql =
      "UPDATE `club_user` SET `user_name` = ?, `sex` =?, `avatarurl` =?, `hdavatarurl` =?, "
      "app_id=?, channel_id=? WHERE `user_id` = ?";
  auto n = handle ? handle->Update(
                        kSql, {Username, Sex, Avatarurl, Hdavatarurl, AppID, ChannelID, Userid})
                  : db::CountAndError{-1, NotConnected()};
  count(counts, SqlOp::kUpdatUser, n.ok());
  if (!n.ok()) {
    logs::Errorf("UpdatUser sql: %s err:%v", kSql, n.Err);
    return 0;
  }
  return n.Count;
}

record::Error SubscriptionLog::InsertData(db::Database* handle, const Metrics* counts) {
  static constexpr std::string_view kSql =
      "insert into wechat_subscription_log(user_id,app_id,channel_id,template_id,tag,open_id) "
      "values(?,?,?,?,?,?)";
  auto id = handle ? handle->Insert(kSql, {UserID, AppID, ChannelID, TemplateID, Tag, OpenID})
                   : db::CountAndError{-1, NotConnected()};
  const bool ok = id.ok() || id.Err.code() == kDuplicateEntry;
  count(counts, SqlOp::kInsertData, ok);
  if (ok) return {};
  logs::Errorf("querySQL:%s %#v err:%v", kSql, *this, id.Err);
  return id.Err;
}

}  // namespace models
