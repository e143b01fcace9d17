// Bad push requests through a real worker: messages of several MiB, deeply nested documents,
// invalid UTF-8, numbers out of range and values of the wrong type. Each is committed with its
// error line in the log file, nothing is pushed for it, and the worker handles the next request
// as before.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include "lib/record/print.h"
#include "lib/record/text.h"

#include "testing/env.h"
#include "testing/kafka_cluster.h"
#include "tests/reliability_support.h"
#include "tests/worker_process.h"

namespace {

using namespace std::chrono_literals;
using reliability::Count;
using ::testing::HasSubstr;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kAliasPath = "/v1/message/push/alias";
constexpr const char* kErrorLine = "json getui send msg:";
constexpr size_t kMiB = size_t{1} << 20;

// What the worker has logged to its day files, read as it grows.
class LogReader {
 public:
  explicit LogReader(fs::path dir) : dir_(std::move(dir)) {}

  const std::string& Text() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      auto& [read, text] = files_[e.path().filename().string()];
      std::ifstream in(e.path(), std::ios::binary);
      in.seekg(static_cast<std::streamoff>(read));
      std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      read += more.size();
      text += more;
      all_.clear();
    }
    if (all_.empty()) {
      for (const auto& [name, f] : files_) all_ += f.second;
    }
    return all_;
  }

 private:
  fs::path dir_;
  std::map<std::string, std::pair<size_t, std::string>> files_;
  std::string all_;
};

// The lines of a text that are short enough to show.
std::string shortLines(const std::string& text) {
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start < 600) out.append(text, start, end - start + 1);
    start = end + 1;
  }
  return out;
}

struct Case {
  std::string name;
  std::string value;
  // The test broker keeps a few MiB of a partition, dropping older messages when more
  // arrive: a message of several MiB gets a partition of its own.
  int32_t partition = 0;
};

std::string nestedObjects(size_t depth) {
  std::string out = R"({"game_user_id":)";
  for (size_t i = 0; i < depth; ++i) out += R"({"a":)";
  out += "1";
  out.append(depth, '}');
  return out + "}";
}

std::vector<Case> badRequests() {
  const std::string many(6 * kMiB, 'x');
  std::string manyIDs = R"({"game_user_id":[)";
  while (manyIDs.size() < 6 * kMiB) manyIDs += "1234567890123,";
  manyIDs += "-1.5]}";
  return {
      {"several MiB, not closed", R"({"game_user_id":[61],"content":")" + many, 1},
      {"several MiB of the wrong type", R"({"game_user_id":")" + many + R"("})", 2},
      {"several MiB of user ids, the last not one", manyIDs, 3},
      {"nested half a million deep",
       R"({"game_user_id":)" + std::string(500000, '[') + std::string(500000, ']') + "}"},
      {"nested two million deep, never closed", std::string(2000000, '[')},
      {"objects nested 300000 deep", nestedObjects(300000)},
      {"invalid UTF-8 outside a text", "{\"game_user_id\":[61]\xff\xfe}"},
      {"invalid UTF-8 as a key's end", "{\"game_user_id\xc3\":[61] \xed\xa0\x80}"},
      {"user id above 2^64", R"({"game_user_id":[99999999999999999999]})"},
      {"user id below -2^63", R"({"game_user_id":[-9223372036854775809]})"},
      {"user id out of any range", R"({"game_user_id":[1e400]})"},
      {"union above 2^63", R"({"game_user_id":[61],"union":18446744073709551615})"},
      {"club id with a fraction", R"({"game_user_id":[61],"club_friends_id":2.5})"},
      {"content a number", R"({"game_user_id":[61],"content":123})"},
      {"users an object", R"({"game_user_id":{"61":1}})"},
      {"users a text", R"({"game_user_id":"61"})"},
      {"broadcast flag a text", R"({"push_to_all":"true","push_to_all_data":["0-0"]})"},
      {"broadcast targets numbers", R"({"push_to_all":true,"push_to_all_data":[0]})"},
      {"a list of requests", R"([{"game_user_id":[61]}])"},
      {"a bare text", R"("game_user_id")"},
      {"trailing garbage", R"({"game_user_id":[61]} {"game_user_id":[61]})"},
      {"nul byte", std::string("{\"game_user_id\":[61],\0\"a\":1}", 28)},
  };
}

TEST(ReliabilityInputTest, BadRequestsAreCommittedWithTheirErrorLineAndPushNothing) {
  constexpr int kPartitions = 4;
  auto cluster = testenv::KafkaCluster::Start(1, {"input:" + std::to_string(kPartitions)});
  ASSERT_TRUE(cluster);
  const std::string brokers = cluster->Bootstraps();
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(61, 1001, 0, "u61");
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-input", "secret-input"}}};
  options.kafkaBrokers = brokers;
  options.topic = "input";
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  // The lines go to the day file through the logger's queue, as in production.
  std::string yaml = stack.SettingsYAML();
  yaml.replace(yaml.find("savefile: false"), 15, "savefile: true");
  stack.ServeSettings(yaml);
  auto& velpush = stack.VelPush();
  const fs::path logDir = stack.Dir() / "log";

  Worker worker(stack.Dir(), stack.Environment());
  reliability::Producer producer(brokers, "input", 16 * kMiB);
  ASSERT_GE(producer.Send(R"({"game_user_id":[61],"content":"first"})"), 0);
  auto pushed = [&](size_t n) {
    const auto deadline = Clock::now() + workertest::kLimit;
    while (velpush.Requests(kAliasPath).size() < n && Clock::now() < deadline) {
      worker.ReadFor(100ms);
    }
    return velpush.Requests(kAliasPath).size() >= n;
  };
  ASSERT_TRUE(pushed(1)) << worker.Out();
  const auto before = reliability::Figures(worker.Pid());

  // One at a time, each awaited, so none is dropped by the broker before the worker reads it.
  LogReader log(logDir);
  const auto cases = badRequests();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_GE(producer.Send(cases[i].value, cases[i].partition), 0);
    const auto deadline = Clock::now() + workertest::kLimit;
    while (Count(log.Text(), kErrorLine) <= i && Clock::now() < deadline) worker.ReadFor(100ms);
    ASSERT_EQ(Count(log.Text(), kErrorLine), i + 1) << shortLines(log.Text()) << worker.Err();
  }
  ASSERT_GE(producer.Send(R"({"game_user_id":[61],"content":"after"})"), 0);
  ASSERT_TRUE(pushed(2)) << worker.Out() << worker.Err();
  worker.ReadFor(500ms);
  const auto after = reliability::Figures(worker.Pid());

  ASSERT_EQ(velpush.Requests(kAliasPath).size(), 2u) << "nothing pushed for a bad request";
  auto last = nlohmann::json::parse(velpush.Requests(kAliasPath)[1].body);
  EXPECT_EQ(last["message"]["notification"]["content"], "after");
  EXPECT_EQ(velpush.Requests("/v1/message/push/alias/batch").size(), 0u);
  EXPECT_EQ(velpush.Requests("/v1/message/push/all").size(), 0u);

  worker.Signal(SIGTERM);
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << worker.Err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Err();

  const std::string& text = log.Text();
  EXPECT_EQ(Count(text, kErrorLine), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value.size() > 1000) continue;
    // The request is logged whole, its control characters as escapes.
    EXPECT_THAT(text, HasSubstr(kErrorLine + record::OneLine(c.value) + " err:"));
  }
  int64_t committed = 0;
  for (int32_t p = 0; p < kPartitions; ++p) {
    committed += std::max<int64_t>(
        0, reliability::CommittedOffset(brokers, stack.Options().group, "input", p));
  }
  EXPECT_EQ(committed, static_cast<int64_t>(cases.size() + 2)) << "every request committed";
  std::printf("worker RSS before the bad requests %lld KiB, after %lld KiB; log %zu bytes\n",
              static_cast<long long>(before.rssKiB), static_cast<long long>(after.rssKiB),
              text.size());
}

// Invalid UTF-8 inside a text does not make a request unreadable: the byte reads as U+FFFD and
// the push carries valid UTF-8.
TEST(ReliabilityInputTest, InvalidUTF8InsideATextIsPushedAsReplacementCharacters) {
  reliability::Database db;
  ASSERT_TRUE(db.Ready());
  db.AddUser(62, 1001, 0, "u62");
  StackOptions options;
  options.mysqlDatabase = db.Name();
  options.packs = {{"0-0", {"app-utf8", "secret-utf8"}}};
  Stack stack(options);
  ASSERT_TRUE(stack.Ready());
  auto brokers = testenv::RequireKafkaBrokers();
  ASSERT_TRUE(brokers);
  Worker worker(stack.Dir(), stack.Environment());
  reliability::Producer producer(*brokers, stack.Options().topic);
  ASSERT_GE(producer.Send(
                "{\"game_user_id\":[62],\"title\":\"t\xff\",\"content\":\"a\xc3(b\xed\xa0\x80\"}"),
            0);
  ASSERT_EQ(stack.VelPush().WaitForRequests(kAliasPath, 1, workertest::kLimit), 1u) << worker.Out();
  const std::string body = stack.VelPush().Requests(kAliasPath)[0].body;
  auto sent = nlohmann::json::parse(body);  // throws on invalid UTF-8
  EXPECT_EQ(sent["message"]["notification"]["title"], "t\xEF\xBF\xBD");
  EXPECT_EQ(sent["message"]["notification"]["content"],
            "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  worker.Signal(SIGTERM);
  EXPECT_NE(worker.Wait(), -1);
}

}  // namespace
