#include "pkg/velpush/http.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace velpush::detail {

namespace {

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One handle per thread: its connection cache keeps the connection to the endpoint open
// between requests, and no two threads ever share it.
CURL* threadHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  thread_local std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  return handle.get();
}

struct Sink {
  std::string* body;
  bool tooLarge = false;
  std::string retryAfter;  // the header's value, as it came
};

// The longest Retry-After header value looked at: a date or a number of seconds is far shorter.
constexpr size_t kMaxRetryAfterText = 64;

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() && line.size() <= kName.size() + kMaxRetryAfterText) {
    bool same = true;
    for (size_t i = 0; i < kName.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (same) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
        v.remove_suffix(1);
      }
      sink->retryAfter = std::string(v);
    }
  }
  return n;
}

// The longest wait a Retry-After is taken for; the retry budget bounds it further.
constexpr int64_t kMaxRetryAfterSeconds = 3600;

// Seconds ("120") or an HTTP date ("Fri, 25 Dec 2026 20:00:00 GMT"), as a wait from now.
std::chrono::milliseconds retryAfterWait(const std::string& text) {
  if (text.empty()) return std::chrono::milliseconds(0);
  int64_t seconds = -1;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    seconds = text.size() > 6 ? kMaxRetryAfterSeconds : std::stoll(text);
  } else {
    const time_t at = curl_getdate(text.c_str(), nullptr);
    if (at < 0) return std::chrono::milliseconds(0);
    seconds = std::max<int64_t>(0, static_cast<int64_t>(at - std::time(nullptr)));
  }
  return std::chrono::seconds(std::min(seconds, kMaxRetryAfterSeconds));
}

// Whether the request went out whole: only then can the peer have acted on it.
bool requestSent(CURL* h, CURLcode rc, size_t bodySize) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return false;
    default:
      break;
  }
  long headerBytes = 0;
  curl_off_t bodyBytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &headerBytes);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &bodyBytes);
  return headerBytes > 0 && static_cast<size_t>(bodyBytes) >= bodySize;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > kMaxAnswerBytes) {
    sink->tooLarge = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

std::string checkUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
  if (!u) return "out of memory";
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return "parse \"" + text + "\": " + curl_url_strerror(rc);
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string s = rc == CURLUE_OK && scheme != nullptr ? scheme : "";
  curl_free(scheme);
  if (s != "http" && s != "https") return "unsupported protocol scheme \"" + s + "\"";
  return {};
}

}  // namespace

HttpOutcome Perform(const HttpCall& call) {
  HttpOutcome out;
  auto fail = [&](HttpOutcome::Failure f, std::string text) {
    out.failure = f;
    out.error = std::move(text);
    out.body.clear();
    return std::move(out);
  };
  if (call.method != "GET" && call.method != "POST" && call.method != "DELETE")
    return fail(HttpOutcome::Failure::kForm,
                "net/http: invalid method \"" + std::string(call.method) + "\"");
  if (std::string bad = checkUrl(call.url); !bad.empty())
    return fail(HttpOutcome::Failure::kForm, bad);
  CURL* h = threadHandle();
  if (h == nullptr) return fail(HttpOutcome::Failure::kForm, "cannot create an HTTP handle");

  // Reset drops the previous request's settings but keeps the open connections.
  curl_easy_reset(h);
  std::string url(call.url);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.requestTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (call.freshConnection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, SlistCleanup> headers(raw);
  // Large bodies would otherwise wait for a "100 Continue" first.
  if (raw != nullptr) raw = curl_slist_append(raw, "Expect:");
  if (raw != nullptr && call.token != nullptr) {
    // "token;" is curl's way to send a header with an empty value; "token:" would drop it.
    std::string line = call.token->empty() ? std::string("token;") : "token: " + *call.token;
    raw = curl_slist_append(raw, line.c_str());
  }
  if (raw == nullptr) return fail(HttpOutcome::Failure::kForm, "out of memory");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  Sink sink{&out.body, false, {}};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (call.stop != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, call.stop);
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  const bool sent = out.status > 0 || requestSent(h, rc, call.method == "POST" ? call.body.size() : 0);
  const std::chrono::milliseconds retryAfter = retryAfterWait(sink.retryAfter);
  // The handle outlives this call: leave no pointer into this frame behind in it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  out.sent = sent;
  out.retryAfter = retryAfter;
  if (rc == CURLE_OK) return out;

  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  if (sink.tooLarge) {
    text = "answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
    return fail(HttpOutcome::Failure::kRead, text);
  }
  // With the answer's head in hand the request itself went through; what failed is the body.
  auto failure = out.status > 0 ? HttpOutcome::Failure::kRead : HttpOutcome::Failure::kTransport;
  HttpOutcome failed = fail(failure, text);
  failed.cut = failure == HttpOutcome::Failure::kRead &&
               (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE);
  return failed;
}

}  // namespace velpush::detail
