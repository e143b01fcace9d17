// test_services: the shared services of scripts/test, scripts/bench and scripts/soak.
//
//   test_services --dir DIR --env-file FILE --kafka-broker BIN [--brokers N] [--topic T:P]...
//
// Starts MariaDB, Redis and the Kafka broker tool under DIR (their logs stay there), writes
// FILE (mode 0600, replaced whole once everything answers) with the shell's `export` lines of
// PW_TEST_MYSQL_HOST/PORT/USER/PASSWORD/DB/SOCKET, PW_TEST_REDIS_ADDR/PASSWORD and
// PW_TEST_KAFKA_BROKERS/CONTROL, and runs until SIGTERM, SIGINT or SIGHUP, or until the
// process that started it is gone; then it stops them, newest first. It exits 1 when a service
// does not start, after stopping those that did, with the reason on standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "testing/stack/servers.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fprintf(stderr,
               "usage: test_services --dir DIR --env-file FILE --kafka-broker BIN [--brokers N] "
               "[--topic NAME:PARTITIONS]...\n");
  return 2;
}

// A value the shell reads back literally.
std::string shellQuoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  fs::path envFile;
  stack::Kafka::Options kafkaOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--env-file") {
      envFile = v;
    } else if (a == "--kafka-broker") {
      kafkaOptions.program = v;
    } else if (a == "--brokers") {
      kafkaOptions.brokers = std::atoi(v.c_str());
    } else if (a == "--topic") {
      kafkaOptions.topics.push_back(v);
    } else {
      return usage();
    }
  }
  if (dir.empty() || envFile.empty() || kafkaOptions.program.empty() || kafkaOptions.brokers <= 0) {
    return usage();
  }

  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const pid_t parent = ::getppid();

  stack::MariaDB::Options mo;
  mo.dir = dir / "mysql";
  mo.maxConnections = 1000;
  mo.bufferPoolMB = 128;
  stack::MariaDB mariadb(mo);
  stack::Redis::Options ro;
  ro.dir = dir / "redis";
  stack::Redis redis(ro);
  stack::Kafka kafka;
  fs::create_directories(dir / "kafka");
  kafkaOptions.log = dir / "kafka/kafka.log";
  kafkaOptions.controlFifo = dir / "kafka/control";

  auto fail = [](const record::Error& err) {
    std::fprintf(stderr, "services: %s\n", err.text().c_str());
    return 1;
  };
  // Stopped newest first by the destructors, also on a failure.
  if (auto err = mariadb.Start()) return fail(err);
  if (auto err = redis.Start()) return fail(err);
  if (auto err = kafka.Start(kafkaOptions)) return fail(err);

  const stack::Account& a = mariadb.Login();
  const std::vector<std::pair<const char*, std::string>> vars = {
      {"PW_TEST_MYSQL_HOST", a.host},
      {"PW_TEST_MYSQL_PORT", std::to_string(a.port)},
      {"PW_TEST_MYSQL_USER", a.user},
      {"PW_TEST_MYSQL_PASSWORD", a.password},
      {"PW_TEST_MYSQL_DB", a.database},
      {"PW_TEST_MYSQL_SOCKET", mariadb.Socket().string()},
      {"PW_TEST_REDIS_ADDR", redis.Addr()},
      {"PW_TEST_REDIS_PASSWORD", redis.Password()},
      {"PW_TEST_KAFKA_BROKERS", kafka.Bootstraps()},
      {"PW_TEST_KAFKA_CONTROL", kafkaOptions.controlFifo.string()},
  };
  const fs::path tmp = envFile.string() + ".tmp";
  {
    const mode_t old = ::umask(077);
    std::ofstream out(tmp, std::ios::trunc);
    ::umask(old);
    for (const auto& [name, value] : vars)
      out << "export " << name << "=" << shellQuoted(value) << "\n";
    if (!out) return fail(record::Error("cannot write " + tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, envFile, ec);
  if (ec) return fail(record::Error("cannot write " + envFile.string() + ": " + ec.message()));

  const timespec second{1, 0};
  while (sigtimedwait(&stop, nullptr, &second) < 0 && ::getppid() == parent) {
  }
  return 0;
}
