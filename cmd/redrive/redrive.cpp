/*
 * Drains the dead-letter topic through a consumer group and sends the selected records back to the
 * request topic, one at a time. Run polls a record, parses it, applies the filters, produces it
 * and then commits the position after it; in that order a failure in between repeats a move
 * instead of losing a record. Positions of records passed over are kept per partition and
 * committed later. Once the loop has begun, every way out leads through the close and a summary
 * line, and ExitStatus turns the summary into the process's status.
 */
#include "cmd/redrive/redrive.h"

#include <algorithm>
#include <map>
#include <memory>

#include "lib/record/print.h"

#include "pkg/kafka/deadletter.h"
#include "pkg/kafka/producer.h"
#include "pkg/kafka/reader.h"

namespace redrive {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds one wait for a record, so the stop flag, the deadline and the progress line are looked at
// again even while the topic is quiet.
constexpr std::chrono::milliseconds kPollSlice{200};
// Each move waits for its acknowledgement at most this long, within the run's own limit.
constexpr std::chrono::milliseconds kProduceLimit{30000};

// The dead letter's own position comes first, then its origin. An empty step or error is written
// as "-" so that its place in the line stays filled.
std::string described(const kafka::Message& dead, const kafka::DeadLetter& letter) {
  return record::Sprintf(
      "%s[%d]@%d: origin %s[%d]@%d group %s time %s reason %s step %s pending %q error %s",
      dead.Topic, dead.Partition, dead.Offset, letter.Topic, letter.Partition, letter.Offset,
      letter.Group, TimeText(letter.Timestamp), kafka::ReasonName(letter.Why),
      letter.Step.empty() ? std::string("-") : letter.Step, kafka::PendingText(letter.Pending),
      letter.Error.empty() ? std::string("-") : letter.Error);
}

}  // namespace

Summary Run(const Args& args, const Sinks& sinks) {
  Summary s;
  // Reports and marks the run as failed, but does not end it: the caller returns, breaks or goes
  // on.
  auto fail = [&](const std::string& text) {
    sinks.Err(text);
    s.Failed = true;
  };
  // A steady clock, so setting the system time does not move the deadline. Opening the reader and
  // the producer counts against the limit too.
  const auto start = Clock::now();
  const auto deadline = start + args.Timeout;

  auto reader = kafka::Reader::Open({.Brokers = args.Brokers,
                                     .Group = args.Group,
                                     .Topic = args.DeadLetterTopic,
                                     .RequestTimeout = std::chrono::milliseconds(10000),
                                     .SessionTimeout = sinks.SessionTimeout});
  if (!reader.ok()) {
    fail("pushworker-redrive: " + reader.error().text());
    return s;
  }
  std::unique_ptr<kafka::Producer> producer;
  // A dry run has no producer; the pointer stays null, and the loop must leave a dry run's record
  // before it gets to Produce.
  if (!args.DryRun) {
    auto made = kafka::Producer::Create({.Brokers = args.Brokers,
                                         .Timeout = std::min<std::chrono::milliseconds>(
                                             kProduceLimit, args.Timeout),
                                         .ClientID = "pushworker-redrive"});
    if (!made.ok()) {
      fail("pushworker-redrive: " + made.error().text());
      return s;
    }
    producer = std::move(*made);
  }

  // Positions passed over (left out, unreadable) but not yet committed, per partition. They
  // are committed with the next move of their partition or at the end: a crash before that
  // only reads them again.
  std::map<int32_t, int64_t> passed;
  auto lastProgress = start;
  for (;;) {
    // Checked between records, so a stop cannot fall between a produce and its commit.
    if (sinks.Stopped && sinks.Stopped()) {
      fail("pushworker-redrive: stopped before the end of the topic");
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      fail(record::Sprintf("pushworker-redrive: the end of topic %q was not reached within %ds",
                           args.DeadLetterTopic, static_cast<int64_t>(args.Timeout.count())));
      break;
    }
    if (now - lastProgress >= sinks.ProgressEvery) {
      lastProgress = now;
      sinks.Err(record::Sprintf("progress: read %d, %s %d, left out %d, unreadable %d", s.Read,
                                args.DryRun ? "would move" : "moved", s.Moved, s.LeftOut,
                                s.Unreadable));
    }
    // The rest of the run when that is shorter: with 50 ms left the wait is 50 ms, not 200. The
    // deadline check above keeps the difference positive.
    auto next = (*reader)->Poll(std::min<std::chrono::milliseconds>(
        kPollSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    if (!next.ok()) {
      fail("pushworker-redrive: " + next.error().text());
      break;
    }
    if (next->state == kafka::Reader::State::kEnd) {
      s.ReachedEnd = true;
      break;
    }
    if (next->state != kafka::Reader::State::kRecord) continue;
    const kafka::Message& got = next->record;
    ++s.Read;
    auto letter = kafka::ReadDeadLetter(got);
    if (!letter.ok()) {
      ++s.Unreadable;
      // A position names the next record to read: offset 41 gives 42. A later record of the
      // partition overwrites it.
      passed[got.Partition] = got.Offset + 1;
      sinks.Err(record::Sprintf("pushworker-redrive: %s[%d]@%d is not a dead letter, left where "
                                "it is: %s",
                                got.Topic, got.Partition, got.Offset,
                                letter.error().text()));
      continue;
    }
    if (!Selected(args, *letter)) {
      ++s.LeftOut;
      passed[got.Partition] = got.Offset + 1;
      continue;
    }
    if (args.DryRun) {
      ++s.Moved;
      sinks.Out("would move " + described(got, *letter));
      continue;
    }
    kafka::Message back;
    back.Topic = args.RequestTopic;
    // The origin's partition is not asked for again; the one the record went to comes back in the
    // result.
    back.Partition = -1;
    back.Key = got.Key;
    back.Value = got.Value;
    back.Headers = got.Headers;
    auto at = producer->Produce(back);
    if (!at.ok()) {
      fail(record::Sprintf("pushworker-redrive: moving %s[%d]@%d: %s (not committed: the next "
                           "run moves it)",
                           got.Topic, got.Partition, got.Offset, at.error().text()));
      // Going on could commit a later record of this partition and so pass over the one that was
      // not moved.
      break;
    }
    // This also covers the records passed over earlier in the partition: with 7 in the map, moving
    // offset 9 commits 10.
    if (auto err = (*reader)->Commit(got.Partition, got.Offset + 1)) {
      fail(record::Sprintf("pushworker-redrive: %s[%d]@%d was moved to %s[%d]@%d but %s; the next "
                           "run moves it again, and the push ledger keeps its pushes from going "
                           "out twice",
                           got.Topic, got.Partition, got.Offset, args.RequestTopic,
                           at->Partition, at->Offset, err.text()));
      break;
    }
    // Left in the map, the older position would be committed at the end and take the group back,
    // here from 10 to 7, to read moved records again.
    passed.erase(got.Partition);
    ++s.Moved;
    sinks.Out(record::Sprintf("moved to %s[%d]@%d: %s", args.RequestTopic, at->Partition,
                              at->Offset, described(got, *letter)));
  }
  // Runs after a stop or an error as well. The map holds positions from records read before the
  // failed one, so the failed record is not skipped.
  if (!args.DryRun) {
    for (const auto& [partition, offset] : passed) {
      if (auto err = (*reader)->Commit(partition, offset)) {
        // Only the records passed over are read again; nothing moves twice.
        fail("pushworker-redrive: " + err.text());
      }
    }
  }
  (*reader)->Close();

  const std::string filtered =
      record::Sprintf("left out by the filters %d, not dead letters %d", s.LeftOut, s.Unreadable);
  if (args.DryRun) {
    sinks.Out(record::Sprintf("dry run: would move %d of %d records read from %s to %s (%s); "
                              "nothing moved or committed%s",
                              s.Moved, s.Read, args.DeadLetterTopic, args.RequestTopic, filtered,
                              s.ReachedEnd ? "" : "; the end was not reached"));
  } else {
    sinks.Out(record::Sprintf("moved %d of %d records read from %s to %s (%s)%s", s.Moved, s.Read,
                              args.DeadLetterTopic, args.RequestTopic, filtered,
                              s.ReachedEnd ? "" : "; the end was not reached"));
  }
  return s;
}

// Records left out by the filters do not count against the run, but one unreadable record gives 1
// even if all the others were moved.
int ExitStatus(const Summary& summary) {
  return summary.ReachedEnd && !summary.Failed && summary.Unreadable == 0 ? 0 : 1;
}

}  // namespace redrive
