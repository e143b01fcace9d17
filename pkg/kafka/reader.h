// A group member that reads one topic to its end and commits only what its caller says: for
// tools that move records once (the redrive). Nothing is committed in the background; Commit
// waits for the group coordinator's answer. Owned and used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/record/error.h"

#include "pkg/kafka/consumer.h"

namespace kafka {

struct ReaderOptions {
  std::vector<std::string> Brokers;
  std::string Group;
  std::string Topic;
  // How long one call to the brokers (the topic check, a commit) may wait for an answer.
  std::chrono::milliseconds RequestTimeout{10000};
  std::chrono::milliseconds SessionTimeout{10000};
};

class Reader {
 public:
  // Checks that the topic exists (an error says so, or that the brokers did not answer) and
  // joins the group on it. A group without a committed position starts at the earliest record.
  static record::Result<std::unique_ptr<Reader>> Open(const ReaderOptions& options);

  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  enum class State { kRecord, kEnd, kWaiting };
  struct Next {
    State state = State::kWaiting;
    Message record;  // with kRecord
  };

  // Waits at most `wait` for the next record: kRecord with it; kEnd once the member holds its
  // partitions and has read each of them to its end; kWaiting when neither came in time. An
  // error names what the client reported.
  record::Result<Next> Poll(std::chrono::milliseconds wait);

  // Commits the position `next` (the offset after the last record taken) of the partition and
  // waits for the coordinator's answer, at most the request time limit.
  record::Error Commit(int32_t partition, int64_t next);

  // Leaves the group, committing nothing.
  void Close();

  class Member;

 private:
  explicit Reader(std::unique_ptr<Member> member);
  std::unique_ptr<Member> member_;
};

}  // namespace kafka
