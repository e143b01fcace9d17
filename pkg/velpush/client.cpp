/*
 * Talks to the VelPush HTTP API: it checks the endpoint address, fetches and renews the auth
 * token, and posts pushes with that token. NewVelPushClient makes the first token request itself
 * and then starts a thread that keeps renewing. Token, lifetime and renewal time are shared
 * between that thread and the callers, so they are touched only under tokenMu, and no request runs
 * while it is held. The push methods go through post to httpRequest, whose result RetryReason and
 * OutcomeOf turn into a reason to retry and a verdict on whether the push was made.
 */
#include "pkg/velpush/client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/record/record.h"
#include "lib/record/text.h"

#include "pkg/velpush/http.h"
#include "pkg/velpush/metrics.h"

namespace velpush {

namespace {

constexpr std::string_view kMask = "***";
// A refusal's message is shown in an error line; the answer itself may be much longer.
constexpr size_t kMaxShownMsg = 256;

struct authRequest {
  std::string AppID;
  std::string AppSecret;

  static constexpr auto kFields = std::tuple{
      record::Field{"AppID", &authRequest::AppID, {.json = "app_id"}},
      record::Field{"AppSecret", &authRequest::AppSecret, {.json = "app_secret", .secret = true}},
  };
};


// Only a string value equal to the whole token is replaced; object keys, and strings that merely
// contain the token, stay as they are. Arrays and objects are walked recursively, other values are
// left alone.
void maskStrings(nlohmann::ordered_json& tree, const std::string& token) {
  if (tree.is_string()) {
    if (tree.get_ref<const std::string&>() == token) tree = std::string(kMask);
  } else if (tree.is_structured()) {
    for (auto& item : tree) maskStrings(item, token);
  }
}

// The token answer as it may be printed: the token replaced by the mask.
std::string maskAnswer(std::string text, const std::string& token) {
  // The token must not be empty; refreshAuthToken has already returned on an empty one before it
  // calls this.
  if (record::ReplaceAll(text, token, kMask)) return text;
  // The token stands escaped in the text, so no literal match finds it: print the answer
  // rebuilt from its tree instead.
  try {
    // For example, the token a/b may stand in the answer as a\/b: the literal search misses it,
    // but the parsed string equals a/b and is masked. The ordered tree keeps the keys in the order
    // of the answer.
    auto tree = nlohmann::ordered_json::parse(text);
    maskStrings(tree, token);
    return tree.dump();
  } catch (const nlohmann::json::exception&) {
    // With no tree to search, nothing of the text can be shown without risking the token, so the
    // mask stands for the whole answer.
    return std::string(kMask);
  }
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20; the cast
    // keeps them from counting as control characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Counts bytes: a text of 300 bytes becomes its first 256 and three dots, 259 in all, while one of
// exactly 256 is returned whole.
std::string clip(std::string s) {
  if (s.size() > kMaxShownMsg) s = s.substr(0, kMaxShownMsg) + "...";
  return s;
}

// Compares ASCII ranges directly, so the answer does not depend on the locale as std::isalnum
// would. Letters outside ASCII are refused.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// An endpoint that does not parse is kept as given, since a constructor has no result to return
// the error in. A good one loses its closing slash here, which post relies on when it appends a
// path.
Options normalized(Options o) {
  if (auto base = ParseEndpoint(o.Endpoint); base.ok()) o.Endpoint = *base;
  return o;
}

}  // namespace

record::Result<std::string> ParseEndpoint(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return record::Error(
        record::Sprintf("VelPush endpoint %q is not an http(s) base address "
                        "(scheme://host[:port]): %s",
                        std::string(text), std::string(why)));
  };
  std::string_view rest = text;
  const size_t sep = rest.find("://");
  if (sep == std::string_view::npos) return bad("no scheme: it begins with http:// or https://");
  const std::string_view given = rest.substr(0, sep);
  std::string scheme;
  // The scheme is rebuilt from the list, not copied from the input, so its case is settled
  // whatever was typed.
  for (std::string_view s : {"http", "https"}) {
    if (record::EqualFold(given, s)) scheme = std::string(s) + "://";
  }
  if (scheme.empty()) {
    return bad(record::Sprintf("unknown scheme %q: http or https", std::string(given)));
  }
  rest.remove_prefix(sep + 3);
  // The base address is the host and the port; the client adds the paths of the API itself, so
  // anything after them would be sent to the wrong place. One closing slash is harmless.
  const size_t end = rest.find_first_of("/?#");
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  rest = rest.substr(0, end);
  if (after == "/") after = {};
  // Each kind of leftover gets its own message. The slash case comes first, because a bare //
  // would otherwise be reported as a path.
  if (!after.empty()) {
    if (after.find_first_not_of('/') == std::string_view::npos) {
      return bad("a doubled slash at the end: nothing may follow the host and port but one /");
    }
    if (after.front() == '?') return bad("a query after the host: nothing may follow it");
    if (after.front() == '#') return bad("a fragment after the host: nothing may follow it");
    if (rest.empty()) return bad("no host");
    return bad(record::Sprintf("a path %q after the host: the address ends with the host or port",
                               std::string(after)));
  }
  if (rest.empty()) return bad("no host");
  if (rest.find('@') != std::string_view::npos) return bad("a user before the host");
  // Kept whole before the IPv6 branch shortens rest, because the result is built from it.
  const std::string_view authority = rest;
  std::string_view host = rest;
  std::string_view port;
  bool hasPort = false;
  // An IPv6 address holds colons itself, so the port can be looked for only after the closing
  // bracket. An address without brackets, such as ::1, falls to the other branch, is cut at its
  // first colon and ends as "no host".
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    host = rest.substr(0, close + 1);
    std::string_view inner = host.substr(1, host.size() - 2);
    // Checks the characters only, not whether the groups form a valid address.
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return bad("bad IPv6 address");
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad("text after the IPv6 address");
    if (!rest.empty()) {
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (host.empty()) return bad("no host");
    if (!std::all_of(host.begin(), host.end(), hostChar))
      return bad("a character no host name holds");
  }
  if (hasPort) {
    if (port.empty()) return bad("empty port");
    int number = 0;
    // The length is tested first, so at most five digits reach ParseDigits. Port 0 and anything
    // above 65535, such as 70000, are refused by the range test.
    if (port.size() > 5 || record::ParseDigits(port, number) != record::NumError::kNone ||
        number < 1 || number > 65535)
      return bad(record::Sprintf("bad port %q: a number from 1 to 65535", std::string(port)));
  }
  return scheme + std::string(authority);
}

bool SendsInClear(std::string_view base) {
  static constexpr std::string_view kPlain = "http://";
  if (base.size() < kPlain.size() || !record::EqualFold(base.substr(0, kPlain.size()), kPlain)) {
    return false;
  }
  std::string_view host = base.substr(kPlain.size());
  host = host.substr(0, host.find('/'));
  // Without a closing bracket, find gives npos and npos + 1 wraps to 0; the empty piece differs
  // from [::1], so the answer is true.
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1) != "[::1]";
  host = host.substr(0, host.find(':'));
  if (record::EqualFold(host, "localhost")) return false;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return true;
  // A name such as 127.example also begins with "127.", so the four parts must be proven numeric
  // before the host counts as loopback.
  int parts = 0;
  for (size_t start = 0; start <= host.size(); ++parts) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    uint32_t n = 0;
    if (part.empty() || part.size() > 3 ||
        record::ParseDigits(part, n) != record::NumError::kNone || n > 255) {
      return true;
    }
    start = dot + 1;
  }
  return parts != 4;
}

// Takes the variable's value, not its name, and treats null and empty alike as not set. The
// variable's name is put before a parse error too, so the reader knows which setting to correct.
record::Result<std::string> EndpointFromVar(const char* value) {
  std::string name(kEndpointEnv);
  if (value == nullptr || *value == '\0')
    return record::Error(name +
                         " is not set: it must hold the VelPush endpoint's base address, "
                         "e.g. https://velpush.example.com");
  auto base = ParseEndpoint(value);
  if (!base.ok()) return record::Error(name + ": " + base.error().text());
  return base;
}

// The fields the refresher's line shows, copied under the token lock.
struct Client::State {
  std::string AppID;
  std::string AppSecret;
  std::string authToken;
  int64_t expireIn = 0;
  std::chrono::system_clock::time_point lastRefreshTokenTime{};

  // AppSecret and authToken are marked secret because runRefresher prints this struct after its
  // renewals.
  static constexpr auto kFields = std::tuple{
      record::Field{"AppID", &State::AppID},
      record::Field{"AppSecret", &State::AppSecret, {.secret = true}},
      record::Field{"authToken", &State::authToken, {.secret = true}},
      record::Field{"expireIn", &State::expireIn},
      record::Field{"lastRefreshTokenTime", &State::lastRefreshTokenTime},
  };
};

// Members are initialised in the order the class declares them, not the order written here. As
// clock reads options.Clock, options must stay declared before clock.
Client::Client(std::string appID, std::string appSecret, Options opts)
    : AppID(std::move(appID)),
      AppSecret(std::move(appSecret)),
      options(normalized(std::move(opts))),
      clock(options.Clock ? options.Clock : clocks::System()) {}

// The refresher is a std::jthread, so its destruction requests a stop and joins the thread, which
// uses this client through a raw pointer until then.
Client::~Client() = default;

// Shows whether a secret or token is held, never its value: a mask if there is one, nothing if
// not.
std::string Client::String() const {
  bool hasToken;
  {
    locks::MutexLock lock(tokenMu);
    hasToken = !authToken.empty();
  }
  return record::Sprintf("GeTuiClient(AppId: %s, AppSecret：%s authToken: %s)", AppID,
                         AppSecret.empty() ? std::string_view() : kMask,
                         hasToken ? kMask : std::string_view());
}

bool Client::HasToken() const {
  locks::MutexLock lock(tokenMu);
  return !authToken.empty();
}

bool Client::SameCredentials(std::string_view appID, std::string_view appSecret) const {
  return AppID == appID && AppSecret == appSecret;
}

// Copies token, lifetime and renewal time under one lock, so the three belong to the same renewal.
Client::State Client::state() const {
  locks::MutexLock lock(tokenMu);
  return State{AppID, AppSecret, authToken, expireIn, lastRefreshTokenTime};
}

// The values index kTimed and kKinds in httpRequest, so their order must match both arrays. kOther
// must stay last, as kKinds has no entry for it.
enum class Client::Call { kSingle, kList, kAll, kOther };

record::Error Client::RefreshAuthToken() { return refreshAuthToken(nullptr); }

// Fetches a token and stores it only after the answer has decoded and the token has passed its
// checks, so a failure on the way leaves the held one in place. The stop token is null for calls
// made outside the refresher thread.
record::Error Client::refreshAuthToken(const std::stop_token* stop) {
  // Every way out below counts as one token request of the pack, good only at the end.
  bool good = false;
  // The destructor does the counting, so a new early return is covered without further code. It
  // reads good by reference, which is why good is declared before it and set just ahead of the
  // last return.
  struct Report {
    const std::string& pack;
    const bool& good;
    const Metrics* counts;
    ~Report() {
      if (counts != nullptr) counts->TokenRefresh(pack, good);
    }
  } report{options.Pack, good, options.Counts};
  std::string url = options.Endpoint + "/v1/auth/token";
  std::string body = record::EncodeJSON(authRequest{AppID, AppSecret});
  const auto started = std::chrono::steady_clock::now();
  auto out = detail::Perform({.method = "POST",
                              .url = url,
                              .body = body,
                              .token = nullptr,
                              .connectTimeout = options.ConnectTimeout,
                              .requestTimeout = options.RequestTimeout,
                              .stop = stop});
  // Recorded before the failure is looked at, so failed exchanges are timed as well.
  if (options.Counts != nullptr) {
    options.Counts->Time(Exchange::kToken, std::chrono::steady_clock::now() - started);
  }
  using Failure = detail::HttpOutcome::Failure;
  switch (out.failure) {
    case Failure::kNone:
      break;
    case Failure::kForm:
      return record::Error("[RefreshAuthToken] create http request failed, err: " + out.error);
    case Failure::kTransport:
      return record::Error("[RefreshAuthToken] request auth token failed, err: Post \"" + url +
                           "\": " + out.error);
    case Failure::kRead:
      return record::Error("[RefreshAuthToken] read response body failed, err: " + out.error);
  }
  AuthTokenResponse answer;
  if (auto err = record::DecodeJSON(out.body, answer); err)
    return record::Error("[RefreshAuthToken] parse response body failed, err: " + err.text());
  // A refusal carries no token: keep the one held, which may still be good.
  if (answer.Data.Token.empty())
    return record::Error(
        record::Sprintf("[RefreshAuthToken] no token in the answer, code: %d, "
                        "msg: %s",
                        answer.Code, clip(answer.Msg)));
  // It goes into a header line of every later request.
  if (hasControl(answer.Data.Token))
    return record::Error(
        "[RefreshAuthToken] parse response body failed, err: the token holds a control "
        "character");
  {
    // Taken only now, after the network exchange, so pushes can go on reading the old token
    // meanwhile. The three fields change together, because renewalDelay and state() read them as
    // one set.
    locks::MutexLock lock(tokenMu);
    authToken = answer.Data.Token;
    lastRefreshTokenTime = clock->Now();
    expireIn = answer.Data.ExpireIn;
  }
  record::PrintLine(record::Sprintf("[RefreshAuthToken] client:%+v;result:%v", *this,
                           maskAnswer(std::move(out.body), answer.Data.Token)));
  good = true;
  return {};
}

// Sends one request and folds transport, status and decoding into one AnswerAndError. Its last
// fields tell RetryReason and OutcomeOf how far the request got.
AnswerAndError Client::httpRequest(std::string_view method, const std::string& url,
                                   const std::string& body, Call call) {
  std::string token;
  {
    // Copied so that the lock is free during the exchange; a renewal meanwhile replaces authToken
    // without touching the string Perform points to.
    locks::MutexLock lock(tokenMu);
    token = authToken;
  }
  const auto started = std::chrono::steady_clock::now();
  auto out = detail::Perform({.method = method,
                              .url = url,
                              .body = body,
                              .token = &token,
                              .connectTimeout = options.ConnectTimeout,
                              .requestTimeout = options.RequestTimeout,
                              // A broadcast sent twice reaches every user of the app twice.
                              .freshConnection = call == Call::kAll,
                              .stop = options.Stop.stop_possible() ? &options.Stop : nullptr});
  // Indexed by Call, in the same order.
  constexpr Exchange kTimed[] = {Exchange::kSingle, Exchange::kList, Exchange::kAll,
                                 Exchange::kOther};
  const Metrics* counts = options.Counts;
  if (counts != nullptr) {
    counts->Time(kTimed[static_cast<int>(call)], std::chrono::steady_clock::now() - started);
  }
  // Only the three pushes the worker sends are counted by result.
  auto count = [&](PushResult result) {
    constexpr PushKind kKinds[] = {PushKind::kSingle, PushKind::kList, PushKind::kAll};
    // kOther is 3 and kKinds ends at index 2, so this test also keeps the index in range.
    if (call != Call::kOther && counts != nullptr)
      counts->Push(options.Pack, kKinds[static_cast<int>(call)], result);
  };
  using Failure = detail::HttpOutcome::Failure;
  // One count covers the three failures below. Each of them returns, so a push is never counted a
  // second time further down.
  if (out.failure != Failure::kNone) count(PushResult::kTransportError);
  switch (out.failure) {
    case Failure::kNone:
      break;
    // Marked not sent but without NoAnswer; that pair is what makes OutcomeOf call it refused
    // rather than worth another try.
    case Failure::kForm:
      return {{},
              record::Error("[HttpRequest] create http request failed, err: " + out.error),
              0,
              false,
              true};
    // No answer came, and out.sent decides the rest: unsent, the push surely was not made; sent,
    // its fate is unknown.
    case Failure::kTransport:
      return {{},
              record::Error(record::Sprintf("[HttpRequest] request url(%s) failed, err: %s", url,
                                            out.error)),
              0,
              true,
              !out.sent};
    // The head of the answer did arrive, so its status is kept. A body cut short sets NoAnswer,
    // which gives RetryReason grounds to retry even on a 200.
    case Failure::kRead:
      return {{},
              record::Error("[HttpRequest] read response body failed, err: " + out.error),
              out.status,
              out.cut,
              false,
              out.retryAfter};
  }
  Response answer;
  if (auto err = record::DecodeJSON(out.body, answer); err) {
    count(PushResult::kUndecodable);
    return {std::move(answer),
            record::Error("[HttpRequest] json umarshal response body failed, err: " + err.text()),
            out.status,
            false,
            false,
            out.retryAfter};
  }
  // Means that the answer decoded. Neither its Code nor the HTTP status is looked at here;
  // OutcomeOf weighs those.
  count(PushResult::kOK);
  record::PrintLine(record::Sprintf("\n 结果:%+v data:%v", answer, out.body));
  return {std::move(answer), {}, out.status, false, false, out.retryAfter};
}

// The path must begin with a slash, as the normalized endpoint ends without one.
template <class Body>
AnswerAndError Client::post(std::string_view path, const Body& body, bool printBody, Call call) {
  std::string text = record::EncodeJSON(body);
  if (printBody) record::PrintLine(record::Sprintf("\n 请求:%+v", text));
  // Appended, not string + string: GCC 12 (-O2, fortified) warns wrongly of an overlapping
  // copy on the latter (-Wrestrict).
  std::string url;
  url.reserve(options.Endpoint.size() + path.size());
  url.append(options.Endpoint).append(path);
  return httpRequest("POST", url, text, call);
}

// NoAnswer is tested before the status, because a cut answer may carry a 200 that would otherwise
// end in kNone.
retry::Reason RetryReason(const AnswerAndError& got) {
  if (got.NoAnswer) return retry::Reason::kNoAnswer;
  switch (got.Status) {
    case 429:
    case 502:
    case 503:
    case 504:
      return retry::Reason::kBusy;
    default:
      return retry::Reason::kNone;
  }
}

// Tells whether the push took effect, which is a different question from RetryReason's. A 429 and
// a 502 are both busy there, but here the 429 was not sent on, while the 502 may have gone through
// and is unknown.
retry::Outcome OutcomeOf(const AnswerAndError& got) {
  if (got.NotSent) {
    // A request that could not be formed never will be: nothing to try again.
    return got.NoAnswer ? retry::Outcome::kNotSent : retry::Outcome::kRefused;
  }
  if (got.Status >= 200 && got.Status < 300) {
    // Only an answer that decoded can refuse; a cut or unreadable one still came with the
    // status of a push taken.
    return got.ok() && got.Answer.Code != 0 ? retry::Outcome::kRefused : retry::Outcome::kMade;
  }
  switch (got.Status) {
    case 0:
      return retry::Outcome::kUnknown;  // sent, and no answer's head came back
    case 429:
    case 503:
      return retry::Outcome::kNotSent;
    case 502:
    case 504:
      return retry::Outcome::kUnknown;
    default:
      return retry::Outcome::kRefused;
  }
}

// As kOther, the call is timed but not counted by result; the same holds for the other methods
// that pass it.
AnswerAndError Client::PushToSingle(const TemplateInterface& body) {
  return post("/v1/message/push/single", body, false, Call::kOther);
}

AnswerAndError Client::PushToSingleBatch(const TemplateInterface& body) {
  return post("/v1/message/push/single/batch", body, false, Call::kOther);
}

AnswerAndError Client::PushToSingleByAlias(const TemplateAliasInterface& body) {
  return post("/v1/message/push/alias", body, true, Call::kSingle);
}

// Counted as a list push, unlike PushToSingleByAlias, although both take the same kind of body.
AnswerAndError Client::PushToSingleByAliasBatch(const TemplateAliasInterface& body) {
  return post("/v1/message/push/alias/batch", body, false, Call::kList);
}

// kAll is what makes httpRequest ask for a fresh connection.
AnswerAndError Client::PushToAll(const AllTemplateInterface& body) {
  return post("/v1/message/push/all", body, true, Call::kAll);
}

AnswerAndError Client::PushToTopic(const TemplateTopic& body) {
  return post("/v1/message/push/topic", body, false, Call::kOther);
}

AnswerAndError Client::UserAlias(const velpush::UserAlias& body) {
  return post("/v1/user/alias", body, false, Call::kOther);
}

AnswerAndError Client::TopicBatchs(const TopicBatch& body) {
  return post("/v1/user/topic/batch", body, false, Call::kOther);
}

// Gives the wait after a successful renewal; after a failure runRefresher uses its backoff
// instead.
std::chrono::nanoseconds Client::renewalDelay() const {
  int64_t lifetime;
  {
    locks::MutexLock lock(tokenMu);
    lifetime = expireIn;
  }
  std::chrono::nanoseconds d = options.RefreshPeriod + options.RefreshDelay;
  // Renew a token that would expire before the next regular renewal at 90 % of its life.
  auto regular = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // With a regular wait of 3600 s, a lifetime of 3000 s gives 2700 s, and one of 7200 s leaves the
  // 3600 s. A lifetime of zero or less says nothing useful, so the regular wait stays.
  if (lifetime > 0 && lifetime <= regular) {
    std::chrono::nanoseconds early = std::chrono::seconds(lifetime) * 9 / 10;
    // The division is in whole seconds: a lifetime of 1 s gives 9 / 10 = 0, and the floor of one
    // second keeps the refresher from spinning.
    d = std::max<std::chrono::nanoseconds>(early, std::chrono::seconds(1));
  }
  return d;
}

// Body of the refresher thread: sleeps, renews, and picks the next wait from the result until a
// stop is requested.
void Client::runRefresher(std::stop_token stop, bool firstOK) {
  const std::chrono::nanoseconds longest = options.RefreshPeriod;
  std::chrono::nanoseconds backoff = options.RetryMin;
  // Returns the current wait and doubles the next one, up to RefreshPeriod. With RetryMin 1 s and
  // a period of 10 s the waits are 1, 2, 4, 8, 10, 10 s.
  auto failed = [&] {
    std::chrono::nanoseconds wait = std::min(backoff, longest);
    backoff = std::min(backoff * 2, longest);
    return wait;
  };
  std::chrono::nanoseconds next = firstOK ? renewalDelay() : failed();
  while (clock->SleepFor(next, stop)) {
    record::Error err = refreshAuthToken(&stop);
    // A stop may arrive during the request; leaving here skips the printing and the choice of a
    // further wait.
    if (stop.stop_requested()) return;
    record::PrintLine(record::Sprintf("token 重新加载: %+v", state()));
    if (err) {
      next = failed();
    } else {
      // Without this reset, the next failure would start from the long wait the last series had
      // reached.
      backoff = options.RetryMin;
      next = renewalDelay();
    }
  }
}

// Returns a client even when the first token request fails: the error goes back beside it, and the
// refresher, told so by ok, retries after RetryMin at most.
ClientAndError NewVelPushClient(std::string appID, std::string appSecret, Options options) {
  std::unique_ptr<Client> client(
      new Client(std::move(appID), std::move(appSecret), std::move(options)));
  record::Error err = client->refreshAuthToken(nullptr);
  // Moving the unique_ptr leaves the Client at the same address, so the thread's pointer stays
  // good. ok is a copy for a like reason: err is moved into the result while the thread may be
  // starting.
  Client* c = client.get();
  bool ok = !err;
  client->refresher = std::jthread([c, ok](std::stop_token stop) { c->runRefresher(stop, ok); });
  return {std::move(client), std::move(err)};
}

}  // namespace velpush
