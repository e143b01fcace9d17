// Dead letters through a real worker on a test broker of its own: a request given up, or one
// that cannot be read, lands in the dead-letter topic with its context and is committed; one
// pack of three refused for good is the only push its dead letter names, and after the pack
// file is mended a redrive makes that push alone (before the mend it is dead-lettered again
// with its first origin), and a second redrive of the same letters nothing; a dead-letter topic that does not answer leaves the request uncommitted until a
// later worker completes it; a request given up at the end of a stop's grace is no dead letter.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/kafka/deadletter.h"
#include "pkg/kafka/producer.h"
#include "pkg/kafka/reader.h"

#include "cmd/redrive/redrive.h"
#include "testing/env.h"
#include "testing/kafka_read.h"
#include "testing/kafka_cluster.h"
#include "testing/stack/worker.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using reliability::StopInOrder;
using reliability::WaitFor;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
namespace fs = std::filesystem;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kTopic = "getui";
constexpr const char* kDeadLetters = "dl";

// A cluster of its own with the request topic and the dead-letter topic, one partition each.
std::unique_ptr<testenv::KafkaCluster> startCluster() {
  return testenv::KafkaCluster::Start(1, {std::string(kTopic) + ":1",
                                          std::string(kDeadLetters) + ":1"});
}

StackOptions optionsFor(const reliability::Database& db, const testenv::KafkaCluster& cluster) {
  StackOptions o;
  o.mysqlDatabase = db.Name();
  o.kafkaBrokers = cluster.Bootstraps();
  o.topic = kTopic;
  o.deadletterTopic = kDeadLetters;
  // Given up past a short hold: a request older than its max age is dead-lettered.
  o.retryBudgetSeconds = 1;
  o.retryMaxAgeSeconds = 3;
  return o;
}

// Writes a request with a key and a header of its own; its position.
kafka::Position produce(const std::string& brokers, const std::string& value) {
  auto producer = kafka::Producer::Create({.Brokers = testenv::SplitBrokers(brokers)});
  EXPECT_TRUE(producer.ok()) << producer.error().text();
  if (!producer.ok()) return {};
  kafka::Message m;
  m.Topic = kTopic;
  m.Partition = 0;
  m.Key = "key-1";
  m.Value = value;
  m.Headers = {{"traceparent", "trace-1"}};
  auto at = (*producer)->Produce(m);
  EXPECT_TRUE(at.ok()) << at.error().text();
  return at.ok() ? *at : kafka::Position{};
}

// Every record of the topic to its end, read by a group of its own.
std::vector<kafka::Message> readAll(const std::string& brokers, const std::string& topic) {
  static int groups = 0;
  return testenv::ReadToEnd(brokers, topic, "check-" + std::to_string(++groups),
                            workertest::kSessionTimeout, 60s);
}

// The dead letters of the topic, once `n` are there (the worker's line says each was taken).
std::vector<kafka::DeadLetter> deadLetters(Worker& worker, const std::string& brokers, size_t n) {
  EXPECT_TRUE(WaitFor(worker, [&] {
    return reliability::Count(worker.Out(), "dead letter of ") >= n &&
           worker.Out().find(" at [0]@" + std::to_string(n - 1)) != std::string::npos;
  })) << worker.Out();
  std::vector<kafka::DeadLetter> out;
  for (const kafka::Message& m : readAll(brokers, kDeadLetters)) {
    auto letter = kafka::ReadDeadLetter(m);
    EXPECT_TRUE(letter.ok()) << letter.error().text();
    if (letter.ok()) out.push_back(*letter);
  }
  return out;
}

redrive::Summary redriveOnce(const std::string& brokers, const std::string& group) {
  std::vector<std::string> words = {"--brokers",    brokers, "--deadletter-topic", kDeadLetters,
                                    "--request-topic", kTopic, "--group",          group,
                                    "--timeout",    "60"};
  std::vector<std::string_view> views(words.begin(), words.end());
  auto args = redrive::ParseArgs(views);
  EXPECT_TRUE(args.ok()) << args.error().text();
  if (!args.ok()) return {};
  redrive::Sinks sinks;
  sinks.Out = [](std::string_view) {};
  sinks.Err = [](std::string_view) {};
  sinks.SessionTimeout = workertest::kSessionTimeout;
  return redrive::Run(*args, sinks);
}

// Pushes by the app whose token they carried ("tok-APP-n"); a push without a token (its app
// refused the secret) is no app's.
std::map<std::string, int> pushesByApp(fakevelpush::FakeVelPush& velpush) {
  std::map<std::string, int> out;
  for (const auto& sent : velpush.Requests(kAliasPath)) {
    const std::string token = sent.Header("token").value_or("");
    const size_t dash = token.rfind('-');
    if (token.rfind("tok-", 0) != 0 || dash <= 4) continue;
    ++out[token.substr(4, dash - 4)];
  }
  return out;
}

TEST(DeadLetterE2ETest, GivenUpAndUnreadableRequestsAreDeadLetteredWithTheirContextThenCommitted) {
  auto cluster = startCluster();
  ASSERT_TRUE(cluster);
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(11, 1001, 0, "u11");
  StackOptions options = optionsFor(db, *cluster);
  options.packs = {{"1001-0", {"app-1001", "secret-1001"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  // Busy for longer than the one second of retries the request has.
  stack.VelPush().SetReply(kAliasPath, fakevelpush::Reply::Custom(503, R"({"code":503,"msg":"busy","data":""})"));

  const std::string brokers = cluster->Bootstraps();
  Worker worker(stack.Dir(), stack.Environment());
  const kafka::Position unreadable = produce(brokers, "{not json");
  const std::string request = R"({"game_user_id":[11],"sub_page":"p"})";
  const kafka::Position givenUp = produce(brokers, request);
  const std::vector<kafka::DeadLetter> letters = deadLetters(worker, brokers, 2);
  StopInOrder(worker);
  ASSERT_EQ(letters.size(), 2u) << worker.Out();

  const kafka::DeadLetter& first = letters[0];
  EXPECT_EQ(first.Why, kafka::Reason::kUnreadable);
  EXPECT_EQ(first.Offset, unreadable.Offset);
  EXPECT_EQ(first.Step, "request");
  EXPECT_THAT(first.Error, HasSubstr("unreadable"));
  EXPECT_TRUE(first.Pending.Every);
  EXPECT_EQ(first.Value, "{not json");

  const kafka::DeadLetter& second = letters[1];
  EXPECT_EQ(second.Why, kafka::Reason::kMaxAge);
  EXPECT_EQ(second.Group, stack.Options().group);
  EXPECT_EQ(second.Topic, kTopic);
  EXPECT_EQ(second.Partition, 0);
  EXPECT_EQ(second.Offset, givenUp.Offset);
  EXPECT_GT(second.Timestamp, 0);
  EXPECT_EQ(second.Step, "push:1001-0");
  EXPECT_THAT(second.Error, HasSubstr("push:1001-0 not sent"));
  EXPECT_FALSE(second.Pending.Every);
  EXPECT_THAT(second.Pending.Packs, ElementsAre("1001-0"));
  EXPECT_EQ(second.Key, "key-1");
  EXPECT_EQ(second.Value, request);
  EXPECT_THAT(second.Headers,
              ElementsAre(std::pair<std::string, std::string>("traceparent", "trace-1")));
  // Marked once the letters were taken: nothing is handed out again.
  EXPECT_EQ(reliability::CommittedOffset(brokers, stack.Options().group, kTopic),
            givenUp.Offset + 1);
}

TEST(DeadLetterE2ETest, ARefusedPackIsRedrivenAloneAfterItsMendAndASecondRedrivePushesNothing) {
  auto cluster = startCluster();
  ASSERT_TRUE(cluster);
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(21, 1001, 0, "u21");
  db.AddUser(22, 1003, 0, "u22");
  db.AddUser(23, 1005, 0, "u23");
  StackOptions options = optionsFor(db, *cluster);
  std::map<std::string, workertest::Pack> packs = {{"1001-0", {"app-1001", "secret-1001"}},
                                                   {"1003-0", {"app-1003", "a-wrong-secret"}},
                                                   {"1005-0", {"app-1005", "secret-1005"}}};
  options.packs = packs;
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto& velpush = stack.VelPush();
  velpush.SetSecret("app-1003", "secret-1003");

  const std::string brokers = cluster->Bootstraps();
  Worker worker(stack.Dir(), stack.Environment());
  const kafka::Position at = produce(brokers, R"({"game_user_id":[21,22,23],"sub_page":"p"})");
  std::vector<kafka::DeadLetter> letters = deadLetters(worker, brokers, 1);
  ASSERT_EQ(letters.size(), 1u) << worker.Out();
  EXPECT_EQ(letters[0].Why, kafka::Reason::kRefused);
  EXPECT_EQ(letters[0].Offset, at.Offset);
  EXPECT_EQ(letters[0].Step, "push:1003-0");
  EXPECT_FALSE(letters[0].Pending.Every);
  EXPECT_FALSE(letters[0].Pending.Relay);
  EXPECT_THAT(letters[0].Pending.Packs, ElementsAre("1003-0"));
  EXPECT_TRUE(letters[0].Pending.Broadcasts.empty());
  EXPECT_EQ(pushesByApp(velpush), (std::map<std::string, int>{{"app-1001", 1}, {"app-1005", 1}}));

  // Redriven before the mend, it fails again: dead-lettered again with its first origin, not
  // the position the redrive gave it, and still only that pack pending.
  EXPECT_EQ(redriveOnce(brokers, "redrive-0").Moved, 1);
  letters = deadLetters(worker, brokers, 2);
  ASSERT_EQ(letters.size(), 2u) << worker.Out();
  EXPECT_EQ(letters[1].Why, kafka::Reason::kRefused);
  EXPECT_EQ(letters[1].Topic, kTopic);
  EXPECT_EQ(letters[1].Offset, at.Offset);
  EXPECT_EQ(letters[1].Group, stack.Options().group);
  EXPECT_EQ(letters[1].Timestamp, letters[0].Timestamp);
  EXPECT_THAT(letters[1].Pending.Packs, ElementsAre("1003-0"));
  EXPECT_EQ(pushesByApp(velpush), (std::map<std::string, int>{{"app-1001", 1}, {"app-1005", 1}}));

  // The pack file mended: its client takes a token with the right secret.
  packs["1003-0"].secret = "secret-1003";
  const fs::path packFile = stack.Dir() / "getui_test.yaml";
  {
    std::ofstream(packFile.string() + ".new")
        << stack::PackYAML(options.title, options.contents, packs);
  }
  fs::rename(packFile.string() + ".new", packFile);
  ASSERT_TRUE(WaitFor(worker, [&] {
    return worker.Out().find("【velpush.Client】 key:1003-0 ") != std::string::npos;
  })) << worker.Out();

  // The redrive (of both letters) makes the refused push once and nothing else.
  redrive::Summary moved = redriveOnce(brokers, "redrive-1");
  EXPECT_EQ(moved.Moved, 2);
  EXPECT_EQ(redrive::ExitStatus(moved), 0);
  ASSERT_TRUE(WaitFor(worker, [&] { return pushesByApp(velpush)["app-1003"] >= 1; }))
      << worker.Out();

  // The same letter moved again, by another group: the ledger, keyed by the origin, holds it.
  redrive::Summary again = redriveOnce(brokers, "redrive-2");
  EXPECT_EQ(again.Moved, 2);
  ASSERT_TRUE(WaitFor(worker, [&] {
    return reliability::Count(worker.Out(), ":push:1003-0 was already made, not pushed again") >=
           3;
  })) << worker.Out();
  worker.ReadFor(1s);
  StopInOrder(worker);
  EXPECT_EQ(pushesByApp(velpush),
            (std::map<std::string, int>{{"app-1001", 1}, {"app-1003", 1}, {"app-1005", 1}}));
  EXPECT_EQ(reliability::Count(worker.Out(), "redriven request: push:1001-0 was settled before"),
            5u);
  EXPECT_EQ(readAll(brokers, kDeadLetters).size(), 2u)
      << "a redriven request that was completed was dead-lettered";
  EXPECT_EQ(reliability::CommittedOffset(brokers, stack.Options().group, kTopic), 6);
}

// A cluster of its own, one user on one pack, and the stack around them; gone in the reverse
// order.
struct OneUser {
  std::unique_ptr<testenv::KafkaCluster> cluster = startCluster();
  reliability::Database db;
  std::optional<Stack> stack;

  bool Ready() {
    if (!cluster || !db.Ready()) return false;
    db.AddUser(31, 1001, 0, "u31");
    StackOptions options = optionsFor(db, *cluster);
    options.packs = {{"1001-0", {"app-1001", "secret-1001"}}};
    stack.emplace(options);
    return stack->Ready();
  }
};

TEST(DeadLetterE2ETest, ADeadLetterTopicThatDoesNotAnswerLeavesTheRequestForALaterWorker) {
  OneUser setup;
  ASSERT_TRUE(setup.Ready());
  auto& cluster = setup.cluster;
  Stack& stack = *setup.stack;
  auto& velpush = stack.VelPush();
  const auto refusal = fakevelpush::Reply::Refuse(20001, "unknown app");
  // Slow enough to take the brokers away while the push is in hand.
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Slow(3s, refusal));

  const std::string brokers = cluster->Bootstraps();
  const std::string group = stack.Options().group;
  {
    Worker worker(stack.Dir(), stack.Environment());
    produce(brokers, R"({"game_user_id":[31],"sub_page":"p"})");
    ASSERT_TRUE(WaitFor(worker, [&] { return !velpush.Requests(kAliasPath).empty(); }))
        << worker.Out();
    ASSERT_TRUE(cluster->Control("down all"));
    ASSERT_TRUE(WaitFor(worker, [&] {
      return worker.Out().find("not acknowledged (attempt 2)") != std::string::npos;
    })) << worker.Out();
    StopInOrder(worker);
    EXPECT_THAT(worker.Out(), HasSubstr("stop before the broker acknowledged it"));
  }
  ASSERT_TRUE(cluster->Control("up all"));
  // None committed (the client's "invalid" offset when the group has none).
  EXPECT_LT(reliability::CommittedOffset(brokers, group, kTopic), 0)
      << "a request without its dead letter was marked";

  velpush.SetReply(kAliasPath, refusal);
  Worker later(stack.Dir(), stack.Environment());
  const std::vector<kafka::DeadLetter> letters = deadLetters(later, brokers, 1);
  StopInOrder(later);
  ASSERT_FALSE(letters.empty()) << later.Out();
  EXPECT_EQ(letters.back().Why, kafka::Reason::kRefused);
  EXPECT_EQ(letters.back().Offset, 0);
  EXPECT_THAT(letters.back().Pending.Packs, ElementsAre("1001-0"));
  EXPECT_EQ(reliability::CommittedOffset(brokers, group, kTopic), 1);
}

// A stop whose grace ends with a push held up at VelPush gives the request up: it is left to the
// next owner, so it is neither committed nor dead-lettered (a letter as well would have it
// pushed twice, once by the next owner and once by a redrive). The next worker pushes it.
TEST(DeadLetterE2ETest, ARequestGivenUpAtTheEndOfTheStopsGraceIsNoDeadLetter) {
  OneUser setup;
  ASSERT_TRUE(setup.Ready());
  auto& cluster = setup.cluster;
  Stack& stack = *setup.stack;
  auto& velpush = stack.VelPush();
  velpush.SetReply(kAliasPath, fakevelpush::Reply::Hang());

  const std::string brokers = cluster->Bootstraps();
  const std::string group = stack.Options().group;
  {
    std::vector<std::string> env = stack.Environment();
    env.push_back("PUSHWORKER_STOP_GRACE_MS=1000");
    Worker worker(stack.Dir(), env);
    produce(brokers, R"({"game_user_id":[31],"sub_page":"p"})");
    ASSERT_TRUE(WaitFor(worker, [&] { return !velpush.Requests(kAliasPath).empty(); }))
        << worker.Out();
    worker.Signal(SIGTERM);
    const int status = worker.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Err();
    EXPECT_THAT(worker.Out(), HasSubstr("still in hand at the end of the stop's grace"))
        << worker.Out();
    EXPECT_THAT(worker.Out(), Not(HasSubstr("dead letter of "))) << worker.Out();
  }
  EXPECT_TRUE(readAll(brokers, kDeadLetters).empty()) << "the request given up was dead-lettered";
  EXPECT_LT(reliability::CommittedOffset(brokers, group, kTopic), 0)
      << "the request given up was marked";

  velpush.ClearReplies();
  const size_t before = velpush.Requests(kAliasPath).size();
  Worker later(stack.Dir(), stack.Environment());
  ASSERT_TRUE(WaitFor(later, [&] { return velpush.Requests(kAliasPath).size() > before; }))
      << later.Out();
  StopInOrder(later);
  EXPECT_EQ(reliability::CommittedOffset(brokers, group, kTopic), 1);
  EXPECT_TRUE(readAll(brokers, kDeadLetters).empty());
}

}  // namespace
