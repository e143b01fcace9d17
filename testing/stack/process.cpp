/*
 * Runs one child process per object: Start sets up the pipes and spawn settings, and later calls
 * feed the child's input, collect its output and reap it. A positive pid_ means a child not reaped
 * yet; reap() clears it and stores the wait status, which later Stop and Wait calls return. Output
 * passes through readSome, which appends what has arrived to out_ and err_, while the waiting
 * methods loop over it until a deadline. The free functions after the class cover a bounded
 * one-shot run, a port, a password, log reading and a filtered environment.
 */
#include "testing/stack/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace stack {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool writeAll(int fd, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // A signal that interrupts the write is no failure. A short write is none either: the loop
    // goes on from `off` until all of `data` is out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call harmless; the old number may belong to another file by then.
  fd = -1;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeAll();
}

// The members begin at their -1 defaults, so the assignment finds no child to kill and nothing to
// close.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  // Overwriting pid_ would lose the current child, so it is killed and reaped first.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeAll();
  // The source is left with -1 everywhere, so its destructor neither kills the moved child nor
  // closes its pipes.
  pid_ = std::exchange(other.pid_, -1);
  status_ = std::exchange(other.status_, -1);
  in_ = std::exchange(other.in_, -1);
  fds_[0] = std::exchange(other.fds_[0], -1);
  fds_[1] = std::exchange(other.fds_[1], -1);
  out_ = std::move(other.out_);
  err_ = std::move(other.err_);
  return *this;
}

void Process::closeAll() {
  closeFd(in_);
  closeFd(fds_[0]);
  closeFd(fds_[1]);
}

record::Error Process::Start(const Spawn& spawn) {
  if (pid_ > 0) return record::Error("a process is running already");
  if (spawn.argv.empty()) return record::Error("no program to start");
  const std::string& program = spawn.argv[0];
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto fail = [&](const std::string& what) {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return record::Error(program + ": " + what + ": " + std::strerror(errno));
  };
  // With O_CLOEXEC the child loses the original pipe ends at exec and keeps the copies made by
  // dup2, which do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe");
  if (spawn.pipes && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    return fail("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (spawn.pipes) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!spawn.errLog.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spawn.errLog.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    } else if (!spawn.inheritErr) {
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    }
  } else if (!spawn.log.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, spawn.log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so standard output is the log by the time it
    // is copied to standard error.
    if (spawn.errLog.empty()) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spawn.errLog.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Added after the opens, so a relative log path is resolved against this process's directory and
  // not against `dir`.
  if (!spawn.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A blocked mask would pass to the child. A caller that blocks SIGTERM, as run_local does, would
  // then start children that Stop cannot end politely.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  // The actions of SIGKILL and SIGSTOP cannot be changed, so they are taken out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spawn.session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // The pointers borrow the strings of `spawn`, which outlive the posix_spawn call below.
  for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spawn.env) {
    for (const auto& e : *spawn.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(),
                             spawn.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    // posix_spawn returns its error number, while fail() takes the reason from errno.
    errno = rc;
    return fail("cannot start");
  }
  status_ = -1;
  // The child's ends must be closed here. A write end of the output pipes left open in this
  // process would keep readSome from seeing the end of the output.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  // When standard error goes elsewhere nothing is to be read from this pipe; closeFd leaves -1,
  // which readSome skips.
  if (!spawn.pipes || !spawn.errLog.empty() || spawn.inheritErr) closeFd(err[0]);
  in_ = in[1];
  fds_[0] = out[0];
  fds_[1] = err[0];
  out_.clear();
  err_.clear();
  // The pipe to a child that ignores its input must not kill this process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const bool sent = writeAll(in_, spawn.input);
  if (!spawn.keepInput || !sent) closeFd(in_);
  return {};
}

// The output pipes stay open, so what the child wrote before its end can still be read.
void Process::reap(int status) {
  pid_ = -1;
  status_ = status;
  closeFd(in_);
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  reap(status);
  return false;
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  // Closing the input first also lets a child that reads to the end of its input finish by itself.
  closeFd(in_);
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reap(status);
      return status;
    }
    // A child writing much into a pipe nobody reads would never get to its end.
    if (fds_[0] >= 0 || fds_[1] >= 0) {
      // The short deadline makes this read double as the pause between two looks at the child.
      readSome(Clock::now() + 20ms);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  reap(status);
  return status;
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  // Reading comes before reaping: a child blocked on a full pipe could not exit. When the limit
  // passes here, the loop below does not run and the result is -1.
  while (fds_[0] >= 0 || fds_[1] >= 0) {
    if (!readSome(deadline)) break;
  }
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reap(status);
      return status;
    }
    if (got < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(10ms);
  }
  // The child is still running after the limit and pid_ stays set, so the caller can go on waiting
  // or call Stop, as Run does.
  return -1;
}

bool Process::Write(std::string_view text) { return in_ >= 0 && writeAll(in_, text); }

// True means that calling again may help: data came, a pipe closed or a signal interrupted the
// poll. False means that the time is up, no pipe is open or the poll failed.
bool Process::readSome(Clock::time_point deadline) {
  pollfd polls[2];
  int n = 0;
  for (int fd : fds_) {
    if (fd >= 0) polls[n++] = pollfd{fd, POLLIN, 0};
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (n == 0 || left.count() <= 0) return false;
  const int ready = ::poll(polls, static_cast<nfds_t>(n), static_cast<int>(left.count()));
  if (ready <= 0) return ready < 0 && errno == EINTR;
  for (int i = 0; i < n; ++i) {
    // A hang-up is reported even without data; the read below then returns 0 and the pipe is
    // closed.
    if (polls[i].revents == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(polls[i].fd, buf, sizeof(buf));
    const int which = polls[i].fd == fds_[0] ? 0 : 1;
    if (got > 0) {
      (which == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeFd(fds_[which]);
    }
  }
  return true;
}

bool Process::ReadFor(std::chrono::milliseconds d) {
  const auto deadline = Clock::now() + d;
  while (Clock::now() < deadline) {
    if (!readSome(deadline)) break;
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The whole buffer is searched each time, so text split over two reads is found, and so is text
  // that arrived before the call.
  while (out_.find(text) == std::string::npos) {
    if (!readSome(deadline)) return false;
  }
  return true;
}

bool Process::WaitForError(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    if (!readSome(deadline)) return false;
  }
  return true;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const size_t nl = out_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      // What follows the newline stays for the next call: "a\nb" gives "a" and keeps "b" until its
      // own newline arrives.
      out_.erase(0, nl + 1);
      return line;
    }
    if (fds_[0] < 0 || !readSome(deadline)) return std::nullopt;
  }
}

record::Error Run(const Spawn& spawn, std::chrono::milliseconds limit) {
  Process p;
  if (auto err = p.Start(spawn)) return err;
  const int status = p.Wait(limit);
  const std::string where = spawn.log.empty() ? "" : "; its log: " + spawn.log.string();
  if (status == -1) {
    p.Stop(5s);
    return record::Error(spawn.argv[0] + " did not end within " +
                         std::to_string(limit.count() / 1000) + " s" + where);
  }
  // Death by a signal counts as failure too. The message holds the raw wait status, so exit code 1
  // reads as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return record::Error(spawn.argv[0] + " failed (wait status " + std::to_string(status) + ")" +
                         where);
  }
  return {};
}

// Binding with port 0 lets the kernel choose, and getsockname tells which port it took. A result
// of 0 means failure. Nothing holds the port after the return.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string RandomSecret() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out;
  while (out.size() < 24 && random) {
    // At a failed read get() returns EOF, which becomes 255 here and is dropped by the test below.
    const auto c = static_cast<unsigned char>(random.get());
    // 248 = 4 * 62: only the bytes below it map evenly onto the alphabet.
    if (c < 248) out += kAlphabet[c % kAlphabet.size()];
  }
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& ready,
               std::chrono::milliseconds every) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Asked before the clock is checked, so `ready` is called at least once, even with a limit of
    // zero, and once more after the last sleep.
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

std::string Tail(const fs::path& log, size_t lines) {
  const std::string text = ReadFile(log);
  size_t start = text.size();
  for (size_t n = 0; start > 0 && n <= lines;) {
    --start;
    if (text[start] == '\n' && start + 1 < text.size()) ++n;
    if (n > lines) {
      ++start;
      break;
    }
  }
  std::string out;
  std::istringstream in(text.substr(start));
  for (std::string line; std::getline(in, line);) out += "    " + line + "\n";
  return out;
}

std::string CurrentUser() {
  if (::geteuid() == 0) return "root";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) return pw->pw_name;
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string_view>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    bool dropped = false;
    // The comparison is with the whole "NAME=value" text: "AB" also drops "ABC=1", while "AB="
    // drops just that one variable.
    for (auto d : drop) dropped = dropped || v.starts_with(d);
    if (!dropped) env.emplace_back(v);
  }
  return env;
}

}  // namespace stack
