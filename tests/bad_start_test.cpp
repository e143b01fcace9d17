// Starts that cannot succeed, each run as the service manager runs the worker, against the test
// services and the fakes: every one ends with status 1 and one line on standard error that
// names the cause and what to check, beside the start-up step's own failure line.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/worker_process.h"

namespace {

using ::testing::HasSubstr;
using workertest::Stack;
using workertest::StackOptions;
using workertest::Worker;

// A loopback port that a listener of this test holds for its lifetime.
class HeldPort {
 public:
  // Binding with port 0, left by the zeroed address, lets the kernel pick a free port, and
  // getsockname reads back which one. If any step fails, port_ stays 0, which the test checks
  // before using it. Nothing is ever accepted: listening is enough to keep the port taken.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  // Frees the port, so the object has to outlive every worker that is meant to find it taken.
  ~HeldPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Old entries go first, so the name occurs once and the result does not depend on which duplicate
// a reader picks. The "=" in the prefix spares longer names: setting agollo_ip would leave an
// entry such as agollo_ip_x=1 alone.
void setEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  env.push_back(name + "=" + value);
}

// The settings line of one section with its password replaced.
std::string wrongPassword(std::string yaml, const std::string& section) {
  // The section has to be present and not on the very first line, since the search includes the
  // newline before it; substr throws when it is not found. The match starts at that newline, hence
  // line + 1 when looking for the line's end. Name and colon together keep "redis" from matching
  // "redis8".
  const size_t line = yaml.find("\n" + section + ": {");
  const size_t end = yaml.find('\n', line + 1);
  std::string text = yaml.substr(line, end - line);
  // The value runs to the next comma or closing brace: {username: u, password: "p"} becomes
  // {username: u, password: "wrong-password"}. Working on the cut-out line leaves the other
  // sections' passwords valid.
  text = std::regex_replace(text, std::regex("password: [^,}]*"), "password: \"wrong-password\"");
  return yaml.replace(line, end - line, text);
}

// One failing start. The two hooks run at different times: options before the stack is built,
// prepare once it is ready but before the worker starts.
struct Case {
  const char* name;
  // The lines standard error must hold; the first is the start-failed line's own text.
  std::vector<std::string> want;
  std::function<void(StackOptions&)> options{};                    // empty: the defaults
  std::function<void(Stack&, std::vector<std::string>&)> prepare{};  // empty: nothing to change
};

// Each case gets a fresh stack with a single thing broken, runs a worker to its end, then checks
// the exit status and standard error.
TEST(BadStartTest, EachFailedStartNamesItsCauseOnStandardError) {
  // Lives outside the loop, so the port stays taken while the worker of the first case tries to
  // bind it.
  HeldPort held;
  ASSERT_NE(held.Port(), 0);
  const std::string heldAddr = "127.0.0.1:" + std::to_string(held.Port());
  const std::string ns(Stack::kNamespace);
  const std::string app(Stack::kAppID);

  const Case cases[] = {
      {"metrics port taken",
       {"the metrics listener cannot listen on PUSHWORKER_METRICS_ADDR=\"" + heldAddr + "\""},
       {},
       [&](Stack&, std::vector<std::string>& env) {
         setEnv(env, "PUSHWORKER_METRICS_ADDR", heldAddr);
       }},
      {"metrics address unreadable",
       {"PUSHWORKER_METRICS_ADDR=\"localhost\"", "check the variable"},
       {},
       [](Stack&, std::vector<std::string>& env) {
         setEnv(env, "PUSHWORKER_METRICS_ADDR", "localhost");
       }},
      {"mysql login refused",
       {"MySQL at ", " refused the login of user ", "check mysql.username and mysql.password"},
       {},
       [](Stack& s, std::vector<std::string>&) {
         // Served before the worker exists, so its first read of the settings already has the
         // wrong password.
         s.ServeSettings(wrongPassword(s.SettingsYAML(), "mysql"));
       }},
      {"mysql unknown database",
       // 1049 for a user who may see every database, 1044 for one who may not.
       {"database \"pw_no_such_database\"", "check mysql.database"},
       [](StackOptions& o) { o.mysqlDatabase = "pw_no_such_database"; }},
      {"mysql unreachable",
       {"MySQL at 127.0.0.1:1 is unreachable", "check mysql.host"},
       [](StackOptions& o) { o.mysqlHost = "127.0.0.1:1"; }},
      {"redis unreachable",
       {"Redis of the redis section at 127.0.0.1:1, database 0", "check redis.addr"},
       [](StackOptions& o) { o.redisAddr = "127.0.0.1:1"; }},
      {"redis8 login refused",
       {"Redis of the redis8 section at ", "database 8", "check redis8.addr, redis8.password"},
       {},
       [](Stack& s, std::vector<std::string>&) {
         s.ServeSettings(wrongPassword(s.SettingsYAML(), "redis8"));
       }},
      {"configuration service unreachable",
       {"no server settings (no section \"brand\"): the configuration service at 127.0.0.1:1 "
        "is unreachable",
        "check agollo_ip", "missing settings section: brand"},
       {},
       [](Stack&, std::vector<std::string>& env) { setEnv(env, "agollo_ip", "127.0.0.1:1"); }},
      {"configuration service without the app",
       {"answered 404 for app \"pw-no-such-app\", cluster \"default\", namespace \"" + ns + "\"",
        "check agollo_appid, agollo_cluster and agollo_namespaces"},
       {},
       [](Stack&, std::vector<std::string>& env) { setEnv(env, "agollo_appid", "pw-no-such-app"); }},
      {"configuration service without the cluster",
       {"answered 404 for app \"" + app + "\", cluster \"pw-no-such-cluster\""},
       {},
       [](Stack&, std::vector<std::string>& env) {
         setEnv(env, "agollo_cluster", "pw-no-such-cluster");
       }},
      {"namespace without .yaml",
       {"answered 404 for app \"" + app + "\", cluster \"default\", namespace \"pushworker\"",
        "a YAML namespace's name ends with .yaml"},
       {},
       [](Stack& s, std::vector<std::string>& env) {
         // The service holds the long poll of an unknown namespace; not for a minute here.
         s.Apollo().SetHold(std::chrono::milliseconds(500));
         // The name lacks the .yaml ending, which is what the second expected text points out.
         setEnv(env, "agollo_namespaces", "pushworker");
       }},
      {"namespace without the server settings",
       {"answered for app \"" + app + "\", cluster \"default\", namespace \"" + ns +
            "\" without them",
        "missing settings section: brand"},
       {},
       [](Stack& s, std::vector<std::string>&) { s.ServeSettings("port: 8080\n"); }},
      {"pack file missing",
       {"the pack file getui_test.yaml in ", "cannot be read or watched",
        "Fatal error reading common config file: "},
       {},
       [](Stack& s, std::vector<std::string>&) {
         // The stack has to be ready first, so that the file is there to remove; the worker then
         // starts without it.
         std::filesystem::remove(s.Dir() / "getui_test.yaml");
       }},
      {"endpoint with a path",
       {"no VelPush client from VELPUSH_ENDPOINT=", "a path \"/api\" after the host"},
       {},
       [](Stack& s, std::vector<std::string>& env) {
         // Built on the fake's own endpoint, so the added path is the only thing wrong with the
         // address.
         setEnv(env, "VELPUSH_ENDPOINT", s.VelPush().Endpoint() + "/api");
       }},
      {"endpoint with a doubled slash",
       {"a doubled slash at the end"},
       {},
       [](Stack& s, std::vector<std::string>& env) {
         setEnv(env, "VELPUSH_ENDPOINT", s.VelPush().Endpoint() + "//");
       }},
      {"endpoint without a scheme",
       {"no scheme: it begins with http:// or https://"},
       {},
       [](Stack&, std::vector<std::string>& env) { setEnv(env, "VELPUSH_ENDPOINT", "127.0.0.1:80"); }},
      {"endpoint with an unknown scheme",
       {"unknown scheme \"ftp\""},
       {},
       [](Stack&, std::vector<std::string>& env) {
         setEnv(env, "VELPUSH_ENDPOINT", "ftp://127.0.0.1:80");
       }},
      {"endpoint with a bad port",
       {"bad port \"99999\""},
       {},
       [](Stack&, std::vector<std::string>& env) {
         // 99999 is above 65535, the highest port number.
         setEnv(env, "VELPUSH_ENDPOINT", "http://127.0.0.1:99999");
       }},
      {"endpoint unset",
       {"VELPUSH_ENDPOINT is not set; set it to the VelPush base address"},
       {},
       [](Stack&, std::vector<std::string>& env) {
         // Takes the entry out altogether, as an empty value would still count as a set variable
         // in the environment.
         std::erase_if(env, [](const std::string& e) { return e.starts_with("VELPUSH_ENDPOINT="); });
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StackOptions options;
    // A pack to push for, so the VelPush endpoint is needed.
    options.packs = {{"0-0", {"app-default", "secret-0"}}};
    // An empty std::function tests false; calling one would throw.
    if (tc.options) tc.options(options);
    Stack stack(options);
    ASSERT_TRUE(stack.Ready());
    std::vector<std::string> env = stack.Environment();
    if (tc.prepare) tc.prepare(stack, env);
    // Declared after the stack, so it is destroyed first, while the services it talks to still
    // exist.
    Worker worker(stack.Dir(), env);
    const int status = worker.Wait();
    ASSERT_NE(status, -1) << "the worker did not end";
    // The status is in wait form: the exit code means something only if the process exited by
    // itself and was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << worker.Err();
    // Exactly one start-failed line, holding the first text; the others anywhere on it.
    const std::string& err = worker.Err();
    std::vector<std::string> failed;
    // Walks standard error line by line. For "x\nstart failed: y\n", at goes 0, 2, 18: the line at
    // 0 is passed over, the one at 2 is kept, and 18 is the size, which ends the loop.
    for (size_t at = 0; at < err.size();) {
      size_t end = err.find('\n', at);
      // A last line without a newline still counts; at then moves past the size and the loop ends.
      if (end == std::string::npos) end = err.size();
      // 14 is the length of the prefix, compared at the line's start only, so the same words in
      // the middle of a line do not count.
      if (err.compare(at, 14, "start failed: ") == 0) failed.push_back(err.substr(at, end - at));
      at = end + 1;
    }
    // Has to be an assertion, since failed[0] is read next.
    ASSERT_EQ(failed.size(), 1u) << err;
    EXPECT_THAT(failed[0], HasSubstr(tc.want[0])) << err;
    // Searched in the whole output, because some of these texts come from the start-up step's own
    // line.
    for (size_t i = 1; i < tc.want.size(); ++i) EXPECT_THAT(err, HasSubstr(tc.want[i]));
    // No password of the test services, right or wrong, ever reaches the line.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("wrong-password")));
  }
}

}  // namespace
