// kafka_child: one consumer-group member around StartKafkaConsumer, for tests that need a
// member in a process of its own (to kill it, or to tell two members' log lines apart).
//
//   kafka_child --brokers LIST --group G --topic T [--session-ms N] [--heartbeat-ms N]
//               [--block VALUE]
//
// Every log line goes to standard output. The handler logs "handling P O VALUE" when it gets a
// message and "handled P O VALUE" when it returns "commit"; a message whose value is the --block
// value is never returned from. SIGTERM or SIGINT end the scope; the process exits 0 once the
// runner has returned, and "child done" is its last line. It also ends when its parent dies.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "lib/logs/logs.h"

#include "pkg/kafka/consumer.h"

namespace {

struct Args {
  std::string brokers;
  std::string group;
  std::string topic;
  std::string block;
  bool hasBlock = false;
  kafka::Options options;
};

bool parse(int argc, char** argv, Args& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--brokers") {
      args.brokers = value;
    } else if (key == "--group") {
      args.group = value;
    } else if (key == "--topic") {
      args.topic = value;
    } else if (key == "--session-ms") {
      args.options.SessionTimeout = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (key == "--heartbeat-ms") {
      args.options.HeartbeatInterval = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (key == "--block") {
      args.block = value;
      args.hasBlock = true;
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && !args.brokers.empty() && !args.group.empty() && !args.topic.empty();
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: kafka_child --brokers LIST --group G --topic T [--session-ms N] "
                 "[--heartbeat-ms N] [--block VALUE]\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;

  // Before any thread starts, so the stop signals reach only the waiter below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  args.options.Brokers = split(args.brokers);
  args.options.GroupID = args.group;
  args.options.Topic = args.topic;
  logs::Init("", "", logs::kInfo, false);

  std::stop_source scope;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    scope.request_stop();
  });
  waiter.detach();

  kafka::StartKafkaConsumer(
      scope.get_token(),
      [&](const kafka::Message& m) -> std::pair<bool, record::Error> {
        logs::Infof("handling %d %d %s", m.Partition, m.Offset, m.Value);
        if (args.hasBlock && m.Value == args.block) {
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        logs::Infof("handled %d %d %s", m.Partition, m.Offset, m.Value);
        return {true, record::Error()};
      },
      args.options);
  logs::Infof("child done");
  logs::Flush(std::chrono::seconds(2));
  return 0;
}
