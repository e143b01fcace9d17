// A real worker killed and restarted while a stream of numbered push requests flows through its
// consumer group. After the last restart every request has reached VelPush; a request pushed
// again is one that a SIGKILL caught in hand or before its offset was committed; an orderly
// stop (SIGINT, SIGTERM) leaves nothing to push again. It runs with one request in hand at a
// time and with a pool of twelve. With the push ledger (the default) a SIGKILL repeats at most
// the pushes in flight at that instant, answered by VelPush but not yet written to the ledger;
// a run without it shows how many come again otherwise.
//
// A SIGKILL leaves the dead member in the group until its session (the tests' 6 s) ends, and the
// broker holds the next member's join until then: each SIGKILL round costs some seconds. The
// suite runs PW_RESTART_KILLS of them (2 unless set); scripts/restart-rounds runs 12.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include "lib/record/print.h"

#include "testing/env.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using namespace std::chrono_literals;
using reliability::Producer;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr int64_t kUser = 7;
// Well below what the worker handles in a second, so it keeps up between the restarts.
constexpr auto kRequestGap = 60ms;
// Only a hung worker or broker reaches these.
constexpr auto kFirstPushLimit = 120s;
// At most this long without a new push while the last worker drains the backlog.
constexpr auto kDrainLimit = 60s;

int killRounds() {
  const char* v = std::getenv("PW_RESTART_KILLS");
  if (v == nullptr || *v == '\0') return 2;
  return std::max(1, std::atoi(v));
}

// How each worker but the last ends: SIGKILL rounds with a SIGINT round after the first and a
// SIGTERM round after the second. The last worker, which handles what is left, ends with
// SIGTERM too.
std::vector<int> roundSignals(int kills) {
  std::vector<int> out;
  for (int i = 0; i < kills; ++i) {
    out.push_back(SIGKILL);
    if (i == 0) out.push_back(SIGINT);
    if (i == 1 && kills > 2) out.push_back(SIGTERM);
  }
  return out;
}

// The request numbers of the pushes recorded from index `from` on, in arrival order.
std::vector<int64_t> pushedNumbers(fakevelpush::FakeVelPush& velpush, size_t from = 0) {
  std::vector<int64_t> out;
  const auto requests = velpush.Requests(kAliasPath);
  for (size_t i = from; i < requests.size(); ++i) {
    auto body = nlohmann::json::parse(requests[i].body, nullptr, false);
    const std::string content = body.is_discarded()
                                    ? std::string()
                                    : body["message"]["notification"]["content"].get<std::string>();
    EXPECT_TRUE(content.starts_with("req-")) << requests[i].body;
    if (content.starts_with("req-")) out.push_back(std::stoll(content.substr(4)));
  }
  return out;
}

// Produces one numbered request every kRequestGap until stopped.
class Stream {
 public:
  Stream(const std::string& brokers, const std::string& topic)
      : producer_(brokers, topic), thread_([this](std::stop_token stop) { run(stop); }) {}

  // Stops producing; the number of requests written.
  int64_t Stop() {
    thread_.request_stop();
    thread_.join();
    EXPECT_TRUE(producer_.Flush());
    return next_;
  }
  std::map<int64_t, int64_t> Offsets() const { return producer_.Offsets(); }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::string value = record::Sprintf(
          R"({"game_user_id":[%d],"title":"restart","content":"req-%d"})", kUser, next_.load());
      if (!producer_.Queue(value, next_)) return;
      ++next_;
      std::this_thread::sleep_for(kRequestGap);
    }
  }

  Producer producer_;
  std::atomic<int64_t> next_{0};
  std::jthread thread_;
};

struct RoundResult {
  int sig = 0;
  size_t firstPush = 0;  // index of the round's first push among all pushes
  size_t endPush = 0;    // one past its last
  int64_t committed = -1;
  double secondsToFirstPush = 0;
  Clock::time_point signalled;
};

// Around a SIGKILL, a push may have been answered without its ledger key written yet: the
// answer's way back, one Redis round trip, and the signal's delivery.
constexpr auto kInFlightMargin = 50ms;

// One worker after the other on the stream, each ended by its round's signal.
void restartRounds(int64_t concurrency, std::optional<int64_t> ledgerTtl) {
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(kUser, 1001, 0, "restart");
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-restart", "secret-restart"}}};
  options.logLevel = 1;  // errors and warnings: the stream would fill the output otherwise
  options.concurrency = concurrency;
  options.ledgerTtlSeconds = ledgerTtl;
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  auto& velpush = stack.VelPush();
  // Each push takes a moment, so kills often find a request in hand.
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Slow(15ms));
  auto pushes = [&] { return velpush.Requests(kAliasPath).size(); };

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(100, 1500);
  Stream stream(*brokers, stack.Options().topic);
  const std::vector<int> signals = roundSignals(killRounds());
  std::vector<RoundResult> rounds;
  int64_t total = -1;
  for (size_t k = 0; k <= signals.size(); ++k) {
    const bool last = k == signals.size();
    RoundResult r;
    r.sig = last ? SIGTERM : signals[k];
    r.firstPush = pushes();
    const auto start = Clock::now();
    Worker worker(stack.Dir(), stack.Environment());
    while (pushes() <= r.firstPush && Clock::now() < start + kFirstPushLimit) {
      worker.ReadFor(100ms);
    }
    ASSERT_GT(pushes(), r.firstPush) << "round " << k << ": no push within the limit\n"
                                     << worker.Out() << worker.Err();
    r.secondsToFirstPush = std::chrono::duration<double>(Clock::now() - start).count();
    if (last) {
      // The last worker handles what is left.
      total = stream.Stop();
      ASSERT_GT(total, 0);
      // The backlog grows with the rounds, so the limit is on a stall, not on the whole drain.
      auto deadline = Clock::now() + kDrainLimit;
      size_t seen = 0;
      for (;;) {
        const auto all = pushedNumbers(velpush);
        const size_t unique = std::set<int64_t>(all.begin(), all.end()).size();
        if (unique == static_cast<size_t>(total)) break;
        if (unique > seen) {
          seen = unique;
          deadline = Clock::now() + kDrainLimit;
        }
        ASSERT_LT(Clock::now(), deadline)
            << "not every request was pushed: " << unique << " of " << total << "\n"
            << worker.Err();
        worker.ReadFor(200ms);
      }
    } else {
      worker.ReadFor(std::chrono::milliseconds(pause(random)));
    }
    r.signalled = Clock::now();
    worker.Signal(r.sig);
    const int status = worker.Wait();
    if (r.sig == SIGKILL) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status << worker.Err();
      EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Out() << worker.Err();
    }
    // A push sent just before the end may still be on its way into the fake's record.
    std::this_thread::sleep_for(300ms);
    r.endPush = pushes();
    r.committed =
        reliability::CommittedOffset(*brokers, stack.Options().group, stack.Options().topic);
    rounds.push_back(r);
    std::printf("round %d %s: first push after %.1fs, %d pushes, committed %d\n",
                static_cast<int>(k), strsignal(r.sig), r.secondsToFirstPush,
                static_cast<int>(r.endPush - r.firstPush), static_cast<int>(r.committed));
    std::fflush(stdout);
  }

  const auto offsets = stream.Offsets();
  ASSERT_EQ(offsets.size(), static_cast<size_t>(total));
  const std::vector<int64_t> all = pushedNumbers(velpush);
  ASSERT_EQ(all.size(), rounds.back().endPush);
  const std::set<int64_t> unique(all.begin(), all.end());
  ASSERT_EQ(unique.size(), static_cast<size_t>(total));
  EXPECT_EQ(*unique.begin(), 0);
  EXPECT_EQ(*unique.rbegin(), total - 1);

  // Round by round: what each worker pushed, and what had been pushed up to its end.
  std::vector<std::set<int64_t>> pushedBy(rounds.size());
  std::vector<std::set<int64_t>> pushedUpTo(rounds.size());
  size_t repeated = 0;
  for (size_t k = 0; k < rounds.size(); ++k) {
    const std::set<int64_t> earlier = k == 0 ? std::set<int64_t>() : pushedUpTo[k - 1];
    for (size_t i = rounds[k].firstPush; i < rounds[k].endPush; ++i) {
      const int64_t n = all[i];
      SCOPED_TRACE(record::Sprintf("request %d (offset %d), round %d", n, offsets.at(n), k));
      EXPECT_TRUE(pushedBy[k].insert(n).second) << "pushed twice by one worker";
      if (!earlier.contains(n)) continue;
      ++repeated;
      // Pushed again: a SIGKILL before found it pushed (or in hand) but not committed.
      bool explained = false;
      for (size_t j = 0; j < k; ++j) {
        explained |= rounds[j].sig == SIGKILL && pushedUpTo[j].contains(n) &&
                     offsets.at(n) >= rounds[j].committed;
      }
      EXPECT_TRUE(explained) << "pushed again though no SIGKILL found it uncommitted";
    }
    pushedUpTo[k] = earlier;
    pushedUpTo[k].insert(pushedBy[k].begin(), pushedBy[k].end());
    // An orderly stop commits everything its worker handled: nothing of it comes again. What a
    // killed worker before it pushed beyond the commit and this one had not reached yet is
    // still to come, rightly.
    if (rounds[k].sig != SIGKILL) {
      for (int64_t n : pushedBy[k]) {
        EXPECT_LT(offsets.at(n), rounds[k].committed)
            << "request " << n << " not committed by the " << strsignal(rounds[k].sig)
            << " of round " << k;
      }
    }
    if (k > 0) {
      EXPECT_GE(rounds[k].committed, rounds[k - 1].committed) << "round " << k;
    }
  }
  for (size_t k = 0; k + 1 < rounds.size(); ++k) {
    if (rounds[k].sig == SIGKILL) continue;
    for (size_t later = k + 1; later < rounds.size(); ++later) {
      for (int64_t n : pushedBy[k]) {
        EXPECT_FALSE(pushedBy[later].contains(n))
            << "request " << n << " of the " << strsignal(rounds[k].sig) << " round " << k
            << " pushed again in round " << later;
      }
    }
  }
  // The pushes a SIGKILL caught between VelPush's answer and the ledger's write, at most.
  const auto requests = velpush.Requests(kAliasPath);
  size_t inFlight = 0;
  for (const RoundResult& r : rounds) {
    if (r.sig != SIGKILL) continue;
    for (size_t i = r.firstPush; i < r.endPush; ++i) {
      inFlight += requests[i].arrived <= r.signalled + kInFlightMargin &&
                  requests[i].answered >= r.signalled - kInFlightMargin;
    }
  }
  std::printf("%d requests, %d pushes, %d pushed again after a SIGKILL, %d in flight at the kills\n",
              static_cast<int>(total), static_cast<int>(all.size()), static_cast<int>(repeated),
              static_cast<int>(inFlight));
  const bool ledger = !ledgerTtl || *ledgerTtl > 0;
  if (ledger) {
    EXPECT_LE(repeated, inFlight) << "the ledger let pushes come again that were not in flight";
  }

  // One partition: however many requests a worker may hold, none began before the one ahead
  // of it had been answered.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].arrived, requests[i - 1].answered)
        << "push " << i << " began before push " << i - 1 << " was answered";
  }
}

// One setting of the rounds, named in the output and in every failure.
void restartRoundsNamed(int64_t concurrency, std::optional<int64_t> ledgerTtl) {
  const std::string name = record::Sprintf("concurrency %d, ledger %s", concurrency,
                                           ledgerTtl && *ledgerTtl == 0 ? "off" : "on");
  SCOPED_TRACE(name);
  std::printf("%s\n", name.c_str());
  restartRounds(concurrency, ledgerTtl);
}

// Each setting is a test of its own, so ctest runs them side by side: the rounds mostly wait for
// the broker.
TEST(ReliabilityRestartTest, KilledAndStoppedWorkersLoseNothingAndRepeatOnlyUncommitted) {
  restartRoundsNamed(1, std::nullopt);
}

TEST(ReliabilityRestartTest, KilledAndStoppedWorkersLoseNothingAndRepeatOnlyUncommittedTwelveInHand) {
  restartRoundsNamed(12, std::nullopt);
}

TEST(ReliabilityRestartTest, KilledAndStoppedWorkersLoseNothingAndRepeatOnlyUncommittedNoLedger) {
  restartRoundsNamed(1, 0);
}

}  // namespace
