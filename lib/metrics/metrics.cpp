#include "lib/metrics/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;
using prometheus::Counter;
using prometheus::Histogram;

constexpr const char* kOutcomes[] = {"delivered", "broadcast", "unreadable", "no_users"};
constexpr const char* kPushKinds[] = {"single", "list", "all"};
constexpr const char* kPushResults[] = {"ok", "transport_error", "undecodable_answer"};
constexpr const char* kVelPushCalls[] = {"token", "single", "list", "all", "other"};
constexpr const char* kRelayResults[] = {"stored", "key_taken", "redis_error", "no_pending"};
constexpr const char* kSqlOps[] = {
    "GetUserAppChannel",
    "GetEasyUser",
    "GetUser",
    "GetSubscription",
    "UpdateSubscriptionSendType",
    "CreateUsers",
    "CreateVelpush",
    "UpdatUser",
    "InsertData",
};
constexpr const char* kRedisClients[] = {"default", "redis8"};
constexpr const char* kRedisOps[] = {"ping", "set_nx", "hset"};
constexpr const char* kResults[] = {"ok", "error"};

constexpr size_t kOutcomeCount = std::size(kOutcomes);
constexpr size_t kKindCount = std::size(kPushKinds);
constexpr size_t kPushResultCount = std::size(kPushResults);
constexpr size_t kCallCount = std::size(kVelPushCalls);
constexpr size_t kRelayCount = std::size(kRelayResults);
constexpr size_t kSqlOpCount = std::size(kSqlOps);
constexpr size_t kRedisClientCount = std::size(kRedisClients);
constexpr size_t kRedisOpCount = std::size(kRedisOps);

static_assert(static_cast<size_t>(SqlOp::kInsertData) + 1 == kSqlOpCount);
static_assert(static_cast<size_t>(VelPushCall::kOther) + 1 == kCallCount);

// Handling a request: from a few milliseconds to several pushes with their time limits.
const Histogram::BucketBoundaries kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   30,  60,   120};
// One HTTP exchange, limited to 30 s.
const Histogram::BucketBoundaries kVelPushBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10,  30};

size_t idx(auto e) { return static_cast<size_t>(e); }

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Health, kept apart from the series so it can be set before Start as well.
enum LoopState : int { kStarting, kRunning, kEnded };
std::atomic<int> loopState{kStarting};
std::atomic<bool> memberHeld{false};
std::atomic<bool> lastMysqlOK{true};
std::atomic<bool> lastRedis8OK{true};
std::atomic<bool> shuttingDown{false};

// Series that are computed when scraped: the consumer lag and the age of each pack's token.
class Computed final : public prometheus::Collectable {
 public:
  Computed(std::vector<std::string> packs, Clock::time_point start)
      : packs_(std::move(packs)), lastGood_(new std::atomic<int64_t>[packs_.size()]) {
    for (size_t i = 0; i < packs_.size(); ++i) lastGood_[i] = start.time_since_epoch().count();
  }

  void TokenGood(size_t pack) {
    if (pack < packs_.size()) lastGood_[pack] = Clock::now().time_since_epoch().count();
  }

  void SetLag(std::vector<PartitionLag> lags) {
    if (lags.size() > kMaxLagSeries) lags.resize(kMaxLagSeries);
    std::lock_guard lock(mu_);
    lags_.swap(lags);
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out(3);
    prometheus::MetricFamily& lag = out[0];
    lag.name = "pushworker_consumer_lag";
    lag.help = "Messages behind the end of each partition the consumer holds, per the Kafka client";
    lag.type = prometheus::MetricType::Gauge;
    {
      std::lock_guard lock(mu_);
      for (const PartitionLag& l : lags_) {
        prometheus::ClientMetric m;
        m.label = {{"partition", std::to_string(l.Partition)}, {"topic", l.Topic}};
        m.gauge.value = static_cast<double>(l.Lag);
        lag.metric.push_back(std::move(m));
      }
    }
    prometheus::MetricFamily& age = out[1];
    age.name = "pushworker_token_age_seconds";
    age.help =
        "Seconds since the pack's client last got a token (since start-up while it has none)";
    age.type = prometheus::MetricType::Gauge;
    const int64_t now = Clock::now().time_since_epoch().count();
    for (size_t i = 0; i < packs_.size(); ++i) {
      prometheus::ClientMetric m;
      m.label = {{"pack", packs_[i]}};
      m.gauge.value = seconds(Clock::duration(now - lastGood_[i].load()));
      age.metric.push_back(std::move(m));
    }
    // "/readyz" as a series, so that an alert needs no probe of its own besides the scrape.
    prometheus::MetricFamily& ready = out[2];
    ready.name = "pushworker_ready";
    ready.help = "1 while /readyz answers ready, else 0";
    ready.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    m.gauge.value = NotReady().empty() ? 1 : 0;
    ready.metric.push_back(std::move(m));
    return out;
  }

 private:
  const std::vector<std::string> packs_;
  // Per pack, steady-clock ticks of the last good token.
  const std::unique_ptr<std::atomic<int64_t>[]> lastGood_;
  mutable std::mutex mu_;
  std::vector<PartitionLag> lags_;  // guarded by mu_
};

// Every series, made once by Start; read-only afterwards except for the values themselves.
struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // Pack key -> index into the per-pack tables; the last index is "other".
  std::map<std::string, size_t, std::less<>> packIndex;
  size_t otherPack = 0;

  std::array<Counter*, kOutcomeCount> requests{};
  // [pack][kind][result]
  std::vector<std::array<std::array<Counter*, kPushResultCount>, kKindCount>> pushes;
  Counter* usersSkipped = nullptr;
  std::array<Counter*, kRelayCount> relays{};
  std::array<Counter*, kSqlOpCount> sqlErrors{};
  std::array<std::array<Counter*, kRedisOpCount>, kRedisClientCount> redisErrors{};
  // [pack][ok, error]
  std::vector<std::array<Counter*, 2>> tokenRefreshes;
  std::array<Counter*, 2> settingsReloads{};
  std::array<Counter*, 2> packFileReloads{};
  prometheus::Gauge* inHand = nullptr;
  Histogram* requestTime = nullptr;
  std::array<Histogram*, kCallCount> velpushTime{};
  std::shared_ptr<Computed> computed;

  std::string address;
  CivetCallbacks callbacks;
  std::unique_ptr<prometheus::Exposer> exposer;  // last: stops serving before the rest goes

  size_t pack(std::string_view key) const {
    auto it = packIndex.find(key);
    return it == packIndex.end() ? otherPack : it->second;
  }
};

// Published once by Start and never freed: the listener's threads use it until the process
// ends.
std::atomic<State*> current{nullptr};
std::mutex startMu;

State* get() { return current.load(std::memory_order_acquire); }

void inc(Counter* c, double v = 1) {
  if (c != nullptr) c->Increment(v);
}

std::string healthText(int& status) {
  switch (loopState.load()) {
    case kRunning:
      status = 200;
      return "ok\n";
    case kStarting:
      status = 503;
      return "starting\n";
    default:
      status = 503;
      return "consumer loop ended\n";
  }
}

// Answers "/healthz" and "/readyz" itself; everything else goes on to the exposer's handlers.
// Runs on the listener's threads; nothing may unwind into civetweb.
int beginRequest(mg_connection* conn) {
  try {
    const mg_request_info* info = mg_get_request_info(conn);
    if (info == nullptr || info->local_uri == nullptr) return 0;
    const std::string_view uri = info->local_uri;
    if (uri != "/healthz" && uri != "/readyz") return 0;
    const std::string_view method = info->request_method ? info->request_method : "";
    int status = 200;
    std::string body;
    if (method != "GET" && method != "HEAD") {
      status = 405;
      body = "only GET and HEAD\n";
    } else if (uri == "/healthz") {
      body = healthText(status);
    } else if (std::string missing = NotReady(); missing.empty()) {
      body = "ready\n";
    } else {
      status = 503;
      body = "not ready: " + missing + "\n";
    }
    const char* reason = status == 200   ? "OK"
                         : status == 405 ? "Method Not Allowed"
                                         : "Service Unavailable";
    char head[256];
    const int n =
        std::snprintf(head, sizeof head,
                      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: %zu\r\nCache-Control: no-store\r\n"
                      "Connection: close\r\n%s\r\n",
                      status, reason, body.size(), status == 405 ? "Allow: GET, HEAD\r\n" : "");
    if (n > 0) mg_write(conn, head, std::min(static_cast<size_t>(n), sizeof head - 1));
    if (method != "HEAD") mg_write(conn, body.data(), body.size());
    return status;
  } catch (...) {
    return 500;
  }
}

struct Address {
  std::string host;  // as given, brackets included for IPv6
  int port = 0;
};

record::Result<Address> parseAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return record::Error(
        std::string(kAddrEnv) + "=\"" + std::string(text) +
        "\" is not an address to listen on (IPv4:port or [IPv6]:port): " + std::string(why));
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  const std::string host(text.substr(0, colon));
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("the port is not a number");
  }
  const int number = std::stoi(std::string(port));
  if (number > 65535) return bad("the port is above 65535");
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) != 1) {
      return bad("not an IPv6 address in brackets");
    }
    // Feature 8: IPv6. Debian's civetweb is built without it.
    if (mg_check_feature(8) == 0) return bad("this build's HTTP server has no IPv6 support");
  } else if (host.empty()) {
    return bad("no host (0.0.0.0 listens on every IPv4 interface)");
  } else if (inet_pton(AF_INET, host.c_str(), buf) != 1) {
    return bad("the host is not an IPv4 address or a bracketed IPv6 address");
  }
  return Address{host, number};
}

void makeSeries(State& s, const std::vector<std::string>& packKeys) {
  prometheus::Registry& r = *s.registry;
  std::vector<std::string> packs;
  for (const std::string& key : packKeys) {
    if (key == kOtherPack || s.packIndex.count(key) > 0) continue;
    s.packIndex.emplace(key, packs.size());
    packs.push_back(key);
  }
  s.otherPack = packs.size();
  std::vector<std::string> labels = packs;
  labels.emplace_back(kOtherPack);

  auto& requests = prometheus::BuildCounter()
                       .Name("pushworker_requests_total")
                       .Help("Push requests handled, by how they ended")
                       .Register(r);
  for (size_t i = 0; i < kOutcomeCount; ++i)
    s.requests[i] = &requests.Add({{"outcome", kOutcomes[i]}});

  auto& pushes = prometheus::BuildCounter()
                     .Name("pushworker_pushes_total")
                     .Help("VelPush pushes by pack key, kind and result")
                     .Register(r);
  s.pushes.resize(labels.size());
  for (size_t p = 0; p < labels.size(); ++p) {
    for (size_t k = 0; k < kKindCount; ++k) {
      for (size_t res = 0; res < kPushResultCount; ++res) {
        s.pushes[p][k][res] = &pushes.Add(
            {{"pack", labels[p]}, {"kind", kPushKinds[k]}, {"result", kPushResults[res]}});
      }
    }
  }

  s.usersSkipped = &prometheus::BuildCounter()
                        .Name("pushworker_users_skipped_total")
                        .Help("Users not pushed to because their pack key has no VelPush client")
                        .Register(r)
                        .Add({});

  auto& relays = prometheus::BuildCounter()
                     .Name("pushworker_relay_records_total")
                     .Help("WeChat relays by result (no_pending: stored without subscriptions)")
                     .Register(r);
  for (size_t i = 0; i < kRelayCount; ++i)
    s.relays[i] = &relays.Add({{"result", kRelayResults[i]}});

  auto& sql = prometheus::BuildCounter()
                  .Name("pushworker_sql_errors_total")
                  .Help("Failed MySQL statements by operation")
                  .Register(r);
  for (size_t i = 0; i < kSqlOpCount; ++i) s.sqlErrors[i] = &sql.Add({{"operation", kSqlOps[i]}});

  auto& redis = prometheus::BuildCounter()
                    .Name("pushworker_redis_errors_total")
                    .Help("Failed Redis commands by client and operation")
                    .Register(r);
  for (size_t c = 0; c < kRedisClientCount; ++c) {
    for (size_t o = 0; o < kRedisOpCount; ++o) {
      s.redisErrors[c][o] = &redis.Add({{"client", kRedisClients[c]}, {"operation", kRedisOps[o]}});
    }
  }

  auto& tokens = prometheus::BuildCounter()
                     .Name("pushworker_token_refreshes_total")
                     .Help("VelPush token requests by pack key and result")
                     .Register(r);
  s.tokenRefreshes.resize(labels.size());
  for (size_t p = 0; p < labels.size(); ++p) {
    for (size_t res = 0; res < 2; ++res) {
      s.tokenRefreshes[p][res] = &tokens.Add({{"pack", labels[p]}, {"result", kResults[res]}});
    }
  }

  auto& settings = prometheus::BuildCounter()
                       .Name("pushworker_settings_reloads_total")
                       .Help("Server settings changes from the configuration service by result")
                       .Register(r);
  auto& packFile = prometheus::BuildCounter()
                       .Name("pushworker_pack_file_reloads_total")
                       .Help("Re-reads of the pack settings file by result")
                       .Register(r);
  for (size_t res = 0; res < 2; ++res) {
    s.settingsReloads[res] = &settings.Add({{"result", kResults[res]}});
    s.packFileReloads[res] = &packFile.Add({{"result", kResults[res]}});
  }

  s.inHand = &prometheus::BuildGauge()
                  .Name("pushworker_requests_in_hand")
                  .Help("Push requests whose handling has begun and not ended")
                  .Register(r)
                  .Add({});
  s.requestTime = &prometheus::BuildHistogram()
                       .Name("pushworker_request_duration_seconds")
                       .Help("Time to handle one push request")
                       .Register(r)
                       .Add({}, kRequestBuckets);
  auto& velpush = prometheus::BuildHistogram()
                      .Name("pushworker_velpush_request_duration_seconds")
                      .Help("Time of one VelPush HTTP exchange by what it was for")
                      .Register(r);
  for (size_t i = 0; i < kCallCount; ++i) {
    s.velpushTime[i] = &velpush.Add({{"call", kVelPushCalls[i]}}, kVelPushBuckets);
  }

  s.computed = std::make_shared<Computed>(std::move(packs), Clock::now());
}

}  // namespace

record::Error Start(std::string_view addr, const std::vector<std::string>& packKeys) {
  std::lock_guard lock(startMu);
  if (get() != nullptr) return record::Error("metrics: already started");
  auto address = parseAddress(addr);
  if (!address.ok()) return address.error();

  auto state = std::make_unique<State>();
  try {
    makeSeries(*state, packKeys);
    state->callbacks.begin_request = beginRequest;
    // Civetweb would log to standard error; a failure to bind comes back as the exception.
    state->callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    std::vector<std::string> options = {
        "listening_ports",
        std::string(addr),
        "num_threads",
        "2",
        // Every exchange has a time limit, a slow or silent client included.
        "request_timeout_ms",
        "10000",
    };
    state->exposer = std::make_unique<prometheus::Exposer>(std::move(options), &state->callbacks);
    state->exposer->RegisterCollectable(state->registry);
    state->exposer->RegisterCollectable(state->computed);
    const std::vector<int> ports = state->exposer->GetListeningPorts();
    state->address =
        address->host + ":" + std::to_string(ports.empty() ? address->port : ports.front());
  } catch (const std::exception& e) {
    return record::Error(std::string("metrics: cannot listen on ") + std::string(addr) + ": " +
                         e.what());
  }
  current.store(state.release(), std::memory_order_release);
  return {};
}

std::string ListenAddress() {
  State* s = get();
  return s ? s->address : std::string();
}

bool Enabled() { return get() != nullptr; }

void RequestOutcome(Outcome outcome) {
  if (State* s = get()) inc(s->requests[idx(outcome)]);
}

void Push(std::string_view packKey, PushKind kind, PushResult result) {
  if (State* s = get()) inc(s->pushes[s->pack(packKey)][idx(kind)][idx(result)]);
}

void VelPushTime(VelPushCall call, std::chrono::nanoseconds took) {
  if (State* s = get()) s->velpushTime[idx(call)]->Observe(seconds(took));
}

void UsersSkipped(size_t n) {
  if (State* s = get()) inc(s->usersSkipped, static_cast<double>(n));
}

void Relay(RelayResult result) {
  if (State* s = get()) inc(s->relays[idx(result)]);
}

void SqlCall(SqlOp op, bool ok) {
  lastMysqlOK = ok;
  if (State* s = get(); s != nullptr && !ok) inc(s->sqlErrors[idx(op)]);
}

void RedisCall(RedisClient client, RedisOp op, bool ok) {
  if (client == RedisClient::kRedis8) lastRedis8OK = ok;
  if (State* s = get(); s != nullptr && !ok) inc(s->redisErrors[idx(client)][idx(op)]);
}

void TokenRefresh(std::string_view packKey, bool ok) {
  State* s = get();
  if (s == nullptr) return;
  const size_t p = s->pack(packKey);
  inc(s->tokenRefreshes[p][ok ? 0 : 1]);
  if (ok) s->computed->TokenGood(p);
}

void SettingsReload(bool ok) {
  if (State* s = get()) inc(s->settingsReloads[ok ? 0 : 1]);
}

void PackFileReload(bool ok) {
  if (State* s = get()) inc(s->packFileReloads[ok ? 0 : 1]);
}

Request::Request() : start_(Clock::now()), counted_(false) {
  if (State* s = get()) {
    s->inHand->Increment();
    counted_ = true;
  }
}

Request::~Request() {
  State* s = get();
  if (s == nullptr || !counted_) return;
  s->inHand->Decrement();
  s->requestTime->Observe(seconds(Clock::now() - start_));
}

void ConsumerLag(std::vector<PartitionLag> lags) {
  if (State* s = get()) s->computed->SetLag(std::move(lags));
}

void ConsumerLoop(bool running) { loopState = running ? kRunning : kEnded; }

void Membership(bool held) { memberHeld = held; }

void ShuttingDown() { shuttingDown = true; }

std::string NotReady() {
  if (shuttingDown) return "shutting down";
  std::string out;
  auto add = [&out](std::string_view what) {
    if (!out.empty()) out += "; ";
    out += what;
  };
  if (loopState != kRunning) add("consumer loop not running");
  if (!memberHeld) add("kafka consumer holds no group membership");
  if (!lastMysqlOK) add("last MySQL call failed");
  if (!lastRedis8OK) add("last redis8 call failed");
  return out;
}

std::string Scrape() {
  State* s = get();
  if (s == nullptr) return {};
  std::vector<prometheus::MetricFamily> families = s->registry->Collect();
  for (auto& f : s->computed->Collect()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace metrics
