// One run of the local stack: its steps, in the order they run (steps.cpp), what came through
// (summary.cpp) and the stop of everything it started (stop.cpp). Used by the main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/record/error.h"

#include "pkg/redis/client.h"

#include "testing/fakeapollo/server.h"
#include "testing/fakevelpush/fake_velpush.h"
#include "testing/stack/local/args.h"
#include "testing/stack/process.h"
#include "testing/stack/servers.h"

namespace local {

// A child's wait status as a shell reports its exit status: the code, or 128 + the signal.
int ShellStatus(int waitStatus);

class LocalStack {
 public:
  explicit LocalStack(const Args& args);

  // Every step, then the stop; the exit status of the run.
  int Run();

 private:
  // A path as the user best reads it: relative to the repository when inside it.
  std::string show(const std::filesystem::path& p) const;

  // steps.cpp
  void step(const std::string& name, const std::filesystem::path& log = {});
  record::Error steps();
  record::Error makeRunDir();
  record::Error startMariaDB();
  record::Error startRedis();
  record::Error startKafka();
  record::Error startApollo();
  record::Error startVelPush();
  record::Error startWorker();
  record::Error waitForWorker(const std::string& metrics);
  record::Error produce();
  record::Error waitForResults();
  record::Error running();
  bool workerAlive();
  // An error naming the worker's exit status once it has ended, with the end of its output.
  record::Error checkWorker();

  // summary.cpp
  void showNewPushes();
  void checkRelay();
  bool summary();
  bool summaryOfPushes();
  bool summaryOfRelay();
  void summaryOfLog();

  // stop.cpp
  int fail(const std::string& why);
  void showTail(const std::filesystem::path& log, size_t n = 15) const;
  int cleanup(int rc);
  void stopWorker();
  void stopServices();
  void keepLogs();

  const std::filesystem::path root_;
  const std::filesystem::path build_;
  const bool once_;
  const int resultsLimit_;
  const int firstStep_;
  int step_ = 0;
  std::string stepName_;
  std::filesystem::path stepLog_;
  bool running_ = false;  // reached the last step: an interrupt is then the normal end

  std::filesystem::path workerBin_;
  std::filesystem::path brokerBin_;
  std::filesystem::path runDir_;
  std::unique_ptr<stack::MariaDB> mariadb_;
  std::unique_ptr<stack::Redis> redis_;
  std::unique_ptr<redis::Client> relay_;  // of the "redis8" database, where relay records go
  std::unique_ptr<stack::Kafka> kafka_;
  std::unique_ptr<fakeapollo::Server> apollo_;
  std::unique_ptr<fakevelpush::FakeVelPush> velpush_;
  std::vector<std::string> started_;  // the services in the order they started
  std::filesystem::path settings_;
  std::string settingsText_;
  std::filesystem::path sandboxLog_;
  std::unique_ptr<stack::Process> worker_;
  std::optional<int> workerStatus_;  // as a shell reports it, once it ended
  std::filesystem::path work_;
  std::map<std::string, std::string> packOfApp_;

  size_t pushesSeen_ = 0;
  std::map<std::string, int> pushesOf_;  // by pack
  std::map<std::string, int> kindsOf_;   // by "pack kind"
  int pushTotal_ = 0;
  std::string relayKey_;
  int64_t relayMarked_ = 0;
};

}  // namespace local
