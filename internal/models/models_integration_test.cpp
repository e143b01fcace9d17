// Against the test MariaDB: every test gets a database of its own with the tables of
// dev/schema.sql, dropped at the end. Log lines are read from standard output, where the
// logger writes them without a log file.
#include <algorithm>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/db/db.h"

#include "config/getui_conf.h"

#include "internal/models/models.h"

#include "testing/env.h"
#include "testing/stack/servers.h"

namespace {

using models::GroupTable;
using models::SubscriptionLog;

// Keeps two handles: admin_ on the configured database, to create and drop the test's own
// database, and db_ on that new one, where the statements under test run. The private pack
// settings let a test choose which pack keys exist.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testenv::RequireMySql();
    ASSERT_TRUE(env);
    db::Options o;
    o.Host = env->host;
    o.Port = static_cast<unsigned>(env->port);
    o.User = env->user;
    o.Password = env->password;
    o.Database = env->db;
    // The test's database does not exist yet, so the first handle opens the configured one; the
    // same options are used again below with only the database name changed.
    auto admin = db::Database::Open(o);
    ASSERT_TRUE(admin.ok());
    admin_ = *admin;
    name_ = testenv::UniqueName(env->db + "_models");
    ASSERT_FALSE(admin_.Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").error());
    o.Database = name_;
    auto opened = db::Database::Open(o);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    db_.SetMaxIdleConns(2);
    db_.SetMaxOpenConns(4);
    auto schema = stack::LoadSchema({env->host, env->port, env->user, env->password, name_});
    ASSERT_FALSE(schema) << schema.text();
    SetPacks({});
  }

  // GoogleTest runs this even when an assertion ended SetUp early, so name_ may still be empty and
  // there is nothing to drop then. The test's own handle is closed before its database goes.
  void TearDown() override {
    db_.Close();
    if (!name_.empty()) (void)admin_.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    admin_.Close();
  }

  // A failed assertion here leaves only this helper; the calling test is marked as failed but runs
  // on.
  void Exec(const std::string& sql) {
    auto res = db_.Exec(sql);
    ASSERT_TRUE(res.ok()) << res.error().text() << "\n" << sql;
  }

  // Starts from empty settings, so packs of an earlier call do not linger. The lookup only asks
  // whether a key exists, so the values in the pack data do not matter.
  void SetPacks(const std::vector<std::string>& keys) {
    packs_ = {};
    for (const auto& k : keys)
      packs_.VelPushData[k] = config::VelpushPackData{"app-" + k, "secret"};
  }

  // Drops the returned error on purpose: the tests that use this judge by the groups and the log
  // lines.
  void GetUserAppChannel(std::span<const int64_t> ids, GroupTable& groups) {
    (void)models::GetUserAppChannel(&db_, packs_, ids, groups);
  }

  // Pending (send_type 0) subscription rows as "user/template".
  std::vector<std::string> Pending() {
    // Ordered by id, so that the expected lists can be compared element by element.
    auto rows = db_.Select(
        "SELECT user_id, template_id FROM wechat_subscription_log WHERE send_type = 0 ORDER BY id");
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.Get("user_id") + "/" + r.Get("template_id"));
    return out;
  }

  db::Database admin_;
  std::string name_;
  // The store's handle, on the test's own database, and the pack settings it groups by.
  db::Database db_;
  config::getuiConf packs_;
};

TEST_F(ModelsTest, GetUserAppChannelGroupsVelPushUsersByPack) {
  // Everyone but user 10 is in app 1001, channel 3, so only the flag tells them apart: 5 has 1, 6
  // has 0, 9 has 2 and 11 has NULL, while 7 has no flag row and 8 is no club user at all. Only a
  // flag of exactly 1 counts, which leaves users 5 and 10.
  Exec(
      "INSERT INTO club_user (user_id, user_name, app_id, channel_id) VALUES "
      "(5, 'five', 1001, 3), (6, 'six', 1001, 3), (7, 'seven', 1001, 3), (9, 'nine', 1001, 3), "
      "(10, 'ten', 1002, 0), (11, 'eleven', 1001, 3)");
  Exec(
      "INSERT INTO club_velpush (user_id, is_velpush) VALUES (5, 1), (6, 0), (9, 2), (10, 1), "
      "(11, NULL)");
  const std::vector<int64_t> ids = {5, 6, 7, 8, 9, 10, 11};
  // User 10 belongs to "1002-0". With only "1001-3" configured that user falls back to "0-0", with
  // no packs both users do, and with both packs each user lands under their own key.
  struct Case {
    std::vector<std::string> packs;
    GroupTable want;
  } cases[] = {
      {{"1001-3"}, {{"1001-3", {"5"}}, {"0-0", {"10"}}}},
      {{}, {{"0-0", {"5", "10"}}}},
      {{"1001-3", "1002-0"}, {{"1001-3", {"5"}}, {"1002-0", {"10"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.packs));
    SetPacks(c.packs);
    // A fresh table for each case, because the lookup appends to what it is given.
    GroupTable groups;
    GetUserAppChannel(ids, groups);
    EXPECT_EQ(groups, c.want);
  }
}

TEST_F(ModelsTest, GetUserAppChannelAppendsAcrossCalls) {
  Exec("INSERT INTO club_user (user_id, app_id, channel_id) VALUES (5, 1001, 3), (12, 1001, 3)");
  Exec("INSERT INTO club_velpush (user_id, is_velpush) VALUES (5, 1), (12, 1)");
  SetPacks({"1001-3"});
  GroupTable groups = {{"1001-3", {"1"}}};
  const std::vector<int64_t> first = {5};
  // User 5 is asked for a second time: the lookup does not remove duplicates across calls, so "5"
  // is expected twice.
  const std::vector<int64_t> second = {12, 5};
  GetUserAppChannel(first, groups);
  GetUserAppChannel(second, groups);
  // What was there stays in front; the rows of one call come in the server's order.
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> got = groups["1001-3"];
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "1");
  EXPECT_EQ(got[1], "5");
  // Only the tail is sorted. "1" was there before and "5" came with the first call, so their
  // places are fixed, but the statement has no ORDER BY for the two rows of the second call. The
  // order is that of text, so "12" comes before "5".
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got[2], "12");
  EXPECT_EQ(got[3], "5");
}

// Covers both ways the lookup fails: while reading rows, where earlier users are kept, and at the
// query itself, where nothing is added. The two write different log lines.
TEST_F(ModelsTest, GetUserAppChannelStopsAtAnUnreadableRowAndLogsFailures) {
  Exec(
      "INSERT INTO club_user (user_id, app_id, channel_id) VALUES (1, 1001, 3), (2, NULL, 3), "
      "(3, 1001, 3)");
  Exec("INSERT INTO club_velpush (user_id, is_velpush) VALUES (1, 1), (2, 1), (3, 1)");
  SetPacks({"1001-3"});
  GroupTable groups;
  testing::internal::CaptureStdout();
  const std::vector<int64_t> ids = {1, 2, 3};
  GetUserAppChannel(ids, groups);
  std::string out = testing::internal::GetCapturedStdout();
  // User 2's NULL app_id cannot be read into a plain integer, which ends the loop: user 1 was
  // already collected and user 3 is never reached.
  EXPECT_EQ(groups, (GroupTable{{"1001-3", {"1"}}}));
  EXPECT_NE(out.find("[ERR]"), std::string::npos) << out;
  // Column index 1 is app_id, counted from 0. The short form of the line, without statement and
  // ids, is the one for a failure after the query succeeded.
  EXPECT_NE(out.find("GetUserAppChannel err:sql: Scan error on column index 1"), std::string::npos)
      << out;

  Exec("DROP TABLE club_velpush");
  // The entry made beforehand shows that a failed query leaves the caller's groups as they were.
  groups = {{"x", {"1"}}};
  testing::internal::CaptureStdout();
  GetUserAppChannel(ids, groups);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(groups, (GroupTable{{"x", {"1"}}}));
  // The query fails before any row, so the line carries the statement and the ids; 1146 is MySQL's
  // number for a missing table.
  EXPECT_NE(out.find("GetUserAppChannel sql: SELECT c.`user_id`, c.`app_id`, c.`channel_id`, "
                     "m.`is_velpush` FROM `club_user` as c left join `club_velpush` as m  on "
                     "c.user_id = m.user_id WHERE  c.`user_id` IN (1,2,3) ids:1,2,3 err:Error "
                     "1146"),
            std::string::npos)
      << out;
}

TEST_F(ModelsTest, GetEasyUserAndGetUser) {
  Exec(
      "INSERT INTO club_user (user_id, user_name, sex, avatarurl, hdavatarurl) VALUES "
      "(1, 'ann', 2, 'a.png', 'hd.png'), (2, NULL, 1, 'b.png', 'hd2.png'), "
      "(3, 'cat', 1, NULL, 'hd3.png')");

  testing::internal::CaptureStdout();
  EXPECT_EQ(models::GetEasyUser(&db_, 1), std::make_tuple("ann", "a.png", int64_t{2}));
  EXPECT_EQ(models::GetEasyUser(&db_, 404), std::make_tuple("", "", int64_t{0}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no row is not a failure";

  testing::internal::CaptureStdout();
  // The NULL name fails at the first column, and the result is then all defaults: this user's sex
  // 1 and avatar "b.png" are not returned.
  EXPECT_EQ(models::GetEasyUser(&db_, 2), std::make_tuple("", "", int64_t{0}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GetEasyUser sql: SELECT `user_name`,`sex`,`avatarurl` FROM `club_user` "
                     "WHERE `user_id` = ?  err:sql: Scan error on column index 0"),
            std::string::npos)
      << out;

  models::Users u;
  ASSERT_FALSE(u.GetUser(&db_, 1));
  EXPECT_EQ(u.Username, "ann");
  EXPECT_EQ(u.Sex, 2);
  EXPECT_EQ(u.Avatarurl, "a.png");
  EXPECT_EQ(u.Userid, 1);
  EXPECT_EQ(u.Hdavatarurl, "hd.png");

  models::Users unchanged;
  unchanged.Username = "kept";
  testing::internal::CaptureStdout();
  // GetUser turns "no row" into success without touching the record, so the caller cannot tell a
  // missing user from the return value.
  EXPECT_FALSE(unchanged.GetUser(&db_, 404));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(unchanged.Username, "kept");

  // A NULL text stops the reading at its column; the fields before it keep their values.
  models::Users partial;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(partial.GetUser(&db_, 3));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(partial.Username, "cat");
  EXPECT_EQ(partial.Sex, 1);
  // Columns are read in the order of the SELECT: name and sex come before the NULL avatar, user_id
  // after it, so Userid keeps its default although the row was found.
  EXPECT_EQ(partial.Userid, 0);
  EXPECT_NE(out.find("GetUser sql: SELECT `user_name`,`sex`,`avatarurl`, `user_id`, `hdavatarurl` "
                     "FROM `club_user` WHERE `user_id` = ? err:"),
            std::string::npos)
      << out;

  // A sex beyond 8 bits fails the same way.
  Exec("ALTER TABLE club_user MODIFY sex int");
  // The widened column can hold 300, but the int8_t field it is read into ends at 127.
  Exec("INSERT INTO club_user (user_id, user_name, sex) VALUES (4, 'dan', 300)");
  models::Users wide;
  testing::internal::CaptureStdout();
  record::Error err = wide.GetUser(&db_, 4);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(err.text().find("value out of range"), std::string::npos) << err.text();
  EXPECT_EQ(wide.Username, "dan");
  // The name comes before sex in the SELECT and is already stored; Sex keeps its default instead
  // of a truncated value.
  EXPECT_EQ(wide.Sex, 0);
}

TEST_F(ModelsTest, SubscriptionsAreReadPendingAndMarkedOnlyWhenRelayed) {
  // Of the four rows, only two are to be read for users 1 and 2: tB has already been sent, and the
  // last row belongs to user 3.
  Exec(
      "INSERT INTO wechat_subscription_log (user_id, app_id, channel_id, template_id, tag, "
      "open_id, send_type) VALUES (1, 1001, 3, 'tA', 'g', 'o1', 0), (1, 1001, 3, 'tB', 'g', "
      "'o1', 1), (2, 1002, 0, 'tA', 'g', 'o2', 0), (3, 1, 1, 'tA', 'g', 'o3', 0)");
  const std::vector<int64_t> users = {1, 2};
  auto read = models::GetSubscription(&db_, users);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].UserID, 1u);
  EXPECT_EQ((*read)[0].AppID, 1001);
  EXPECT_EQ((*read)[0].ChannelID, 3);
  EXPECT_EQ((*read)[0].TemplateID, "tA");
  EXPECT_EQ((*read)[0].Tag, "g");
  EXPECT_EQ((*read)[0].OpenID, "o1");
  EXPECT_EQ((*read)[1].UserID, 2u);

  // Subscribed between the read and the mark: not in the relay, so it stays pending.
  Exec(
      "INSERT INTO wechat_subscription_log (user_id, app_id, channel_id, template_id, tag, "
      "open_id) VALUES (1, 1001, 3, 'tC', 'g', 'o1')");
  EXPECT_TRUE(models::UpdateSubscriptionSendType(&db_, *read));
  // User 3 was not among the users read, and tC is not in the relayed list, so both stay pending.
  // tC was added last and therefore comes second.
  EXPECT_EQ(Pending(), (std::vector<std::string>{"3/tA", "1/tC"}));
  // An empty list runs no statement at all and still reports success.
  EXPECT_TRUE(models::UpdateSubscriptionSendType(&db_, {}));

  // A user without subscriptions gives an empty list, not an error.
  auto none = models::GetSubscription(&db_, std::vector<int64_t>{404});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Exec("DROP TABLE wechat_subscription_log");
  testing::internal::CaptureStdout();
  auto failed = models::GetSubscription(&db_, users);
  // The records read before the table was dropped are still in memory, so the mark has something
  // to send and fails at the server.
  EXPECT_FALSE(models::UpdateSubscriptionSendType(&db_, *read));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed.error().code(), 1146);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(out.find("querySQL:SELECT user_id,app_id,channel_id,template_id,tag,open_id FROM "
                     "wechat_subscription_log WHERE user_id IN(1,2) AND send_type=0 userIDS:1,2 "
                     "err: Error 1146"),
            std::string::npos)
      << out;
  // The read and the mark end their log lines with the same text. The first and the last position
  // of that text differ only when it occurs at least twice, which proves that both were logged.
  EXPECT_NE(out.find("userIDS:1,2 err: Error 1146"), out.rfind("userIDS:1,2 err: Error 1146"))
      << "the failed mark is logged too:\n"
      << out;
}

TEST_F(ModelsTest, SubscriptionsWithNullColumnsAreMarkedOnceRelayed) {
  // Tables older than ours allow NULL in these columns; such a row reads as 0 or "".
  Exec(
      "ALTER TABLE wechat_subscription_log MODIFY app_id int NULL, MODIFY channel_id int NULL, "
      "MODIFY template_id varchar(128) NULL, MODIFY tag varchar(128) NULL, MODIFY open_id "
      "varchar(128) NULL");
  struct Case {
    const char* what;
    const char* pending;  // the values after user_id: read, relayed and to be marked
    const char* differs;  // the same user's row that arrives after the read, to stay pending
  };
  // In the first five cases the late row differs from the relayed one only in the column that was
  // NULL, so a mark that took NULL to match any value would wrongly catch it. The last case has
  // NULL in all five columns and a late row that differs in the template alone.
  const Case cases[] = {
      {"app_id", "NULL, 3, 'tA', 'g', 'o1'", "7, 3, 'tA', 'g', 'o1'"},
      {"channel_id", "1001, NULL, 'tA', 'g', 'o1'", "1001, 7, 'tA', 'g', 'o1'"},
      {"template_id", "1001, 3, NULL, 'g', 'o1'", "1001, 3, 'tX', 'g', 'o1'"},
      {"tag", "1001, 3, 'tA', NULL, 'o1'", "1001, 3, 'tA', 'x', 'o1'"},
      {"open_id", "1001, 3, 'tA', 'g', NULL", "1001, 3, 'tA', 'g', 'oX'"},
      {"all five", "NULL, NULL, NULL, NULL, NULL", "NULL, NULL, 'tX', NULL, NULL"},
  };
  // Left open after the user id: each case adds its five values and the closing bracket.
  const std::string insert =
      "INSERT INTO wechat_subscription_log (user_id, app_id, channel_id, template_id, tag, "
      "open_id) VALUES (5, ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database, and a row left by the previous case would upset the row counts
    // below.
    Exec("DELETE FROM wechat_subscription_log");
    Exec(insert + c.pending + ")");
    auto read = models::GetSubscription(&db_, std::vector<int64_t>{5});
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 1u);
    Exec(insert + c.differs + ")");
    // The relayed row holds NULL while the record holds 0 or empty text; the mark has to match
    // them all the same.
    EXPECT_TRUE(models::UpdateSubscriptionSendType(&db_, *read));
    // CONCAT_WS skips NULL arguments, which would shift the columns, so each NULL is first turned
    // into the word NULL.
    auto rows = db_.Select(
        "SELECT CONCAT_WS(',', IFNULL(app_id, 'NULL'), IFNULL(channel_id, 'NULL'), "
        "IFNULL(template_id, 'NULL'), IFNULL(tag, 'NULL'), IFNULL(open_id, 'NULL')) AS v "
        "FROM wechat_subscription_log WHERE send_type = 0");
    ASSERT_TRUE(rows.ok());
    std::string differs = c.differs;
    // Strips blanks and quotes to get the form the query returns: "7, 3, 'tA', 'g', 'o1'" becomes
    // "7,3,tA,g,o1".
    differs.erase(std::remove_if(differs.begin(), differs.end(),
                                 [](char ch) { return ch == ' ' || ch == '\''; }),
                  differs.end());
    // One row means that the relayed row was marked; its text then shows that the late row is the
    // one left.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Get("v"), differs);
  }
}

TEST_F(ModelsTest, InsertDataTakesDuplicatesAsSuccessAndLogsOtherFailures) {
  // The values follow the order of the struct's fields, with the open id before the template id,
  // unlike the column order of the insert statement.
  SubscriptionLog s{7, 1001, 3, "open", "tmpl", "tag"};
  ASSERT_FALSE(s.InsertData(&db_));
  testing::internal::CaptureStdout();
  // The same record again is a duplicate key for the server, which InsertData reports as success;
  // the check of the pending rows below shows that no second row was added.
  EXPECT_FALSE(s.InsertData(&db_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a duplicate is not a failure";
  EXPECT_EQ(Pending(), (std::vector<std::string>{"7/tmpl"}));

  SubscriptionLog tooLong{8, 1, 1, "open", std::string(300, 't'), "tag"};
  testing::internal::CaptureStdout();
  record::Error err = tooLong.InsertData(&db_);
  std::string out = testing::internal::GetCapturedStdout();
  // 1406 is MySQL's number for data too long for a column, here the template id of 300 characters.
  // Unlike a duplicate, it is logged and returned.
  EXPECT_EQ(err.code(), 1406) << err.text();
  EXPECT_NE(out.find("querySQL:insert into wechat_subscription_log(user_id,app_id,channel_id,"
                     "template_id,tag,open_id) values(?,?,?,?,?,?) models.SubscriptionLog{"),
            std::string::npos)
      << out;
}

TEST_F(ModelsTest, CreateUsersUpsertsAndUpdatUserCountsRows) {
  models::Users u;
  u.Userid = 20;
  u.Username = "new";
  u.Sex = 1;
  u.AppID = 1001;
  u.ChannelID = 3;
  u.IsVelpush = 1;
  // A failure to write the flag would only be logged, so this result speaks for the user row
  // alone; the flag is checked through the join below.
  ASSERT_FALSE(u.CreateUsers(&db_));
  u.Username = "renamed";
  u.IsVelpush = 0;  // leaves the flag row as it is
  ASSERT_FALSE(u.CreateUsers(&db_));
  // The inner join returns a row only if the flag row exists too. The second call updated the name
  // through the duplicate-key branch and, with IsVelpush 0, skipped the flag statement, so the
  // flag is still 1.
  auto row = db_.SelectOne(
      "SELECT c.user_name, m.is_velpush FROM club_user c JOIN club_velpush m USING (user_id)");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Get("user_name"), "renamed");
  EXPECT_EQ(row->Get("is_velpush"), "1");

  // A changed value makes the update count as one row whether the count is of matched or of
  // changed rows.
  u.Avatarurl = "new.png";
  EXPECT_EQ(u.UpdatUser(&db_), 1);
  models::Users nobody;
  nobody.Userid = 404;
  EXPECT_EQ(nobody.UpdatUser(&db_), 0);

  Exec("DROP TABLE club_user");
  testing::internal::CaptureStdout();
  // An error gives 0, the same as for the unknown user above; only the log line tells them apart.
  EXPECT_EQ(u.UpdatUser(&db_), 0);
  // The insert of the user fails first, and CreateUsers returns that error before it gets to the
  // flag.
  EXPECT_EQ(u.CreateUsers(&db_).code(), 1146);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("UpdatUser sql: UPDATE `club_user` SET"), std::string::npos) << out;
  EXPECT_NE(out.find("CreateUsers: INSERT INTO club_user"), std::string::npos) << out;
}

}  // namespace
