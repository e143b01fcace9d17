// HTTP GET for the client, with a time limit on the whole request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/record/error.h"

namespace apollo {

// Answers larger than this are refused.
inline constexpr size_t kMaxAnswerBytes = 64u << 20;

class requester {
 public:
  virtual ~requester() = default;
  // The body of a 200 answer; an empty body for any other status. Transport failures,
  // answers over kMaxAnswerBytes and cancelled requests are errors.
  virtual record::Result<std::string> request(const std::string& url) = 0;
  // The HTTP status of the answer, its body dropped; the same errors as request.
  virtual record::Result<long> status(const std::string& url) = 0;
};

// An HTTP client with one kept connection; the whole request, connecting included, must
// end within timeout. A request gives up early once cancelled() returns true. Calls are
// serialised, so any thread may use it.
std::unique_ptr<requester> newHTTPRequester(std::chrono::milliseconds timeout,
                                            std::function<bool()> cancelled);

}  // namespace apollo
