// Metrics and health, served over HTTP when the operator asks for them.
//
// A Registry holds what the parts count: the families they declare on it (counters, gauges
// and histograms with fixed label sets, and two kinds computed when scraped), the readiness
// inputs and the consumer loop's health. Whoever owns the parts (the worker, or a test) makes
// one registry and hands it to each part's metrics; nothing here is process-wide, so two
// registries in one process count apart. Start makes every series of the families declared so
// far, and those declared later get theirs at once. A label takes fixed values or the keys
// given to Start followed by kOtherKey, so no message can add a series. Start listens on one
// address: "/metrics" (Prometheus text exposition), "/healthz" and "/readyz". Without Start
// nothing listens and every family call does nothing. After Start the calls are cheap enough
// for the per-message path: a look-up in a table fixed at start-up and an atomic add.
//
// Every function and member may be called from any thread, also before Start and concurrently
// with it (those calls are lost). Start itself is for one thread, once per registry. A registry
// outlives the families and readiness inputs declared on it; their handles may be copied
// freely while it lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/record/error.h"

namespace metrics {

// The environment variable holding the listen address; unset or empty: no listener.
inline constexpr std::string_view kAddrEnv = "PUSHWORKER_METRICS_ADDR";
// The value of a key label for every key not given to Start.
inline constexpr std::string_view kOtherKey = "other";

// The listener's bounds: its threads, the time limit on one exchange (reading the request's
// head included), and the accepted connections that may wait for a thread.
inline constexpr int kServerThreads = 16;
inline constexpr std::chrono::milliseconds kRequestLimit{2000};
inline constexpr int kWaitingConnections = 32;

// One label of a family: its name and every value it takes.
struct Label {
  std::string Name;
  std::vector<std::string> Values;
  // The values are instead the keys given to Start, in their order without repeats, then
  // kOtherKey.
  bool Keys = false;
};

// A label taking the values of a table, in its order.
template <size_t N>
Label FixedLabel(std::string name, const char* const (&values)[N]) {
  return {std::move(name), {std::begin(values), std::end(values)}, false};
}
// A label taking the keys given to Start, then kOtherKey.
inline Label KeyLabel(std::string name) { return {std::move(name), {}, true}; }

namespace detail {
struct Family;
struct Input;
struct Registry;
}  // namespace detail

// The families, readiness inputs and health of one worker, and its listener once started.
class Registry {
 public:
  Registry();
  // Stops the listener first, so no scrape reads what goes after it.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Validates addr ("IPv4:port"; "[IPv6]:port" where the HTTP server beneath was built with
  // IPv6, which Debian's is not; port 0 picks a free one), makes the series of every family
  // declared so far, with these keys for their key labels, and listens on exactly that
  // address. An error names the address and what is wrong with it, or why it could not be
  // bound, or the family that could not be made; nothing is started then.
  record::Error Start(std::string_view addr, const std::vector<std::string>& keys);
  // The bound address with its actual port, "127.0.0.1:9108"; empty before Start.
  std::string ListenAddress() const;
  bool Enabled() const;
  // Stops the listener and joins its threads (those answering end first; with civetweb this
  // takes about 2 s); the families stay and go on counting, and the address stays as it was
  // bound. Nothing is served again. A second call, or one before Start, does nothing.
  void StopListening();

  // The position of key in every key label: kOtherKey's for a key not given to Start. Before
  // Start, a position that counts nowhere.
  size_t Key(std::string_view key) const;

  // Health. The consumer loop runs (for "/healthz"); the process is shutting down (from then
  // on "/readyz" answers 503).
  void ConsumerLoop(bool running);
  void ShuttingDown();

  // What "/readyz" would answer: empty when ready, else what is missing ("; " between items;
  // the readiness inputs in the order of their texts).
  std::string NotReady() const;
  // What "/metrics" would answer.
  std::string Scrape() const;

 private:
  friend class Counter;
  friend class Gauge;
  friend class Histogram;
  friend class ReportedGauge;
  friend class KeyAge;
  friend class Readiness;
  std::unique_ptr<detail::Registry> impl_;
};

// A family's series are addressed by positions, one per label in the declared order: the
// index of the value in Label::Values, or Registry::Key() for a key label. A call with a
// position out of range does nothing.
using Position = std::initializer_list<size_t>;

class Counter {
 public:
  // Declares the family on registry. A name is declared once per registry.
  Counter(Registry& registry, std::string_view name, std::string_view help,
          std::vector<Label> labels = {});
  void Add(Position at, double v = 1) const;

 private:
  friend class InHand;
  detail::Family* family_;
};

class Gauge {
 public:
  Gauge(Registry& registry, std::string_view name, std::string_view help,
        std::vector<Label> labels = {});
  void Add(Position at, double v) const;
  void Set(Position at, double v) const;

 private:
  friend class InHand;
  detail::Family* family_;
};

class Histogram {
 public:
  // buckets: the upper bounds, ascending.
  Histogram(Registry& registry, std::string_view name, std::string_view help,
            std::vector<double> buckets, std::vector<Label> labels = {});
  void Observe(Position at, double v) const;

 private:
  friend class InHand;
  detail::Family* family_;
};

// A gauge family whose label values come from outside (a client's report), so each report
// replaces the previous one as a whole (an empty one clears it) and at most maxSeries samples
// of it are kept. Reports before Start are lost.
class ReportedGauge {
 public:
  struct Sample {
    std::vector<std::string> Values;  // one per label name, in the declared order
    double Value = 0;
  };
  ReportedGauge(Registry& registry, std::string_view name, std::string_view help,
                std::vector<std::string> labels, size_t maxSeries);
  void Report(std::vector<Sample> samples) const;

 private:
  detail::Family* family_;
};

// Seconds since each key given to Start was last touched, since Start while it never was: one
// series per key, labelled `label`, and none for kOtherKey.
class KeyAge {
 public:
  KeyAge(Registry& registry, std::string_view name, std::string_view help, std::string_view label);
  // key: a position from Registry::Key().
  void Touch(size_t key) const;

 private:
  detail::Family* family_;
};

// One piece of work in hand: counted in `inHand` (a gauge without labels) while it lives, its
// duration observed in `took` (a histogram without labels) when it ends. Lives on the thread
// doing the work.
class InHand {
 public:
  InHand(const Gauge& inHand, const Histogram& took);
  ~InHand();
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;

 private:
  detail::Family* inHand_;
  detail::Family* took_;
  std::chrono::steady_clock::time_point start_;
  bool counted_ = false;
};

// An input of "/readyz" on its registry: while the last outcome reported is a failure, the
// worker is not ready and "/readyz" names it with `failing`. Outcomes count before Start as
// well.
class Readiness {
 public:
  Readiness(Registry& registry, std::string_view failing);
  void Report(bool ok) const;

 private:
  detail::Input* input_;
};

}  // namespace metrics
