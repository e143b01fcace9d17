// The runner without a broker: settings it cannot use, and a broker nobody answers on.
#include "pkg/kafka/consumer.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/kafka/testdata/log_capture.h"

namespace {

using namespace std::chrono_literals;
using kafkatest::IndexOf;
using kafkatest::LogCapture;

kafka::Options kafkaOptions(std::vector<std::string> brokers, std::string group,
                            std::string topic) {
  kafka::Options options;
  options.Brokers = std::move(brokers);
  options.GroupID = std::move(group);
  options.Topic = std::move(topic);
  return options;
}

kafka::Handler neverCalled() {
  return [](const kafka::Message& m) -> std::pair<bool, record::Error> {
    ADD_FAILURE() << "handler called with " << m.Value;
    return {true, record::Error()};
  };
}

// A member that cannot be created from its settings costs one error line, and the runner
// returns by itself: the scope is never stopped here.
TEST(StartKafkaConsumer, ReturnsAtOnceWhenTheMemberCannotBeCreated) {
  struct Case {
    const char* name;
    std::vector<std::string> brokers;
    std::string group;
    std::string topic;
  };
  const Case cases[] = {
      {"no group id", {"127.0.0.1:1"}, "", "push"},
      {"no brokers", {}, "g_nobrokers", "push"},
      {"empty broker entries", {"", ""}, "g_emptybrokers", "push"},
      {"no topic", {"127.0.0.1:1"}, "g_notopic", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::stop_source never;
    kafka::StartKafkaConsumer(never.get_token(), neverCalled(),
                              kafkaOptions(c.brokers, c.group, c.topic));

    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("[INF]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[" + c.group + "] starts up kafka consumer..."), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[ERR]"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(": create kafka consumer error: "), std::string::npos) << lines[1];
  }
}

// An unreachable broker is not a creation failure: the client keeps trying, the loop logs what it
// reports, and the end of the scope still ends the loop and closes the member.
TEST(StartKafkaConsumer, LogsAnUnreachableBrokerAndStopsWithItsScope) {
  LogCapture log;
  const kafka::Options options = kafkaOptions({"127.0.0.1:1"}, "g_unreachable", "push_unreachable");
  std::stop_source scope;
  std::jthread runner(
      [&] { kafka::StartKafkaConsumer(scope.get_token(), neverCalled(), options); });

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log.Matching("[g_unreachable] kafka consumer error: ").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  scope.request_stop();
  runner.join();

  std::vector<std::string> lines = log.Lines();
  int error = IndexOf(lines, "[g_unreachable] kafka consumer error: ");
  int stop = IndexOf(lines, "[g_unreachable] stop kafka consumer...");
  ASSERT_GE(error, 0) << "no client error within 60 s: " << testing::PrintToString(lines);
  EXPECT_NE(lines[error].find("127.0.0.1:1"), std::string::npos) << lines[error];
  EXPECT_GT(stop, error);
  EXPECT_EQ(IndexOf(lines, "create kafka consumer error"), -1);
}

}  // namespace
