// The built worker as a process: its start-up against the configuration service and the pack
// file, its orderly shutdown on SIGINT and SIGTERM, the signals it leaves alone, and the
// start-up failures that end it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/worker_process.h"

namespace {

using workertest::kBanner;
using workertest::Stack;
using workertest::Worker;

// "0000/00/00 00:00:00 " with digits for the zeros.
bool hasTimeStamp(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Waits until start-up has printed the settings and the pack file.
bool waitSettings(Worker& worker) {
  return worker.WaitForOutput("====load config end") && worker.WaitForOutput("】setting: ");
}

// Waits until start-up is over: the consumer has started (the logger writes to standard output
// in these tests).
bool waitStarted(Worker& worker) {
  return waitSettings(worker) && worker.WaitForOutput("starts up kafka consumer");
}

TEST(PushworkerTest, ExitSignalsShutDownInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Stack stack;
    ASSERT_TRUE(stack.Ready());
    Worker worker(stack.Dir(), stack.Environment());
    ASSERT_TRUE(waitStarted(worker)) << worker.Out() << worker.Err();
    worker.Signal(sig);
    const int status = worker.Wait();
    ASSERT_NE(status, -1) << "the worker did not end";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << worker.Out() << worker.Err();
    EXPECT_TRUE(worker.Out().starts_with(kBanner)) << worker.Out();
    EXPECT_NE(worker.Out().find("【 getui_test 】setting: "), std::string::npos);
    // Each line after the local date and time, "YYYY/MM/DD hh:mm:ss ".
    const std::vector<std::string> texts = {"Received the signal to exit kafka server ",
                                            "To send cancel signal", "Waitgroup all kafka done"};
    std::string_view err = worker.Err();
    for (const auto& text : texts) {
      const size_t end = err.find('\n');
      ASSERT_NE(end, std::string_view::npos) << worker.Err();
      const std::string_view line = err.substr(0, end);
      EXPECT_TRUE(hasTimeStamp(line)) << line;
      EXPECT_EQ(line.substr(std::min(line.size(), size_t{20})), text);
      err.remove_prefix(end + 1);
    }
    EXPECT_EQ(err, "") << "nothing after the shutdown lines";
  }
}

TEST(PushworkerTest, OtherSignalsAreNotCaught) {
  Stack stack;
  ASSERT_TRUE(stack.Ready());
  Worker worker(stack.Dir(), stack.Environment());
  ASSERT_TRUE(waitStarted(worker)) << worker.Out() << worker.Err();
  worker.Signal(SIGHUP);
  const int status = worker.Wait();
  ASSERT_NE(status, -1) << "the worker did not end";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  EXPECT_EQ(worker.Err(), "");
}

TEST(PushworkerTest, MissingSettingsSectionEndsStartUp) {
  Stack stack;
  ASSERT_TRUE(stack.Ready());
  std::string yaml = stack.SettingsYAML();
  yaml.erase(yaml.find("redis8:"),
             yaml.find('\n', yaml.find("redis8:")) - yaml.find("redis8:") + 1);
  stack.ServeSettings(yaml);
  Worker worker(stack.Dir(), stack.Environment());
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The section's own line first; the line on what to check follows it (BadStartTest).
  EXPECT_TRUE(worker.Err().starts_with("missing settings section: redis8\nstart failed: "))
      << worker.Err();
  EXPECT_NE(worker.Out().find(" Redis8 :{<nil>}\n"), std::string::npos) << worker.Out();
}

TEST(PushworkerTest, MissingPackFileEndsStartUp) {
  Stack stack;
  ASSERT_TRUE(stack.Ready());
  std::filesystem::remove(stack.Dir() / "getui_test.yaml");
  Worker worker(stack.Dir(), stack.Environment());
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_TRUE(worker.Err().starts_with("Fatal error reading common config file: ")) << worker.Err();
}

// A group session the operator set wrongly stops the start with a line naming the variable,
// rather than joining with a session nobody asked for.
TEST(PushworkerTest, BadKafkaSessionTimeoutEndsStartUp) {
  Stack stack;
  ASSERT_TRUE(stack.Ready());
  for (const std::string value : {"abc", "999", "6000ms", "-6000", "900001", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    auto env = stack.Environment();
    for (auto& e : env) {
      if (e.starts_with("PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS=")) {
        e = "PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS=" + value;
      }
    }
    Worker worker(stack.Dir(), env);
    const int status = worker.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(worker.Out().find("server start failed when kafka init:"
                                "PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS must be milliseconds from "
                                "1000 to 900000, not \"" +
                                value + "\""),
              std::string::npos)
        << worker.Out();
  }
}

TEST(PushworkerTest, UnreachableConfigurationServiceIsReportedAndStartUpStops) {
  Stack stack;
  ASSERT_TRUE(stack.Ready());
  auto env = stack.Environment();
  for (auto& e : env) {
    if (e.starts_with("agollo_ip=")) e = "agollo_ip=127.0.0.1:1";
  }
  Worker worker(stack.Dir(), env);
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(worker.Out().find("agollo start failed: "), std::string::npos) << worker.Out();
  EXPECT_TRUE(worker.Err().starts_with("missing settings section: brand\nstart failed: "))
      << worker.Err();
}

// A port that accepts connections (the kernel's backlog does) and never says a word: a
// service that hangs.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Ready() const { return port_ != 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A stop while start-up waits on a service that never answers ends the worker promptly with
// status 1 and one line saying so, instead of holding it until the service's time limits run
// out and then consuming anyway.
TEST(PushworkerTest, StopDuringAStuckStartUpEndsIt) {
  struct Case {
    const char* name;
    bool stuckConfiguration;  // else MySQL hangs
    int sig;
    const char* line;
  };
  const Case cases[] = {
      {"configuration service, SIGINT", true, SIGINT, "start-up interrupted by SIGINT, exiting"},
      {"MySQL, SIGINT", false, SIGINT, "start-up interrupted by SIGINT, exiting"},
      {"MySQL, SIGTERM", false, SIGTERM, "start-up interrupted by SIGTERM, exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPort silent;
    ASSERT_TRUE(silent.Ready());
    workertest::StackOptions options;
    if (!c.stuckConfiguration) options.mysqlHost = silent.Address();
    Stack stack(options);
    ASSERT_TRUE(stack.Ready());
    auto env = stack.Environment();
    for (auto& e : env) {
      if (c.stuckConfiguration && e.starts_with("agollo_ip=")) e = "agollo_ip=" + silent.Address();
    }
    Worker worker(stack.Dir(), env);
    if (c.stuckConfiguration) {
      ASSERT_TRUE(worker.WaitForOutput(kBanner)) << worker.Out() << worker.Err();
    } else {
      ASSERT_TRUE(waitSettings(worker)) << worker.Out() << worker.Err();
    }
    // Well into the wait: the step has begun and would hang for far longer.
    worker.ReadFor(std::chrono::milliseconds(300));
    const auto signalled = std::chrono::steady_clock::now();
    worker.Signal(c.sig);
    const int status = worker.Wait();
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_NE(status, -1) << "the worker did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << worker.Out() << worker.Err();
    // A safety limit far below the services' own time limits, not a speed goal.
    EXPECT_LT(took, std::chrono::seconds(5));
    const std::string& err = worker.Err();
    ASSERT_TRUE(hasTimeStamp(err)) << err;
    EXPECT_EQ(err.substr(20), std::string(c.line) + "\n");
  }
}

}  // namespace
