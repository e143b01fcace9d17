// The worker end to end on the local stack, against the floor of the round trips it cannot
// avoid; its intake against kcat; its memory over a long run.
//
//   bench_e2e [--a N] [--b N] [--c N] [--d N] [--ledger N] [--price-rounds N] [--intake N]
//             [--memory N] [--dir DIR] [--latency-seconds S] [--plot FILE] [--table FILE]
//             [--keep]
//
// The push ledger: N pushes' look-up and entry (HKEYS, HSET and EXPIRE) through the worker's
// own ledger and Redis client, against a PING on the same connection; its price: for the shapes
// a and b, --price-rounds pairs (default 3) of a worker with the ledger and one without taking
// turns, the median of their ratios; and the shapes a and b run a second time with the ledger
// off (ttl 0), each against a floor without its round trips (the floor of a run with the ledger
// has them: an HKEYS per request and an HSET after every push).
//
// Intake: requests without users on a topic of 12 partitions, the worker at concurrency 1
// against kcat, and at concurrency 12 against the run at 1.
//
// Latency-bound: VelPush answering every push after 20 and 50 ms, requests of 10 users on three
// packs on a topic of 12 partitions, the worker at concurrency 1, 4 and 12, about S seconds of
// work each (default 8; 0 skips them); requests/s against partitions / latency. --plot FILE
// gets one "delay concurrency rate" line per run. The shapes a, b and c also run at
// concurrency 12 against the same sequential floor.
//
// Needs the services of scripts/bench (PW_TEST_MYSQL_*, PW_TEST_REDIS_*, PW_TEST_KAFKA_BROKERS,
// optionally PW_TEST_KAFKA_CONTROL to create the topics with 4 partitions). The configuration
// service and VelPush are the in-process fakes of testing/, VelPush answering at once.
//
// End to end: N requests of one shape are produced to a fresh topic before the worker starts;
// the worker runs with its log in a day file (level INF, as in production) and is stopped with
// SIGTERM once its log shows every push answered. Requests per second run from the first
// "【getui】" line (the first message handled) to the last push result line; the worker's CPU
// (utime + stime from /proc) is taken at those two moments from samples every 10 ms.
//
// The floor of a shape: the SQL statements, Redis commands and HTTP posts that one request of
// that shape needs, made back to back by this program with the same client libraries
// (MariaDB Connector/C, hiredis, libcurl) on the same servers and the same fake, with the
// same statements and bodies; the mean of one such pass. A "?" statement is prepared once and
// executed per pass, which is the one round trip it needs. The floor is measured in the same
// run: while the worker works through the topic it is stopped every 0.2 s for 0.2 s of floor
// passes, so a change of the machine's load falls on both alike.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <librdkafka/rdkafkacpp.h>
#include <mysql.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/locks/locks.h"
#include "lib/record/json.h"
#include "lib/record/print.h"

#include "pkg/redis/client.h"
#include "pkg/velpush/messages.h"

#include "internal/handler/kafkagetui/ledger.h"
#include "internal/handler/kafkagetui/metrics.h"

#include "bench/stack.h"
#include "testing/fakeapollo/server.h"
#include "testing/fakevelpush/fake_velpush.h"
#include "testing/stack/process.h"
#include "testing/stack/worker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using record::Sprintf;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kPool = 10000000;         // users without subscriptions: kPool .. +kPoolSize
constexpr int64_t kPoolSize = 20000;        // 4000 per pack
constexpr int64_t kSubscribers = 20000000;  // users with one pending subscription each
constexpr std::string_view kAppID = stack::kAppID;
constexpr std::string_view kNamespace = stack::kNamespace;
constexpr std::string_view kCmd = "pelomi1001://openClub?clubid=21001";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_e2e: %s\n", why.c_str());
  std::exit(1);
}

double wallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string quote(std::string_view s) { return record::QuoteJSON(s); }

// ---- the shapes ----

struct Shape {
  std::string key;    // a, b, c, d
  std::string label;  // for the table
  int64_t brand = 2;
  int64_t requests = 0;
  int users = 1;
  int packs = 1;
  bool relay = false;
};

// User id of the j-th user of pack p in a pool laid out as user i -> pack i % 5.
int64_t userOf(int64_t base, int64_t j, int p) { return base + 5 * j + p; }

// The users of request k of a shape, grouped by pack as the worker will group them.
std::vector<std::vector<int64_t>> usersByPack(const Shape& s, int64_t k) {
  std::vector<std::vector<int64_t>> out;
  if (s.key == "a") {
    const int64_t i = k % kPoolSize;
    out.push_back({kPool + i});
  } else if (s.key == "b" || s.key == "d") {
    // 4 + 3 + 3 users on the packs 0, 1, 2; d takes fresh subscribers for every request.
    const int64_t base = s.key == "d" ? kSubscribers : kPool;
    const int64_t j0 = s.key == "d" ? 4 * k : (4 * k) % (kPoolSize / 5 - 4);
    for (int p = 0; p < 3; ++p) {
      std::vector<int64_t> ids;
      for (int t = 0; t < (p == 0 ? 4 : 3); ++t) ids.push_back(userOf(base, j0 + t, p));
      out.push_back(ids);
    }
  } else {  // c: 500 consecutive users, 100 on each of the 5 packs
    const int64_t j0 = (100 * k) % (kPoolSize / 5 - 100);
    out.resize(5);
    for (int64_t t = 0; t < 100; ++t) {
      for (int p = 0; p < 5; ++p) out[static_cast<size_t>(p)].push_back(userOf(kPool, j0 + t, p));
    }
  }
  return out;
}

// The ids in request order: interleaved across the packs, as a club's member list would be.
std::vector<int64_t> requestOrder(const std::vector<std::vector<int64_t>>& groups) {
  std::vector<int64_t> ids;
  for (size_t t = 0;; ++t) {
    bool any = false;
    for (const auto& g : groups) {
      if (t < g.size()) {
        ids.push_back(g[t]);
        any = true;
      }
    }
    if (!any) break;
  }
  return ids;
}

int64_t senderOf(int64_t k) { return kPool + (k * 7919) % kPoolSize; }

std::string requestJSON(const Shape& s, int64_t k) {
  const auto ids = requestOrder(usersByPack(s, k));
  std::string list;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(ids[i]);
  }
  // No content: the worker draws a default text and puts the sender's name into it.
  return Sprintf(R"({"push_to_all":false,"game_user_id":[%s],"club_friends_id":%d,"union":7,)"
                 R"("from_game_user_id":%d,"cmd":%s,"title":"","content":"","from":"club",)"
                 R"("sub_page":%s,"sub_game":"麻将","sub_fullgame":"四川麻将血战到底"})",
                 list, 21001 + k % 100, senderOf(k), quote(kCmd),
                 quote(s.relay ? "pages/club/invite" : ""));
}

// ---- Kafka ----

// The broker tool keeps about 5 MB per partition and drops older messages beyond that, so a
// topic gets a partition for every 3 MB of messages it is to hold (and the producer spreads the
// messages evenly); produce() checks that none was dropped.
void createTopic(const std::string& topic, size_t bytes, int32_t atLeast) {
  const char* control = std::getenv("PW_TEST_KAFKA_CONTROL");
  if (control == nullptr || *control == '\0') return;  // created on first use instead
  const int fd = ::open(control, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  const size_t partitions =
      std::max<size_t>(static_cast<size_t>(std::max(atLeast, 4)), bytes / (3 << 20) + 1);
  const std::string line = Sprintf("topic %s:%d\n", topic, partitions);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

class DeliveryReports : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    if (message.err() != RdKafka::ERR_NO_ERROR) {
      ++failed;
      last = message.errstr();
    }
  }
  int64_t failed = 0;
  std::string last;
};

// Produces n messages and checks that the topic holds every one of them. With `partitions`,
// message k goes to partition k % partitions of a topic of that many, so each holds as many.
void produce(const std::string& brokers, const std::string& topic,
             const std::function<std::string(int64_t)>& message, int64_t n,
             int32_t partitions = 0) {
  std::vector<std::string> values;
  values.reserve(static_cast<size_t>(n));
  size_t bytes = 0;
  for (int64_t k = 0; k < n; ++k) {
    values.push_back(message(k));
    bytes += values.back().size();
  }
  createTopic(topic, bytes, partitions);
  std::string err;
  DeliveryReports reports;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", brokers, err);
  conf->set("linger.ms", "5", err);
  conf->set("queue.buffering.max.messages", "200000", err);
  conf->set("sticky.partitioning.linger.ms", "0", err);  // every message to a random partition
  conf->set("dr_cb", &reports, err);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  if (!producer) die("producer: " + err);
  for (size_t k = 0; k < values.size(); ++k) {
    auto& value = values[k];
    const int32_t partition = partitions > 0 ? static_cast<int32_t>(k % partitions)
                                             : RdKafka::Topic::PARTITION_UA;
    for (;;) {
      auto rc = producer->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY, value.data(),
                                  value.size(), nullptr, 0, 0, nullptr);
      if (rc == RdKafka::ERR_NO_ERROR) break;
      if (rc != RdKafka::ERR__QUEUE_FULL) die("produce: " + RdKafka::err2str(rc));
      producer->poll(10);
    }
    producer->poll(0);
  }
  if (producer->flush(60000) != RdKafka::ERR_NO_ERROR) die("produce: flush timed out");
  if (reports.failed > 0)
    die(Sprintf("produce: %d messages failed: %s", reports.failed, reports.last));
  // What the topic holds now, partition by partition.
  RdKafka::Metadata* raw = nullptr;
  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(producer.get(), topic, nullptr, err));
  if (producer->metadata(false, handle.get(), &raw, 10000) != RdKafka::ERR_NO_ERROR) {
    die("metadata of " + topic);
  }
  std::unique_ptr<RdKafka::Metadata> metadata(raw);
  int64_t held = 0;
  for (const auto* t : *metadata->topics()) {
    for (const auto* p : *t->partitions()) {
      int64_t low = 0;
      int64_t high = 0;
      if (producer->query_watermark_offsets(topic, p->id(), &low, &high, 10000) !=
          RdKafka::ERR_NO_ERROR) {
        die("watermarks of " + topic);
      }
      held += high - low;
    }
  }
  if (held != n) {
    die(
        Sprintf("the broker holds %d of the %d messages produced to %s (it drops the oldest "
                "beyond a few MB per partition)",
                held, n, topic));
  }
}

// ---- the worker ----

struct Stack {
  benchstack::Services services;
  fs::path dir;
  fakeapollo::Server apollo{[] {
    fakeapollo::Options o;
    o.appId = std::string(kAppID);
    return o;
  }()};
  fakevelpush::FakeVelPush velpush;
  // The settings of the second worker of a pair that runs at once (the ledger's price).
  fakeapollo::Server apollo2{[] {
    fakeapollo::Options o;
    o.appId = std::string(kAppID);
    return o;
  }()};
};

std::string settingsYAML(const Stack& st, const fs::path& logDir, int64_t brand,
                         const std::string& topic, const std::string& group,
                         int64_t concurrency, bool ledger) {
  const auto& s = st.services;
  stack::Settings settings;
  settings.runMode = "bench";
  settings.logDir = logDir;
  settings.logLevel = 2;
  settings.saveFile = true;
  settings.brandID = brand;
  settings.brandTag = "bench";
  settings.mysqlHost = Sprintf("%s:%d", s.mysqlHost, s.mysqlPort);
  settings.mysqlDatabase = s.mysqlDB;
  settings.mysqlUser = s.mysqlUser;
  settings.mysqlPassword = s.mysqlPassword;
  settings.redisAddr = s.redisAddr;
  settings.redisPassword = s.redisPassword;
  settings.redis8Addr = s.redisAddr;
  settings.redis8Password = s.redisPassword;
  settings.kafkaBrokers = s.kafkaBrokers;
  settings.group = group;
  settings.topic = topic;
  settings.concurrency = concurrency;
  // Without the section the worker keeps its default ledger; off is a ttl of 0.
  if (!ledger) settings.ledgerTtlSeconds = 0;
  // As many connections as requests in hand, so the pools are not what the run measures.
  settings.mysqlMaxConnections = std::max<int64_t>(4, concurrency);
  settings.redisPoolSize = std::max<int64_t>(2, concurrency);
  return stack::SettingsYAML(settings);
}

std::string packFile() {
  std::map<std::string, stack::Pack> packs;
  for (const auto& key : benchstack::kPackKeys) packs[key] = {"bench-" + key, "s3cr3t"};
  return stack::PackYAML(
      "俱乐部", {{1, "XXXXX邀请你回到俱乐部"}, {2, "XXXXX在俱乐部等你"}, {3, "俱乐部有新的对局"}},
      packs);
}

struct Sample {
  double wall = 0;
  double cpu = 0;   // seconds of utime + stime
  int64_t rss = 0;  // bytes
};

std::optional<Sample> sampleOf(pid_t pid) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  Sample s;
  s.wall = wallNow();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field && f.size() < 24) f.push_back(field);
  if (f.size() < 22) return std::nullopt;
  // After the name: state is field 3, utime 14, stime 15, rss 24 (1-based in proc(5)).
  s.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
  s.rss = std::stoll(f[21]) * page;
  return s;
}

int64_t peakRSS(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// A worker process in its own directory; its stdout and stderr go to files there.
class Worker {
 public:
  // Its settings come from `apollo` (the stack's configuration service when null): two workers
  // that run at once need one each, as a change of one's settings would reach the other.
  Worker(Stack& st, const std::string& name, int64_t brand, const std::string& topic,
         int64_t concurrency = 0, bool ledger = true, fakeapollo::Server* apollo = nullptr)
      : dir_(st.dir / name) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logDir_ = dir_ / "log";
    std::ofstream(dir_ / "getui_bench.yaml") << packFile();
    fakeapollo::Server& settings = apollo != nullptr ? *apollo : st.apollo;
    settings.SetNamespace(std::string(kNamespace),
                          {{"content", settingsYAML(st, logDir_, brand, topic, "g-" + name,
                                                    concurrency, ledger)}});
    // PW_BENCH_WORKER runs another build of the worker, to compare a change side by side.
    const char* set = std::getenv("PW_BENCH_WORKER");
    const std::string path = set != nullptr && *set != '\0' ? set : PUSHWORKER_PATH;
    stack::Spawn spawn = stack::WorkerSpawn(
        path, dir_, stack::WorkerEnvironment(settings.Address(), st.velpush.Endpoint()));
    spawn.log = dir_ / "stdout.txt";
    spawn.errLog = dir_ / "stderr.txt";
    if (auto err = process_.Start(spawn)) die(err.text());
    pid_ = process_.Pid();
    // For a profiler to attach to: perf record -p $(cat DIR/pid).
    std::ofstream(dir_ / "pid") << pid_ << "\n";
    sampler_ = std::thread([this] { sampleLoop(); });
  }

  ~Worker() { stopSampling(); }

  pid_t Pid() const { return pid_; }
  const fs::path& Dir() const { return dir_; }
  const fs::path& LogDir() const { return logDir_; }

  bool Alive() { return process_.Running(); }

  // Lines of the log holding `marker`, counted over what has been written so far.
  int64_t Count(std::string_view marker) {
    Tally& tally = tallies_[std::string(marker)];
    for (const auto& e : dayFiles()) {
      std::ifstream in(e, std::ios::binary);
      size_t& offset = tally.offsets[e.string()];
      in.seekg(static_cast<std::streamoff>(offset));
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // A line still being written is counted with the next look.
      const size_t end = text.rfind('\n');
      if (end == std::string::npos) continue;
      text.resize(end + 1);
      offset += end + 1;
      for (size_t at = 0; (at = text.find(marker, at)) != std::string::npos; at += marker.size()) {
        ++tally.count;
      }
    }
    return tally.count;
  }

  // Waits until the log holds n lines with marker; false when the worker dies or the limit passes.
  bool WaitFor(std::string_view marker, int64_t n, std::chrono::seconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (Count(marker) < n) {
      if (!Alive() || SteadyClock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  int64_t PeakRSS() { return process_.Running() ? peakRSS(pid_) : 0; }

  // SIGTERM and the orderly shutdown; the exit status, or -1 when it had to be killed.
  int Stop() {
    stopSampling();
    if (!process_.Running()) return -1;
    const int status = process_.Stop(std::chrono::seconds(30));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<Sample> Samples() {
    locks::MutexLock lock(mu_);
    return samples_;
  }

  std::vector<fs::path> dayFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logDir_, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string Tail(const std::string& file) const {
    std::ifstream in(dir_ / file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

 private:
  void sampleLoop() {
    while (!stop_.load()) {
      if (auto s = sampleOf(pid_)) {
        locks::MutexLock lock(mu_);
        samples_.push_back(*s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void stopSampling() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
  }

  fs::path dir_;
  fs::path logDir_;
  stack::Process process_;
  pid_t pid_ = -1;  // as started: the sampler reads it while the worker runs
  std::atomic<bool> stop_{false};
  std::thread sampler_;
  locks::Mutex mu_;
  std::vector<Sample> samples_ PW_GUARDED_BY(mu_);
  struct Tally {
    std::map<std::string, size_t> offsets;  // by day file
    int64_t count = 0;
  };
  std::map<std::string, Tally> tallies_;  // by marker
};

// The local time at the start of a log line, in seconds since 1970; nothing for a line that
// does not start with one (a continuation of a message with a line break in it).
std::optional<double> lineTime(std::string_view line) {
  if (line.size() < 19 || line[4] != '/' || line[7] != '/' || line[10] != ' ') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (line[i] < '0' || line[i] > '9') return -1;
      v = v * 10 + (line[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  if (tm.tm_year < 0 || tm.tm_sec < 0) return std::nullopt;
  double t = static_cast<double>(std::mktime(&tm));
  if (line.size() > 20 && line[19] == '.') {
    double scale = 0.1;
    for (size_t i = 20; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, scale /= 10) {
      t += (line[i] - '0') * scale;
    }
  }
  return t;
}

struct Span {
  int64_t starts = 0;
  int64_t ends = 0;
  double first = 0;   // time of the first start line
  double last = 0;    // time of the last end line
  double nthEnd = 0;  // time of the end line number `nth`
};

Span scanLog(const Worker& w, std::string_view start, std::string_view end, int64_t nth = 0) {
  Span s;
  for (const auto& file : w.dayFiles()) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      auto t = lineTime(line);
      if (!t) continue;
      if (line.find(start) != std::string::npos) {
        if (s.starts++ == 0) s.first = *t;
      }
      if (line.find(end) != std::string::npos) {
        ++s.ends;
        s.last = *t;
        if (s.ends == nth) s.nthEnd = *t;
      }
    }
  }
  return s;
}

// The sampled CPU time (and RSS) at wall time t, interpolated between the samples around it.
Sample at(const std::vector<Sample>& samples, double t) {
  if (samples.empty()) return {};
  auto it = std::lower_bound(samples.begin(), samples.end(), t,
                             [](const Sample& s, double v) { return s.wall < v; });
  if (it == samples.begin()) return *it;
  if (it == samples.end()) return samples.back();
  const Sample& b = *it;
  const Sample& a = *(it - 1);
  const double f = b.wall > a.wall ? (t - a.wall) / (b.wall - a.wall) : 0;
  return Sample{t, a.cpu + f * (b.cpu - a.cpu), b.rss};
}

constexpr std::string_view kStartMarker = "): 【getui】:";
constexpr std::string_view kResultMarker = "推送结果:";
constexpr std::string_view kNoUsersMarker = "getui not game users";

// ---- the floor ----

struct Floor {
  benchstack::Services services;
  std::unique_ptr<benchstack::MySql> db;
  MYSQL_STMT* easyUser = nullptr;
  MYSQL_STMT* getUser = nullptr;
  std::map<size_t, MYSQL_STMT*> marks;  // by number of rows
  redisContext* redis = nullptr;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string endpoint;
  int64_t relayKeys = 0;
  // Seconds and round trips per kind over the timed passes.
  struct Kind {
    double seconds = 0;
    int64_t trips = 0;
  };
  Kind sql, redisTrips, http;

  template <class F>
  auto timed(Kind& kind, F&& f) {
    const auto start = SteadyClock::now();
    struct Add {
      Kind& kind;
      SteadyClock::time_point start;
      ~Add() {
        kind.seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        ++kind.trips;
      }
    } add{kind, start};
    return f();
  }

  explicit Floor(const benchstack::Services& s, const std::string& velpushEndpoint)
      : services(s), endpoint(velpushEndpoint) {
    auto conn = benchstack::MySql::Connect(s);
    if (!conn.ok()) die(conn.error().text());
    db = std::move(conn).value();
    easyUser =
        prepare("SELECT `user_name`,`sex`,`avatarurl` FROM `club_user` WHERE `user_id` = ? ");
    getUser = prepare(
        "SELECT `user_name`,`sex`,`avatarurl`, `user_id`, `hdavatarurl` FROM `club_user` WHERE "
        "`user_id` = ?");
    timeval tv{5, 0};
    redis = redisConnectWithTimeout(s.redisHost.c_str(), s.redisPort, tv);
    if (redis == nullptr || redis->err) die("redis connect failed");
    redisSetTimeout(redis, tv);
    command({"AUTH", s.redisPassword});
    command({"SELECT", "8"});
    curl = curl_easy_init();
    // A token of the fake, as the worker's clients hold one.
    std::string answer = post("/v1/auth/token", R"({"app_id":"bench-floor","app_secret":"s"})");
    auto token = nlohmann::json::parse(answer, nullptr, false);
    if (token.is_discarded()) die("fake VelPush token answer: " + answer);
    headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers =
        curl_slist_append(headers, ("token: " + token["data"]["token"].get<std::string>()).c_str());
  }

  ~Floor() {
    for (auto* s : {easyUser, getUser}) {
      if (s) mysql_stmt_close(s);
    }
    for (auto& [n, s] : marks) mysql_stmt_close(s);
    if (redis) redisFree(redis);
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }

  MYSQL_STMT* prepare(const std::string& sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(db->get());
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      die("prepare: " + std::string(mysql_stmt_error(stmt)));
    }
    return stmt;
  }

  // Executes a prepared statement with integer and text arguments and reads every row.
  void execute(MYSQL_STMT* stmt, const std::vector<nlohmann::json>& args) {
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<int64_t> ints(args.size());
    std::vector<std::string> texts(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      if (args[i].is_number()) {
        ints[i] = args[i].get<int64_t>();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else {
        texts[i] = args[i].get<std::string>();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) die("bind");
    if (mysql_stmt_execute(stmt) != 0) die("execute: " + std::string(mysql_stmt_error(stmt)));
    if (mysql_stmt_field_count(stmt) > 0) {
      mysql_stmt_store_result(stmt);
      while (mysql_stmt_fetch(stmt) == 0) {
      }
      mysql_stmt_free_result(stmt);
    }
  }

  // A statement without arguments, as text; its rows read whole.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    MYSQL* conn = db->get();
    if (mysql_real_query(conn, sql.data(), sql.size()) != 0)
      die("query: " + std::string(mysql_error(conn)));
    std::vector<std::vector<std::string>> rows;
    if (MYSQL_RES* res = mysql_store_result(conn)) {
      const unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* lens = mysql_fetch_lengths(res);
        std::vector<std::string> r;
        for (unsigned i = 0; i < n; ++i) r.emplace_back(row[i] ? row[i] : "", row[i] ? lens[i] : 0);
        rows.push_back(std::move(r));
      }
      mysql_free_result(res);
    }
    return rows;
  }

  void command(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    std::vector<size_t> lens;
    for (const auto& a : argv) {
      args.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(redis, static_cast<int>(args.size()), args.data(), lens.data()));
    if (reply == nullptr) die("redis: " + std::string(redis->errstr));
    if (reply->type == REDIS_REPLY_ERROR) die("redis: " + std::string(reply->str, reply->len));
    freeReplyObject(reply);
  }

  static size_t sink(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }

  std::string post(const std::string& path, const std::string& body) {
    std::string answer;
    const std::string url = endpoint + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Floor::sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(curl) != CURLE_OK) die("post " + url + " failed");
    return answer;
  }

  static std::string idList(const std::vector<int64_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(ids[i]);
    }
    return out;
  }

  static std::string aliasBody(const std::vector<int64_t>& ids) {
    velpush::TemplateAliasInterface body;
    body.Message.Notify = {"俱乐部", "俱乐部", "玩家10000001邀请你回到俱乐部"};
    body.Message.Config.ClickAction = {1, "pelomi1003://openClub?clubid=21001&union=7"};
    std::vector<std::string> aliases;
    for (auto id : ids) aliases.push_back(std::to_string(id));
    body.Aliases = std::move(aliases);
    body.Release = true;
    body.Action = std::map<std::string, std::string>{
        {"isShow", "true"},
        {"title", "俱乐部"},
        {"content", "玩家10000001邀请你回到俱乐部"},
        {"cmd", "pelomi1003://openClub?clubid=21001&union=7"},
        {"url", "getui://openClub?clubid=21001&union=7&time=1767225600"}};
    return record::EncodeJSON(body);
  }

  // The push ledger's look-up of a request's hash before its first push (or the relay), and
  // each push's entry after it, as the worker makes them when its ledger is on: one HKEYS per
  // request, and one round trip per push (the worker pipelines HSET and EXPIRE into it).
  void ledgerCheck(int64_t k, const std::string&) {
    if (!ledger_ || checked_ == k) return;
    checked_ = k;
    timed(redisTrips, [&] { command({"HKEYS", ledgerKey(k)}); });
  }
  void ledgerMark(int64_t k, const std::string& push) {
    if (!ledger_) return;
    timed(redisTrips, [&] { command({"HSET", ledgerKey(k), "0000000000000000:" + push, "1"}); });
  }
  static std::string ledgerKey(int64_t k) {
    return Sprintf("pushworker:ledger:g-floor:bench_floor:0:%d", k);
  }
  int64_t checked_ = -1;  // the request whose hash was looked up last

  // One request's round trips, back to back.
  void pass(const Shape& s, int64_t k) {
    const auto groups = usersByPack(s, k);
    const auto ids = requestOrder(groups);
    timed(sql, [&] { execute(easyUser, {senderOf(k)}); });
    if (s.relay) {
      ledgerCheck(k, "wechat");
      timed(sql, [&] { execute(getUser, {senderOf(k)}); });
      auto rows = timed(sql, [&] {
        return query(Sprintf(
            "SELECT user_id,app_id,channel_id,template_id,tag,open_id FROM wechat_subscription_log "
            "WHERE user_id IN(%s) AND send_type=0",
            idList(ids)));
      });
      nlohmann::json record = {{"subscribe_data", nlohmann::json::array()},
                               {"content", "好友【玩家10000001】邀请您加入【麻将】"},
                               {"page", "pages/club/invite"}};
      std::vector<nlohmann::json> args;
      for (const auto& r : rows) {
        record["subscribe_data"].push_back({{"user_id", std::stoll(r[0])},
                                            {"app_id", std::stoll(r[1])},
                                            {"channel_id", std::stoll(r[2])},
                                            {"open_id", r[5]},
                                            {"template_id", r[3]},
                                            {"tag", r[4]}});
        args.insert(args.end(),
                    {std::stoll(r[0]), std::stoll(r[1]), std::stoll(r[2]), r[3], r[4], r[5]});
      }
      const std::string key =
          Sprintf("wechat_subscribe-%d-%d", 900000000 + relayKeys++, std::time(nullptr));
      const std::string value = record.dump();
      timed(redisTrips, [&] { command({"SET", key, value, "EX", "18000", "NX"}); });
      timed(redisTrips, [&] {
        command({"HSET", "wechat_subscribe_redis", key, "2026-01-01 00:00:00"});
      });
      if (!rows.empty()) {
        MYSQL_STMT*& mark = marks[rows.size()];
        if (mark == nullptr) {
          std::string sql =
              "UPDATE wechat_subscription_log SET send_type = 1 WHERE send_type = 0 AND "
              "(user_id,app_id,channel_id,template_id,tag,open_id) IN (";
          for (size_t i = 0; i < rows.size(); ++i)
            sql += i == 0 ? "(?,?,?,?,?,?)" : ",(?,?,?,?,?,?)";
          mark = prepare(sql + ")");
        }
        timed(sql, [&] { execute(mark, args); });
      }
      ledgerMark(k, "wechat");
    }
    for (size_t at = 0; at < ids.size(); at += 180) {
      std::vector<int64_t> batch(
          ids.begin() + static_cast<ptrdiff_t>(at),
          ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + 180)));
      const std::string statement = Sprintf(
          "SELECT c.`user_id`, c.`app_id`, c.`channel_id`, m.`is_velpush` FROM `club_user` as c "
          "left join `club_velpush` as m  on c.user_id = m.user_id WHERE  c.`user_id` IN (%s)",
          idList(batch));
      timed(sql, [&] { query(statement); });
    }
    for (size_t p = 0; p < groups.size(); ++p) {
      const auto& g = groups[p];
      const std::string body = aliasBody(g);
      const std::string push = "push:" + benchstack::kPackKeys[p % benchstack::kPackKeys.size()];
      ledgerCheck(k, push);
      timed(http, [&] {
        post(g.size() == 1 ? "/v1/message/push/alias" : "/v1/message/push/alias/batch", body);
      });
      ledgerMark(k, push);
    }
  }

  // Passes of one shape, request numbers from `first` on (relay shapes need their own
  // subscribers, still pending), stopping before `last`.
  void Begin(const Shape& s, int64_t first, int64_t last, bool ledger) {
    shape_ = s;
    ledger_ = ledger;
    next_ = first;
    last_ = last;
    for (int i = 0; i < 10 && next_ < last_; ++i) pass(shape_, next_++);  // warm-up
    sql = redisTrips = http = Kind{};
    seconds_ = 0;
    passes_ = 0;
  }
  // Passes back to back for about `seconds` (the last one finishes).
  void RunFor(double seconds) {
    const auto start = SteadyClock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < until && next_ < last_) {
      pass(shape_, next_++);
      ++passes_;
    }
    seconds_ += std::chrono::duration<double>(SteadyClock::now() - start).count();
  }
  int64_t Passes() const { return passes_; }
  // The mean seconds of one pass.
  double Mean() const { return passes_ > 0 ? seconds_ / static_cast<double>(passes_) : 0; }

  // "SQL 2 x 0.120 ms, HTTP 1 x 0.210 ms" per pass, from the last measure.
  std::string Breakdown() const {
    const int64_t passes = std::max<int64_t>(passes_, 1);
    std::string out;
    for (auto [name, kind] :
         {std::pair{"SQL", &sql}, std::pair{"Redis", &redisTrips}, std::pair{"HTTP", &http}}) {
      if (kind->trips == 0) continue;
      if (!out.empty()) out += ", ";
      out += Sprintf("%s %d x %.3f ms", name, kind->trips / passes,
                     kind->seconds / static_cast<double>(kind->trips) * 1e3);
    }
    return out;
  }

 private:
  Shape shape_;
  bool ledger_ = true;
  int64_t next_ = 0;
  int64_t last_ = 0;
  double seconds_ = 0;
  int64_t passes_ = 0;
};

// ---- the runs ----

struct Options {
  std::map<std::string, int64_t> requests = {{"a", 4000}, {"b", 3000}, {"c", 400}, {"d", 2000}};
  int64_t ledger = 20000;  // pushes through the ledger on its own; 0 skips it
  int64_t priceRounds = 5;  // pairs of workers with and without the ledger per shape; 0 skips
  int64_t intake = 200000;
  int64_t memory = 100000;
  fs::path dir;
  std::string table;
  bool keep = false;
  // Seconds of work per latency-bound run; 0 skips them.
  double latencySeconds = 8;
  std::string plot;  // where the latency-bound runs' "delay concurrency rate" lines go
};

std::vector<std::string> rows;

void addRow(const std::string& row) { rows.push_back(row); }

std::string mb(int64_t bytes) { return Sprintf("%.1f MB", static_cast<double>(bytes) / 1e6); }

// The worker and the floor take turns in slices of kSlice: the worker is stopped (SIGSTOP) while
// the floor runs and the other way round, so both see the same machine, however its load
// changes during the run. The worker's rate counts only the time it was let run.
constexpr double kSlice = 0.2;

void endToEnd(Stack& st, const Shape& s, Floor& floor, int64_t concurrency, bool ledger = true) {
  const std::string run = Sprintf("%s-c%d%s", s.key, concurrency, ledger ? "" : "-noledger");
  const std::string topic = Sprintf("bench_%s_%d", run, static_cast<int64_t>(::getpid()));
  produce(
      st.services.kafkaBrokers, topic, [&](int64_t k) { return requestJSON(s, k); }, s.requests);
  const int64_t expected = s.requests * s.packs;

  Worker w(st, "e2e-" + run, s.brand, topic, concurrency, ledger);
  // The floor's request numbers follow the worker's; relay shapes have subscribers for
  // three times as many requests. It makes the ledger's round trips when the worker does.
  floor.Begin(s, s.requests + 100, s.relay ? 3 * s.requests + 500 : INT64_MAX, ledger);
  std::vector<std::pair<double, double>> running;  // wall-clock windows the worker ran
  double runningSince = 0;                         // it runs from its start
  bool done = w.WaitFor(kStartMarker, 1, std::chrono::seconds(120));
  const auto deadline = SteadyClock::now() + std::chrono::seconds(600);
  while (done && w.Count(kResultMarker) < expected) {
    if (!w.Alive() || SteadyClock::now() > deadline) {
      done = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSlice));
    ::kill(w.Pid(), SIGSTOP);
    running.emplace_back(runningSince, wallNow());
    floor.RunFor(kSlice);
    runningSince = wallNow();
    ::kill(w.Pid(), SIGCONT);
  }
  running.emplace_back(runningSince, 1e18);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto samples = w.Samples();
  const int status = w.Stop();
  if (!done) {
    die(Sprintf("shape %s: the worker logged %d of %d push results (exit %d); stderr:\n%s", s.key,
                w.Count(kResultMarker), expected, status, w.Tail("stderr.txt")));
  }
  const Span span = scanLog(w, kStartMarker, kResultMarker);
  if (span.starts != s.requests || span.ends != expected) {
    die(Sprintf("shape %s: log holds %d requests and %d results, expected %d and %d", s.key,
                span.starts, span.ends, s.requests, expected));
  }
  double seconds = 0;
  for (auto [from, to] : running) {
    seconds += std::max(0.0, std::min(to, span.last) - std::max(from, span.first));
  }
  const double rate = static_cast<double>(s.requests) / seconds;
  const double cpu = at(samples, span.last).cpu - at(samples, span.first).cpu;
  const double cpuPerRequest = cpu / static_cast<double>(s.requests);
  const double floorSeconds = floor.Mean();
  const double ratio = rate * floorSeconds;
  // The floor is one request after the other; with several in hand the ratio may pass 1.
  std::string label = s.label;
  if (concurrency > 1) label += Sprintf(", concurrency %d", concurrency);
  if (!ledger) label += ", ledger off";
  std::printf(
      "end to end %s: %lld requests in %.2f s of running = %.0f req/s; worker CPU %.3f "
      "ms/request; floor %.3f ms over %lld passes (%s) = %.0f req/s; ratio %.2f (target >= "
      "0.8)%s\n",
      label.c_str(), static_cast<long long>(s.requests), seconds, rate, cpuPerRequest * 1e3,
      floorSeconds * 1e3, static_cast<long long>(floor.Passes()), floor.Breakdown().c_str(),
      1 / floorSeconds, ratio, ratio >= 0.8 ? "" : "  MISSED");
  std::fflush(stdout);
  addRow(
      Sprintf("| end to end, %s (N=%d) | %.0f req/s, CPU %.3f ms/req | floor %.3f ms (%s) = "
              "%.0f req/s | %.2f | >= 0.8 |%s",
              label, s.requests, rate, cpuPerRequest * 1e3, floorSeconds * 1e3, floor.Breakdown(),
              1 / floorSeconds, ratio, ratio >= 0.8 ? " met" : " **missed**"));
}

// ---- the ledger's price ----

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Figures {
  double rate = 0;  // requests per second of running
  double cpu = 0;   // the worker's CPU seconds per request
};

// Two workers on the same shape, each on a topic of its own, one with the ledger and one
// without, taking turns in slices of kSlice (the other one stopped), so that whatever else the
// machine does falls on both alike. Each one's rate counts only the time it was let run. Which
// one starts first alternates with the round.
std::pair<Figures, Figures> ledgerPair(Stack& st, const Shape& s, int round) {
  const auto pid = static_cast<int64_t>(::getpid());
  struct Side {
    bool ledger;
    std::string topic;
    std::unique_ptr<Worker> worker;
    std::vector<std::pair<double, double>> running;  // wall-clock windows it ran
    double since = 0;
    bool done = false;
  };
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    side.ledger = (i == 0) == (round % 2 == 0);
    side.topic = Sprintf("bench_price_%s_%d_%s_%d", s.key, round, side.ledger ? "on" : "off", pid);
    produce(
        st.services.kafkaBrokers, side.topic, [&](int64_t k) { return requestJSON(s, k); },
        s.requests);
  }
  const int64_t expected = s.requests * s.packs;
  // One after the other: the first one is stopped at its first request, the second one runs.
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    side.worker = std::make_unique<Worker>(
        st, Sprintf("price-%s-%d-%s", s.key, round, side.ledger ? "on" : "off"), s.brand,
        side.topic, 0, side.ledger, i == 0 ? &st.apollo : &st.apollo2);
    side.since = wallNow();
    if (!side.worker->WaitFor(kStartMarker, 1, std::chrono::seconds(120))) {
      die(Sprintf("ledger price %s: a worker did not start (stderr:\n%s)", s.key,
                  side.worker->Tail("stderr.txt")));
    }
    if (i == 0) {
      ::kill(side.worker->Pid(), SIGSTOP);
      side.running.emplace_back(side.since, wallNow());
    }
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(600);
  int turn = 1;  // the one running
  for (;;) {
    for (Side& side : sides) {
      if (!side.done && side.worker->Count(kResultMarker) >= expected) side.done = true;
    }
    if (sides[0].done && sides[1].done) break;
    for (Side& side : sides) {
      if (!side.done && (!side.worker->Alive() || SteadyClock::now() > deadline)) {
        die(Sprintf("ledger price %s: the worker logged %d of %d push results (stderr:\n%s)",
                    s.key, side.worker->Count(kResultMarker), expected,
                    side.worker->Tail("stderr.txt")));
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSlice));
    const int other = 1 - turn;
    if (sides[other].done) continue;  // the one running goes on alone
    ::kill(sides[turn].worker->Pid(), SIGSTOP);
    sides[turn].running.emplace_back(sides[turn].since, wallNow());
    sides[other].since = wallNow();
    ::kill(sides[other].worker->Pid(), SIGCONT);
    turn = other;
  }
  // Neither is stopped at the end: the one that finished first may still be.
  for (Side& side : sides) ::kill(side.worker->Pid(), SIGCONT);
  sides[turn].running.emplace_back(sides[turn].since, 1e18);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Figures figures[2];
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    const auto samples = side.worker->Samples();
    side.worker->Stop();
    const Span span = scanLog(*side.worker, kStartMarker, kResultMarker);
    if (span.starts != s.requests || span.ends != expected) {
      die(Sprintf("ledger price %s: log holds %d requests and %d results, expected %d and %d",
                  s.key, span.starts, span.ends, s.requests, expected));
    }
    double seconds = 0;
    for (auto [from, to] : side.running) {
      seconds += std::max(0.0, std::min(to, span.last) - std::max(from, span.first));
    }
    figures[i].rate = static_cast<double>(s.requests) / seconds;
    figures[i].cpu = (at(samples, span.last).cpu - at(samples, span.first).cpu) /
                     static_cast<double>(s.requests);
  }
  return sides[0].ledger ? std::pair{figures[0], figures[1]} : std::pair{figures[1], figures[0]};
}

// The ledger's price for a shape at concurrency 1: `rounds` pairs, each of a worker with the
// ledger and one without taking turns; the median of the rounds' ratios (on / off).
void ledgerPrice(Stack& st, const Shape& s, int rounds) {
  std::vector<double> ratios, onRates, offRates, onCPU, offCPU;
  std::string each;
  for (int r = 0; r < rounds; ++r) {
    const auto [on, off] = ledgerPair(st, s, r);
    ratios.push_back(on.rate / off.rate);
    onRates.push_back(on.rate);
    offRates.push_back(off.rate);
    onCPU.push_back(on.cpu);
    offCPU.push_back(off.cpu);
    std::printf(
        "ledger's price, %s, round %d: on %.0f req/s (CPU %.3f ms/req), off %.0f req/s (CPU "
        "%.3f ms/req), ratio %.2f\n",
        s.label.c_str(), r + 1, on.rate, on.cpu * 1e3, off.rate, off.cpu * 1e3, ratios.back());
    std::fflush(stdout);
    if (!each.empty()) each += ", ";
    each += Sprintf("%.2f", ratios.back());
  }
  const double ratio = median(ratios);
  std::printf("ledger's price, %s: median ratio %.2f over %d rounds (target >= 0.9)%s\n",
              s.label.c_str(), ratio, rounds, ratio >= 0.9 ? "" : "  MISSED");
  std::fflush(stdout);
  addRow(Sprintf(
      "| push ledger on, %s, taking turns with it off (N=%d, median of %d rounds) | %.0f req/s, "
      "CPU %.3f ms/req | ledger off: %.0f req/s, CPU %.3f ms/req | %.2f (rounds: %s) | >= 0.9 |%s",
      s.label, s.requests, rounds, median(onRates), median(onCPU) * 1e3, median(offRates),
      median(offCPU) * 1e3, ratio, each, ratio >= 0.9 ? " met" : " **missed**"));
}

// ---- the push ledger ----

// What the ledger adds to each push: its look-up before the push (an HKEYS of a hash not there,
// as on a first delivery) and its entry after it (HSET and EXPIRE, written and then confirmed),
// through the worker's own ledger and Redis client, against one round trip on the same client
// and connection (PING). The three take turns in blocks, so a change of the machine's load falls
// on all of them alike.
void ledgerCost(const Stack& st, int64_t n) {
  redis::Options options;
  options.Addr = st.services.redisAddr;
  options.Password = st.services.redisPassword;
  options.PoolSize = 1;
  auto client = std::make_shared<redis::Client>(options);
  if (auto err = client->Ping()) die("redis: " + err.text());
  const std::string topic = Sprintf("bench_ledger_%d", static_cast<int64_t>(::getpid()));
  const std::string push = "push:" + benchstack::kPackKeys[0];
  // Counted as the worker counts, on a registry of the bench's own.
  metrics::Registry registry;
  const kafkagetui::Metrics counts(registry);
  auto ledgerOf = [&](int64_t offset) {
    return kafkagetui::Ledger(client, std::chrono::seconds(3600),
                              {.group = "g-bench",
                               .topic = topic,
                               .partition = 0,
                               .offset = offset,
                               .value = {},
                               .timestamp = -1},
                              &counts);
  };
  constexpr int64_t kBlock = 500;
  double ping = 0;
  double check = 0;
  double mark = 0;
  auto since = [](SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  };
  for (int64_t first = 0; first < n; first += kBlock) {
    const int64_t end = std::min(n, first + kBlock);
    auto start = SteadyClock::now();
    for (int64_t k = first; k < end; ++k) {
      if (auto err = client->Ping()) die("redis PING: " + err.text());
    }
    ping += since(start);
    start = SteadyClock::now();
    for (int64_t k = first; k < end; ++k) {
      if (ledgerOf(k).Made(push)) die("ledger: a fresh key was found made");
    }
    check += since(start);
    // The entry and its confirmation alone: the look-up before it, on the same connection as
    // in the worker, is not timed again.
    for (int64_t k = first; k < end; ++k) {
      auto ledger = ledgerOf(k);
      ledger.Load();
      start = SteadyClock::now();
      ledger.Record(push);
      ledger.Finish();
      mark += since(start);
    }
  }
  for (int64_t k = 0; k < n; k += std::max<int64_t>(1, n / 10)) {
    if (!ledgerOf(k).Made(push)) die("ledger: a recorded push was not found");
  }
  const double per = static_cast<double>(n) / 1e6;  // to microseconds per push
  const double ratio = (check + mark) / ping;
  std::printf(
      "push ledger, look-up + entry per push: %.1f us (HKEYS %.1f us + HSET,EXPIRE %.1f us) over %lld "
      "pushes; one Redis round trip on the same client (PING) %.1f us; ratio %.2f\n",
      (check + mark) / per, check / per, mark / per, static_cast<long long>(n), ping / per, ratio);
  std::fflush(stdout);
  addRow(Sprintf("| push ledger, look-up + entry per push (N=%d) | %.1f us (HKEYS %.1f us + HSET,EXPIRE "
                 "%.1f us) | 1 Redis round trip, same client (PING): %.1f us | %.2f | — |",
                 n, (check + mark) / per, check / per, mark / per, ping / per, ratio));
}

// ---- latency-bound ----

constexpr int32_t kLatencyPartitions = 12;
const char* const kPushPaths[] = {"/v1/message/push/alias", "/v1/message/push/alias/batch",
                                  "/v1/message/push/all"};

// The fake VelPush answers every push after `delay`, as a remote service does; requests of the
// 10-users-on-3-packs shape on 12 partitions. One request's pushes take one delay when they go
// out together, so the group's bound is partitions / delay; the run's rate against it.
void latencyBound(Stack& st, const Shape& shape, std::chrono::milliseconds delay,
                  int64_t concurrency, double seconds, std::ofstream* plot) {
  const double bound = kLatencyPartitions / (static_cast<double>(delay.count()) / 1e3);
  // About `seconds` of work at the rate the concurrency allows, at least 5 per partition.
  const double perRequest = static_cast<double>(delay.count()) / 1e3 *
                            (concurrency > 1 ? 1 : static_cast<double>(shape.packs));
  const double expectedRate =
      std::min<double>(static_cast<double>(std::max<int64_t>(concurrency, 1)),
                       kLatencyPartitions) / perRequest;
  const int64_t n = std::max<int64_t>(5 * kLatencyPartitions,
                                      static_cast<int64_t>(seconds * expectedRate) /
                                          kLatencyPartitions * kLatencyPartitions);
  for (const char* path : kPushPaths) st.velpush.SetReply(path, fakevelpush::Reply::Slow(delay));
  const std::string topic = Sprintf("bench_latency_%d_c%d_%d", delay.count(), concurrency,
                                    static_cast<int64_t>(::getpid()));
  produce(
      st.services.kafkaBrokers, topic, [&](int64_t k) { return requestJSON(shape, k); }, n,
      kLatencyPartitions);
  const int64_t expected = n * shape.packs;
  Worker w(st, Sprintf("latency-%d-c%d", delay.count(), concurrency), shape.brand, topic,
           concurrency);
  bool done = w.WaitFor(kStartMarker, 1, std::chrono::seconds(120));
  const auto deadline = SteadyClock::now() + std::chrono::seconds(600);
  while (done && w.Count(kResultMarker) < expected) {
    if (!w.Alive() || SteadyClock::now() > deadline) done = false;
    if (!done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int status = w.Stop();
  for (const char* path : kPushPaths) st.velpush.SetReply(path, fakevelpush::Reply::Ok());
  if (!done) {
    die(Sprintf("latency %d ms, concurrency %d: the worker logged %d of %d push results (exit "
                "%d); stderr:\n%s",
                delay.count(), concurrency, w.Count(kResultMarker), expected, status,
                w.Tail("stderr.txt")));
  }
  const Span span = scanLog(w, kStartMarker, kResultMarker);
  const double rate = static_cast<double>(n) / std::max(1e-6, span.last - span.first);
  const double ratio = rate / bound;
  const bool target = concurrency >= kLatencyPartitions;
  std::printf(
      "latency-bound, VelPush answering after %lld ms, concurrency %lld: %lld requests = %.1f "
      "req/s; bound partitions / latency = %.0f req/s; ratio %.3f%s\n",
      static_cast<long long>(delay.count()), static_cast<long long>(concurrency),
      static_cast<long long>(n), rate, bound, ratio,
      target ? (ratio >= 0.8 ? " (target >= 0.8)" : " (target >= 0.8)  MISSED") : "");
  std::fflush(stdout);
  addRow(Sprintf("| latency-bound, %s, VelPush after %d ms, concurrency %d (N=%d) | %.1f req/s | "
                 "%d partitions / %d ms = %.0f req/s | %.3f | %s |%s",
                 shape.label, delay.count(), concurrency, n, rate, kLatencyPartitions,
                 delay.count(), bound, ratio, target ? ">= 0.8" : "—",
                 target ? (ratio >= 0.8 ? " met" : " **missed**") : ""));
  if (plot != nullptr) {
    *plot << delay.count() << " " << concurrency << " " << rate << "\n";
    plot->flush();
  }
}

// kcat as a member of its own consumer group, from the beginning of the topic; its output is
// drained and dropped here. The messages per second between the first chunk of output and the
// chunk that brings the count within `tail` of n (the last chunk waits in kcat's buffer for its
// exit, so it cannot be stamped).
double kcatRate(const Stack& st, const std::string& topic, const std::string& group, int64_t n) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"kcat",
                                   "-C",
                                   "-q",
                                   "-b",
                                   st.services.kafkaBrokers,
                                   "-G",
                                   group,
                                   "-X",
                                   "auto.offset.reset=earliest",
                                   "-c",
                                   std::to_string(n),
                                   topic};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "kcat", &actions, nullptr, argv.data(), environ) != 0)
    die("cannot run kcat");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const int64_t tail = std::max<int64_t>(1000, n / 100);
  std::vector<char> buf(1 << 16);
  int64_t lines = 0;
  int64_t firstLines = -1;
  double firstAt = 0;
  int64_t lastLines = 0;
  double lastAt = 0;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(300);
  while (SteadyClock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t got = ::read(out[0], buf.data(), buf.size());
    if (got <= 0) break;
    const double now = wallNow();
    lines += std::count(buf.data(), buf.data() + got, '\n');
    if (firstLines < 0) {
      firstLines = lines;
      firstAt = now;
    }
    if (lines <= n - tail) {
      lastLines = lines;
      lastAt = now;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (lines != n) die(Sprintf("kcat consumed %d of %d messages", lines, n));
  if (lastAt <= firstAt) die("kcat: too few messages to time; raise --intake");
  return static_cast<double>(lastLines - firstLines) / (lastAt - firstAt);
}

// The worker's intake of a topic of requests without users at `concurrency`: messages per
// second from its first request line to its last, and its CPU per message.
Figures intakeRun(Stack& st, const std::string& topic, int64_t n, int64_t concurrency) {
  Worker w(st, Sprintf("intake-c%d", concurrency), 2, topic, concurrency);
  const bool done = w.WaitFor(kNoUsersMarker, n, std::chrono::seconds(600));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto samples = w.Samples();
  w.Stop();
  if (!done)
    die(Sprintf("intake at concurrency %d: the worker handled %d of %d (stderr:\n%s)",
                concurrency, w.Count(kNoUsersMarker), n, w.Tail("stderr.txt")));
  const Span span = scanLog(w, kStartMarker, kNoUsersMarker);
  const double seconds = span.last - span.first;
  const double cpu = at(samples, span.last).cpu - at(samples, span.first).cpu;
  const double rate = static_cast<double>(n) / seconds;
  std::printf(
      "intake at concurrency %lld (requests without users): %lld messages in %.2f s = %.0f "
      "msg/s, worker CPU %.1f us/message\n",
      static_cast<long long>(concurrency), static_cast<long long>(n), seconds, rate,
      cpu / static_cast<double>(n) * 1e6);
  std::fflush(stdout);
  return {rate, cpu / static_cast<double>(n)};
}

void intake(Stack& st, int64_t n) {
  const std::string topic = Sprintf("bench_intake_%d", static_cast<int64_t>(::getpid()));
  // As many partitions as requests the run at concurrency 12 may have in hand.
  produce(
      st.services.kafkaBrokers, topic,
      [](int64_t k) { return Sprintf(R"({"game_user_id":[],"club_friends_id":%d,"union":7})", k); },
      n, kLatencyPartitions);
  // kcat before and after the workers; the better of its two runs counts.
  double kcat = kcatRate(st, topic, Sprintf("kcat-1-%d", static_cast<int64_t>(::getpid())), n);
  const Figures one = intakeRun(st, topic, n, 1);
  const Figures twelve = intakeRun(st, topic, n, 12);
  const double kcatBefore = kcat;
  const double kcatAfter =
      kcatRate(st, topic, Sprintf("kcat-2-%d", static_cast<int64_t>(::getpid())), n);
  kcat = std::max(kcatBefore, kcatAfter);
  // kcat's own work per message is next to nothing, so its rate is that of the fetches: it
  // varies from run to run with how the fetched batches arrive, and both runs are shown.
  std::printf("kcat -G: %.0f msg/s before the worker, %.0f msg/s after it\n", kcatBefore,
              kcatAfter);
  const double ratio = one.rate / kcat;
  const double scale = twelve.rate / one.rate;
  std::printf(
      "intake: concurrency 1 %.0f msg/s against kcat -G %.0f msg/s, ratio %.2f (target >= 1.0)%s; "
      "concurrency 12 %.0f msg/s, %.2f times concurrency 1 (target >= 2.0)%s\n",
      one.rate, kcat, ratio, ratio >= 1.0 ? "" : "  MISSED", twelve.rate, scale,
      scale >= 2.0 ? "" : "  MISSED");
  std::fflush(stdout);
  addRow(
      Sprintf("| intake, requests without users (N=%d) | %.0f msg/s, CPU %.1f us/msg | kcat -G: "
              "%.0f msg/s (runs before and after: %.0f, %.0f) | %.2f | >= 1.0 |%s",
              n, one.rate, one.cpu * 1e6, kcat, kcatBefore, kcatAfter, ratio,
              ratio >= 1.0 ? " met" : " **missed**"));
  addRow(
      Sprintf("| intake, requests without users, concurrency 12 (N=%d, %d partitions) | %.0f "
              "msg/s, CPU %.1f us/msg | concurrency 1, the same topic: %.0f msg/s | %.2f | >= 2.0 "
              "|%s",
              n, kLatencyPartitions, twelve.rate, twelve.cpu * 1e6, one.rate, scale,
              scale >= 2.0 ? " met" : " **missed**"));
}

// The long run: brand 1 and a mix of every road a request naming users takes: 1 user (80 %),
// 10 users on 3 packs (10 %), the same relayed (10 %, an empty relay record: the pool's users
// have no pending subscription), and every 500th 500 users on 5 packs.
void memory(Stack& st, int64_t n) {
  const Shape a{"a", "", 1, 0, 1, 1, false};
  const Shape b{"b", "", 1, 0, 10, 3, false};
  const Shape c{"c", "", 1, 0, 500, 5, false};
  Shape relay = b;
  relay.relay = true;  // users of the pool have no pending subscription: an empty relay record
  // Mostly single users, so 100 000 requests take a couple of minutes on two cores.
  auto shapeOf = [&](int64_t k) -> const Shape& {
    if (k % 500 == 499) return c;
    switch (k % 10) {
      case 7:
        return b;
      case 8:
        return relay;
      default:
        return a;
    }
  };
  int64_t expected = 0;
  int64_t expectedAt10k = 0;
  for (int64_t k = 0; k < n; ++k) {
    expected += shapeOf(k).packs;
    if (k == 9999) expectedAt10k = expected;
  }
  const std::string topic = Sprintf("bench_memory_%d", static_cast<int64_t>(::getpid()));
  produce(
      st.services.kafkaBrokers, topic, [&](int64_t k) { return requestJSON(shapeOf(k), k); }, n);
  Worker w(st, "memory", 1, topic);
  const bool done = w.WaitFor(kResultMarker, expected, std::chrono::seconds(900));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto samples = w.Samples();
  const int64_t peak = w.PeakRSS();
  const int64_t finalRSS = samples.empty() ? 0 : samples.back().rss;
  w.Stop();
  if (!done)
    die(Sprintf("memory: the worker logged %d of %d push results (stderr:\n%s)",
                w.Count(kResultMarker), expected, w.Tail("stderr.txt")));
  const Span span = scanLog(w, kStartMarker, kResultMarker, expectedAt10k);
  const int64_t at10k = at(samples, span.nthEnd).rss;
  const double growth = static_cast<double>(finalRSS - at10k) / static_cast<double>(at10k);
  const bool flat = growth <= 0.05;
  std::printf(
      "memory over %lld requests (%.0f req/s): RSS after 10 000 %s, final %s (%+.1f %%), peak %s "
      "(target: final within 5 %% of the value after 10 000)%s\n",
      static_cast<long long>(n), static_cast<double>(n) / (span.last - span.first),
      mb(at10k).c_str(), mb(finalRSS).c_str(), growth * 100, mb(peak).c_str(),
      flat ? "" : "  MISSED");
  std::fflush(stdout);
  addRow(
      Sprintf("| memory, %d mixed requests | RSS after 10 000: %s, final: %s, peak: %s | — | "
              "%+.1f %% | <= +5 %% |%s",
              n, mb(at10k), mb(finalRSS), mb(peak), growth * 100, flat ? " met" : " **missed**"));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.dir = fs::temp_directory_path() / Sprintf("pw-bench-e2e-%d", static_cast<int64_t>(::getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) die("missing value after " + std::string(a));
      return std::string(argv[++i]);
    };
    if (a == "--a" || a == "--b" || a == "--c" || a == "--d") {
      o.requests[std::string(a.substr(2))] = std::atoll(value().c_str());
    } else if (a == "--ledger") {
      o.ledger = std::atoll(value().c_str());
    } else if (a == "--price-rounds") {
      o.priceRounds = std::atoll(value().c_str());
    } else if (a == "--intake") {
      o.intake = std::atoll(value().c_str());
    } else if (a == "--memory") {
      o.memory = std::atoll(value().c_str());
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--table") {
      o.table = value();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--latency-seconds") {
      o.latencySeconds = std::atof(value().c_str());
    } else if (a == "--plot") {
      o.plot = value();
    } else {
      die("usage: bench_e2e [--a N] [--b N] [--c N] [--d N] [--ledger N] [--intake N] [--memory N] "
          "[--price-rounds N] [--latency-seconds S] [--plot FILE] [--dir DIR] [--table FILE] "
          "[--keep]");
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  Stack st;
  auto services = benchstack::ServicesFromEnv();
  if (!services.ok()) die(services.error().text());
  st.services = *services;
  st.dir = o.dir;
  fs::create_directories(st.dir);

  const std::vector<Shape> shapes = {
      {"a", "1 user", 2, o.requests["a"], 1, 1, false},
      {"b", "10 users on 3 packs", 2, o.requests["b"], 10, 3, false},
      {"c", "500 users on 5 packs", 2, o.requests["c"], 500, 5, false},
      {"d", "brand 1, 10 users with pending subscriptions", 1, o.requests["d"], 10, 3, true},
  };
  const int64_t subscriberRequests = 3 * o.requests["d"] + 500;
  std::printf("preparing: %lld users, %lld subscribers with a pending subscription each\n",
              static_cast<long long>(kPoolSize), static_cast<long long>(subscriberRequests * 20));
  std::fflush(stdout);
  if (auto err = benchstack::PrepareDatabase(st.services)) die(err.text());
  if (auto err = benchstack::InsertUsers(st.services, kPool, kPoolSize, 0)) die(err.text());
  if (auto err = benchstack::InsertUsers(st.services, kSubscribers, subscriberRequests * 20, 1)) {
    die(err.text());
  }

  st.velpush.SetRecordLimit(4);
  if (auto err = st.velpush.Start()) die("fake VelPush: " + err.text());
  st.apollo.SetNamespace(std::string(kNamespace), {{"content", ""}});
  if (auto err = st.apollo.Start()) die("fake configuration service: " + err.text());
  st.apollo2.SetNamespace(std::string(kNamespace), {{"content", ""}});
  if (auto err = st.apollo2.Start()) die("second fake configuration service: " + err.text());

  if (o.ledger > 0) ledgerCost(st, o.ledger);
  for (const auto& s : shapes) {
    if (o.priceRounds > 0 && s.requests > 0 && (s.key == "a" || s.key == "b")) {
      ledgerPrice(st, s, static_cast<int>(o.priceRounds));
    }
  }
  {
    Floor floor(st.services, st.velpush.Endpoint());
    for (const auto& s : shapes) {
      if (s.requests > 0) endToEnd(st, s, floor, 0);
    }
    // The ledger's share of a request: the two smaller shapes again without it.
    for (const auto& s : shapes) {
      if (s.requests > 0 && (s.key == "a" || s.key == "b")) endToEnd(st, s, floor, 0, false);
    }
    // The relay shape uses up its subscribers, so it runs once.
    for (const auto& s : shapes) {
      if (s.requests > 0 && !s.relay) endToEnd(st, s, floor, kLatencyPartitions);
    }
  }
  if (o.latencySeconds > 0) {
    std::ofstream plot;
    if (!o.plot.empty()) plot.open(o.plot);
    for (auto delay : {std::chrono::milliseconds(20), std::chrono::milliseconds(50)}) {
      for (int64_t concurrency : {1, 4, 12}) {
        latencyBound(st, shapes[1], delay, concurrency, o.latencySeconds,
                     plot.is_open() ? &plot : nullptr);
      }
    }
  }
  if (o.intake > 0) intake(st, o.intake);
  if (o.memory > 0) memory(st, o.memory);

  st.apollo2.Stop();
  st.apollo.Stop();
  st.velpush.Stop();
  if (!o.keep) fs::remove_all(st.dir);
  if (!o.table.empty()) {
    std::ofstream table(o.table, std::ios::app);
    for (const auto& r : rows) table << r << "\n";
  }
  curl_global_cleanup();
  return 0;
}
