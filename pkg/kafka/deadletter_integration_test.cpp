// Dead letters on the test broker: written by the producer, read back by the reader and by
// kcat with every header intact, and a produce to brokers that went away.
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/kafka/deadletter.h"
#include "pkg/kafka/producer.h"
#include "pkg/kafka/reader.h"

#include "testing/env.h"
#include "testing/kafka_cluster.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Its step and error are single lines within their bounds, so encoding leaves them as they are and
// the letter read back can be compared with this one as a whole. The tests below also expect its
// exact texts.
kafka::DeadLetter letter() {
  kafka::DeadLetter d;
  d.Group = "pushworker";
  d.Topic = "pushworker_getui";
  d.Partition = 2;
  d.Offset = 41;
  d.Timestamp = 1766656800123;
  d.Why = kafka::Reason::kRefused;
  d.Step = "push";
  d.Error = "velpush 1003-0: auth failed";
  d.Pending.Packs = {"1003-0"};
  d.Key = "k1";
  d.Value = R"({"club_friends_id":[10002],"from_user_id":10001})";
  d.Headers = {{"traceparent", "00-abc-01"}};
  return d;
}

// What a command prints on standard output.
std::string output(const std::string& command) {
  std::string out;
  // pclose runs on each way out, and not at all for a null pipe. The exit status is dropped, so a
  // command that fails shows up as missing output in the caller's comparison.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf;
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

TEST(DeadLetterIntegrationTest, ProducedLetterReadsBackWithEveryHeader) {
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  // A topic of its own holds this one record, which lets the kcat check below read from the
  // beginning and expect exactly one line.
  const std::string topic = testenv::UniqueName("deadletter");
  auto producer =
      kafka::Producer::Create({.Brokers = testenv::SplitBrokers(*brokers), .Timeout = 30s});
  ASSERT_TRUE(producer.ok()) << producer.error().text();
  const kafka::DeadLetter sent = letter();
  auto at = (*producer)->Produce(kafka::DeadLetterRecord(sent, topic));
  ASSERT_TRUE(at.ok()) << at.error().text();

  auto reader = kafka::Reader::Open({.Brokers = testenv::SplitBrokers(*brokers),
                                     .Group = testenv::UniqueName("deadletter_reader"),
                                     .Topic = topic,
                                     .SessionTimeout = 6000ms});
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::optional<kafka::Message> got;
  const auto deadline = Clock::now() + 60s;
  // Polls in short slices, since a new group member may need a while before its first record; any
  // state other than kRecord just means another round. The deadline turns a lost record into a
  // failure instead of a hang.
  while (!got && Clock::now() < deadline) {
    auto next = (*reader)->Poll(500ms);
    ASSERT_TRUE(next.ok()) << next.error().text();
    if (next->state == kafka::Reader::State::kRecord) got = next->record;
  }
  ASSERT_TRUE(got) << "the dead letter was not read back";
  // The place the producer reported, not the origin: the letter itself says partition 2, offset
  // 41.
  EXPECT_EQ(got->Partition, at->Partition);
  EXPECT_EQ(got->Offset, at->Offset);
  EXPECT_GT(got->Timestamp, 0);
  auto back = kafka::ReadDeadLetter(*got);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, sent);

  // What an operator sees with Kafka's own tools.
  const std::string shown = output("timeout 60 kcat -C -q -b '" + *brokers + "' -t '" + topic +
                                   "' -o beginning -e -f '%k|%s|%h\\n' 2>/dev/null");
  // The format prints key, value and headers separated by "|". The header order is part of what is
  // compared: ours first, then the request's traceparent.
  EXPECT_EQ(shown,
            "k1|" + sent.Value +
                "|pushworker.origin.group=pushworker,pushworker.origin.topic=pushworker_getui,"
                "pushworker.origin.partition=2,pushworker.origin.offset=41,"
                "pushworker.origin.timestamp=1766656800123,pushworker.reason=refused,"
                "pushworker.step=push,pushworker.error=velpush 1003-0: auth failed,"
                "pushworker.pending=push:1003-0,traceparent=00-abc-01\n");
}

TEST(DeadLetterIntegrationTest, ProduceToBrokersThatWentAwayFailsWithinItsLimit) {
  const std::string topic = "deadletter_down";
  auto cluster = testenv::KafkaCluster::Start(1, {topic + ":1"});
  ASSERT_TRUE(cluster);
  auto producer = kafka::Producer::Create(
      {.Brokers = testenv::SplitBrokers(cluster->Bootstraps()), .Timeout = 3s});
  ASSERT_TRUE(producer.ok()) << producer.error().text();
  const kafka::Message record = kafka::DeadLetterRecord(letter(), topic);
  // Proves that the producer works while the broker is up, so the failure that follows comes from
  // the outage.
  auto first = (*producer)->Produce(record);
  ASSERT_TRUE(first.ok()) << first.error().text();

  ASSERT_TRUE(cluster->Control("down all"));
  const auto start = Clock::now();
  auto second = (*producer)->Produce(record);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(second.ok()) << "acknowledged by a broker that is down";
  // The match ends after the colon because the port is whatever the cluster was given.
  EXPECT_NE(second.error().text().find("produce to topic \"deadletter_down\" on 127.0.0.1:"),
            std::string::npos)
      << second.error().text();
  // A safety limit, not a timing: far beyond the 3 s asked for, far below a hang.
  EXPECT_LT(took, 20s);

  // Back up, the same producer writes again.
  ASSERT_TRUE(cluster->Control("up all"));
  // A timed-out produce must not leave the producer unusable: no new one is created here.
  auto third = (*producer)->Produce(record);
  EXPECT_TRUE(third.ok()) << third.error().text();
}

TEST(DeadLetterIntegrationTest, ProducerSharedByThreadsGetsEachRecordAcknowledged) {
  // Requests in hand on several threads may each give up a request at the same moment.
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  const std::string topic = testenv::UniqueName("deadletter_threads");
  auto producer =
      kafka::Producer::Create({.Brokers = testenv::SplitBrokers(*brokers), .Timeout = 30s});
  ASSERT_TRUE(producer.ok()) << producer.error().text();
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  // Both vectors get their full size before the threads start, and each thread touches its own
  // slot alone, so no lock is needed. Growing them inside the threads would break that.
  std::vector<std::vector<kafka::Position>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The inner scope ends the jthreads, which joins them, before the results are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop changes it while the threads run; what is captured by
      // reference outlives them.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          kafka::DeadLetter d = letter();
          // Gives each letter a distinct origin, for example 203 for the fourth record of thread
          // 2. This holds while kEach stays at 100 or less.
          d.Offset = t * 100 + i;
          auto kafkaRecord = kafka::DeadLetterRecord(d, topic);
          // One partition for all, since offsets are unique only within a partition; spread out,
          // the records could share offsets and the set below would come out too small.
          kafkaRecord.Partition = 0;
          auto at = (*producer)->Produce(kafkaRecord);
          if (!at.ok()) {
            // Kept as text for the main thread, which reports it with the thread's number after
            // the join.
            errors[t] = at.error().text();
            return;
          }
          got[t].push_back(*at);
        }
      });
    }
  }
  // Six threads with five records each must leave 30 different offsets; a position handed to two
  // callers would leave fewer.
  std::set<int64_t> offsets;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    for (const kafka::Position& p : got[t]) offsets.insert(p.Offset);
  }
  // Every record acknowledged with a place of its own: no report went to the wrong caller.
  EXPECT_EQ(offsets.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
