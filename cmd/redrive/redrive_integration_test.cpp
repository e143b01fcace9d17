// The redrive on a test broker of its own: a dry run moves and commits nothing, a run moves the
// selected dead letters with their headers once, a second run in the group moves nothing, and
// the filters choose what they say.
#include "cmd/redrive/redrive.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/kafka/deadletter.h"
#include "pkg/kafka/producer.h"
#include "pkg/kafka/reader.h"

#include "testing/env.h"
#include "testing/kafka_read.h"
#include "testing/kafka_cluster.h"

namespace {

using namespace std::chrono_literals;
using kafka::Reason;

// Shorter than the 10 s default of Sinks, and shared by the runs and the readers that check the
// topic.
constexpr auto kSession = 6000ms;

// Every text that differs between letters comes from the value, and the origin offset from the
// time: 3000 gives offset 300. Origin partition and offset together then tell the letters apart in
// the output lines.
kafka::DeadLetter letter(const std::string& value, Reason why, int32_t partition,
                         int64_t timestamp) {
  kafka::DeadLetter d;
  d.Group = "pushworker";
  d.Topic = "requests";
  d.Partition = partition;
  d.Offset = timestamp / 10;
  d.Timestamp = timestamp;
  d.Why = why;
  d.Step = "push";
  d.Error = "velpush 1003-0: auth failed";
  d.Pending.Packs = {"1003-0"};
  d.Key = "key-" + value;
  d.Value = value;
  d.Headers = {{"traceparent", "t-" + value}};
  return d;
}

// What a run leaves to check: its counts and the lines it wrote, without the progress lines.
struct Ran {
  redrive::Summary summary;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Takes the words through ParseArgs as the program does. The group is not among the fixed words,
// so extra has to bring it. Words that do not parse fail the test and return an empty summary.
Ran run(const std::string& brokers, std::vector<std::string> extra) {
  std::vector<std::string> words = {"--brokers",       brokers,    "--deadletter-topic", "dl",
                                    "--request-topic", "requests", "--timeout",          "90"};
  words.insert(words.end(), extra.begin(), extra.end());
  // Made after the last insertion, because a growing vector moves its strings and would leave the
  // views dangling.
  std::vector<std::string_view> views(words.begin(), words.end());
  auto args = redrive::ParseArgs(views);
  Ran r;
  if (!args.ok()) {
    ADD_FAILURE() << args.error().text();
    return r;
  }
  redrive::Sinks sinks;
  sinks.Out = [&r](std::string_view line) { r.out.emplace_back(line); };
  sinks.Err = [&r](std::string_view line) {
    // Progress lines depend on how long the run takes, so they are dropped to let the tests count
    // the others.
    if (line.substr(0, 9) != "progress:") r.err.emplace_back(line);
  };
  sinks.SessionTimeout = kSession;
  r.summary = redrive::Run(*args, sinks);
  return r;
}

// Every record of the topic, read by a new group to the end.
std::vector<kafka::Message> readAll(const std::string& brokers, const std::string& topic,
                                    const std::string& group) {
  return testenv::ReadToEnd(brokers, topic, group, kSession, 90s);
}

// Picks the lines about single records by their beginning. The summaries, "dry run: would move 2
// of 6" and "moved 2 of 6", match neither prefix and fall out.
std::vector<std::string> listedValues(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("would move ", 0) != 0 && line.rfind("moved to ", 0) != 0) continue;
    // The origin offset is the letter's time / 10, which names it.
    size_t at = line.find(" origin requests[");
    if (at == std::string::npos) continue;
    // 17 is the length of " origin requests[", so the cut runs from the partition number to the
    // next space: "origin requests[1]@300 group" gives "1]@300".
    out.push_back(line.substr(at + 17, line.find(' ', at + 17) - at - 17));
  }
  return out;
}

// The steps build on each other through the group g1: the dry run must leave its position alone,
// the real run then moves two records, and the last run finds nothing left to read.
TEST(RedriveIntegrationTest, MovesTheSelectedDeadLettersOnceWithTheirHeaders) {
  auto cluster = testenv::KafkaCluster::Start(1, {"dl:2", "requests:3"});
  ASSERT_TRUE(cluster);
  const std::string brokers = cluster->Bootstraps();
  auto producer =
      kafka::Producer::Create({.Brokers = testenv::SplitBrokers(brokers), .Timeout = 30s});
  ASSERT_TRUE(producer.ok()) << producer.error().text();
  const std::vector<kafka::DeadLetter> letters = {
      letter("a", Reason::kRefused, 0, 1000),    letter("b", Reason::kMaxAge, 1, 2000),
      letter("c", Reason::kRefused, 1, 3000),    letter("d", Reason::kUnknown, 2, 4000),
      letter("e", Reason::kUnreadable, 0, 5000),
  };
  for (size_t i = 0; i < letters.size(); ++i) {
    kafka::Message m = kafka::DeadLetterRecord(letters[i], "dl");
    // Spread by index, apart from the origin partition: a, c and e go to partition 0, b and d to
    // 1. Letter c has origin partition 1 but lies in partition 0, so a filter that looked at the
    // wrong one would show.
    m.Partition = static_cast<int32_t>(i % 2);
    auto at = (*producer)->Produce(m);
    ASSERT_TRUE(at.ok()) << at.error().text();
  }
  // A record without the dead letter's headers, behind b and d in partition 1.
  kafka::Message junk;
  junk.Topic = "dl";
  junk.Partition = 1;
  junk.Value = "not a dead letter";
  ASSERT_TRUE((*producer)->Produce(junk).ok());

  // A dry run lists the refused ones and leaves the group's position where it was.
  Ran dry = run(brokers, {"--group", "g1", "--reason", "refused", "--dry-run"});
  EXPECT_TRUE(dry.summary.ReachedEnd);
  EXPECT_FALSE(dry.summary.Failed);
  // Five letters and the junk record: a and c are refused and listed, b, d and e are left out, and
  // the junk is unreadable.
  EXPECT_EQ(dry.summary.Read, 6);
  EXPECT_EQ(dry.summary.Moved, 2);
  EXPECT_EQ(dry.summary.LeftOut, 3);
  EXPECT_EQ(dry.summary.Unreadable, 1);
  std::vector<std::string> listed = listedValues(dry.out);
  // The order between the two partitions is not fixed, so the lines are sorted before they are
  // compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"0]@100", "1]@300"}));
  ASSERT_FALSE(dry.out.empty());
  EXPECT_EQ(dry.out.back(),
            "dry run: would move 2 of 6 records read from dl to requests (left out by the filters "
            "3, not dead letters 1); nothing moved or committed");
  ASSERT_EQ(dry.err.size(), 1u);
  EXPECT_NE(dry.err[0].find("is not a dead letter, left where it is: dead letter header "
                            "pushworker.origin.group: missing"),
            std::string::npos)
      << dry.err[0];
  EXPECT_TRUE(readAll(brokers, "requests", "check0").empty()) << "a dry run moved records";

  // The real run: only now are the refused ones moved, with key, value and every header.
  Ran moved = run(brokers, {"--group", "g1", "--reason", "refused"});
  EXPECT_TRUE(moved.summary.ReachedEnd);
  EXPECT_EQ(moved.summary.Read, 6) << "the dry run committed a position";
  EXPECT_EQ(moved.summary.Moved, 2);
  EXPECT_EQ(redrive::ExitStatus(moved.summary), 1) << "a record that is no dead letter was read";
  std::map<std::string, kafka::Message> arrived;
  // Keyed by value, so a record that arrived twice would count once here; the size check on the
  // later read, with group check2, catches that.
  for (const kafka::Message& m : readAll(brokers, "requests", "check1")) arrived[m.Value] = m;
  ASSERT_EQ(arrived.size(), 2u);
  for (const kafka::DeadLetter& d : {letters[0], letters[2]}) {
    SCOPED_TRACE(d.Value);
    ASSERT_TRUE(arrived.count(d.Value));
    const kafka::Message& m = arrived[d.Value];
    EXPECT_EQ(m.Key, d.Key);
    // The headers that make it a dead letter travel along with the traceparent, so the moved
    // record still parses as the same letter below.
    EXPECT_EQ(m.Headers, kafka::DeadLetterRecord(d, "dl").Headers);
    auto back = kafka::ReadDeadLetter(m);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, d);
  }

  // Once: the group has passed every record, the left-out ones included.
  Ran again = run(brokers, {"--group", "g1"});
  EXPECT_TRUE(again.summary.ReachedEnd);
  // No --reason here, so the zero comes from the committed position and not from a filter.
  EXPECT_EQ(again.summary.Read, 0);
  EXPECT_EQ(again.summary.Moved, 0);
  // The junk record was committed past as well, so it no longer spoils the status.
  EXPECT_EQ(redrive::ExitStatus(again.summary), 0);
  EXPECT_EQ(readAll(brokers, "requests", "check2").size(), 2u);

  // Each filter, in a group of its own.
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> listed;
  };
  // Expected values are in sorted order. In the last case origin partitions 0 and 2 give a, d and
  // e; --since 2000 drops a at 1000, --until 5000 drops e at exactly 5000, and d remains as
  // "2]@400".
  const std::vector<Case> cases = {
      {{"--origin-partition", "1"}, {"1]@200", "1]@300"}},
      {{"--since", "3000"}, {"0]@500", "1]@300", "2]@400"}},
      {{"--until", "3000", "--reason", "max_age,refused"}, {"0]@100", "1]@200"}},
      {{"--origin-partition", "0,2", "--since", "2000", "--until", "5000"}, {"2]@400"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters[0] + " " + c.filters[1]);
    std::vector<std::string> args = c.filters;
    // A fresh group per case, filters0, filters1 and so on, starts without a position of its own,
    // and the dry run leaves the topic as it is for the next case.
    args.insert(args.end(), {"--group", "filters" + std::to_string(n++), "--dry-run"});
    Ran r = run(brokers, args);
    EXPECT_TRUE(r.summary.ReachedEnd);
    std::vector<std::string> got = listedValues(r.out);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.listed);
  }
}

TEST(RedriveIntegrationTest, BrokersThatDoNotAnswerAreNamed) {
  // A port nobody listens on: the topic check fails within its time limit and says where.
  Ran r = run("127.0.0.1:1", {"--group", "g"});
  EXPECT_TRUE(r.summary.Failed);
  EXPECT_FALSE(r.summary.ReachedEnd);
  EXPECT_EQ(redrive::ExitStatus(r.summary), 1);
  // Stops the test here if there is no line, since the next check reads the first one.
  ASSERT_EQ(r.err.size(), 1u);
  // Compared up to the topic's name; the reason that follows is left open.
  EXPECT_EQ(
      r.err[0].rfind("pushworker-redrive: brokers 127.0.0.1:1: metadata of topic \"dl\": ", 0), 0u)
      << r.err[0];
  // Run returns as soon as the reader fails to open, before the loop and its summary line.
  EXPECT_TRUE(r.out.empty()) << "a summary of a run that never began";
}

}  // namespace
