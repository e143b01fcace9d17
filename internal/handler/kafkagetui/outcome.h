// What became of one push request: the outcome of each of its steps (a push per pack key or
// broadcast target, the WeChat relay, the user lookups) and the request's result built from
// them in one place (Decide). Whether the offset is committed, and what is still to make,
// follow from this result alone.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/record/error.h"
#include "lib/retry/retry.h"

namespace kafkagetui {

// One step of a request and how it ended.
struct StepResult {
  // "push:<pack key>", "all:<target>", "wechat", "lookup", "request".
  std::string step;
  retry::Outcome outcome = retry::Outcome::kNotSent;
  // What failed, for every outcome but kMade.
  std::string error;
  // Made for an earlier delivery of the same message: the ledger held it, nothing was sent.
  bool skipped = false;
  // Given up because the request was too old: the step still failed for a transient reason
  // (it ends not sent or unknown, never refused) when the request's time was spent, the retry
  // budget and then its hold up to retry.max_age_seconds. False for a refusal, a stop, and a
  // broadcast whose outcome is unknown (never tried again).
  bool tooOld = false;
};

inline StepResult StepOf(std::string step, retry::Outcome outcome, std::string error = {},
                         bool skipped = false) {
  return StepResult{std::move(step), outcome, std::move(error), skipped};
}

// How a request ended, from its steps' outcomes.
enum class Delivery {
  kDelivered,        // every step made (or nothing to make)
  kPartlyDelivered,  // some pushes made, some not (Unmade names them)
  kNotDelivered,     // no push made and some step not made
  kStopped,          // a stop cut a retry short: the rest is left to the next owner
};
std::string_view DeliveryName(Delivery delivery);

class RequestResult {
 public:
  RequestResult() = default;

  // The one place a result is made: stopped wins, then the steps decide.
  static RequestResult Decide(std::vector<StepResult> steps, bool stopped);

  Delivery delivery() const { return delivery_; }
  const std::vector<StepResult>& steps() const { return steps_; }
  // The steps still to make, with why, in the order they were planned.
  std::vector<StepResult> Unmade() const;
  // Some step was given up because the request was too old (StepResult::tooOld).
  bool TooOld() const;
  // Whether the request's offset may be marked: every result but kStopped.
  bool Commit() const { return delivery_ != Delivery::kStopped; }
  // Empty when delivered or stopped; otherwise names every step not made and its outcome.
  record::Error Error() const;
  // The consumer handler's answer.
  std::pair<bool, record::Error> Answer() const { return {Commit(), Error()}; }

  // What is left of the request once its result is known: reading the confirmations of the
  // ledger entries written for its pushes, which must end before its offset is stored. Null
  // when nothing is; taken once. Called with false it reads them only if they have come (true
  // when done), with true it waits for them. The consumer reads them while the partition's next
  // request is handled (kafka::Handled::Settle); Send reads them before it returns.
  std::function<bool(bool wait)> TakeLedgerConfirmation() {
    return std::exchange(confirm_, nullptr);
  }
  void ConfirmLedger() {
    if (auto confirm = TakeLedgerConfirmation()) confirm(true);
  }
  void LeaveLedgerConfirmation(std::function<bool(bool wait)> confirm) {
    confirm_ = std::move(confirm);
  }

 private:
  Delivery delivery_ = Delivery::kDelivered;
  std::vector<StepResult> steps_;
  std::function<bool(bool wait)> confirm_;
};

}  // namespace kafkagetui
