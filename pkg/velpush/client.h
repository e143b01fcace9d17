// The VelPush REST client: one Client per VelPush app. It takes a token with the app's id and
// secret, keeps it fresh on a refresher thread of its own, and sends pushes and registrations
// as JSON POSTs to the VelPush endpoint. Every answer that decodes is handed back whatever its
// code; the caller decides what it means.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/clocks/clock.h"
#include "lib/locks/locks.h"
#include "lib/record/error.h"
#include "lib/retry/retry.h"

#include "pkg/velpush/messages.h"
#include "pkg/velpush/metrics.h"

namespace velpush {

// The environment variable naming the endpoint's base address.
inline constexpr std::string_view kEndpointEnv = "VELPUSH_ENDPOINT";

// The base address of the endpoint: "http" or "https", "://", a host and an optional port,
// nothing after it (one trailing "/" is dropped). Anything else is an error naming the text.
record::Result<std::string> ParseEndpoint(std::string_view text);

// Whether a base address from ParseEndpoint sends in clear to another machine: "http" to a
// host other than "localhost", 127.0.0.0/8 or [::1]. Every app secret and token then crosses
// the network readable.
bool SendsInClear(std::string_view base);

// ParseEndpoint of a value of $VELPUSH_ENDPOINT as the caller read it (null: unset); unset or
// empty is an error naming the variable.
record::Result<std::string> EndpointFromVar(const char* value);

struct Options {
  // Base address of the endpoint, e.g. "http://127.0.0.1:8080" (see ParseEndpoint).
  std::string Endpoint = {};
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(5);
  // The whole exchange, from connecting to the last byte of the answer.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(30);
  // Renewal after a successful token request: RefreshPeriod + RefreshDelay, or earlier, at
  // 90 % of the token's "expire_in", when that comes first.
  std::chrono::seconds RefreshPeriod = std::chrono::hours(12);
  std::chrono::seconds RefreshDelay = std::chrono::seconds(2);
  // A failed token request is retried after RetryMin, doubling up to RefreshPeriod.
  std::chrono::seconds RetryMin = std::chrono::minutes(1);
  // The token refresher's time; null: clocks::System().
  std::shared_ptr<const clocks::Clock> Clock = nullptr;
  // The pack key the client serves, its label in the metrics; empty: none of the start-up packs.
  std::string Pack = {};
  // Where the client's pushes, exchanges and token requests are counted; it outlives the
  // client. Null: nowhere.
  const Metrics* Counts = nullptr;
  // Cuts the pushes and registrations in progress once a stop is requested (the end of the
  // worker's stop grace; libcurl looks at it at least once a second); the token requests have
  // their own stop. No stop state: nothing cuts them.
  std::stop_token Stop = {};
};

// What one request brought back. Unlike a Result it holds an answer and an error together:
// an answer that does not decode still yields the fields read before the fault, and callers
// print them beside the error. After a transport failure the answer is empty.
struct AnswerAndError {
  Response Answer;
  record::Error Err;
  // The HTTP status of the answer; 0 when none arrived.
  long Status = 0;
  // No answer came whole: the connection was refused or broke, or a time limit ran out.
  bool NoAnswer = false;
  // The request cannot have reached VelPush: no connection was made, or it was not written
  // whole (also a request that could not be formed).
  bool NotSent = false;
  // How long VelPush asked to wait before the next request (its Retry-After); 0: it did not.
  std::chrono::milliseconds RetryAfter{0};

  bool ok() const { return !Err; }
};

// Whether a request may be sent again: kNoAnswer when no answer came, kBusy for the statuses
// of a service that is overloaded or behind a failing gateway (429, 502, 503, 504), whatever
// the body says. Everything else is kNone: a success, another status, a refusal in the
// answer's code, an answer that does not decode, a request that could not be formed.
retry::Reason RetryReason(const AnswerAndError& got);

// How the push ended for VelPush: kMade for a success status whose answer does not refuse it
// (also when the answer is cut off or does not decode: the status says it was taken); kNotSent
// when it cannot have reached VelPush, or VelPush said it did not take it (429, 503);
// kUnknown when it was sent and no usable answer came (a time limit or a broken connection
// after sending, 502, 504); kRefused for every other answer (a refusal code, another status)
// and a request that could not be formed.
retry::Outcome OutcomeOf(const AnswerAndError& got);

class Client;

// A client made by NewVelPushClient with the error of its first token request: the client is
// there in either case, and its refresher retries a failed first request.
struct ClientAndError {
  std::unique_ptr<velpush::Client> Client;
  record::Error Err;
};

// One VelPush app's client. Made by NewVelPushClient and owned by its caller; every method may
// be called from any thread. Destroying the client stops its refresher at once.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string AppID;

  // Requests a new token. An answer without a token is a failure; a failure of any kind keeps
  // the token, time and lifetime held before.
  record::Error RefreshAuthToken();

  AnswerAndError PushToSingle(const TemplateInterface& body);
  AnswerAndError PushToSingleBatch(const TemplateInterface& body);
  // Also prints its body on standard output.
  AnswerAndError PushToSingleByAlias(const TemplateAliasInterface& body);
  AnswerAndError PushToSingleByAliasBatch(const TemplateAliasInterface& body);
  // Also prints its body on standard output.
  AnswerAndError PushToAll(const AllTemplateInterface& body);
  AnswerAndError PushToTopic(const TemplateTopic& body);
  AnswerAndError UserAlias(const velpush::UserAlias& body);
  AnswerAndError TopicBatchs(const TopicBatch& body);

  // "GeTuiClient(AppId: <id>, AppSecret：*** authToken: ***)", masks only where a value is held.
  std::string String() const;

  // Whether a token request has succeeded; once one has, a token is held for good.
  bool HasToken() const;
  // Whether the client was made with these credentials.
  bool SameCredentials(std::string_view appID, std::string_view appSecret) const;

 private:
  friend ClientAndError NewVelPushClient(std::string appID, std::string appSecret,
                                         Options options);
  struct State;
  // What a request is for, in the metrics.
  enum class Call;

  Client(std::string appID, std::string appSecret, Options options);

  record::Error refreshAuthToken(const std::stop_token* stop);
  AnswerAndError httpRequest(std::string_view method, const std::string& url,
                                       const std::string& body, Call call);
  template <class Body>
  AnswerAndError post(std::string_view path, const Body& body, bool printBody, Call call);
  void runRefresher(std::stop_token stop, bool firstOK);
  std::chrono::nanoseconds renewalDelay() const;
  State state() const;

  const std::string AppSecret;
  const Options options;
  const std::shared_ptr<const clocks::Clock> clock;

  mutable locks::Mutex tokenMu;
  std::string authToken PW_GUARDED_BY(tokenMu);
  int64_t expireIn PW_GUARDED_BY(tokenMu) = 0;
  std::chrono::system_clock::time_point lastRefreshTokenTime PW_GUARDED_BY(tokenMu){};

  std::jthread refresher;  // last: joined before the members it uses go away
};

// Makes the client, requests its first token and starts its refresher. The client comes back
// in every case, with the error of the first token request (its refresher then retries).
ClientAndError NewVelPushClient(std::string appID, std::string appSecret, Options options = {});

}  // namespace velpush
