// The steps of the dispatch and of the relay's texts that need no server.
#include "internal/handler/kafkagetui/dispatch.h"

#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "tools/tools.h"

#include "internal/handler/kafkagetui/subscribe_text.h"

namespace kafkagetui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(BroadcastTargets, EntriesReachEachRegisteredClientAtMostOnce) {
  const std::vector<std::string> registered = {"0-0", "1001-0", "1001-5", "1003-0", "1003-5"};
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> want;
  } cases[] = {
      {{"0-0"}, registered},
      {{"0-"}, registered},
      {{"-0"}, registered},
      {{"-"}, registered},
      // Through the key's app on channel 5: 0-5 is not registered, 1001-5 and 1003-5 are
      // reached from two keys each and still broadcast once.
      {{"0-5"}, {"1001-5", "1003-5"}},
      {{"1001-0"}, {"1001-0", "1001-5"}},
      {{"1001-"}, {"1001-0", "1001-5"}},
      {{"1001-5"}, {}},
      {{}, {}},
      {{"2002-0"}, {}},
      // Without a channel part an entry reaches nothing.
      {{"1001"}, {}},
      {{""}, {}},
      // Several entries reaching the same clients.
      {{"0-5", "0-0", "1003-0"}, {"1001-5", "1003-5", "0-0", "1001-0", "1003-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.entries));
    EXPECT_THAT(BroadcastTargets(c.entries, registered), ElementsAreArray(c.want));
  }
}

TEST(BroadcastTargets, KeyWithoutChannelPartIsSkippedByTheAppRule) {
  const std::vector<std::string> registered = {"1001", "1001-2"};
  EXPECT_THAT(BroadcastTargets(std::vector<std::string>{"1001-0"}, registered),
              ElementsAre("1001-2"));
  EXPECT_THAT(BroadcastTargets(std::vector<std::string>{"0-0"}, registered),
              ElementsAre("1001", "1001-2"));
}

TEST(LookupBatches, CutsIntoLookupsOf180) {
  struct Case {
    size_t ids;
    std::vector<size_t> sizes;
  } cases[] = {{0, {}},         {1, {1}},          {180, {180}},
               {181, {180, 1}}, {360, {180, 180}}, {361, {180, 180, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    std::vector<int64_t> ids(c.ids);
    std::iota(ids.begin(), ids.end(), 1);
    const auto batches = LookupBatches(ids);
    std::vector<size_t> sizes;
    std::vector<int64_t> joined;
    for (auto b : batches) {
      sizes.push_back(b.size());
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, ids) << "every id once, in order";
  }
}

TEST(AppNumber, EvenAppsBecomeOdd) {
  struct Case {
    std::string key;
    int64_t want;
  } cases[] = {{"1003-2", 1003}, {"1004-0", 1003}, {"0-0", 1001},  {"1001-5", 1001}, {"2-0", 1},
               {"x-0", 1001},    {"-3", 1001},     {"1003", 1003}, {"+1004-0", 1001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(AppNumber(c.key), c.want);
  }
}

TEST(GroupCmd, OnlyTheSchemeGetsTheGroupsAppNumber) {
  struct Case {
    std::string cmd;
    std::string key;
    std::string want;
  } cases[] = {
      {"pelomi1001://openClub?clubid=5&union=7", "1003-0",
       "pelomi1003://openClub?clubid=5&union=7"},
      {"pelomi1001://openClub?clubid=5&union=7", "0-0", "pelomi1001://openClub?clubid=5&union=7"},
      {"pelomi1001://openClub?clubid=5&union=7", "1004-0",
       "pelomi1003://openClub?clubid=5&union=7"},
      // Club and union numbers holding the scheme number keep it.
      {"pelomi1001://openClub?clubid=21001&union=1001", "1003-0",
       "pelomi1003://openClub?clubid=21001&union=1001"},
      // No "://", no digits in the scheme, or more than one "://": unchanged.
      {"openClub?clubid=5&union=7", "1003-0", "openClub?clubid=5&union=7"},
      {"pelomi://openClub?clubid=5", "1003-0", "pelomi://openClub?clubid=5"},
      {"pelomi1001://open?u=http://x/1001", "1003-0", "pelomi1001://open?u=http://x/1001"},
      // Every occurrence inside the scheme.
      {"a1001b1001://x1001", "1005-0", "a1005b1005://x1001"},
      {"p10://x", "1003-0", "p1003://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " for " + c.key);
    EXPECT_EQ(GroupCmd(c.cmd, c.key), c.want);
  }
}

TEST(GroupCmd, EachGroupStartsFromTheRequestsCommand) {
  const std::string cmd = "pelomi1001://openClub?clubid=5&union=7";
  for (const auto& order : {std::vector<std::string>{"1003-0", "0-0", "1005-1"},
                            std::vector<std::string>{"1005-1", "0-0", "1003-0"}}) {
    SCOPED_TRACE(testing::PrintToString(order));
    std::set<std::string> got;
    for (const auto& key : order) got.insert(GroupCmd(cmd, key));
    EXPECT_EQ(got, (std::set<std::string>{"pelomi1001://openClub?clubid=5&union=7",
                                          "pelomi1003://openClub?clubid=5&union=7",
                                          "pelomi1005://openClub?clubid=5&union=7"}));
  }
}

class CheckSendParmTest : public ::testing::Test {
 protected:
  CheckSendParmTest() {
    packs_.Content = {{1, "one XXXXX!"}, {2, "XXXXX two XXXXX"}, {3, "three"}};
    packs_.Title = "default title";
  }
  // No sender in these requests, so no name is looked up: no database.
  void CheckSendParm(ConsumerData& data) const { kafkagetui::CheckSendParm(data, packs_, nullptr); }

  config::getuiConf packs_;
};

TEST_F(CheckSendParmTest, DefaultsComeFromThePackSettings) {
  ConsumerData data;
  data.ClubID = 5;
  data.Union = 7;
  CheckSendParm(data);
  EXPECT_EQ(data.Title, "default title");
  EXPECT_EQ(data.Cmd, "pelomi1001://openClub?clubid=5&union=7");
  // Without a sender the name is empty: every "XXXXX" goes.
  EXPECT_THAT(data.Content, ::testing::AnyOf("one !", " two ", "three"));
}

TEST_F(CheckSendParmTest, EveryDefaultTextCanBeDrawn) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    ConsumerData data;
    CheckSendParm(data);
    seen.insert(data.Content);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"one !", " two ", "three"}));
}

// The text is the handed source's draw: each of 1 to n, as that source gives it.
TEST_F(CheckSendParmTest, TheDrawIsTheHandedSources) {
  struct Fixed final : tools::Random {
    uint64_t at = 0;
    uint64_t Below(uint64_t span) override { return at % span; }
  } fixed;
  const char* const texts[] = {"one !", " two ", "three"};  // no sender: "XXXXX" goes
  for (uint64_t at = 0; at < 3; ++at) {
    fixed.at = at;
    ConsumerData data;
    kafkagetui::CheckSendParm(data, packs_, nullptr, nullptr, &fixed);
    EXPECT_EQ(data.Content, texts[at]) << at;
  }
}

// A source of the caller's draws the text: two of one seed pick the same texts in turn.
TEST_F(CheckSendParmTest, TheCallersRandomSourceDrawsTheText) {
  auto a = tools::SeededRandom(7);
  auto b = tools::SeededRandom(7);
  for (int i = 0; i < 20; ++i) {
    ConsumerData first, second;
    kafkagetui::CheckSendParm(first, packs_, nullptr, nullptr, a.get());
    kafkagetui::CheckSendParm(second, packs_, nullptr, nullptr, b.get());
    ASSERT_EQ(first.Content, second.Content);
  }
}

TEST_F(CheckSendParmTest, RequestsOwnTextsStay) {
  ConsumerData data;
  data.Title = "t";
  data.Content = "mine XXXXX";
  data.Cmd = "pelomi1003://openClub?clubid=5";
  data.Union = 9;
  CheckSendParm(data);
  EXPECT_EQ(data.Title, "t");
  EXPECT_EQ(data.Content, "mine XXXXX");
  EXPECT_EQ(data.Cmd, "pelomi1003://openClub?clubid=5&union=9");
}

TEST(CheckSendParm, NoDefaultTexts) {
  for (const auto& content :
       {std::map<int64_t, std::string>{}, std::map<int64_t, std::string>{{1, "only"}}}) {
    config::getuiConf packs;
    packs.Content = content;
    ConsumerData data;
    CheckSendParm(data, packs, nullptr);
    EXPECT_EQ(data.Content, content.empty() ? "" : "only");
  }
}

// n characters: "一二三..." (three bytes each).
std::string chars(size_t n) {
  static const std::vector<std::string> kChars = {"一", "二", "三", "四", "五", "六",
                                                  "七", "八", "九", "十", "百", "千"};
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[i % kChars.size()];
  return s;
}

TEST(RelayText, OnlineText) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"", "好友【】邀您上线来玩游戏啦~"},
      {chars(6), "好友【一二三四五六】邀您上线来玩游戏啦~"},
      {chars(7), "好友【一二三四..】邀您上线来玩游戏啦~"},
      {"abcdefgh", "好友【abcd..】邀您上线来玩游戏啦~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OnlineText(c.name), c.want);
    EXPECT_LE(CharCount(OnlineText(c.name)), kTextLimit);
  }
}

TEST(RelayText, InvitationText) {
  struct Case {
    std::string name, full, game;
    std::string want;
    size_t count;
  } cases[] = {
      // 25 characters with the full name; the name is short, so the short game name (16).
      {chars(2), chars(12), "abc", "好友【一二】邀请您加入【abc】", 16},
      // The name is cut (23), the short name used (23), then cut too: 21, used as it is.
      {chars(8), "ABCDEF", "abcdef", "好友【一二三四..】邀请您加入【abcd】", 21},
      {"ab", "cd", "ef", "好友【ab】邀请您加入【cd】", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(InviteText(c.name, c.full, c.game), c.want);
    EXPECT_EQ(CharCount(c.want), c.count);
  }
}

TEST(RelayText, OnlyOneGameNameGivesTheOnlineText) {
  EXPECT_EQ(RelayText("ab", "full", ""), "好友【ab】邀您上线来玩游戏啦~");
  EXPECT_EQ(RelayText("ab", "", "game"), "好友【ab】邀您上线来玩游戏啦~");
  EXPECT_EQ(RelayText("ab", "full", "game"), "好友【ab】邀请您加入【full】");
}

TEST(RelayText, InvalidUTF8CountsByteByByte) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    size_t count;
    std::string first4;
  } cases[] = {
      {"a\xff"
       "b",
       3, "a" + kFFFD + "b"},
      {"\xff\xfe"
       "abc",
       5, kFFFD + kFFFD + "ab"},
      // A sequence cut short, a surrogate and an overlong form: each byte is one character.
      {"\xe4\xbd", 2, kFFFD + kFFFD},
      {"\xed\xa0\x80"
       "x",
       4, kFFFD + kFFFD + kFFFD + "x"},
      {"\xc0\xaf", 2, kFFFD + kFFFD},
      {"一\xf0\x9f\x98\x80二三四", 5, "一\xf0\x9f\x98\x80二三"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(CharCount(c.text), c.count);
    EXPECT_EQ(FirstChars(c.text, 4), c.first4);
  }
  // Seven characters of which three are invalid bytes: cut, the invalid ones as U+FFFD.
  EXPECT_EQ(OnlineText("\xff"
                       "ab\xfe"
                       "cd\xfd"),
            "好友【" + kFFFD + "ab" + kFFFD + "..】邀您上线来玩游戏啦~");
}

// A ledger ttl that an entry could outlive its request's retries (and its hold up to the max
// age) and a take-over with is raised to cover them; off stays off.
TEST(LedgerTtlTest, AShortTtlIsRaisedToTheBudgetAndTheTakeOverMargin) {
  struct Case {
    int64_t ttl;
    int64_t budget;
    int64_t kept;
    int64_t maxAge = 0;
  } cases[] = {
      {3600, 60, 3600},
      {0, 60, 0},
      {30, 60, 60 + kLedgerTakeOverMargin.count()},
      {300, 600, 600 + kLedgerTakeOverMargin.count()},
      {360, 60, 360},
      // The defaults: an hour's hold and the margin outlast an hour's ttl.
      {3600, 60, 3600 + kLedgerTakeOverMargin.count(), 3600},
      {7200, 60, 7200, 3600},
      {30, 600, 600 + kLedgerTakeOverMargin.count(), 120},
      // A zero budget holds nothing.
      {360, 0, 360, 3600},
      {0, 60, 0, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ttl << " " << c.budget << " " << c.maxAge);
    EXPECT_EQ(LedgerTtl(c.ttl, c.budget, c.maxAge).count(), c.kept);
  }
}

}  // namespace
}  // namespace kafkagetui
