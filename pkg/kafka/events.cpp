/*
 * Carries what the client reports from its callback to the consumer task's log. The callback turns
 * an error or a log line into an event in a bounded queue; LogEvents empties that queue and writes
 * the entries out. Statistics skip the queue and go straight to the lag metric.
 */
#include "pkg/kafka/events.h"

#include "lib/logs/logs.h"
#include "lib/record/print.h"

#include "pkg/kafka/metrics.h"
#include "pkg/kafka/stats.h"

namespace kafka {

void Events::Push(Event event) {
  locks::MutexLock lock(mu_);
  // When the queue is full the newest event is the one lost: with 1000 waiting, the next only
  // raises dropped_.
  if (pending_.size() >= kMaxPendingEvents) {
    ++dropped_;
    return;
  }
  pending_.push_back(std::move(event));
}

std::vector<Event> Events::Take(size_t& dropped) {
  locks::MutexLock lock(mu_);
  std::vector<Event> out;
  // The swap leaves pending_ empty and holds the lock only briefly, so LogEvents writes its lines
  // without blocking Push.
  out.swap(pending_);
  dropped = dropped_;
  dropped_ = 0;
  return out;
}

void EventSink::event_cb(RdKafka::Event& event) {
  // Nothing may unwind into librdkafka; an event lost to a failed allocation is acceptable.
  try {
    if (event.type() == RdKafka::Event::EVENT_ERROR) {
      std::string text = event.str();
      if (text.empty()) text = RdKafka::err2str(event.err());
      events_.Push(Event::Error(std::move(text)));
    } else if (event.type() == RdKafka::Event::EVENT_LOG) {
      events_.Push(Event::ClientLog(event.fac() + ": " + event.str()));
    } else if (event.type() == RdKafka::Event::EVENT_STATS && counts_ != nullptr) {
      counts_->ConsumerLag(LagFromStats(event.str()));
    }
  } catch (...) {
  }
}

void LogEvents(Events& events, const std::string& label) {
  size_t dropped = 0;
  for (const Event& e : events.Take(dropped)) {
    switch (e.kind) {
      case Event::kError:
        logs::Errorf("[%s] kafka consumer error: %s", label, e.text);
        break;
      case Event::kRebalance:
        logs::Infof("[%s] kafka consumer rebalance: %v", label, e.rebalance);
        break;
      case Event::kClientLog:
        logs::Debugf("[%s] kafka client: %s", label, e.text);
        break;
    }
  }
  if (dropped > 0) {
    logs::Waringf("[%s] kafka consumer: %d client events dropped while the queue was full", label,
                  dropped);
  }
}

}  // namespace kafka
