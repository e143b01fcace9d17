#include "lib/metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <prometheus/check_names.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "lib/locks/locks.h"
#include "lib/record/text.h"

namespace metrics {

namespace detail {

enum class Kind { kCounter, kGauge, kHistogram, kReported, kAge };

// A family's series as Start made them: the prometheus object of every combination of label
// values, in row-major order of the positions. Freed with the family.
struct Table {
  std::vector<size_t> sizes;  // values per label
  std::vector<void*> series;
  // kAge: steady-clock ticks of each start-up key's last touch.
  std::unique_ptr<std::atomic<int64_t>[]> touched;
  size_t keys = 0;
};

// One declared family. Made once and freed with its registry, after the listener stopped:
// handles and the listener's threads use it while the registry lives.
struct Family {
  Kind kind;
  std::string name;
  std::string help;
  std::vector<Label> labels;  // kCounter, kGauge, kHistogram; kAge: one key label
  std::vector<double> buckets;
  // kReported: the label names, and the order in which a sample's values are shown (by name).
  std::vector<std::string> reportedLabels;
  std::vector<size_t> shownOrder;
  size_t maxSeries = 0;
  std::atomic<const Table*> table{nullptr};
  std::unique_ptr<const Table> ownedTable;  // what table points to, once published

  mutable locks::Mutex mu;
  std::vector<ReportedGauge::Sample> samples PW_GUARDED_BY(mu);

  // The series at these positions, or nullptr before Start or for a position out of range.
  void* at(Position positions) const {
    const Table* t = table.load(std::memory_order_acquire);
    if (t == nullptr || positions.size() != t->sizes.size()) return nullptr;
    size_t offset = 0;
    size_t i = 0;
    for (size_t p : positions) {
      if (p >= t->sizes[i]) return nullptr;
      offset = offset * t->sizes[i] + p;
      ++i;
    }
    return t->series[offset];
  }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::Family;
using detail::Kind;
using detail::Table;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

enum LoopState : int { kStarting, kRunning, kEnded };

// Everything Start made; read-only afterwards except for the values themselves.
struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // Start-up key -> its position in every key label; the last position is kOtherKey.
  std::map<std::string, size_t, std::less<>> keyIndex;
  std::vector<std::string> keys;
  Clock::time_point start = Clock::now();
  std::shared_ptr<prometheus::Collectable> computed;

  std::string address;
  int port = 0;
  CivetCallbacks callbacks;
  std::unique_ptr<prometheus::Exposer> exposer;  // last: stops serving before the rest goes
};

}  // namespace

namespace detail {

// One readiness input, freed with its registry.
struct Input {
  std::string failing;
  std::atomic<bool> ok{true};
};

struct Registry {
  // What the parts declared, in the order they did.
  mutable locks::Mutex mu;
  std::vector<std::unique_ptr<Family>> families PW_GUARDED_BY(mu);
  std::vector<std::unique_ptr<Input>> inputs PW_GUARDED_BY(mu);  // ordered by text

  // Health, kept apart from the series so it can be set before Start as well.
  std::atomic<int> loopState{kStarting};
  std::atomic<bool> shuttingDown{false};

  // One start at a time. Never held by the listener's threads, unlike the declarations' lock,
  // which a scrape takes while the exposer holds its own.
  std::mutex startMu;
  // Published once by Start; the listener's threads use it until the registry stops them.
  std::atomic<State*> current{nullptr};
  std::unique_ptr<State> owned;

  State* get() const { return current.load(std::memory_order_acquire); }
};

}  // namespace detail

namespace {

using Impl = detail::Registry;

// The values of a label once the start-up keys are known.
std::vector<std::string> valuesOf(const Label& label, const State& s) {
  if (!label.Keys) return label.Values;
  std::vector<std::string> values = s.keys;
  values.emplace_back(kOtherKey);
  return values;
}

template <class Series, class Builder, class... Args>
void addSeries(Builder&& builder, const Family& f, const State& s, Table& t, Args&&... args) {
  auto& family = builder.Name(f.name).Help(f.help).Register(*s.registry);
  std::vector<std::vector<std::string>> values;
  size_t count = 1;
  for (const Label& label : f.labels) {
    values.push_back(valuesOf(label, s));
    t.sizes.push_back(values.back().size());
    count *= values.back().size();
  }
  t.series.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    // n in mixed radix, the last label varying fastest.
    prometheus::Labels labels;
    size_t rest = n;
    for (size_t i = f.labels.size(); i-- > 0;) {
      labels[f.labels[i].Name] = values[i][rest % t.sizes[i]];
      rest /= t.sizes[i];
    }
    Series& series = family.Add(labels, args...);
    t.series.push_back(&series);
  }
}

// The series of f, not yet published. Throws what prometheus-cpp throws for a bad name.
std::unique_ptr<Table> makeTable(const Family& f, const State& s) {
  auto t = std::make_unique<Table>();
  switch (f.kind) {
    case Kind::kCounter:
      addSeries<prometheus::Counter>(prometheus::BuildCounter(), f, s, *t);
      break;
    case Kind::kGauge:
      addSeries<prometheus::Gauge>(prometheus::BuildGauge(), f, s, *t);
      break;
    case Kind::kHistogram:
      addSeries<prometheus::Histogram>(prometheus::BuildHistogram(), f, s, *t,
                                       prometheus::Histogram::BucketBoundaries(f.buckets));
      break;
    case Kind::kReported:
    case Kind::kAge:
      if (!prometheus::CheckMetricName(f.name)) {
        throw std::invalid_argument("invalid metric name");
      }
      for (const auto& l :
           f.kind == Kind::kAge ? std::vector<std::string>{f.labels[0].Name} : f.reportedLabels) {
        if (!prometheus::CheckLabelName(l)) throw std::invalid_argument("invalid label " + l);
      }
      if (f.kind == Kind::kAge) {
        t->keys = s.keys.size();
        t->touched.reset(new std::atomic<int64_t>[t->keys]);
        for (size_t i = 0; i < t->keys; ++i) t->touched[i] = s.start.time_since_epoch().count();
      }
      break;
  }
  return t;
}

void publish(Family& f, std::unique_ptr<Table> t) {
  f.ownedTable = std::move(t);
  f.table.store(f.ownedTable.get(), std::memory_order_release);
}

std::string notReady(const Impl& r);

// The families computed when scraped: reported gauges, key ages and readiness.
class Computed final : public prometheus::Collectable {
 public:
  Computed(Impl& registry, const State& s) : registry_(registry), state_(s) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<Family*> families;
    {
      locks::MutexLock lock(registry_.mu);
      for (const auto& f : registry_.families) {
        if (f->kind == Kind::kReported || f->kind == Kind::kAge) families.push_back(f.get());
      }
    }
    std::vector<prometheus::MetricFamily> out;
    const int64_t now = Clock::now().time_since_epoch().count();
    for (const Family* f : families) {
      const Table* t = f->table.load(std::memory_order_acquire);
      if (t == nullptr) continue;
      prometheus::MetricFamily& m = out.emplace_back();
      m.name = f->name;
      m.help = f->help;
      m.type = prometheus::MetricType::Gauge;
      if (f->kind == Kind::kAge) {
        for (size_t i = 0; i < t->keys; ++i) {
          prometheus::ClientMetric& c = m.metric.emplace_back();
          c.label = {{f->labels[0].Name, state_.keys[i]}};
          c.gauge.value = seconds(Clock::duration(now - t->touched[i].load()));
        }
        continue;
      }
      locks::MutexLock lock(f->mu);
      for (const ReportedGauge::Sample& sample : f->samples) {
        prometheus::ClientMetric& c = m.metric.emplace_back();
        for (size_t i : f->shownOrder) c.label.push_back({f->reportedLabels[i], sample.Values[i]});
        c.gauge.value = sample.Value;
      }
    }
    // "/readyz" as a series, so that an alert needs no probe of its own besides the scrape.
    prometheus::MetricFamily& ready = out.emplace_back();
    ready.name = "pushworker_ready";
    ready.help = "1 while /readyz answers ready, else 0";
    ready.type = prometheus::MetricType::Gauge;
    ready.metric.emplace_back().gauge.value = notReady(registry_).empty() ? 1 : 0;
    return out;
  }

 private:
  Impl& registry_;
  const State& state_;
};

// The registries listening, by their port: the listener's callback has no pointer of its own,
// so it finds its registry through the port the request came in on. A registry is listed from
// its start until its listener stops.
struct Listening {
  locks::Mutex mu;
  std::map<int, Impl*> byPort PW_GUARDED_BY(mu);
};

Listening& listening() {
  static Listening* l = new Listening();
  return *l;
}

Impl* listenerAt(int port) {
  Listening& l = listening();
  locks::MutexLock lock(l.mu);
  auto it = l.byPort.find(port);
  return it == l.byPort.end() ? nullptr : it->second;
}

std::string healthText(const Impl* r, int& status) {
  switch (r == nullptr ? kStarting : r->loopState.load()) {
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
    // Null for the moment between binding the port and listing it: still starting.
    const Impl* registry = listenerAt(info->server_port);
    int status = 200;
    std::string body;
    if (method != "GET" && method != "HEAD") {
      status = 405;
      body = "only GET and HEAD\n";
    } else if (uri == "/healthz") {
      body = healthText(registry, status);
    } else if (std::string missing = registry ? notReady(*registry) : "starting"; missing.empty()) {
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
  int number = 0;
  if (port.size() > 5 || record::ParseDigits(port, number) != record::NumError::kNone) {
    return bad("the port is not a number");
  }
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

std::unique_ptr<Family> declare(Kind kind, std::string_view name, std::string_view help,
                                std::vector<Label> labels) {
  auto f = std::make_unique<Family>();
  f->kind = kind;
  f->name = std::string(name);
  f->help = std::string(help);
  f->labels = std::move(labels);
  return f;
}

// Adds f to the declared families; after Start its series are made at once. A family that
// cannot be made (a bad name) stays without series, so its calls do nothing.
Family* enlist(Impl& r, std::unique_ptr<Family> owned) {
  Family* f = owned.get();
  locks::MutexLock lock(r.mu);
  r.families.push_back(std::move(owned));
  if (const State* s = r.get()) {
    try {
      publish(*f, makeTable(*f, *s));
    } catch (const std::exception&) {
    }
  }
  return f;
}

std::string notReady(const Impl& r) {
  if (r.shuttingDown) return "shutting down";
  std::string out;
  auto add = [&out](std::string_view what) {
    if (!out.empty()) out += "; ";
    out += what;
  };
  if (r.loopState != kRunning) add("consumer loop not running");
  locks::MutexLock lock(r.mu);
  for (const auto& input : r.inputs) {
    if (!input->ok) add(input->failing);
  }
  return out;
}

}  // namespace

Registry::Registry() : impl_(std::make_unique<Impl>()) {}

Registry::~Registry() { StopListening(); }

void Registry::StopListening() {
  std::lock_guard startLock(impl_->startMu);
  State* s = impl_->get();
  if (s == nullptr) return;
  {
    Listening& l = listening();
    locks::MutexLock lock(l.mu);
    l.byPort.erase(s->port);
  }
  // Joins the listener's threads: from here on nothing reads the families or the state.
  s->exposer.reset();
}

record::Error Registry::Start(std::string_view addr, const std::vector<std::string>& keys) {
  Impl& r = *impl_;
  std::lock_guard startLock(r.startMu);
  if (r.get() != nullptr) return record::Error("metrics: already started");
  auto address = parseAddress(addr);
  if (!address.ok()) return address.error();

  auto state = std::make_unique<State>();
  for (const std::string& key : keys) {
    if (key == kOtherKey || state->keyIndex.count(key) > 0) continue;
    state->keyIndex.emplace(key, state->keys.size());
    state->keys.push_back(key);
  }
  // tables[i] belongs to r.families[i]. Makes the ones still missing.
  std::vector<std::pair<Family*, std::unique_ptr<Table>>> tables;
  auto makeMissing = [&]() PW_REQUIRES(r.mu) -> record::Error {
    for (size_t i = tables.size(); i < r.families.size(); ++i) {
      Family* f = r.families[i].get();
      try {
        tables.emplace_back(f, makeTable(*f, *state));
      } catch (const std::exception& e) {
        return record::Error("metrics: cannot make the family " + f->name + ": " + e.what());
      }
    }
    return {};
  };
  {
    locks::MutexLock lock(r.mu);
    if (auto err = makeMissing()) return err;
  }
  state->computed = std::make_shared<Computed>(r, *state);
  try {
    state->callbacks.begin_request = beginRequest;
    // Civetweb would log to standard error; a failure to bind comes back as the exception.
    state->callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    std::vector<std::string> options = {
        "listening_ports",
        std::string(addr),
        // Enough threads that a few clients that send slowly, or not at all, leave the rest
        // to answer probes at once; each such client is let go when the head time limit runs
        // out.
        "num_threads",
        std::to_string(kServerThreads),
        // Every exchange has a time limit, reading the request's head included: a slow or
        // silent client holds a thread for at most this long.
        "request_timeout_ms",
        std::to_string(kRequestLimit.count()),
        // Connections accepted and waiting for a thread; beyond them (and the threads) the
        // listener takes no more until one is done, so a flood costs a bounded number of
        // descriptors.
        "connection_queue",
        std::to_string(kWaitingConnections),
        "listen_backlog",
        std::to_string(kWaitingConnections),
        // The only requests are short GETs.
        "max_request_size",
        "8192",
    };
    state->exposer = std::make_unique<prometheus::Exposer>(std::move(options), &state->callbacks);
    state->exposer->RegisterCollectable(state->registry);
    state->exposer->RegisterCollectable(state->computed);
    const std::vector<int> ports = state->exposer->GetListeningPorts();
    state->port = ports.empty() ? address->port : ports.front();
    state->address = address->host + ":" + std::to_string(state->port);
  } catch (const std::exception& e) {
    return record::Error(std::string("metrics: cannot listen on ") + std::string(addr) + ": " +
                         e.what());
  }
  {
    locks::MutexLock lock(r.mu);
    // And the families declared while the listener started.
    if (auto err = makeMissing()) return err;
    for (auto& [f, t] : tables) publish(*f, std::move(t));
  }
  {
    Listening& l = listening();
    locks::MutexLock lock(l.mu);
    l.byPort[state->port] = &r;
  }
  r.current.store(state.get(), std::memory_order_release);
  r.owned = std::move(state);
  return {};
}

std::string Registry::ListenAddress() const {
  State* s = impl_->get();
  return s ? s->address : std::string();
}

bool Registry::Enabled() const { return impl_->get() != nullptr; }

size_t Registry::Key(std::string_view key) const {
  const State* s = impl_->get();
  if (s == nullptr) return static_cast<size_t>(-1);
  auto it = s->keyIndex.find(key);
  return it == s->keyIndex.end() ? s->keys.size() : it->second;
}

Counter::Counter(Registry& registry, std::string_view name, std::string_view help,
                 std::vector<Label> labels)
    : family_(enlist(*registry.impl_, declare(Kind::kCounter, name, help, std::move(labels)))) {}

void Counter::Add(Position at, double v) const {
  if (void* c = family_->at(at)) static_cast<prometheus::Counter*>(c)->Increment(v);
}

Gauge::Gauge(Registry& registry, std::string_view name, std::string_view help,
             std::vector<Label> labels)
    : family_(enlist(*registry.impl_, declare(Kind::kGauge, name, help, std::move(labels)))) {}

void Gauge::Add(Position at, double v) const {
  if (void* g = family_->at(at)) static_cast<prometheus::Gauge*>(g)->Increment(v);
}

void Gauge::Set(Position at, double v) const {
  if (void* g = family_->at(at)) static_cast<prometheus::Gauge*>(g)->Set(v);
}

Histogram::Histogram(Registry& registry, std::string_view name, std::string_view help,
                     std::vector<double> buckets, std::vector<Label> labels)
    : family_([&] {
        auto f = declare(Kind::kHistogram, name, help, std::move(labels));
        f->buckets = std::move(buckets);
        return enlist(*registry.impl_, std::move(f));
      }()) {}

void Histogram::Observe(Position at, double v) const {
  if (void* h = family_->at(at)) static_cast<prometheus::Histogram*>(h)->Observe(v);
}

ReportedGauge::ReportedGauge(Registry& registry, std::string_view name, std::string_view help,
                             std::vector<std::string> labels, size_t maxSeries)
    : family_([&] {
        auto f = declare(Kind::kReported, name, help, {});
        f->shownOrder.resize(labels.size());
        std::iota(f->shownOrder.begin(), f->shownOrder.end(), size_t{0});
        std::sort(f->shownOrder.begin(), f->shownOrder.end(),
                  [&](size_t a, size_t b) { return labels[a] < labels[b]; });
        f->reportedLabels = std::move(labels);
        f->maxSeries = maxSeries;
        return enlist(*registry.impl_, std::move(f));
      }()) {}

void ReportedGauge::Report(std::vector<Sample> samples) const {
  if (family_->table.load(std::memory_order_acquire) == nullptr) return;
  const size_t labels = family_->reportedLabels.size();
  std::erase_if(samples, [&](const Sample& s) { return s.Values.size() != labels; });
  if (samples.size() > family_->maxSeries) samples.resize(family_->maxSeries);
  locks::MutexLock lock(family_->mu);
  family_->samples.swap(samples);
}

KeyAge::KeyAge(Registry& registry, std::string_view name, std::string_view help,
               std::string_view label)
    : family_(enlist(*registry.impl_,
                     declare(Kind::kAge, name, help, {Label{std::string(label), {}, true}}))) {}

void KeyAge::Touch(size_t key) const {
  const Table* t = family_->table.load(std::memory_order_acquire);
  if (t != nullptr && key < t->keys) t->touched[key] = Clock::now().time_since_epoch().count();
}

InHand::InHand(const Gauge& inHand, const Histogram& took)
    : inHand_(inHand.family_), took_(took.family_), start_(Clock::now()) {
  if (void* g = inHand_->at({})) {
    static_cast<prometheus::Gauge*>(g)->Increment();
    counted_ = true;
  }
}

InHand::~InHand() {
  if (!counted_) return;
  static_cast<prometheus::Gauge*>(inHand_->at({}))->Decrement();
  if (void* h = took_->at({})) {
    static_cast<prometheus::Histogram*>(h)->Observe(seconds(Clock::now() - start_));
  }
}

Readiness::Readiness(Registry& registry, std::string_view failing) {
  auto input = std::make_unique<detail::Input>();
  input->failing = std::string(failing);
  input_ = input.get();
  Impl& r = *registry.impl_;
  locks::MutexLock lock(r.mu);
  auto at = std::upper_bound(
      r.inputs.begin(), r.inputs.end(), input,
      [](const std::unique_ptr<detail::Input>& a, const std::unique_ptr<detail::Input>& b) {
        return a->failing < b->failing;
      });
  r.inputs.insert(at, std::move(input));
}

void Readiness::Report(bool ok) const { input_->ok = ok; }

void Registry::ConsumerLoop(bool running) { impl_->loopState = running ? kRunning : kEnded; }

void Registry::ShuttingDown() { impl_->shuttingDown = true; }

std::string Registry::NotReady() const { return notReady(*impl_); }

std::string Registry::Scrape() const {
  State* s = impl_->get();
  if (s == nullptr) return {};
  std::vector<prometheus::MetricFamily> families = s->registry->Collect();
  for (auto& f : s->computed->Collect()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace metrics
