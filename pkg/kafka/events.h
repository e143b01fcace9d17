// What the client reports to the consumer loop (its errors, its own log lines, the group's
// rebalances) and how the loop logs it. The client's callbacks leave their events here; the
// consumer task takes and logs them between two polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <librdkafka/rdkafkacpp.h>

#include "lib/locks/locks.h"
#include "lib/record/field.h"

namespace kafka {

// Partitions per topic, each list ascending.
using Partitions = std::map<std::string, std::vector<int32_t>>;

// What one rebalance did to this member's share of the group, per topic.
struct Notification {
  std::string Type;
  Partitions Claimed;
  Partitions Released;
  Partitions Current;

  static constexpr auto kFields = std::tuple{
      record::Field{"Type", &Notification::Type},
      record::Field{"Claimed", &Notification::Claimed},
      record::Field{"Released", &Notification::Released},
      record::Field{"Current", &Notification::Current},
  };
};

struct Event {
  enum Kind { kError, kRebalance, kClientLog };

  static Event Error(std::string text) { return Event{kError, std::move(text), {}}; }
  static Event ClientLog(std::string text) { return Event{kClientLog, std::move(text), {}}; }
  static Event Rebalance(Notification n) { return Event{kRebalance, {}, std::move(n)}; }

  Kind kind = kError;
  std::string text;
  Notification rebalance;
};

// The events waiting to be logged, at most kMaxPendingEvents (the rest are counted). The
// callbacks run inside consume() and close() on the consumer task, but the lock keeps that an
// assumption nothing depends on.
class Events {
 public:
  static constexpr size_t kMaxPendingEvents = 1000;

  void Push(Event event);
  // The events so far, and how many were dropped since the last call.
  std::vector<Event> Take(size_t& dropped);

 private:
  locks::Mutex mu_;
  std::vector<Event> pending_ PW_GUARDED_BY(mu_);
  size_t dropped_ PW_GUARDED_BY(mu_) = 0;
};

class Metrics;

// The client's event callback: errors and log lines become events; statistics update the
// consumer lag metric.
class EventSink : public RdKafka::EventCb {
 public:
  // counts null: the lag is not counted.
  EventSink(Events& events, const Metrics* counts) : events_(events), counts_(counts) {}
  void event_cb(RdKafka::Event& event) override;

 private:
  Events& events_;
  const Metrics* const counts_;
};

// Consumer task: logs what has been reported, with the group id as the label.
void LogEvents(Events& events, const std::string& label);

}  // namespace kafka
