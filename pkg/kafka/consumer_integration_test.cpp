// The runner as a real consumer-group member on the test broker: where a new group starts,
// what is marked and when, stopping in the middle of a request, a member killed in the middle
// of one, two members sharing a topic, and brokers that go away.
//
// Each test uses its own topic and group. The broker rejects commits while a group rebalances,
// so where a rebalance happens a message may be handled twice: those tests assert "at least
// once"; the others assert exactly once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/locks/locks.h"
#include "lib/logs/logs.h"

#include "pkg/kafka/consumer.h"
#include "pkg/kafka/testdata/log_capture.h"

#include "testing/env.h"
#include "testing/kafka_cluster.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kafkatest::IndexOf;
using kafkatest::LogCapture;
using Clock = std::chrono::steady_clock;

// Only a broken runner or broker reaches these.
constexpr auto kLimit = 90s;
// Tests where a group rebalances shorten the session, since the broker holds every rebalance
// after a group's first join for the session timeout.
constexpr auto kShortSessionTimeout = 6000ms;
constexpr auto kShortHeartbeat = 500ms;

kafka::Options shortSession(kafka::Options options) {
  options.SessionTimeout = kShortSessionTimeout;
  options.HeartbeatInterval = kShortHeartbeat;
  return options;
}

kafka::Options kafkaSettings(const std::string& brokers, const std::string& group) {
  kafka::Options settings;
  size_t start = 0;
  while (start <= brokers.size()) {
    size_t comma = brokers.find(',', start);
    if (comma == std::string::npos) comma = brokers.size();
    settings.Brokers.push_back(brokers.substr(start, comma - start));
    start = comma + 1;
  }
  settings.GroupID = group;
  return settings;
}

std::unique_ptr<RdKafka::Conf> clientConf(const std::string& brokers) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"bootstrap.servers", brokers},
           {"socket.timeout.ms", "10000"},
           {"reconnect.backoff.max.ms", "1000"},
           {"message.timeout.ms", "60000"},
           {"log_level", "3"},
       }) {
    EXPECT_EQ(conf->set(key, value, err), RdKafka::Conf::CONF_OK) << key << ": " << err;
  }
  return conf;
}

class DeliveryCount : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    if (message.err() == RdKafka::ERR_NO_ERROR) {
      ++delivered;
    } else {
      lastError = message.errstr();
    }
  }
  int delivered = 0;
  std::string lastError;
};

// Writes test messages to a topic it creates on first use.
class Producer {
 public:
  Producer(const std::string& brokers, const std::string& topic,
           const std::map<std::string, std::string>& extra = {})
      : topic_(topic) {
    std::string err;
    auto conf = clientConf(brokers);
    for (const auto& [key, value] : extra) {
      EXPECT_EQ(conf->set(key, value, err), RdKafka::Conf::CONF_OK) << key << ": " << err;
    }
    EXPECT_EQ(conf->set("dr_cb", &deliveries_, err), RdKafka::Conf::CONF_OK) << err;
    producer_.reset(RdKafka::Producer::create(conf.get(), err));
    EXPECT_TRUE(producer_) << err;
  }

  // Asks for the topic's metadata until the broker has created it; its partition count or 0.
  int CreateTopic() {
    if (!producer_) return 0;
    std::string err;
    std::unique_ptr<RdKafka::Topic> handle(
        RdKafka::Topic::create(producer_.get(), topic_, nullptr, err));
    if (!handle) {
      ADD_FAILURE() << err;
      return 0;
    }
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline) {
      RdKafka::Metadata* raw = nullptr;
      if (producer_->metadata(false, handle.get(), &raw, 5000) == RdKafka::ERR_NO_ERROR) {
        std::unique_ptr<RdKafka::Metadata> md(raw);
        for (const RdKafka::TopicMetadata* t : *md->topics()) {
          if (t->topic() == topic_ && t->err() == RdKafka::ERR_NO_ERROR &&
              !t->partitions()->empty()) {
            return static_cast<int>(t->partitions()->size());
          }
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "topic " << topic_ << " was not created";
    return 0;
  }

  // Writes each (partition, value) and waits until the broker has them all.
  void Send(const std::vector<std::pair<int32_t, std::string>>& messages) {
    ASSERT_TRUE(producer_);
    int before = deliveries_.delivered;
    for (const auto& [partition, value] : messages) {
      ASSERT_EQ(
          producer_->produce(topic_, partition, RdKafka::Producer::RK_MSG_COPY,
                             const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, nullptr),
          RdKafka::ERR_NO_ERROR);
    }
    ASSERT_EQ(producer_->flush(90000), RdKafka::ERR_NO_ERROR);
    ASSERT_EQ(deliveries_.delivered - before, static_cast<int>(messages.size()))
        << deliveries_.lastError;
  }

 private:
  std::string topic_;
  DeliveryCount deliveries_;
  std::unique_ptr<RdKafka::Producer> producer_;
};

// n messages on every partition, named "<prefix>-<partition>-<i>".
std::vector<std::pair<int32_t, std::string>> batch(const std::string& prefix, int partitions,
                                                   int n) {
  std::vector<std::pair<int32_t, std::string>> out;
  for (int i = 0; i < n; ++i) {
    for (int p = 0; p < partitions; ++p) {
      out.emplace_back(p, prefix + "-" + std::to_string(p) + "-" + std::to_string(i));
    }
  }
  return out;
}

std::set<std::string> values(const std::vector<std::pair<int32_t, std::string>>& messages) {
  std::set<std::string> out;
  for (const auto& m : messages) out.insert(m.second);
  return out;
}

// The group's committed offset per partition; negative where it has none.
std::map<int32_t, int64_t> committed(const std::string& brokers, const std::string& group,
                                     const std::string& topic, int partitions) {
  std::map<int32_t, int64_t> out;
  std::string err;
  auto conf = clientConf(brokers);
  EXPECT_EQ(conf->set("group.id", group, err), RdKafka::Conf::CONF_OK) << err;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer) {
    ADD_FAILURE() << err;
    return out;
  }
  std::vector<RdKafka::TopicPartition*> tps;
  for (int p = 0; p < partitions; ++p) tps.push_back(RdKafka::TopicPartition::create(topic, p));
  RdKafka::ErrorCode e = consumer->committed(tps, 30000);
  EXPECT_EQ(e, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(e);
  for (RdKafka::TopicPartition* tp : tps) out[tp->partition()] = tp->offset();
  RdKafka::TopicPartition::destroy(tps);
  consumer->close();
  return out;
}

struct Handled {
  int32_t partition = 0;
  int64_t offset = 0;
  std::string value;
};

// What an in-process handler has been given, for the test thread to wait on.
class Recorder {
 public:
  void Add(const kafka::Message& m) {
    locks::MutexLock lock(mu_);
    handled_.push_back({m.Partition, m.Offset, m.Value});
    changed_.notify_all();
  }

  std::vector<Handled> All() const {
    locks::MutexLock lock(mu_);
    return handled_;
  }

  std::set<std::string> Values() const {
    std::set<std::string> out;
    for (const Handled& h : All()) out.insert(h.value);
    return out;
  }

  // Waits until every value of `want` has been handled; false at the limit.
  bool WaitForAll(const std::set<std::string>& want,
                  std::chrono::milliseconds limit = kLimit) const {
    locks::UniqueLock lock(mu_);
    return changed_.wait_for(lock.native(), limit, [&]() PW_REQUIRES(mu_) {
      std::set<std::string> have;
      for (const Handled& h : handled_) have.insert(h.value);
      for (const std::string& v : want) {
        if (!have.count(v)) return false;
      }
      return true;
    });
  }

 private:
  mutable locks::Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Handled> handled_ PW_GUARDED_BY(mu_);
};

// The runner on its own thread, as the worker runs it; Stop ends its scope and waits for it.
class Runner {
 public:
  Runner(kafka::Options options, kafka::Handler handler, const std::string& topic)
      : thread_([options = std::move(options), handler = std::move(handler),
                 topic](std::stop_token scope) mutable {
          options.Topic = topic;
          kafka::StartKafkaConsumer(scope, handler, options);
        }) {}

  void Stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::jthread thread_;
};

kafka::Handler recordAll(Recorder& recorder) {
  return [&recorder](const kafka::Message& m) -> std::pair<bool, record::Error> {
    recorder.Add(m);
    return {true, record::Error()};
  };
}

// A kafka_child process with its standard output read line by line.
class Child {
 public:
  Child(const std::string& brokers, const std::string& group, const std::string& topic,
        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {PW_KAFKA_CHILD_BIN,
                                     "--brokers",
                                     brokers,
                                     "--group",
                                     group,
                                     "--topic",
                                     topic,
                                     "--session-ms",
                                     std::to_string(kShortSessionTimeout.count()),
                                     "--heartbeat-ms",
                                     std::to_string(kShortHeartbeat.count())};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int err = posix_spawn(&pid_, PW_KAFKA_CHILD_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (err != 0) {
      ADD_FAILURE() << "cannot start " << PW_KAFKA_CHILD_BIN << ": " << std::strerror(err);
      pid_ = -1;
    }
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until pred(lines so far) holds; false at the limit or when the output ends.
  // With a limit of 0 it reads what is there now and asks pred once.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = kLimit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      while (readSome(0)) {
      }
      if (pred(lines_)) return true;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || out_ < 0) return false;
      readSome(static_cast<int>(left));
    }
  }

  const std::vector<std::string>& Lines() const { return lines_; }

  void Kill() {
    ASSERT_GT(pid_, 0);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // SIGTERM, then the whole output, then the exit status (-1 when it did not exit in time).
  int Terminate() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    WaitFor([](const std::vector<std::string>&) { return false; });  // to the end of output
    int status = 0;
    const auto deadline = Clock::now() + kLimit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // Reads what the child has written, waiting up to waitMs for it; false when nothing came.
  bool readSome(int waitMs) {
    if (out_ < 0) return false;
    pollfd pfd{out_, POLLIN, 0};
    int n = poll(&pfd, 1, waitMs);
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

// Reads what both children write until pred() holds; false at the limit.
bool readBoth(Child& a, Child& b, const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + kLimit;
  for (;;) {
    a.WaitFor([](const auto&) { return false; }, 0ms);
    b.WaitFor([](const auto&) { return false; }, 0ms);
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The values in a child's "handling P O VALUE" or "handled P O VALUE" lines.
std::multiset<std::string> childValues(const std::vector<std::string>& lines, const char* verb) {
  const std::string marker = std::string(": ") + verb + " ";
  std::multiset<std::string> out;
  for (const std::string& line : lines) {
    size_t at = line.rfind(marker);
    if (at == std::string::npos) continue;
    size_t value = line.rfind(' ');
    if (value > at + marker.size()) out.insert(line.substr(value + 1));
  }
  return out;
}

bool containsAll(const std::multiset<std::string>& have, const std::set<std::string>& want) {
  for (const std::string& v : want) {
    if (!have.count(v)) return false;
  }
  return true;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The three tables of a rebalance line, for one topic: "{rebalance OK map[t:[2]] map[] map[t:[0
// 2]]}" claims 2, releases nothing and holds 0 and 2.
struct Rebalance {
  std::set<int32_t> claimed;
  std::set<int32_t> released;
  std::set<int32_t> held;
};

Rebalance parseRebalance(const std::string& line, const std::string& topic) {
  Rebalance r;
  std::set<int32_t>* tables[] = {&r.claimed, &r.released, &r.held};
  size_t pos = line.find("rebalance: {");
  for (std::set<int32_t>* table : tables) {
    pos = line.find("map[", pos == std::string::npos ? line.size() : pos);
    if (pos == std::string::npos) {
      ADD_FAILURE() << "not a rebalance line: " << line;
      return r;
    }
    pos += 4;
    if (line.compare(pos, topic.size() + 2, topic + ":[") != 0) continue;  // "map[]"
    pos += topic.size() + 2;
    size_t end = line.find(']', pos);
    std::string numbers = line.substr(pos, end - pos);
    for (size_t i = 0; i < numbers.size();) {
      size_t sp = numbers.find(' ', i);
      if (sp == std::string::npos) sp = numbers.size();
      if (sp > i) table->insert(std::stoi(numbers.substr(i, sp - i)));
      i = sp + 1;
    }
    pos = end;
  }
  return r;
}

std::set<int32_t> heldAfter(const std::string& line, const std::string& topic) {
  return parseRebalance(line, topic).held;
}

// Each line of one member describes one completed rebalance: what it held after the previous
// one, less what it released, plus what it claimed, is what it holds now.
void expectOneLinePerRebalance(const std::vector<std::string>& lines, const std::string& topic) {
  std::set<int32_t> held;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Rebalance r = parseRebalance(line, topic);
    std::set<int32_t> want;
    for (int32_t p : held) {
      if (!r.released.count(p)) want.insert(p);
    }
    want.insert(r.claimed.begin(), r.claimed.end());
    EXPECT_EQ(r.held, want);
    for (int32_t p : r.released) EXPECT_TRUE(held.count(p)) << "released " << p << " not held";
    held = r.held;
  }
}

std::set<int32_t> allPartitions(int n) {
  std::set<int32_t> out;
  for (int p = 0; p < n; ++p) out.insert(p);
  return out;
}

class KafkaConsumerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto brokers = testenv::RequireKafkaBrokers();
    ASSERT_TRUE(brokers);
    brokers_ = *brokers;
    topic_ = testenv::UniqueName("kafka_test");
    group_ = testenv::UniqueName("kafka_test_group");
    producer_ = std::make_unique<Producer>(brokers_, topic_);
    partitions_ = producer_->CreateTopic();
    ASSERT_GE(partitions_, 2) << "topic " << topic_ << " on " << brokers_;
    kafka_ = kafkaSettings(brokers_, group_);
  }

  std::string label(const std::string& text) const { return "[" + group_ + "] " + text; }

  LogCapture log_;
  std::string brokers_;
  std::string topic_;
  std::string group_;
  kafka::Options kafka_;
  std::unique_ptr<Producer> producer_;
  int partitions_ = 0;
};

// A new group reads every partition from its oldest message, and marks what the handler asks to
// be marked: also a message whose handling failed, never one the handler declined.
TEST_F(KafkaConsumerTest, NewGroupStartsAtTheOldestMessageAndMarksWhatTheHandlerAsks) {
  const auto messages = batch("m", partitions_, 3);
  producer_->Send(messages);
  const std::string failed = "m-0-2";    // last of partition 0: an error, but "commit"
  const std::string declined = "m-1-2";  // last of partition 1: no commit

  Recorder recorder;
  Runner runner(
      kafka_,
      [&](const kafka::Message& m) -> std::pair<bool, record::Error> {
        recorder.Add(m);
        if (m.Value == failed) return {true, record::Error("json umarshal failed")};
        if (m.Value == declined) return {false, record::Error()};
        return {true, record::Error()};
      },
      topic_);
  ASSERT_TRUE(recorder.WaitForAll(values(messages))) << testing::PrintToString(recorder.Values());
  runner.Stop();

  std::map<int32_t, std::vector<int64_t>> offsets;
  for (const Handled& h : recorder.All()) offsets[h.partition].push_back(h.offset);
  for (int p = 0; p < partitions_; ++p) {
    SCOPED_TRACE("partition " + std::to_string(p));
    EXPECT_EQ(offsets[p], (std::vector<int64_t>{0, 1, 2}));
  }

  std::map<int32_t, int64_t> want;
  for (int p = 0; p < partitions_; ++p) want[p] = p == 1 ? 2 : 3;
  EXPECT_EQ(committed(brokers_, group_, topic_, partitions_), want);

  std::vector<std::string> lines = log_.Lines();
  auto handleErrors = matching(lines, "] handle error: json umarshal failed");
  ASSERT_EQ(handleErrors.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(handleErrors[0].find("[ERR]"), std::string::npos);
  auto rebalances = matching(lines, label("kafka consumer rebalance: "));
  ASSERT_FALSE(rebalances.empty()) << testing::PrintToString(lines);
  EXPECT_EQ(heldAfter(rebalances.back(), topic_), allPartitions(partitions_)) << rebalances.back();
  EXPECT_LT(IndexOf(lines, label("starts up kafka consumer...")),
            IndexOf(lines, label("stop kafka consumer...")));
  EXPECT_EQ(IndexOf(lines, label("stop kafka consumer error")), -1);
}

// The scope ends while a request is being handled: that call finishes and is marked before the
// stop line, and none of the messages already waiting is handed over.
TEST_F(KafkaConsumerTest, EndingTheScopeLetsTheRequestInHandFinishAndBeMarked) {
  producer_->Send(batch("w", partitions_, 4));

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;
  Recorder recorder;
  Runner runner(
      kafka_,
      [&](const kafka::Message& m) -> std::pair<bool, record::Error> {
        recorder.Add(m);
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait_for(lock, kLimit, [&] { return stopped; });
        lock.unlock();
        std::this_thread::sleep_for(300ms);
        logs::Infof("slow request done");
        return {true, record::Error()};
      },
      topic_);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return started; }));
  }
  std::thread stopper([&] { runner.Stop(); });
  // Stop is under way once the scope has ended; the handler learns it only now.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
  stopper.join();

  std::vector<Handled> handled = recorder.All();
  ASSERT_EQ(handled.size(), 1u) << "messages were handed over after the scope ended";
  std::vector<std::string> lines = log_.Lines();
  int done = IndexOf(lines, "slow request done");
  int stop = IndexOf(lines, label("stop kafka consumer..."));
  ASSERT_GE(done, 0);
  EXPECT_GT(stop, done) << testing::PrintToString(lines);

  auto offsets = committed(brokers_, group_, topic_, partitions_);
  for (int p = 0; p < partitions_; ++p) {
    SCOPED_TRACE("partition " + std::to_string(p));
    if (p == handled[0].partition) {
      EXPECT_EQ(offsets[p], handled[0].offset + 1);
    } else {
      EXPECT_LT(offsets[p], 0);
    }
  }
}

// The count of requests in hand as the entry keeps it; what happened, in order, for the test.
class InFlight : public kafka::RequestCount {
 public:
  // Called on the loop's thread right after the count was raised.
  std::function<void()> afterAdd;

  void Add() override {
    {
      locks::MutexLock lock(mu_);
      ++count_;
    }
    if (afterAdd) afterAdd();
  }
  void Done() override {
    locks::MutexLock lock(mu_);
    --count_;
    zero_.notify_all();
  }
  // The shutdown's wait; false at the limit.
  bool Wait() {
    locks::UniqueLock lock(mu_);
    return zero_.wait_for(lock.native(), kLimit, [&]() PW_REQUIRES(mu_) { return count_ == 0; });
  }

  void Note(std::string what) {
    locks::MutexLock lock(mu_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> Events() const {
    locks::MutexLock lock(mu_);
    return events_;
  }

 private:
  mutable locks::Mutex mu_;
  std::condition_variable zero_;
  int64_t count_ PW_GUARDED_BY(mu_) = 0;
  std::vector<std::string> events_ PW_GUARDED_BY(mu_);
};

// The shutdown's order: end the scope, then wait for the count. Ended just after the loop raised
// the count for a message, the scope stops that message before it starts; ended while a request
// is in hand, the wait lasts until it has returned. Either way nothing starts after the wait.
TEST_F(KafkaConsumerTest, TheInFlightWaitCoversEveryRequestThatStartsAndNoneAfterIt) {
  producer_->Send(batch("f", partitions_, 3));
  struct Case {
    const char* name;
    bool stopInHandler;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"stopped after the count was raised", false, {"waited"}},
      {"stopped during the request", true, {"start", "end", "waited"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kafka::Options options =
        kafkaSettings(brokers_, group_ + (c.stopInHandler ? "_handler" : "_added"));
    options.Topic = topic_;
    std::stop_source scope;
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    auto stop = [&] {
      scope.request_stop();
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    };
    InFlight inFlight;
    if (!c.stopInHandler) inFlight.afterAdd = [&] { stop(); };
    options.InFlight = &inFlight;
    std::jthread runner([&] {
      kafka::StartKafkaConsumer(
          scope.get_token(),
          [&](const kafka::Message&) -> std::pair<bool, record::Error> {
            inFlight.Note("start");
            if (c.stopInHandler) {
              stop();
              // Long enough for the wait below to have begun, were it not to wait.
              std::this_thread::sleep_for(300ms);
            }
            inFlight.Note("end");
            return {true, record::Error()};
          },
          options);
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return stopped; }));
    }
    ASSERT_TRUE(inFlight.Wait());
    inFlight.Note("waited");
    runner.join();
    EXPECT_EQ(inFlight.Events(), c.events);
  }
}

// A member that closes right after its last request commits what it marked there and then, so
// the next member of the group goes on right after it and handles nothing twice.
TEST_F(KafkaConsumerTest, AnOrderlyStopCommitsSoTheNextMemberGoesOnAfterIt) {
  const auto first = batch("first", partitions_, 2);
  producer_->Send(first);
  Recorder firstRun;
  {
    Runner runner(shortSession(kafka_), recordAll(firstRun), topic_);
    ASSERT_TRUE(firstRun.WaitForAll(values(first)));
    // At once, so no background commit has passed since the last mark.
    runner.Stop();
  }

  const auto second = batch("second", partitions_, 1);
  producer_->Send(second);
  Recorder secondRun;
  Runner runner(shortSession(kafka_), recordAll(secondRun), topic_);
  ASSERT_TRUE(secondRun.WaitForAll(values(second)));
  runner.Stop();

  EXPECT_EQ(secondRun.Values(), values(second));
  EXPECT_EQ(secondRun.All().size(), second.size());
  EXPECT_EQ(log_.Matching("stop kafka consumer error").size(), 0u);
}

// A member killed while a request is in hand never marked it: the next run handles it again,
// and every message is handled at least once across the runs.
TEST_F(KafkaConsumerTest, ARequestCutOffByAKillIsHandledAgainByTheNextRun) {
  const auto messages = batch("k", partitions_, 3);
  producer_->Send(messages);
  const std::string cutOff = "k-1-1";

  std::multiset<std::string> handledBefore;
  {
    Child run(brokers_, group_, topic_, {"--block", cutOff});
    ASSERT_TRUE(run.WaitFor([&](const std::vector<std::string>& lines) {
      return childValues(lines, "handling").count(cutOff) > 0;
    })) << testing::PrintToString(run.Lines());
    // Past a background commit, so a mark made before the handler returned would be committed.
    std::this_thread::sleep_for(2500ms);
    run.WaitFor([](const std::vector<std::string>&) { return false; }, 0ms);
    run.Kill();
    handledBefore = childValues(run.Lines(), "handled");
    ASSERT_EQ(handledBefore.count(cutOff), 0u);
  }

  Child next(brokers_, group_, topic_);
  std::set<std::string> rest;
  for (const std::string& v : values(messages)) {
    if (!handledBefore.count(v)) rest.insert(v);
  }
  EXPECT_TRUE(next.WaitFor([&](const std::vector<std::string>& lines) {
    return containsAll(childValues(lines, "handled"), rest);
  })) << testing::PrintToString(next.Lines());
  EXPECT_EQ(next.Terminate(), 0);
  EXPECT_GE(childValues(next.Lines(), "handled").count(cutOff), 1u);
}

// Two members split the partitions; each rebalance is one line; when one member stops, the
// other takes its partitions over and nothing is lost.
TEST_F(KafkaConsumerTest, TwoMembersShareTheTopicAndOneTakesOverWhenTheOtherStops) {
  const std::string rebalance = label("kafka consumer rebalance: ");
  auto rebalances = [&](const std::vector<std::string>& lines) {
    return matching(lines, rebalance);
  };

  const auto first = batch("a", partitions_, 2);
  producer_->Send(first);
  Child a(brokers_, group_, topic_);
  ASSERT_TRUE(a.WaitFor([&](const std::vector<std::string>& lines) {
    return containsAll(childValues(lines, "handled"), values(first));
  })) << testing::PrintToString(a.Lines());

  Child b(brokers_, group_, topic_);
  auto held = [&](const Child& c) {
    auto lines = rebalances(c.Lines());
    return lines.empty() ? std::set<int32_t>{} : heldAfter(lines.back(), topic_);
  };
  auto split = [&] {
    std::set<int32_t> heldByA = held(a);
    std::set<int32_t> heldByB = held(b);
    std::set<int32_t> both = heldByA;
    both.insert(heldByB.begin(), heldByB.end());
    return !heldByA.empty() && !heldByB.empty() && both == allPartitions(partitions_) &&
           heldByA.size() + heldByB.size() == static_cast<size_t>(partitions_);
  };
  ASSERT_TRUE(readBoth(a, b, split))
      << "no split without overlap; A: " << testing::PrintToString(rebalances(a.Lines()))
      << "\nB: " << testing::PrintToString(rebalances(b.Lines()));
  const std::set<int32_t> heldByB = held(b);

  const auto second = batch("b", partitions_, 2);
  producer_->Send(second);
  auto handledByEither = [&] {
    std::multiset<std::string> all = childValues(a.Lines(), "handled");
    for (const std::string& v : childValues(b.Lines(), "handled")) all.insert(v);
    return all;
  };
  ASSERT_TRUE(readBoth(a, b, [&] { return containsAll(handledByEither(), values(second)); }))
      << "A: " << testing::PrintToString(a.Lines()) << "\nB: " << testing::PrintToString(b.Lines());
  for (const auto& [partition, value] : second) {
    SCOPED_TRACE(value);
    const bool toB = heldByB.count(partition) > 0;
    EXPECT_EQ(childValues(b.Lines(), "handled").count(value) > 0, toB);
  }

  EXPECT_EQ(b.Terminate(), 0);
  ASSERT_TRUE(a.WaitFor([&](const auto&) { return held(a) == allPartitions(partitions_); }))
      << testing::PrintToString(rebalances(a.Lines()));

  const auto third = batch("c", partitions_, 2);
  producer_->Send(third);
  EXPECT_TRUE(a.WaitFor([&](const std::vector<std::string>& lines) {
    return containsAll(childValues(lines, "handled"), values(third));
  })) << testing::PrintToString(a.Lines());
  EXPECT_EQ(a.Terminate(), 0);

  // A: its first join, B's join, B's leaving; B: its join. The broker may add a rebalance that
  // changes nothing, which is then one more line.
  EXPECT_GE(rebalances(a.Lines()).size(), 3u);
  EXPECT_GE(rebalances(b.Lines()).size(), 1u);
  expectOneLinePerRebalance(rebalances(a.Lines()), topic_);
  expectOneLinePerRebalance(rebalances(b.Lines()), topic_);
  for (Child* c : {&a, &b}) {
    const auto& lines = c->Lines();
    EXPECT_LT(IndexOf(lines, label("stop kafka consumer...")), IndexOf(lines, "child done"));
    EXPECT_EQ(IndexOf(lines, label("stop kafka consumer error")), -1);
  }
}

// Requests of one partition as a handler saw them: when each began and ended.
struct Span {
  std::string value;
  int64_t offset = 0;
  Clock::time_point start;
  Clock::time_point end;
};

// What a handler running on several threads at once was given, per partition, with how many
// requests it held at most at one time.
class Spans {
 public:
  void Begin() {
    locks::MutexLock lock(mu_);
    peak_ = std::max(peak_, ++now_);
  }
  void End(const kafka::Message& m, Clock::time_point start) {
    locks::MutexLock lock(mu_);
    --now_;
    byPartition_[m.Partition].push_back({m.Value, m.Offset, start, Clock::now()});
  }
  std::map<int32_t, std::vector<Span>> ByPartition() const {
    locks::MutexLock lock(mu_);
    return byPartition_;
  }
  int Peak() const {
    locks::MutexLock lock(mu_);
    return peak_;
  }

 private:
  mutable locks::Mutex mu_;
  int now_ PW_GUARDED_BY(mu_) = 0;
  int peak_ PW_GUARDED_BY(mu_) = 0;
  std::map<int32_t, std::vector<Span>> byPartition_ PW_GUARDED_BY(mu_);
};

kafka::Handler timed(Recorder& recorder, Spans& spans, std::chrono::milliseconds takes) {
  return [&recorder, &spans, takes](const kafka::Message& m) -> std::pair<bool, record::Error> {
    const auto start = Clock::now();
    spans.Begin();
    std::this_thread::sleep_for(takes);
    spans.End(m, start);
    recorder.Add(m);
    return {true, record::Error()};
  };
}

// Waits until the group's committed offsets are `want`; the last ones read.
std::map<int32_t, int64_t> committedBecomes(const std::string& brokers, const std::string& group,
                                            const std::string& topic, int partitions,
                                            const std::map<int32_t, int64_t>& want) {
  const auto deadline = Clock::now() + kLimit;
  std::map<int32_t, int64_t> have;
  while (Clock::now() < deadline) {
    have = committed(brokers, group, topic, partitions);
    if (have == want) break;
    std::this_thread::sleep_for(300ms);
  }
  return have;
}

// One or several requests in hand: every message handled once, each partition's in offset
// order with none started before the one ahead of it ended, and what was handled committed.
TEST_F(KafkaConsumerTest, SeveralInHandKeepEachPartitionsOrderAndCommitWhatWasHandled) {
  struct Case {
    int64_t concurrency;
    int wantPeakAtLeast;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{8, 2}}) {
    SCOPED_TRACE("concurrency " + std::to_string(c.concurrency));
    const std::string prefix = "order" + std::to_string(c.concurrency);
    const std::string topic = topic_ + prefix;
    Producer producer(brokers_, topic);
    ASSERT_EQ(producer.CreateTopic(), partitions_);
    const auto messages = batch(prefix, partitions_, 5);
    producer.Send(messages);
    kafka::Options settings = kafkaSettings(brokers_, group_ + prefix);
    settings.Concurrency = c.concurrency;
    Recorder recorder;
    Spans spans;
    Runner runner(settings, timed(recorder, spans, 20ms), topic);
    ASSERT_TRUE(recorder.WaitForAll(values(messages)));
    runner.Stop();

    EXPECT_EQ(recorder.All().size(), messages.size());
    EXPECT_GE(spans.Peak(), c.wantPeakAtLeast);
    EXPECT_LE(spans.Peak(), std::min<int>(partitions_, std::max<int64_t>(c.concurrency, 1)));
    std::map<int32_t, int64_t> want;
    for (const auto& [partition, list] : spans.ByPartition()) {
      SCOPED_TRACE("partition " + std::to_string(partition));
      for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].offset, static_cast<int64_t>(i));
        if (i > 0) {
          EXPECT_GE(list[i].start, list[i - 1].end) << list[i].value;
        }
      }
      want[partition] = static_cast<int64_t>(list.size());
    }
    EXPECT_EQ(committed(brokers_, group_ + prefix, topic, partitions_), want);
  }
}

// A partition whose request does not return holds back only itself: the others are handled
// and committed meanwhile, and its own offset stays before the request in hand until it ends.
TEST_F(KafkaConsumerTest, AStalledPartitionHoldsBackOnlyItselfAndItsOffsetStaysBeforeIt) {
  const auto messages = batch("stall", partitions_, 3);
  producer_->Send(messages);
  kafka_.Concurrency = 4;
  const std::string stalled = "stall-0-1";

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  Recorder recorder;
  Runner runner(
      kafka_,
      [&](const kafka::Message& m) -> std::pair<bool, record::Error> {
        if (m.Value == stalled) {
          std::unique_lock lock(mu);
          cv.wait_for(lock, kLimit, [&] { return released; });
        }
        recorder.Add(m);
        return {true, record::Error()};
      },
      topic_);

  std::set<std::string> others = values(messages);
  others.erase("stall-0-1");
  others.erase("stall-0-2");
  ASSERT_TRUE(recorder.WaitForAll(others)) << testing::PrintToString(recorder.Values());
  std::map<int32_t, int64_t> want;
  for (int p = 0; p < partitions_; ++p) want[p] = p == 0 ? 1 : 3;
  EXPECT_EQ(committedBecomes(brokers_, group_, topic_, partitions_, want), want);
  EXPECT_FALSE(recorder.Values().count("stall-0-2")) << "handed over beside the one in hand";

  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(recorder.WaitForAll(values(messages)));
  runner.Stop();
  want[0] = 3;
  EXPECT_EQ(committed(brokers_, group_, topic_, partitions_), want);
  EXPECT_EQ(recorder.All().size(), messages.size());
}

// The scope ends while a request of every partition is in hand: each finishes and is marked
// before the stop line, and none of the messages waiting behind them is handed over.
TEST_F(KafkaConsumerTest, EndingTheScopeLetsEveryRequestInHandFinishAndBeMarked) {
  producer_->Send(batch("n", partitions_, 4));
  kafka_.Concurrency = 16;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool stopped = false;
  InFlight inFlight;
  kafka_.InFlight = &inFlight;
  Recorder recorder;
  Runner runner(
      kafka_,
      [&](const kafka::Message& m) -> std::pair<bool, record::Error> {
        recorder.Add(m);
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait_for(lock, kLimit, [&] { return stopped; });
        lock.unlock();
        std::this_thread::sleep_for(200ms);
        logs::Infof("slow request done");
        return {true, record::Error()};
      },
      topic_);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return started == partitions_; }));
  }
  std::thread stopper([&] { runner.Stop(); });
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
  EXPECT_TRUE(inFlight.Wait());
  stopper.join();

  std::vector<Handled> handled = recorder.All();
  ASSERT_EQ(handled.size(), static_cast<size_t>(partitions_))
      << "messages were handed over after the scope ended";
  std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(matching(lines, "slow request done").size(), static_cast<size_t>(partitions_));
  int lastDone = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find("slow request done") != std::string::npos) lastDone = i;
  }
  EXPECT_GT(IndexOf(lines, label("stop kafka consumer...")), lastDone)
      << testing::PrintToString(lines);
  std::map<int32_t, int64_t> want;
  for (const Handled& h : handled) want[h.partition] = h.offset + 1;
  EXPECT_EQ(committed(brokers_, group_, topic_, partitions_), want);
}

// A member joins while the first one has requests of every partition in hand: the first lets
// them finish before it gives partitions up, so no partition ever has two requests in hand,
// also across the two members, and nothing is lost. (A group coordinator takes the commit made
// then; the test broker refuses commits while the group rebalances, so here the requests that
// ended during the hand-over may come again.)
TEST_F(KafkaConsumerTest, AHandOverLetsTheRequestsInHandFinishBeforeThePartitionMoves) {
  const auto messages = batch("h", partitions_, 6);
  producer_->Send(messages);
  kafka_.Concurrency = 8;
  Recorder both;
  Spans spans;
  Runner a(shortSession(kafka_), timed(both, spans, 150ms), topic_);
  {
    const auto deadline = Clock::now() + kLimit;
    while (both.All().size() < static_cast<size_t>(partitions_) && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  Runner b(shortSession(kafka_), timed(both, spans, 150ms), topic_);
  ASSERT_TRUE(both.WaitForAll(values(messages))) << testing::PrintToString(both.Values());
  b.Stop();
  a.Stop();

  for (auto& [partition, list] : spans.ByPartition()) {
    SCOPED_TRACE("partition " + std::to_string(partition));
    std::sort(list.begin(), list.end(),
              [](const Span& x, const Span& y) { return x.start < y.start; });
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_GE(list[i].start, list[i - 1].end) << list[i].value << " beside " << list[i - 1].value;
    }
  }
}

// Brokers that go away are reported while the loop goes on; once they are back the member
// carries on where it was, and nothing is lost.
TEST(KafkaConsumerFaults, BrokersThatGoAwayAreLoggedAndConsumingResumes) {
  LogCapture log;
  const std::string topic = "faults";
  auto cluster = testenv::KafkaCluster::Start(1, {topic + ":2"});
  ASSERT_TRUE(cluster);
  const std::string group = testenv::UniqueName("kafka_faults_group");
  const kafka::Options settings = kafkaSettings(cluster->Bootstraps(), group);

  Producer producer(cluster->Bootstraps(), topic);
  const auto before = batch("before", 2, 2);
  producer.Send(before);
  Recorder recorder;
  Runner runner(shortSession(settings), recordAll(recorder), topic);
  ASSERT_TRUE(recorder.WaitForAll(values(before)));

  ASSERT_TRUE(cluster->Control("down all"));
  const std::string errorLine = "[" + group + "] kafka consumer error: ";
  const auto deadline = Clock::now() + kLimit;
  while (log.Matching(errorLine).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(log.Matching(errorLine).empty()) << testing::PrintToString(log.Lines());
  ASSERT_TRUE(cluster->Control("up all"));

  const auto after = batch("after", 2, 2);
  producer.Send(after);
  EXPECT_TRUE(recorder.WaitForAll(values(after))) << testing::PrintToString(recorder.Values());
  runner.Stop();

  std::set<std::string> all = values(before);
  for (const std::string& v : values(after)) all.insert(v);
  EXPECT_EQ(recorder.Values(), all);
}

// What the client has fetched is handled without fetching it again: with requests beside the
// loop as with one at a time, a partition's messages waiting behind the one in hand stay with
// the client. (A partition that the consumer paused instead had what was fetched dropped, and
// fetched it again only with the client's next fetch round, up to a second later.) While the
// first message is in hand the client fetches the rest; then every response of the broker is
// held back longer than the wait for them, so only messages fetched before can reach the
// handler in time.
TEST(KafkaConsumerFaults, WhatWasFetchedIsHandledWithoutFetchingItAgain) {
  LogCapture log;
  constexpr int kMessages = 300;
  // Far beyond what handling the messages in hand takes, and within the session timeout, so
  // the member keeps its place while the broker is slow.
  constexpr auto kBrokerDelay = 20s;
  constexpr auto kWait = 15s;
  constexpr auto kFetchTime = 2s;
  for (int64_t concurrency : {1, 4}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    const std::string topic = "fetched" + std::to_string(concurrency);
    auto cluster = testenv::KafkaCluster::Start(1, {topic + ":1"});
    ASSERT_TRUE(cluster);
    // One batch, which the broker hands over in one fetch: when the first message is in hand,
    // the client holds them all.
    Producer producer(cluster->Bootstraps(), topic, {{"linger.ms", "1000"}});
    std::vector<std::pair<int32_t, std::string>> messages;
    for (int i = 0; i < kMessages; ++i) messages.emplace_back(0, "fetched-" + std::to_string(i));
    producer.Send(messages);
    kafka::Options settings =
        kafkaSettings(cluster->Bootstraps(), testenv::UniqueName("kafka_fetched_group"));
    settings.Concurrency = concurrency;

    std::mutex mu;
    std::condition_variable cv;
    bool firstInHand = false;
    bool brokerSlow = false;
    Recorder recorder;
    Runner runner(
        settings,
        [&](const kafka::Message& m) -> std::pair<bool, record::Error> {
          if (m.Offset == 0) {
            std::unique_lock lock(mu);
            firstInHand = true;
            cv.notify_all();
            cv.wait_for(lock, kLimit, [&] { return brokerSlow; });
          }
          recorder.Add(m);
          return {true, record::Error()};
        },
        topic);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return firstInHand; }));
    }
    // Time for the client to fetch the other messages, which takes it a few milliseconds.
    std::this_thread::sleep_for(kFetchTime);
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kBrokerDelay);
    ASSERT_TRUE(cluster->Control("rtt all " + std::to_string(delay.count())));
    {
      std::lock_guard lock(mu);
      brokerSlow = true;
      cv.notify_all();
    }
    EXPECT_TRUE(recorder.WaitForAll(values(messages), kWait))
        << recorder.All().size() << " of " << kMessages << " handled";
    ASSERT_TRUE(cluster->Control("rtt all 0"));
    runner.Stop();
    EXPECT_EQ(recorder.Values(), values(messages));
  }
}

// A steady backlog on the lowest partitions, at a concurrency below the partition count, keeps
// none of the other partitions waiting behind it: each of their messages is among the first
// handed over. (Handed out by scanning from the lowest partition each time, they waited until
// the backlog was gone: with 40 messages on each of partitions 0 and 1 at concurrency 2,
// partition 2 started at message 81.)
TEST(KafkaConsumerTurns, ABacklogOnTheLowestPartitionsKeepsNoOtherWaiting) {
  constexpr int kPartitions = 6;
  constexpr int kBacklog = 40;
  const std::string topic = "turns";
  auto cluster = testenv::KafkaCluster::Start(1, {topic + ":" + std::to_string(kPartitions)});
  ASSERT_TRUE(cluster);
  Producer producer(cluster->Bootstraps(), topic);
  std::vector<std::pair<int32_t, std::string>> messages;
  for (int i = 0; i < kBacklog; ++i) {
    for (int p : {0, 1})
      messages.emplace_back(p, "turns-" + std::to_string(p) + "-" + std::to_string(i));
  }
  for (int p = 2; p < kPartitions; ++p) messages.emplace_back(p, "turns-" + std::to_string(p));
  producer.Send(messages);

  kafka::Options options =
      kafkaSettings(cluster->Bootstraps(), testenv::UniqueName("kafka_turns_group"));
  options.Concurrency = 2;
  Recorder recorder;
  Runner runner(
      options,
      [&recorder](const kafka::Message& m) -> std::pair<bool, record::Error> {
        recorder.Add(m);
        std::this_thread::sleep_for(10ms);
        return {true, record::Error()};
      },
      topic);
  ASSERT_TRUE(recorder.WaitForAll(values(messages)));
  runner.Stop();

  const std::vector<Handled> order = recorder.All();
  EXPECT_EQ(order.size(), messages.size());
  for (int p = 2; p < kPartitions; ++p) {
    const auto at = std::find_if(order.begin(), order.end(),
                                 [p](const Handled& h) { return h.partition == p; });
    ASSERT_NE(at, order.end());
    // Its turn comes after at most one request of each other partition, and the first two
    // hand-outs may have found only the backlog fetched.
    EXPECT_LT(at - order.begin(), 2 * kPartitions) << "partition " << p;
  }
}

// A request in hand for longer than the client's poll interval, one at a time: the member goes
// on polling meanwhile, so it keeps its partitions; the request is handled once and committed,
// and the messages behind it follow. (Handled on the polling thread, it made the client leave
// the group after the interval, and its message came again once the member had joined anew.)
TEST_F(KafkaConsumerTest, ARequestLongerThanThePollIntervalKeepsItsPartition) {
  const auto messages = batch("long", partitions_, 2);
  producer_->Send(messages);
  kafka::Options options = shortSession(kafka_);
  options.Concurrency = 1;
  // The client's least: the session timeout.
  options.MaxPollInterval = kShortSessionTimeout + 1000ms;
  const auto holdFor = 2 * options.MaxPollInterval;
  const std::string held = "long-0-0";
  Recorder recorder;
  Runner runner(
      options,
      [&](const kafka::Message& m) -> std::pair<bool, record::Error> {
        if (m.Value == held) std::this_thread::sleep_for(holdFor);
        recorder.Add(m);
        return {true, record::Error()};
      },
      topic_);
  ASSERT_TRUE(recorder.WaitForAll(values(messages)));
  std::map<int32_t, int64_t> want;
  for (int p = 0; p < partitions_; ++p) want[p] = 2;
  EXPECT_EQ(committedBecomes(brokers_, group_, topic_, partitions_, want), want);
  runner.Stop();

  EXPECT_EQ(recorder.All().size(), messages.size()) << testing::PrintToString(recorder.Values());
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(matching(lines, label("kafka consumer rebalance: ")).size(), 1u)
      << testing::PrintToString(lines);
  EXPECT_TRUE(matching(lines, "poll interval").empty()) << testing::PrintToString(lines);
}

}  // namespace
