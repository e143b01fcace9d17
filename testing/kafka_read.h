// Reading a test topic back, for tests that check what a worker or a tool wrote there.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/kafka/consumer.h"

namespace testenv {

// Every record of topic up to its end, read as a member of group (a group of its own, so its
// position starts at the beginning). Records a failure and returns what was read so far when
// the reader cannot be had, a poll fails, or the end is not reached within limit.
std::vector<kafka::Message> ReadToEnd(const std::string& brokers, const std::string& topic,
                                      const std::string& group,
                                      std::chrono::milliseconds sessionTimeout,
                                      std::chrono::seconds limit);

}  // namespace testenv
