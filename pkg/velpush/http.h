// The HTTP exchange beneath the VelPush client, over libcurl. Private to the package: curl
// stays in http.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace velpush::detail {

// An answer body longer than this is not read to the end: the exchange fails as unreadable.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

struct HttpCall {
  std::string_view method;  // "GET", "POST" or "DELETE"
  std::string_view url;
  std::string_view body;  // sent with POST only
  // The value of the "token" header; no such header when null.
  const std::string* token = nullptr;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds requestTimeout{30000};
  // On a connection of its own, never a kept-alive one: curl sends a request again by itself
  // when a reused connection turns out closed before any answer, and that repeat may reach
  // the peer a second time.
  bool freshConnection = false;
  // Aborts the exchange as soon as a stop is requested; never when null.
  const std::stop_token* stop = nullptr;
};

struct HttpOutcome {
  enum class Failure {
    kNone,
    kForm,       // the request could not be formed: nothing was sent
    kTransport,  // no answer arrived (connect, send, time limit before the answer's head)
    kRead,       // an answer arrived but its body could not be read whole
  };
  Failure failure = Failure::kNone;
  std::string error;  // what failed, when failure is not kNone
  // kRead only: the connection broke or the time limit ran out while the body came in.
  bool cut = false;
  // The whole request was handed to the connection: the peer may have acted on it, answer or
  // not. False when no connection was made or the request was not written whole.
  bool sent = false;
  // The answer's Retry-After as a wait from now (seconds, or an HTTP date); 0 when absent.
  std::chrono::milliseconds retryAfter{0};
  long status = 0;
  std::string body;
};

// Runs one exchange on the calling thread's reused handle, so consecutive requests to the
// same host keep their connection.
HttpOutcome Perform(const HttpCall& call);

}  // namespace velpush::detail
