// A fake of the VelPush push service for tests and the local stack: the token path and every
// push and registration path, over real HTTP on 127.0.0.1. It records every request (path,
// headers, body) for tests to read, and answers each path as it is told: normally, with a
// refusal, without a token, with a server error, with garbage, slowly or cut off. A stopped
// fake refuses connections.
//
// Normal answers: the token path hands out a fresh token ("tok-<app id>-<n>") with the set
// "expire_in"; a push or registration path answers {"code":0,"msg":"success","data":"<task>"}
// when the "token" header holds a token the fake handed out, else the refusal
// {"code":10001,"msg":"invalid token","data":""}; an unknown path answers 404.
//
// Every method may be called from any thread, also while requests are being served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/record/error.h"

namespace fakevelpush {

inline constexpr std::string_view kTokenPath = "/v1/auth/token";

// How the fake answers one path.
struct Reply {
  enum class Kind {
    kOk,           // the normal answer (above)
    kRefuse,       // HTTP 200 with {"code":code,"msg":msg} (and "data":"" on other paths)
    kNoToken,      // HTTP 200 with {"code":0,"msg":"success","data":{}}: a success without token
    kServerError,  // HTTP 500 with {"code":500,"msg":"internal server error","data":""}
    kGarbage,      // HTTP 200 with a body that is not JSON
    kObjectData,   // HTTP 200 with {"code":0,"msg":"success","data":{"task_id":"..."}}
    kTruncated,    // the answer's head and part of its body, then the connection closes
    kCustom,       // status and body as given
    kHang,         // reads the request and never answers (until the fake stops)
    kReset,        // reads the request and resets the connection without an answer
  };
  Kind kind = Kind::kOk;
  int64_t code = 0;
  std::string msg;
  int status = 200;
  std::string body;
  // Waits this long before answering (a stop cuts the wait short).
  std::chrono::milliseconds delay{0};
  // A Retry-After header of the answer, when not empty.
  std::string retryAfter;

  static Reply Ok() { return {}; }
  static Reply Refuse(int64_t code, std::string msg) {
    Reply r = Of(Kind::kRefuse);
    r.code = code;
    r.msg = std::move(msg);
    return r;
  }
  static Reply NoToken() { return Of(Kind::kNoToken); }
  static Reply ServerError() { return Of(Kind::kServerError); }
  static Reply Garbage() { return Of(Kind::kGarbage); }
  static Reply ObjectData() { return Of(Kind::kObjectData); }
  static Reply Truncated() { return Of(Kind::kTruncated); }
  static Reply Custom(int status, std::string body) {
    Reply r = Of(Kind::kCustom);
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Hang() { return Of(Kind::kHang); }
  static Reply Reset() { return Of(Kind::kReset); }
  static Reply RetryAfter(int status, std::string retryAfter) {
    Reply r = Custom(status, R"({"code":)" + std::to_string(status) + R"(,"msg":"busy","data":""})");
    r.retryAfter = std::move(retryAfter);
    return r;
  }
  static Reply Slow(std::chrono::milliseconds delay, Reply then = Ok()) {
    then.delay = delay;
    return then;
  }

 private:
  static Reply Of(Kind kind) {
    Reply r;
    r.kind = kind;
    return r;
  }
};

// One request as the fake received it.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When it came in, and when the fake began to answer it (after the reply's delay).
  std::chrono::steady_clock::time_point arrived;
  std::chrono::steady_clock::time_point answered;

  // The first header of that name, compared ignoring case. A header sent with an empty value
  // is not seen: the HTTP server beneath drops it.
  std::optional<std::string> Header(std::string_view name) const;
};

// A push the fake accepted (a valid token, a JSON body), as the sandbox line shows it.
struct Push {
  std::string app;      // whose token it carried
  std::string kind;     // "single", "alias", "alias-batch", "all", ...
  std::string targets;  // "[a b c]" (the first 20 and a count of the rest), or "all"
  std::string title;
  std::string cmd;  // the click action's URL

  // app=APP kind=KIND to=TARGETS title="..." cmd="..."
  std::string Line() const;
};

class FakeVelPush {
 public:
  FakeVelPush();
  ~FakeVelPush();  // stops
  FakeVelPush(const FakeVelPush&) = delete;
  FakeVelPush& operator=(const FakeVelPush&) = delete;

  // Listens on 127.0.0.1:port; 0 picks a free port. A fake starts once (see Restart).
  record::Error Start(int port = 0);
  // Stops listening and serving; waits for the answers in hand, cutting slow ones short.
  void Stop();
  // Stops (when running) and listens again on the same port, keeping what was recorded, the
  // replies set and the tokens handed out: a service that was away for a while.
  record::Error Restart();
  int Port() const;
  std::string Endpoint() const;  // "http://127.0.0.1:<port>"

  // Answers every later request to `path` with `reply`, until changed.
  void SetReply(std::string path, Reply reply);
  // Answers the next request to `path` with `reply`, later ones as before.
  void SetReplyOnce(std::string path, Reply reply);
  void ClearReplies();
  // "expire_in" of the tokens handed out; 86400 unless set.
  void SetExpireIn(int64_t seconds);
  // Hands tokens of `app` out only for `secret`; a token request with another secret is
  // refused with {"code":40003,"msg":"app_secret invalid"}. An app never named takes any
  // secret that is not empty.
  void SetSecret(std::string app, std::string secret);
  // Prints each push it accepts as one line on standard output.
  void SetSandbox(bool on);

  // Keeps only the last n requests (all unless set), so a long run does not grow without end.
  void SetRecordLimit(size_t n);
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(std::string_view path) const;
  void ClearRequests();
  // Waits until at least n requests to `path` are recorded, at most `timeout`; the count.
  size_t WaitForRequests(std::string_view path, size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The pushes accepted so far, oldest first (the last n with SetRecordLimit).
  std::vector<Push> Pushes() const;
  // The tokens handed out so far, oldest first.
  std::vector<std::string> Tokens() const;

 private:
  record::Error listen(int port);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakevelpush
