// The soak: one real worker for PW_SOAK_MINUTES (60 unless set) of mixed traffic - requests
// naming users on several packs, broadcasts, WeChat relays, bad input - with a settings change
// and a pack file change every minute (one pack's secret with it, so its VelPush client is
// replaced each time). Every 10 s it samples the worker's resident memory and
// open file descriptors; after a warm-up both must stay flat. Not part of the suite (it runs
// for an hour): scripts/soak [MINUTES] builds it, starts the test services and runs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "lib/record/print.h"

#include "testing/env.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using namespace std::chrono_literals;
using reliability::Figures;
using reliability::ProcessFigures;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kUsers = 400;
constexpr auto kRequestGap = 50ms;
constexpr auto kSampleEvery = 10s;
constexpr auto kChangeEvery = 60s;

// Unset or empty gives 60. Text that atof cannot read gives 0, which the lower bound turns into
// one minute; fractions work, so "2.5" runs for 150 s.
double minutes() {
  const char* v = std::getenv("PW_SOAK_MINUTES");
  return v != nullptr && *v != '\0' ? std::max(1.0, std::atof(v)) : 60.0;
}

// The round number goes into the title, the contents and the secret of 1003-0 only. The secrets of
// 0-0 and 1001-0 stay the same from round to round, so a change touches one set of credentials and
// leaves the other two as they were.
std::string packFile(int round) {
  return record::Sprintf(
      "title: Club %d\n"
      "content: {\"1\": \"XXXXX is waiting %d\", \"2\": \"come back, says XXXXX\"}\n"
      "velpushdata:\n"
      "  \"0-0\": {appid: app-soak-0, secret: soak-secret-0}\n"
      "  \"1001-0\": {appid: app-soak-1001, secret: soak-secret-1001}\n"
      "  \"1003-0\": {appid: app-soak-1003, secret: soak-secret-1003-%d}\n",
      round, round, round);
}

// Adds up the files directly in the directory, without descending. A directory that cannot be
// opened gives 0, since the error code leaves the loop with nothing to visit.
int64_t logBytes(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += static_cast<int64_t>(e.file_size(ec));
  return n;
}

TEST(ReliabilitySoak, MixedTrafficWithChangesKeepsMemoryAndDescriptorsFlat) {
  const auto length = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::ratio<60>>(minutes()));
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  // Far above the ids 1 to 450 that the traffic draws from, so the inviter's row cannot collide
  // with a numbered user.
  const int64_t inviter = 6000000 + ::getpid() % 100000;
  db.AddUser(inviter, 1001, 0, "inviter");
  for (int i = 1; i <= kUsers; ++i) {
    // Three packs and users whose app has no pack of its own; every fifth one not on VelPush.
    static const int64_t kApps[] = {1001, 1003, 2000, 1002};
    db.Exec(record::Sprintf(
        "INSERT INTO club_user (user_id, user_name, app_id, channel_id) VALUES (%d, 'u%d', %d, 0)",
        i, i, kApps[i % 4]));
    // Ids divisible by 5 get no club_velpush row, which leaves 320 of the 400 users flagged.
    if (i % 5 != 0) {
      db.Exec(record::Sprintf("INSERT INTO club_velpush (user_id, is_velpush) VALUES (%d, 1)", i));
    }
  }
  StackOptions options;
  options.brandID = 1;
  options.mysqlDatabase = db.Name();
  options.logLevel = 2;
  options.packs = {{"0-0", {"app-soak-0", "soak-secret-0"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  std::string yaml = stack.SettingsYAML();
  // The count 15 is the length of "savefile: false". The text must be present in the settings:
  // replace throws when find returns npos.
  yaml.replace(yaml.find("savefile: false"), 15, "savefile: true");
  stack.ServeSettings(yaml);
  // The temporary stream closes at the end of the statement, so the pack file is complete before
  // the worker starts.
  std::ofstream(stack.Dir() / "getui_test.yaml") << packFile(0);
  auto& velpush = stack.VelPush();
  velpush.SetRecordLimit(1000);
  velpush.SetExpireIn(60);  // a token renewal about every minute
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);

  Worker worker(stack.Dir(), stack.Environment());
  ASSERT_TRUE(worker.WaitForOutput("】setting: ")) << worker.Out() << worker.Err();
  reliability::Producer producer(*brokers, stack.Options().topic);
  // A fixed seed repeats the same order of requests from run to run; how many of them are sent
  // still depends on timing.
  std::mt19937 random(12345);
  // Ids 401 to 450 have no row in club_user, so about one pick in nine names an unknown user.
  auto user = [&] { return std::uniform_int_distribution<int>(1, kUsers + 50)(random); };
  auto next = [&]() -> std::string {
    // One draw from 0 to 99 sets the mix: 55% named users, 10% broadcasts, 20% relays, 14%
    // malformed requests and 1% with a large body.
    const int kind = std::uniform_int_distribution<int>(0, 99)(random);
    if (kind < 55) {
      std::string ids;
      // Kinds 0 to 4 may name up to 400 users, the others up to 12. Ids are drawn independently,
      // so one list can hold the same user twice.
      const int n = std::uniform_int_distribution<int>(1, kind < 5 ? 400 : 12)(random);
      for (int i = 0; i < n; ++i) ids += (i ? "," : "") + std::to_string(user());
      return record::Sprintf(R"({"game_user_id":[%s],"from_game_user_id":%d,"club_friends_id":%d,)"
                             R"("union":3,"cmd":"pelomi1003://openClub?clubid=21001"})",
                             ids, inviter, 21000 + kind);
    }
    if (kind < 65) {
      return R"({"push_to_all":true,"push_to_all_data":["0-0","1003-0","0-"],"title":"all",)"
             R"("content":"broadcast"})";
    }
    if (kind < 85) {
      // A relay; the subscriptions it marks come back for later relays.
      const int u = user();
      // The template comes from kind, 65 to 84, so a user can get 20 different ones. IGNORE keeps
      // a repeated row from being an SQL error, which Exec would report as a test failure.
      db.Exec(record::Sprintf(
          "INSERT IGNORE INTO wechat_subscription_log (user_id, app_id, channel_id, template_id, "
          "tag, open_id) VALUES (%d, 1001, 0, 't%d', 'club', 'open-%d')",
          u, kind, u));
      return record::Sprintf(
          R"({"game_user_id":[%d],"from_game_user_id":%d,"sub_page":"pages/club",)"
          R"("sub_game":"牌","sub_fullgame":"牌局大赛"})",
          u, inviter);
    }
    // Odd kinds send text that is not JSON; even ones send valid JSON whose game_user_id is a
    // string instead of a list.
    if (kind < 99) return kind % 2 ? "not json" : R"({"game_user_id":"1"})";
    return R"({"game_user_id":[1],"content":")" + std::string(64 * 1024, 'x') + "\"}";
  };

  const auto start = Clock::now();
  // A fifth of the run, but at most two minutes: a 60 minute run warms up for 2 minutes, a 5
  // minute run for 1 minute, a 1 minute run for 12 s.
  const auto warm = start + std::min<Clock::duration>(2min, length / 5);
  auto nextSample = start;
  auto nextChange = start + kChangeEvery;
  std::vector<std::pair<double, ProcessFigures>> samples;
  int changes = 0;
  int64_t produced = 0;
  while (Clock::now() < start + length) {
    // Partition -1 leaves the choice to the client's partitioner. The number -1 means unnumbered,
    // so the producer's offset map does not grow over the run.
    ASSERT_TRUE(producer.Queue(next(), -1));
    ++produced;
    // Reading the output is also the loop's pause, which holds traffic to about 20 requests a
    // second at most.
    ASSERT_TRUE(worker.ReadFor(kRequestGap)) << "the worker ended\n" << worker.Err();
    // Drops the collected output above 8 MiB, so the test process does not itself grow for the
    // whole run.
    if (worker.Out().size() > (8u << 20)) worker.ClearOutput();
    if (Clock::now() >= nextChange) {
      ++changes;
      // Each change starts from the first settings, not the previous ones, so the texts searched
      // for below are still there. The counts 14 and 8 are the lengths of those texts.
      std::string changed = yaml;
      changed.replace(changed.find("run_mode: test"), 14,
                      record::Sprintf("run_mode: soak-%d", changes));
      changed.replace(changed.find("level: 2"), 8, changes % 2 ? "level: 3" : "level: 2");
      stack.ServeSettings(changed);
      const fs::path pack = stack.Dir() / "getui_test.yaml";
      // The new pack is written beside the old one and renamed over it. A rename within a
      // directory is atomic, so a reader finds either the old file or the whole new one, not a
      // half-written one.
      std::ofstream(pack.string() + ".new") << packFile(changes);
      fs::rename(pack.string() + ".new", pack);
      // Advances from the planned time rather than from now, so a slow pass does not shift the
      // later changes.
      nextChange += kChangeEvery;
    }
    if (Clock::now() >= nextSample) {
      const auto f = Figures(worker.Pid());
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      samples.emplace_back(at, f);
      std::printf(
          "soak %6.0fs  RSS %7lld KiB  fds %3lld  requests %7lld  tokens %4zu  log %lld KiB\n", at,
          static_cast<long long>(f.rssKiB), static_cast<long long>(f.fds),
          static_cast<long long>(produced), velpush.Tokens().size(),
          static_cast<long long>(logBytes(stack.Dir() / "log") >> 10));
      std::fflush(stdout);
      nextSample += kSampleEvery;
    }
  }
  ASSERT_TRUE(producer.Flush());
  // Gives the worker time to work on the last requests before it is told to stop.
  worker.ReadFor(5s);
  worker.Signal(SIGTERM);
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << worker.Err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Err();

  // Flat: after the warm-up, no sample far above the first one after it.
  const double warmAt = std::chrono::duration<double>(warm - start).count();
  // Samples start at 0 s and come about every 10 s, so with a 12 s warm-up the baseline is the one
  // taken near 20 s.
  auto first = std::find_if(samples.begin(), samples.end(),
                            [&](const auto& s) { return s.first >= warmAt; });
  ASSERT_NE(first, samples.end()) << "the run was too short for a sample after the warm-up";
  int64_t maxRss = 0;
  int64_t maxFds = 0;
  for (auto it = first; it != samples.end(); ++it) {
    maxRss = std::max(maxRss, it->second.rssKiB);
    maxFds = std::max(maxFds, it->second.fds);
  }
  const ProcessFigures base = first->second;
  const ProcessFigures last = samples.back().second;
  std::printf(
      "soak: %d changes, %lld requests; after the warm-up RSS %lld -> %lld KiB (max %lld),"
      " fds %lld -> %lld (max %lld)\n",
      changes, static_cast<long long>(produced), static_cast<long long>(base.rssKiB),
      static_cast<long long>(last.rssKiB), static_cast<long long>(maxRss),
      static_cast<long long>(base.fds), static_cast<long long>(last.fds),
      static_cast<long long>(maxFds));
  // Allows a quarter more plus 8 MiB: from a baseline of 40000 KiB the highest sample may reach
  // 58192 KiB. The maximum is tested, not the last sample, so a passing peak fails too.
  EXPECT_LE(maxRss, base.rssKiB + base.rssKiB / 4 + 8192) << "resident memory grows";
  EXPECT_LE(maxFds, base.fds + 4) << "file descriptors leak";
}

}  // namespace
