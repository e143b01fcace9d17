// The scheduler against a fake source of partitions, without a broker: the order within a
// partition, one request in hand per partition, the turn the partitions take, and what is
// committed when partitions are given up or the scope ends with requests in hand, within its
// grace or beyond it.
#include "pkg/kafka/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/locks/locks.h"

#include "pkg/kafka/testdata/log_capture.h"

namespace {

using namespace std::chrono_literals;
using kafka::PartitionKey;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 30s;
const std::string kTopic = "t";

PartitionKey part(int32_t p) { return {kTopic, p}; }

// Messages per partition, taken in offset order; the order of the calls that found one is the
// order of the hand-outs. Like the client, it notifies the wakeup when messages arrive for a
// partition that had none waiting.
class FakeSource : public kafka::Source {
 public:
  explicit FakeSource(kafka::Wakeup& wakeup) : wakeup_(wakeup) {}

  // n more messages on partition p.
  void Add(int32_t p, int n) {
    bool wasEmpty = false;
    {
      locks::MutexLock lock(mu_);
      std::vector<int64_t>& list = waiting_[part(p)];
      wasEmpty = list.empty();
      for (int i = 0; i < n; ++i) list.push_back(nextOffset_[p]++);
      addedAt_[p] = handedOut_.size();
    }
    if (wasEmpty && n > 0) wakeup_.Notify();
    locks::MutexLock lock(mu_);
    toldAt_[p] = handedOut_.size();
  }
  // Runs `then` once `count` messages have been handed out, within that hand-out.
  void After(size_t count, std::function<void()> then) {
    locks::MutexLock lock(mu_);
    afterCount_ = count;
    after_ = std::move(then);
  }

  std::unique_ptr<kafka::Taken> Next(const PartitionKey& key) override {
    std::function<void()> then;
    auto out = std::make_unique<kafka::Taken>();
    {
      locks::MutexLock lock(mu_);
      std::vector<int64_t>& list = waiting_[key];
      if (list.empty()) return nullptr;
      out->message.Topic = key.first;
      out->message.Partition = key.second;
      out->message.Offset = list.front();
      out->message.Value = std::to_string(key.second) + "-" + std::to_string(list.front());
      list.erase(list.begin());
      handedOut_.push_back(key.second);
      if (after_ && handedOut_.size() == afterCount_) then = std::exchange(after_, nullptr);
    }
    if (then) then();
    return out;
  }

  void Store(const kafka::Taken& t) override {
    locks::MutexLock lock(mu_);
    int64_t& stored = stored_[t.message.Partition];
    if (t.message.Offset + 1 <= stored) outOfOrder_ = true;
    stored = t.message.Offset + 1;
  }

  void Commit() override {
    locks::MutexLock lock(mu_);
    commits_.push_back(stored_);
  }

  std::string Name() const override { return "fake member"; }

  // How many messages had been handed out when partition p last got more, and once the
  // scheduler had been told of it (the wakeup notified).
  std::pair<size_t, size_t> AddedAndToldAt(int32_t p) const {
    locks::MutexLock lock(mu_);
    return {addedAt_.at(p), toldAt_.at(p)};
  }
  // The partitions in the order their messages were handed out.
  std::vector<int32_t> HandedOut() const {
    locks::MutexLock lock(mu_);
    return handedOut_;
  }
  size_t Waiting(int32_t p) {
    locks::MutexLock lock(mu_);
    return waiting_[part(p)].size();
  }
  std::map<int32_t, int64_t> Stored() const {
    locks::MutexLock lock(mu_);
    return stored_;
  }
  std::vector<std::map<int32_t, int64_t>> Commits() const {
    locks::MutexLock lock(mu_);
    return commits_;
  }
  bool OutOfOrder() const {
    locks::MutexLock lock(mu_);
    return outOfOrder_;
  }

 private:
  kafka::Wakeup& wakeup_;
  mutable locks::Mutex mu_;
  std::map<PartitionKey, std::vector<int64_t>> waiting_ PW_GUARDED_BY(mu_);
  std::map<int32_t, int64_t> nextOffset_ PW_GUARDED_BY(mu_);
  std::vector<int32_t> handedOut_ PW_GUARDED_BY(mu_);
  std::map<int32_t, size_t> addedAt_ PW_GUARDED_BY(mu_);
  std::map<int32_t, size_t> toldAt_ PW_GUARDED_BY(mu_);
  size_t afterCount_ PW_GUARDED_BY(mu_) = 0;
  std::function<void()> after_ PW_GUARDED_BY(mu_);
  std::map<int32_t, int64_t> stored_ PW_GUARDED_BY(mu_);
  std::vector<std::map<int32_t, int64_t>> commits_ PW_GUARDED_BY(mu_);
  bool outOfOrder_ PW_GUARDED_BY(mu_) = false;
};

// What the handler was given, from the workers: the offsets of each partition in the order
// they began, how many requests were in hand at most, and whether two of one partition ever
// were. A request whose value is held waits until it is let go.
class Handled {
 public:
  kafka::Handler Handler(std::chrono::microseconds takes = 0us) {
    return [this, takes](const kafka::Message& m) -> std::pair<bool, record::Error> {
      {
        locks::UniqueLock lock(mu_);
        if (++inHand_[m.Partition] > 1) twoInHand_ = true;
        peak_ = std::max(peak_, ++now_);
        offsets_[m.Partition].push_back(m.Offset);
        tenures_[m.Partition].push_back(m.Tenure);
        changed_.notify_all();
        changed_.wait_for(lock.native(), kLimit,
                          [&]() PW_REQUIRES(mu_) { return !held_.count(m.Value); });
      }
      std::this_thread::sleep_for(takes);
      locks::MutexLock lock(mu_);
      --inHand_[m.Partition];
      --now_;
      ++ended_;
      changed_.notify_all();
      return {true, record::Error()};
    };
  }

  void Hold(const std::string& value) {
    locks::MutexLock lock(mu_);
    held_.insert(value);
  }
  void Release(const std::string& value) {
    locks::MutexLock lock(mu_);
    held_.erase(value);
    changed_.notify_all();
  }
  // Waits until `n` requests are in hand at once.
  bool WaitInHand(int n) {
    locks::UniqueLock lock(mu_);
    return changed_.wait_for(lock.native(), kLimit, [&]() PW_REQUIRES(mu_) { return now_ >= n; });
  }

  std::map<int32_t, std::vector<int64_t>> Offsets() const {
    locks::MutexLock lock(mu_);
    return offsets_;
  }
  // The Message::Tenure of each partition's requests, in the order they began.
  std::map<int32_t, std::vector<uint64_t>> Tenures() const {
    locks::MutexLock lock(mu_);
    return tenures_;
  }
  size_t Ended() const {
    locks::MutexLock lock(mu_);
    return ended_;
  }
  // Requests in the handler now.
  int InHand() const {
    locks::MutexLock lock(mu_);
    return now_;
  }
  int Peak() const {
    locks::MutexLock lock(mu_);
    return peak_;
  }
  bool TwoInHand() const {
    locks::MutexLock lock(mu_);
    return twoInHand_;
  }

 private:
  mutable locks::Mutex mu_;
  std::condition_variable changed_;
  std::map<int32_t, int> inHand_ PW_GUARDED_BY(mu_);
  std::map<int32_t, std::vector<int64_t>> offsets_ PW_GUARDED_BY(mu_);
  std::map<int32_t, std::vector<uint64_t>> tenures_ PW_GUARDED_BY(mu_);
  std::set<std::string> held_ PW_GUARDED_BY(mu_);
  int now_ PW_GUARDED_BY(mu_) = 0;
  int peak_ PW_GUARDED_BY(mu_) = 0;
  size_t ended_ PW_GUARDED_BY(mu_) = 0;
  bool twoInHand_ PW_GUARDED_BY(mu_) = false;
};

// The count of requests in hand as the entry keeps it.
class Count : public kafka::RequestCount {
 public:
  void Add() override {
    locks::MutexLock lock(mu_);
    ++n_;
  }
  void Done() override {
    locks::MutexLock lock(mu_);
    --n_;
  }
  int Now() const {
    locks::MutexLock lock(mu_);
    return n_;
  }

 private:
  mutable locks::Mutex mu_;
  int n_ PW_GUARDED_BY(mu_) = 0;
};

// The scheduler with its source and handler, driven by the test thread as the consumer loop
// drives it.
class SchedulerTest : public testing::Test {
 protected:
  // A fresh scheduler, source and handler (the last ones' requests drained first).
  void Start(size_t workers, int partitions, std::chrono::microseconds takes = 0us) {
    TearDown();
    scope_ = std::stop_source();
    source_ = std::make_unique<FakeSource>(wakeup_);
    handled_ = std::make_unique<Handled>();
    handler_ = handled_->Handler(takes);
    scheduler_ = std::make_unique<kafka::Scheduler>(workers, *source_, handler_, wakeup_, &count_,
                                                    "g_sched", scope_.get_token());
    std::vector<PartitionKey> all;
    for (int p = 0; p < partitions; ++p) all.push_back(part(p));
    scheduler_->Assign(all);
  }

  // Hands out and takes in until done() holds; false at the limit.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kLimit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      scheduler_->Dispatch();
      scheduler_->Wait(Clock::now() + 5ms);
    }
    return true;
  }

  // What the loop does once the scope has ended: waits for the requests in hand.
  void Drain() {
    while (scheduler_->Busy()) scheduler_->Wait(Clock::now() + 5ms);
  }

  void TearDown() override {
    scope_.request_stop();
    if (scheduler_) Drain();
    scheduler_.reset();
  }

  std::unique_ptr<FakeSource> source_;
  std::unique_ptr<Handled> handled_;
  kafka::Handler handler_;
  kafka::Wakeup wakeup_;
  Count count_;
  std::stop_source scope_;
  std::unique_ptr<kafka::Scheduler> scheduler_;
};

// Every message handled once, each partition's in offset order and never two of one partition
// at once, at most as many at once as there are workers, and the stored offsets in order.
TEST_F(SchedulerTest, EachPartitionInOrderOneInHandAtATime) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 25;
  for (size_t workers : {1, 3, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    Start(workers, kPartitions, 300us);
    for (int p = 0; p < kPartitions; ++p) source_->Add(p, kPerPartition);
    ASSERT_TRUE(RunUntil([&] { return handled_->Ended() == kPartitions * kPerPartition; }));
    Drain();

    std::vector<int64_t> want(kPerPartition);
    for (int i = 0; i < kPerPartition; ++i) want[i] = i;
    for (const auto& [p, offsets] : handled_->Offsets()) EXPECT_EQ(offsets, want) << p;
    EXPECT_FALSE(handled_->TwoInHand());
    EXPECT_LE(handled_->Peak(), static_cast<int>(std::min<size_t>(workers, kPartitions)));
    if (workers > 1) {
      EXPECT_GE(handled_->Peak(), 2);
    }
    EXPECT_FALSE(source_->OutOfOrder());
    std::map<int32_t, int64_t> stored;
    for (int p = 0; p < kPartitions; ++p) stored[p] = kPerPartition;
    EXPECT_EQ(source_->Stored(), stored);
    EXPECT_EQ(count_.Now(), 0);
  }
}

// A steady backlog on the lowest partitions keeps none of the others waiting: a partition with
// a message waiting gets it handed out before any other partition gets two, whether it had one
// from the start or one arrives in the middle of the backlog.
TEST_F(SchedulerTest, PartitionsWithAMessageWaitingAreServedInTurn) {
  constexpr int kPartitions = 6;
  constexpr int kBacklog = 40;
  constexpr size_t kLateAfter = 30;  // hand-outs before partition 5 gets its message
  for (size_t workers : {1, 2, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    Start(workers, kPartitions);
    source_->Add(0, kBacklog);
    source_->Add(1, kBacklog);
    for (int p = 2; p < kPartitions - 1; ++p) source_->Add(p, 1);
    source_->After(kLateAfter, [this] { source_->Add(kPartitions - 1, 1); });
    const size_t total = 2 * kBacklog + (kPartitions - 2);
    ASSERT_TRUE(RunUntil([&] { return handled_->Ended() == total; }));

    const std::vector<int32_t> order = source_->HandedOut();
    ASSERT_EQ(order.size(), total);
    auto firstOf = [&](int32_t p, size_t from) {
      return static_cast<size_t>(std::find(order.begin() + from, order.end(), p) - order.begin());
    };
    for (int p = 2; p < kPartitions - 1; ++p) {
      EXPECT_LT(firstOf(p, 0), static_cast<size_t>(kPartitions))
          << "partition " << p << " in " << testing::PrintToString(order);
    }
    // Counted from the hand-out at which the scheduler had been told of it: the worker whose
    // hand-out adds it runs on, and the others may hand out meanwhile, each of its own
    // partition, until the wakeup tells them.
    const auto [addedAt, toldAt] = source_->AddedAndToldAt(kPartitions - 1);
    ASSERT_GE(addedAt, kLateAfter);
    EXPECT_LT(firstOf(kPartitions - 1, addedAt), toldAt + kPartitions)
        << "added at " << addedAt << ", told at " << toldAt << " in "
        << testing::PrintToString(order);
    // One at a time, the backlog itself alternates between its two partitions once the others
    // are done.
    for (size_t i = kLateAfter + kPartitions; workers == 1 && i + 1 < order.size(); ++i) {
      EXPECT_NE(order[i], order[i + 1]) << "at " << i << " in " << testing::PrintToString(order);
    }
  }
}

// Every message names the holding of its partition it was handed out in: the same for a
// partition's messages while the member holds it, another one for each partition and for each
// time the group gives a partition back, and never one of an earlier scheduler's.
TEST_F(SchedulerTest, EachHoldingOfAPartitionHasATenureOfItsOwn) {
  Start(1, 2);
  source_->Add(0, 2);
  source_->Add(1, 1);
  ASSERT_TRUE(RunUntil([&] { return handled_->Ended() == 3; }));
  auto first = handled_->Tenures();
  ASSERT_EQ(first[0].size(), 2u);
  ASSERT_EQ(first[1].size(), 1u);
  EXPECT_NE(first[0][0], 0u);
  EXPECT_EQ(first[0][0], first[0][1]);
  EXPECT_NE(first[0][0], first[1][0]);

  scheduler_->Release({part(0)}, 20s);
  scheduler_->Assign({part(0)});
  source_->Add(0, 1);
  source_->Add(1, 1);
  ASSERT_TRUE(RunUntil([&] { return handled_->Ended() == 5; }));
  auto again = handled_->Tenures();
  std::set<uint64_t> seen(first[0].begin(), first[0].end());
  seen.insert(first[1][0]);
  EXPECT_EQ(seen.count(again[0][2]), 0u) << "a holding given back kept its tenure";
  EXPECT_EQ(again[1][1], first[1][0]) << "a partition held throughout changed its tenure";

  Start(1, 1);
  source_->Add(0, 1);
  ASSERT_TRUE(RunUntil([&] { return handled_->Ended() == 1; }));
  seen.insert(again[0][2]);
  EXPECT_EQ(seen.count(handled_->Tenures()[0][0]), 0u) << "a new scheduler reused a tenure";
}

// A rebalance takes a partition whose request is in hand: the release waits for that request,
// commits what it stored, and hands out nothing more of the partition; the others go on.
TEST_F(SchedulerTest, ReleaseWaitsForTheRequestInHandThenCommitsIt) {
  for (size_t workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    Start(workers, 2);
    source_->Add(0, 3);
    handled_->Hold("0-0");
    ASSERT_TRUE(RunUntil([&] { return handled_->Offsets()[0].size() == 1; }));

    std::jthread letGo([this] {
      std::this_thread::sleep_for(200ms);
      handled_->Release("0-0");
    });
    const auto start = Clock::now();
    scheduler_->Release({part(0)}, 20s);
    EXPECT_GE(Clock::now() - start, 150ms) << "did not wait for the request in hand";
    ASSERT_FALSE(source_->Commits().empty());
    EXPECT_EQ(source_->Commits().back()[0], 1) << "committed before the request in hand ended";

    source_->Add(1, 2);
    ASSERT_TRUE(RunUntil([&] { return handled_->Offsets()[1].size() == 2; }));
    EXPECT_EQ(handled_->Offsets()[0], std::vector<int64_t>{0}) << "handed out after the release";
    EXPECT_EQ(source_->Waiting(0), 2u);
  }
}

// A release and then a stop fall in the middle of steady streams, while each partition's worker
// goes from request to request on its own (as many workers as partitions or more) and while
// they pass through the hand-out (fewer): nothing of the released partition is handed out
// after the release, and when the group gives the partition back, its messages go on where
// they stopped: each handled once, in order, every one handled stored and none that was not,
// up to the stop.
TEST_F(SchedulerTest, ReleasesAndStopsInTheMiddleOfStreamsLoseAndRepeatNothing) {
  constexpr int kPartitions = 2;
  constexpr int kPerPartition = 2000;
  for (size_t workers : {1, 2, 4}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    Start(workers, kPartitions, 20us);
    for (int p = 0; p < kPartitions; ++p) source_->Add(p, kPerPartition);
    ASSERT_TRUE(RunUntil([&] { return handled_->Ended() >= 300; }));

    scheduler_->Release({part(0)}, 20s);
    const size_t handedOut = kPerPartition - source_->Waiting(0);
    EXPECT_EQ(handled_->Offsets()[0].size(), handedOut);
    ASSERT_FALSE(source_->Commits().empty());
    EXPECT_EQ(source_->Commits().back()[0], static_cast<int64_t>(handedOut));
    ASSERT_TRUE(RunUntil([&] { return handled_->Offsets()[1].size() >= handedOut + 100; }));
    EXPECT_EQ(kPerPartition - source_->Waiting(0), handedOut) << "handed out after the release";

    scheduler_->Assign({part(0)});
    ASSERT_TRUE(RunUntil([&] { return handled_->Offsets()[0].size() >= handedOut + 300; }));
    scope_.request_stop();
    Drain();
    std::map<int32_t, int64_t> stored;
    for (const auto& [p, offsets] : handled_->Offsets()) {
      std::vector<int64_t> want(offsets.size());
      for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i);
      EXPECT_EQ(offsets, want) << "partition " << p;
      // One taken from the source just as the stop came is left unmarked for the next owner.
      const size_t taken = kPerPartition - source_->Waiting(p);
      EXPECT_GE(taken, offsets.size()) << "partition " << p;
      EXPECT_LE(taken, offsets.size() + 1) << "partition " << p << ": taken and not handled";
      stored[p] = static_cast<int64_t>(offsets.size());
    }
    EXPECT_EQ(source_->Stored(), stored);
    EXPECT_LT(handled_->Ended(), static_cast<size_t>(kPartitions * kPerPartition))
        << "the stop came after the end: raise kPerPartition";
    EXPECT_FALSE(handled_->TwoInHand());
    EXPECT_EQ(count_.Now(), 0);
  }
}

// A request that outlasts the release's limit: the partition is given up without it (one WRN
// line), and should the group give the partition back at once, no second request of it starts
// beside the one still in hand.
TEST_F(SchedulerTest, ARequestOutlastingTheReleaseKeepsItsPartitionFromASecondOne) {
  kafkatest::LogCapture log;
  Start(2, 2);
  source_->Add(0, 3);
  handled_->Hold("0-0");
  ASSERT_TRUE(RunUntil([&] { return handled_->Offsets()[0].size() == 1; }));

  scheduler_->Release({part(0)}, 100ms);
  ASSERT_EQ(source_->Commits().size(), 1u);
  EXPECT_EQ(source_->Commits()[0].count(0), 0u);
  EXPECT_EQ(log.Matching("[g_sched] kafka consumer: 1 requests still in hand after 0s").size(), 1u)
      << testing::PrintToString(log.Lines());

  scheduler_->Assign({part(0)});
  source_->Add(1, 1);
  ASSERT_TRUE(RunUntil([&] { return handled_->Offsets()[1].size() == 1; }));
  EXPECT_EQ(handled_->Offsets()[0].size(), 1u) << "two requests of one partition in hand";

  handled_->Release("0-0");
  ASSERT_TRUE(RunUntil([&] { return handled_->Offsets()[0].size() == 3; }));
  EXPECT_FALSE(handled_->TwoInHand());
}

// A rebalance takes a partition whose request is in hand: that request is told (its message's
// Released token), so one that only waits for a peer can end at once, unmarked; the release
// then goes on without waiting out its limit, and nothing of the partition is committed.
TEST_F(SchedulerTest, AReleaseTellsTheRequestInHandItsPartitionIsTakenAway) {
  TearDown();
  scope_ = std::stop_source();
  source_ = std::make_unique<FakeSource>(wakeup_);
  std::atomic<int> told{0};
  std::atomic<int> begun{0};
  handler_ = [&](const kafka::Message& m) -> std::pair<bool, record::Error> {
    ++begun;
    // Waits as a held request does, until its partition is taken away.
    const auto deadline = Clock::now() + kLimit;
    while (!m.Released.stop_requested() && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (!m.Released.stop_requested()) return {true, record::Error()};
    ++told;
    return {false, record::Error()};
  };
  scheduler_ = std::make_unique<kafka::Scheduler>(2, *source_, handler_, wakeup_, &count_,
                                                  "g_sched", scope_.get_token());
  scheduler_->Assign({part(0), part(1)});
  source_->Add(0, 2);
  ASSERT_TRUE(RunUntil([&] { return begun.load() == 1; }));
  const auto start = Clock::now();
  scheduler_->Release({part(0)}, 20s);
  EXPECT_LT(Clock::now() - start, 10s) << "waited out the limit";
  EXPECT_EQ(told.load(), 1);
  ASSERT_FALSE(source_->Commits().empty());
  EXPECT_EQ(source_->Commits().back().count(0), 0u) << "the unmarked request was committed";
  EXPECT_EQ(source_->Waiting(0), 1u) << "handed out after the release";
}

// What a handler leaves to settle holds back its offset, not its partition: the partition's
// next requests are handled meanwhile, their offsets wait behind it and are stored in order
// once it has settled, the count the shutdown waits for covers them until then, and a release
// waits for the settling before it commits.
TEST_F(SchedulerTest, WhatAHandlerLeavesToSettleHoldsBackItsOffsetNotItsPartition) {
  for (size_t workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    TearDown();
    scope_ = std::stop_source();
    source_ = std::make_unique<FakeSource>(wakeup_);
    locks::Mutex mu;
    std::condition_variable changed;
    bool settleMayEnd = false;
    int handled = 0;
    int settled = 0;
    handler_ = [&](const kafka::Message& m) -> kafka::Handled {
      {
        locks::MutexLock lock(mu);
        ++handled;
      }
      changed.notify_all();
      kafka::Handled out(true);
      if (m.Offset == 0) {
        out.Settle = [&](bool wait) {
          // Its answers never come before the test lets them.
          if (!wait) return false;
          locks::UniqueLock lock(mu);
          changed.wait_for(lock.native(), kLimit, [&]() PW_REQUIRES(mu) { return settleMayEnd; });
          ++settled;
          return true;
        };
      }
      return out;
    };
    scheduler_ = std::make_unique<kafka::Scheduler>(workers, *source_, handler_, wakeup_, &count_,
                                                    "g_sched", scope_.get_token());
    scheduler_->Assign({part(0)});
    source_->Add(0, 3);
    ASSERT_TRUE(RunUntil([&] {
      locks::MutexLock lock(mu);
      return handled == 3;
    })) << "the partition waited for the settling";
    EXPECT_TRUE(source_->Stored().empty()) << "stored before the first request settled";
    EXPECT_TRUE(scheduler_->Busy());
    EXPECT_EQ(count_.Now(), 3);

    std::jthread letGo([&] {
      std::this_thread::sleep_for(200ms);
      {
        locks::MutexLock lock(mu);
        settleMayEnd = true;
      }
      changed.notify_all();
    });
    const auto start = Clock::now();
    scheduler_->Release({part(0)}, 20s);
    EXPECT_GE(Clock::now() - start, 150ms) << "did not wait for the settling";
    ASSERT_FALSE(source_->Commits().empty());
    EXPECT_EQ(source_->Commits().back()[0], 3);
    EXPECT_FALSE(source_->OutOfOrder());
    EXPECT_FALSE(scheduler_->Busy());
    EXPECT_EQ(count_.Now(), 0);
    locks::MutexLock lock(mu);
    EXPECT_EQ(settled, 1);
  }
}

// What a request leaves to settle is settled and stored while the next request, a long one,
// is still in hand on the only worker: nothing waits for that worker to come back to it.
TEST_F(SchedulerTest, WhatIsLeftToSettleIsNotHeldBackByALongRequestAfterIt) {
  TearDown();
  scope_ = std::stop_source();
  source_ = std::make_unique<FakeSource>(wakeup_);
  handled_ = std::make_unique<Handled>();
  kafka::Handler held = handled_->Handler();
  handler_ = [&](const kafka::Message& m) -> kafka::Handled {
    kafka::Handled out = held(m);
    // Its answers are there for whoever waits for them, not when the handler returns.
    if (m.Offset == 0) out.Settle = [](bool wait) { return wait; };
    return out;
  };
  scheduler_ = std::make_unique<kafka::Scheduler>(1, *source_, handler_, wakeup_, &count_,
                                                  "g_sched", scope_.get_token());
  scheduler_->Assign({part(0)});
  handled_->Hold("0-1");
  source_->Add(0, 2);
  ASSERT_TRUE(RunUntil([&] { return source_->Stored().count(0) > 0; }))
      << "stored only once the long request after it ended";
  EXPECT_EQ(source_->Stored().at(0), 1);
  EXPECT_EQ(handled_->InHand(), 1);
  handled_->Release("0-1");
  ASSERT_TRUE(RunUntil([&] { return source_->Stored().at(0) == 2; }));
}

// The scope ends with requests in hand: they finish and store their offsets, the count the
// shutdown waits for covers them, and nothing waiting behind them is handed out.
TEST_F(SchedulerTest, AStopLetsTheRequestsInHandFinishAndStartsNoOther) {
  constexpr int kPartitions = 3;
  for (size_t workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    Start(workers, kPartitions);
    for (int p = 0; p < kPartitions; ++p) {
      source_->Add(p, 4);
      handled_->Hold(std::to_string(p) + "-0");
    }
    const int inHand = static_cast<int>(std::min<size_t>(workers, kPartitions));
    ASSERT_TRUE(RunUntil([&] { return handled_->Peak() == inHand; }));
    EXPECT_EQ(count_.Now(), inHand);

    scope_.request_stop();
    std::jthread letGo([this] {
      std::this_thread::sleep_for(100ms);
      for (int p = 0; p < kPartitions; ++p) handled_->Release(std::to_string(p) + "-0");
    });
    Drain();
    EXPECT_EQ(count_.Now(), 0);
    EXPECT_EQ(handled_->Ended(), static_cast<size_t>(inHand));
    // Once nothing is in hand, a hand-out after the stop finds the scope ended.
    EXPECT_FALSE(scheduler_->Dispatch());
    EXPECT_EQ(count_.Now(), 0);
    letGo.join();
    EXPECT_EQ(handled_->Ended(), static_cast<size_t>(inHand));
    std::map<int32_t, int64_t> stored;
    for (const auto& [p, offsets] : handled_->Offsets()) stored[p] = 1;
    EXPECT_EQ(source_->Stored(), stored);
  }
}

// The grace of a stop runs out with requests in hand: each is given up with one line naming
// it, and what its handler returns afterwards ("commit") is not stored, so the next owner of
// the partition handles it; a request that ended within the grace keeps its offset.
TEST_F(SchedulerTest, RequestsGivenUpAtTheEndOfTheGraceAreNotStored) {
  constexpr int kPartitions = 3;
  for (size_t workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    kafkatest::LogCapture log;
    Start(workers, kPartitions);
    // Partition 0's first request ends at once; the next of each partition is held.
    for (int p = 0; p < kPartitions; ++p) source_->Add(p, 2);
    for (int p = 1; p < kPartitions; ++p) handled_->Hold(std::to_string(p) + "-0");
    handled_->Hold("0-1");
    const int held = static_cast<int>(std::min<size_t>(workers, kPartitions));
    // Only the held ones in the handler and counted: the first has been stored, not only ended.
    ASSERT_TRUE(RunUntil([&] {
      return handled_->Ended() >= 1 && handled_->InHand() == held && count_.Now() == held;
    }));

    scope_.request_stop();
    EXPECT_EQ(scheduler_->Abandon(), static_cast<size_t>(held));
    EXPECT_EQ(scheduler_->Abandon(), 0u) << "each is given up once";
    for (int p = 0; p < kPartitions; ++p) {
      handled_->Release(std::to_string(p) + "-0");
      handled_->Release(std::to_string(p) + "-1");
    }
    Drain();
    EXPECT_EQ(count_.Now(), 0);
    EXPECT_EQ(source_->Stored(), (std::map<int32_t, int64_t>{{0, 1}}));
    const auto lines = log.Matching("at the end of the stop's grace, left uncommitted");
    EXPECT_EQ(lines.size(), static_cast<size_t>(held));
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("[g_sched] kafka consumer: request of t/"), std::string::npos) << line;
    }
  }
}

}  // namespace
