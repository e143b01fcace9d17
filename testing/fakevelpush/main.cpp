// fake_velpush: the fake VelPush service as a process, for the local stack.
//
//   fake_velpush [--port N] [--port-file PATH] [--sandbox] [--expire-in SECONDS]
//                [--reply PATH=KIND]... [--secret APP=SECRET]...
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one), writes the port to the port
// file once it listens, and runs until SIGINT or SIGTERM. --sandbox prints every accepted push
// as one line. KIND is one of ok, refuse[:CODE], no-token, server-error, garbage, object-data,
// truncated, slow:MILLISECONDS. --secret hands tokens of APP out only for SECRET.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <signal.h>
#include <unistd.h>

#include "testing/fakevelpush/fake_velpush.h"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr,
               "fake_velpush: %s\n"
               "usage: fake_velpush [--port N] [--port-file PATH] [--sandbox] "
               "[--expire-in SECONDS] [--reply PATH=KIND]... [--secret APP=SECRET]...\n"
               "KIND: ok, refuse[:CODE], no-token, server-error, garbage, object-data, "
               "truncated, slow:MILLISECONDS\n",
               why.c_str());
  return 2;
}

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<fakevelpush::Reply> parseReply(std::string_view kind) {
  using fakevelpush::Reply;
  std::string_view arg;
  if (auto colon = kind.find(':'); colon != std::string_view::npos) {
    arg = kind.substr(colon + 1);
    kind = kind.substr(0, colon);
  }
  if (kind == "ok") return Reply::Ok();
  if (kind == "refuse") {
    auto code = arg.empty() ? std::optional<int64_t>(10002) : number(arg);
    if (!code) return std::nullopt;
    return Reply::Refuse(*code, "refused by fake_velpush");
  }
  if (kind == "no-token") return Reply::NoToken();
  if (kind == "server-error") return Reply::ServerError();
  if (kind == "garbage") return Reply::Garbage();
  if (kind == "object-data") return Reply::ObjectData();
  if (kind == "truncated") return Reply::Truncated();
  if (kind == "slow") {
    auto ms = number(arg);
    if (!ms || *ms < 0) return std::nullopt;
    return Reply::Slow(std::chrono::milliseconds(*ms));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string portFile;
  fakevelpush::FakeVelPush fake;
  // Nobody reads the requests of a running process; keep a few for a debugger.
  fake.SetRecordLimit(100);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--sandbox") {
      fake.SetSandbox(true);
    } else if (a == "--port") {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n || *n < 0 || *n > 65535) return usage("--port needs a port number");
      port = static_cast<int>(*n);
    } else if (a == "--port-file") {
      auto v = value();
      if (!v) return usage("--port-file needs a path");
      portFile = std::string(*v);
    } else if (a == "--expire-in") {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n) return usage("--expire-in needs a number of seconds");
      fake.SetExpireIn(*n);
    } else if (a == "--reply") {
      auto v = value();
      auto eq = v ? v->find('=') : std::string_view::npos;
      if (eq == std::string_view::npos) return usage("--reply needs PATH=KIND");
      auto reply = parseReply(v->substr(eq + 1));
      if (!reply) return usage("unknown reply kind in " + std::string(*v));
      fake.SetReply(std::string(v->substr(0, eq)), *reply);
    } else if (a == "--secret") {
      auto v = value();
      auto eq = v ? v->find('=') : std::string_view::npos;
      if (eq == std::string_view::npos || eq == 0) return usage("--secret needs APP=SECRET");
      fake.SetSecret(std::string(v->substr(0, eq)), std::string(v->substr(eq + 1)));
    } else {
      return usage("unknown argument " + std::string(a));
    }
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (auto err = fake.Start(port); err) {
    std::fprintf(stderr, "fake_velpush: %s\n", err.text().c_str());
    return 1;
  }
  if (!portFile.empty()) {
    // Written whole under another name and renamed, so a reader never sees half a number.
    std::string tmp = portFile + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << fake.Port() << "\n";
      if (!out) {
        std::fprintf(stderr, "fake_velpush: cannot write %s\n", tmp.c_str());
        return 1;
      }
    }
    if (std::rename(tmp.c_str(), portFile.c_str()) != 0) {
      std::perror(("fake_velpush: rename to " + portFile).c_str());
      return 1;
    }
  }
  std::printf("fake_velpush listening on %s\n", fake.Endpoint().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  fake.Stop();
  return 0;
}
