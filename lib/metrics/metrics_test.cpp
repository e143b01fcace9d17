/*
 * Exercises metrics registries through their calls, the text that Scrape returns and real HTTP
 * requests to listeners on loopback ports the system picks. The fixture's tests share one registry
 * started once for the suite, so counts, readiness and shutdown carry over from one test to the
 * next. An exact total there holds only while no other test of the suite counts on the same
 * series. Tests that need a registry before its start, two side by side, or one they stop or
 * destroy make their own.
 */
#include "lib/metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The index here is the position passed to Add: 0 counts under "ok", 1 under "error", and 2 names
// no series.
const char* const kResults[] = {"ok", "error"};

// A registry with families and readiness inputs as a package declares them, before the start.
struct Declared {
  // Comes first because members are constructed in order and destroyed in reverse: the families
  // and inputs below are declared on it and must not outlive it.
  metrics::Registry registry;
  // Positions follow the label order, key first: {Key("1001-0"), 0} is the series pack="1001-0",
  // result="ok".
  const metrics::Counter calls{
      registry,
      "test_calls_total",
      "Calls by key and result",
      {metrics::KeyLabel("pack"), metrics::FixedLabel("result", kResults)}};
  const metrics::KeyAge lastGood{registry, "test_last_good_seconds",
                                 "Seconds since the last good call", "pack"};
  // The bound of 3 is what the report test exceeds with a fourth sample.
  const metrics::ReportedGauge reported{
      registry, "test_reported", "Reported per partition", {"topic", "partition"}, 3};
  const metrics::Gauge inHand{registry, "test_in_hand", "Work in hand"};
  const metrics::Histogram took{registry, "test_took_seconds", "Time taken", {0.1, 1}};
  // Made before `reads` although its text sorts after it, so the readiness test can tell text
  // order from declaration order.
  const metrics::Readiness writes{registry, "last write failed"};
  const metrics::Readiness reads{registry, "last read failed"};
};

// Every test of the suite shares one started registry, as the parts of one worker do.
class MetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    declared = new Declared();
    // The repeated "1001-0" and the literal "other" must not yield duplicate series. Port 0 keeps
    // concurrent test runs from colliding on one port.
    ASSERT_FALSE(declared->registry.Start("127.0.0.1:0", {"0-0", "1001-0", "1001-0", "other"}));
  }
  static void TearDownTestSuite() {
    // Destroying the registry also stops its listener, so no server thread outlives the suite.
    delete declared;
    declared = nullptr;
  }

  static std::string port() {
    const std::string addr = declared->registry.ListenAddress();
    return addr.substr(addr.rfind(':') + 1);
  }

  static inline Declared* declared = nullptr;
  // These references are bound anew for each test object, which gtest constructs after
  // SetUpTestSuite, so `declared` is already set.
  metrics::Registry& registry = declared->registry;
  const metrics::Counter& kCalls = declared->calls;
  const metrics::KeyAge& kLastGood = declared->lastGood;
  const metrics::ReportedGauge& kReported = declared->reported;
  const metrics::Gauge& kInHand = declared->inHand;
  const metrics::Histogram& kTook = declared->took;

  // Makes a new connection for each request. The result is false when no answer arrives, so
  // callers check it before reading status or body. The 10 s read limit is well above
  // kRequestLimit.
  static httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", std::stoi(port()));
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client.Get(path);
  }
};

// Each refused address must give an error that names both the fault and the environment variable,
// which is where an operator would correct it. The last case relies on an HTTP server built
// without IPv6.
TEST(MetricsAddressTest, BadAddressesStartNothing) {
  struct Case {
    const char* addr;
    const char* says;
  } cases[] = {
      {"9108", "no port"},
      {":9108", "no host"},
      {"localhost:9108", "not an IPv4 address"},
      {"127.0.0.1:91x8", "not a number"},
      {"127.0.0.1:", "not a number"},
      {"127.0.0.1:70000", "above 65535"},
      {"127.0.0.1:9108,127.0.0.1:9109", "not an IPv4 address"},
      {"127.0.0.1:9108s", "not a number"},
      {"[::1:9108", "not an IPv4 address"},
      {"[zz]:9108", "not an IPv6 address"},
      {"[::1]:9108", "IPv6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // A new registry for each case, as Start is meant to be called once per registry.
    metrics::Registry registry;
    record::Error err = registry.Start(c.addr, {});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), HasSubstr(c.says));
    EXPECT_THAT(err.text(), HasSubstr("PUSHWORKER_METRICS_ADDR"));
    EXPECT_FALSE(registry.Enabled());
  }
}

// Every call may come from any thread, also while the metrics start: none crashes or races, a
// call made before the start is lost, and none made after it is.
TEST(MetricsThreadsTest, CallsFromManyThreadsWhileStartingAndScraping) {
  metrics::Registry registry;
  const metrics::Counter kThreadCalls(
      registry, "test_thread_calls_total", "Calls by key and result",
      {metrics::KeyLabel("pack"), metrics::FixedLabel("result", kResults)});
  const metrics::KeyAge kThreadLastGood(registry, "test_thread_last_good_seconds", "Seconds since",
                                        "pack");
  // Eight threads report one sample each. Every report replaces the last as a whole, so the
  // threads contend for the same content rather than add to it.
  const metrics::ReportedGauge kThreadReported(registry, "test_thread_reported", "Reported",
                                               {"thread"}, 4);
  const metrics::Gauge kThreadInHand(registry, "test_thread_in_hand", "Work in hand");
  const metrics::Histogram kThreadTook(registry, "test_thread_took_seconds", "Time taken",
                                       {0.1, 1});
  const metrics::Readiness kThreadReady(registry, "test thread input failed");
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  // Iterations completed, before or after the start; once the threads are joined this is the most
  // that can have been counted.
  std::atomic<int> calls{0};
  // Iterations that saw the registry enabled before they counted; none of these may be lost.
  std::atomic<int> afterStart{0};
  {
    // Destroyed after stopAtEnd, which is declared below it. In the other order the joins would
    // wait for ever on loops that watch only `stop`.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          // Read before the calls: if true, the Add below surely comes after the start. If the
          // start falls between this line and the Add, the call may count without entering
          // afterStart, hence the bounds instead of an equality at the end.
          const bool started = registry.Enabled();
          // Odd threads use a key given to Start and even ones a key that falls under kOtherKey,
          // so both series are hit; their sum is checked below.
          kThreadCalls.Add({registry.Key(t % 2 ? "1001-0" : "not-at-start"), 0});
          kThreadLastGood.Touch(registry.Key("0-0"));
          kThreadReported.Report({{{std::to_string(t)}, 1}});
          // Alternates between success and failure so that NotReady, called below, reads an input
          // while it changes.
          kThreadReady.Report(i % 2 == 0);
          { metrics::InHand inHand(kThreadInHand, kThreadTook); }
          calls.fetch_add(1);
          if (started) afterStart.fetch_add(1);
        }
      });
    }
    // Ends the threads before they are joined, also when an assertion below returns.
    struct Stop {
      std::atomic<bool>& stop;
      ~Stop() { stop = true; }
    } stopAtEnd{stop};
    // Waits for progress of the threads instead of a fixed time, so slow machines only take
    // longer.
    auto until = [&](const std::atomic<int>& n, int at_least) {
      while (n.load() < at_least) std::this_thread::yield();
    };
    // Makes sure that at least 1000 iterations ran against a registry not yet started.
    until(calls, 1000);
    ASSERT_FALSE(registry.Start("127.0.0.1:0", {"0-0", "1001-0"}));
    for (int i = 0; i < 20; ++i) {
      EXPECT_THAT(registry.Scrape(), HasSubstr("test_thread_calls_total"));
      (void)registry.NotReady();
    }
    // Gives the lower bound below some weight: with no calls after the start it would hold
    // trivially.
    until(afterStart, 10000);
  }
  kThreadReady.Report(true);
  // Taken once the threads are joined, so the numbers no longer move.
  const std::string text = registry.Scrape();
  // The newline ties the match to the start of a line, which skips HELP and TYPE lines, and the
  // space ends the series name. The value starts at + size + 2: for the 19 characters of
  // "test_thread_in_hand" that is 21 past the newline. A missing series gives -1, so it cannot
  // pass for 0.
  auto value = [&](const std::string& series) {
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size() + 2));
  };
  const double counted = value(R"(test_thread_calls_total{pack="1001-0",result="ok"})") +
                         value(R"(test_thread_calls_total{pack="other",result="ok"})");
  EXPECT_GE(counted, afterStart.load());
  EXPECT_LE(counted, calls.load());
  // All work has ended. A piece begun before the start was never added, so its end must not
  // subtract either, or this would be negative.
  EXPECT_EQ(value("test_thread_in_hand"), 0);
}

TEST_F(MetricsTest, ListensOnTheGivenHostWithTheChosenPort) {
  EXPECT_THAT(registry.ListenAddress(), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(port(), "0");
  EXPECT_TRUE(registry.Start("127.0.0.1:0", {}));  // once per registry
}

TEST_F(MetricsTest, UnknownKeysCountUnderOther) {
  const std::string before = registry.Scrape();
  // A thousand distinct keys, "5000-0" to "5999-999", none of them given to Start.
  for (int i = 0; i < 1000; ++i) {
    const std::string key = std::to_string(5000 + i) + "-" + std::to_string(i);
    kCalls.Add({registry.Key(key), 1});
    // An unknown key gets kOtherKey's position, for which an age family has no series.
    kLastGood.Touch(registry.Key(key));
  }
  kCalls.Add({registry.Key("1001-0"), 0});
  // Positions that name no series count nowhere.
  kCalls.Add({registry.Key("1001-0"), 2});
  // One position for a family with two labels is ignored like an index that is too high.
  kCalls.Add({registry.Key("1001-0")});
  const std::string after = registry.Scrape();
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // One line per sample, so an equal line count shows that the unknown keys added no series.
  EXPECT_EQ(lines(before), lines(after));
  EXPECT_THAT(after, HasSubstr(R"(test_calls_total{pack="other",result="error"} 1000)"));
  EXPECT_THAT(after, HasSubstr(R"(test_calls_total{pack="1001-0",result="ok"} 1)"));
  EXPECT_THAT(after, HasSubstr(R"(test_calls_total{pack="0-0",result="ok"} 0)"));
  // The age is for the keys given at start-up only.
  EXPECT_THAT(after, HasSubstr(R"(test_last_good_seconds{pack="0-0"})"));
  EXPECT_THAT(after, Not(HasSubstr(R"(test_last_good_seconds{pack="other"})")));
}

TEST_F(MetricsTest, AReportReplacesThePreviousOneWithinItsBound) {
  // The third sample has three values for two labels: it is dropped and the other two are kept.
  kReported.Report({{{"t", "0"}, 5}, {{"t", "1"}, 7}, {{"too", "many", "values"}, 9}});
  std::string text = registry.Scrape();
  // Labels in the order of their names, as in every other family.
  EXPECT_THAT(text, HasSubstr(R"(test_reported{partition="1",topic="t"} 7)"));
  EXPECT_THAT(text, Not(HasSubstr(R"("many")")));
  // Four samples against a bound of 3: the first three stay, and partition "3" is left out.
  kReported.Report({{{"t", "0"}, 1}, {{"t", "1"}, 1}, {{"t", "2"}, 1}, {{"t", "3"}, 1}});
  text = registry.Scrape();
  EXPECT_THAT(text, HasSubstr(R"(test_reported{partition="2",topic="t"} 1)"));
  EXPECT_THAT(text, Not(HasSubstr(R"(partition="3")")));
  kReported.Report({});
  // The brace limits the match to samples; the family's HELP and TYPE lines carry the name without
  // one.
  EXPECT_THAT(registry.Scrape(), Not(HasSubstr("test_reported{")));
}

// The steps build on each other and on the shared registry: "starting" is seen only before the
// loop first runs, and the shutdown comes late because it cannot be taken back.
TEST_F(MetricsTest, HealthAndReadinessFollowTheirState) {
  // Not yet running: starting.
  auto health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "starting\n");

  registry.ConsumerLoop(true);
  health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto ready = get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;

  // The lambdas capture nothing, so they convert to plain function pointers; they reach the inputs
  // through the static `declared`.
  struct Case {
    const char* name;
    void (*fault)();
    void (*mend)();
    const char* says;
  } cases[] = {
      {"reads", [] { declared->reads.Report(false); }, [] { declared->reads.Report(true); },
       "last read failed"},
      {"writes", [] { declared->writes.Report(false); }, [] { declared->writes.Report(true); },
       "last write failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    ready = get("/readyz");
    ASSERT_TRUE(ready);
    if (c.says == nullptr) {
      EXPECT_EQ(ready->status, 200) << ready->body;
    } else {
      EXPECT_EQ(ready->status, 503);
      EXPECT_EQ(ready->body, std::string("not ready: ") + c.says + "\n");
    }
    c.mend();
    ready = get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;
  }
  // Two failing inputs are named in the order of their texts, whichever was made first.
  declared->writes.Report(false);
  declared->reads.Report(false);
  ready = get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "not ready: last read failed; last write failed\n");
  // Both inputs are mended so that the shutdown answer below names nothing else.
  declared->writes.Report(true);
  declared->reads.Report(true);

  httplib::Client client("127.0.0.1", std::stoi(port()));
  auto posted = client.Post("/readyz", "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);

  // Lasts for the rest of the suite: later tests that ask "/readyz" get 503.
  registry.ShuttingDown();
  ready = get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "not ready: shutting down\n");

  // False after the loop has run reads as "ended", unlike the "starting" of a loop that never ran.
  registry.ConsumerLoop(false);
  health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "consumer loop ended\n");
}

// Two clients that began a request and never finish its head hold a listener thread each:
// probes must still be answered meanwhile, and each slow client is let go at the head's time
// limit rather than held on to.
TEST_F(MetricsTest, SlowClientsDoNotHoldUpTheProbes) {
  // Uses a raw socket because an HTTP client would send a complete head. The caller owns the
  // returned descriptor.
  auto slowClient = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
    // Ends after a header line without the blank line that closes a head, so the server keeps
    // waiting for more.
    const std::string half = "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    EXPECT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    return fd;
  };
  const int slow[] = {slowClient(std::stoi(port())), slowClient(std::stoi(port()))};
  // Well below the time the slow clients are allowed, and far above what an answer takes.
  httplib::Client client("127.0.0.1", std::stoi(port()));
  client.set_connection_timeout(1);
  client.set_read_timeout(1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto ready = client.Get("/readyz");
    ASSERT_TRUE(ready) << httplib::to_string(ready.error());
    // Either status will do, since the shutdown test may have run before; what counts is an answer
    // within the second.
    EXPECT_TRUE(ready->status == 200 || ready->status == 503) << ready->status;
  }
  for (int fd : slow) {
    // Let go at the head's limit: the connection ends (with or without an answer) before this.
    timeval limit{.tv_sec = 3 * metrics::kRequestLimit.count() / 1000, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[512];
    ssize_t n = 0;
    // Discards whatever answer comes first. recv then gives 0 once the server closes, or -1 if the
    // receive limit of 3 * 2000 / 1000 = 6 s runs out.
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "still held: " << std::strerror(errno);
    ::close(fd);
  }
}

TEST_F(MetricsTest, ServesTheExposition) {
  kCalls.Add({registry.Key("0-0"), 1}, 2);
  { metrics::InHand inHand(kInHand, kTook); }
  // A family made after the start gets its series at once.
  const metrics::Counter late(registry, "test_late_total", "Made after the start");
  // A family without labels has a single series, addressed by an empty position.
  late.Add({});
  auto got = get("/metrics");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_THAT(got->body, HasSubstr(R"(test_calls_total{pack="0-0",result="error"} 2)"));
  EXPECT_THAT(got->body, HasSubstr("test_in_hand 0"));
  // Exactly one, since no other test of the suite observes this histogram.
  EXPECT_THAT(got->body, HasSubstr("test_took_seconds_count 1"));
  EXPECT_THAT(got->body, HasSubstr("# HELP test_took_seconds Time taken"));
  EXPECT_THAT(got->body, HasSubstr("test_late_total 1"));
  EXPECT_EQ(get("/nothing")->status, 404);
}

// Two workers' registries in one process: each counts, answers its probes and stops its
// listener on its own.
TEST(MetricsRegistryTest, TwoRegistriesCountApartAndEachStopsItsOwnListener) {
  // Held by pointer so that it can be destroyed while `two` goes on. calls1 and failing1 refer
  // into it and are not used after that.
  auto one = std::make_unique<metrics::Registry>();
  metrics::Registry two;
  const metrics::Counter calls1(*one, "test_calls_total", "Calls");
  const metrics::Counter calls2(two, "test_calls_total", "Calls");
  const metrics::Readiness failing1(*one, "one failed");
  ASSERT_FALSE(one->Start("127.0.0.1:0", {}));
  ASSERT_FALSE(two.Start("127.0.0.1:0", {}));
  one->ConsumerLoop(true);
  two.ConsumerLoop(true);
  calls1.Add({}, 3);
  calls2.Add({});
  failing1.Report(false);
  EXPECT_THAT(one->Scrape(), HasSubstr("test_calls_total 3"));
  EXPECT_THAT(two.Scrape(), HasSubstr("test_calls_total 1"));
  // NotReady gives the bare text; the endpoint wraps it as "not ready: ...\n", as checked below.
  EXPECT_EQ(one->NotReady(), "one failed");
  EXPECT_EQ(two.NotReady(), "");

  auto ready = [](const metrics::Registry& r) {
    const std::string addr = r.ListenAddress();
    httplib::Client client("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    return client.Get("/readyz");
  };
  auto r1 = ready(*one);
  auto r2 = ready(two);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r1->body, "not ready: one failed\n");
  EXPECT_EQ(r2->status, 200);

  // Copied out first, as the registry cannot be asked once it is gone.
  const std::string firstAddr = one->ListenAddress();
  one.reset();
  httplib::Client gone("127.0.0.1", std::stoi(firstAddr.substr(firstAddr.rfind(':') + 1)));
  gone.set_connection_timeout(1);
  EXPECT_FALSE(gone.Get("/readyz")) << "the destroyed registry still listens";
  // Asked again after the first registry's end, to show that its teardown left this listener and
  // its counts alone.
  r2 = ready(two);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_THAT(two.Scrape(), HasSubstr("test_calls_total 1"));
}

// A stopped listener answers nothing any more, while its registry goes on counting for the
// parts still closing; a second stop, and the destruction after it, do nothing more.
TEST(MetricsRegistryTest, StopListeningEndsTheListenerAndKeepsTheCounts) {
  metrics::Registry never;
  never.StopListening();  // before Start: nothing to stop
  EXPECT_FALSE(never.Enabled());

  metrics::Registry registry;
  const metrics::Counter calls(registry, "test_calls_total", "Calls");
  ASSERT_FALSE(registry.Start("127.0.0.1:0", {}));
  const std::string addr = registry.ListenAddress();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto get = [port] {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    client.set_read_timeout(5);
    return client.Get("/healthz");
  };
  // Shows that the listener answered before the stop, so the failure after it means something. Any
  // status passes: the loop never ran here, so it is 503.
  ASSERT_TRUE(get());
  registry.StopListening();
  EXPECT_FALSE(get()) << "the stopped listener still answers";
  calls.Add({}, 2);
  EXPECT_THAT(registry.Scrape(), HasSubstr("test_calls_total 2"));
  EXPECT_EQ(registry.ListenAddress(), addr);
  registry.StopListening();
  EXPECT_FALSE(get());
  // The port is free for another listener: a worker started after this one may bind it.
  metrics::Registry next;
  // Binds the same port while the first registry still lives, so it was StopListening and not the
  // destructor that released it.
  EXPECT_FALSE(next.Start(addr, {}));
}

}  // namespace
