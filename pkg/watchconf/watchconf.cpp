#include "pkg/watchconf/watchconf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <limits.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/logs/logs.h"
#include "lib/record/decode.h"
#include "lib/record/print.h"
#include "lib/record/text.h"
#include "lib/record/yaml.h"

#include "pkg/watchconf/metrics.h"

namespace watchconf {
namespace {

// The same bounds the YAML reader keeps, so a JSON file cannot build a deeper or larger tree.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 1'000'000;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Its lines carry what the pack file and the file system said; each stays one line.
void emit(std::FILE* f, std::string_view text) {
  const bool broken = !text.empty() && text.back() == '\n';
  if (broken) text.remove_suffix(1);
  std::string line = record::OneLine(text);
  if (broken) line += '\n';
  record::WriteOut(line, f);
}

std::string joinPath(const std::string& dir, std::string_view file) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += file;
  return path;
}

// The path through every symbolic link; empty when it does not resolve.
std::string resolve(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out(real);
  std::free(real);
  return out;
}

struct Found {
  std::string path;
  std::string_view ext;
};

record::Result<Found> find(const std::string& dir, const std::string& name) {
  for (std::string_view ext : kExtensions) {
    std::string path = joinPath(dir, name + "." + std::string(ext));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Found{path, ext};
  }
  return record::Error(record::Sprintf("Config File %q Not Found in %q", name, "[" + dir + "]"));
}

record::Result<std::string> readBounded(const std::string& path) {
  // Non-blocking, so a FIFO put in the file's place cannot hang the reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return record::Error("open " + path + ": " + errnoText(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return record::Error("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return record::Error("read " + path + ": not a regular file");
  const record::Error tooLarge("read " + path + ": larger than " + std::to_string(kMaxFileBytes) +
                               " bytes");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return tooLarge;
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return record::Error("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return tooLarge;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

nlohmann::json lowerKeys(const nlohmann::json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : v.items()) {
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
      out[lower] = lowerKeys(value);
    }
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(lowerKeys(e));
    return out;
  }
  return v;
}

record::Result<nlohmann::json> readTree(const std::string& path, std::string_view ext) {
  auto text = readBounded(path);
  if (!text.ok()) return text.error();
  auto tree = ext == "json"
                  ? record::ParseJSON(*text, {.maxDepth = kMaxDepth, .maxNodes = kMaxNodes})
                  : record::ParseYAML(*text);
  if (!tree.ok()) return record::Error("parse " + path + ": " + tree.error().text());
  // An empty YAML document is an empty table of settings.
  if (tree->is_null()) return nlohmann::json::object();
  if (!tree->is_object()) return record::Error("parse " + path + ": the top level is not a table");
  return lowerKeys(*tree);
}

// A regular file with one link, just created, is being written by whoever opened it: its
// IN_CLOSE_WRITE follows, and reading before that would see it half written.
bool closeWillFollow(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;  // gone again: nothing to read
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

struct Watcher::State {
  std::string name;  // base name, as given
  std::string file;  // name and extension: the directory entry watched for
  std::string dir;
  std::string path;
  std::string_view ext;
  Fill fill;
  Options options;
  std::vector<std::string_view> secrets;  // views into options.secretKeys
  Fd notify;
  Fd wake;  // written when the thread is to stop
  // Touched only by the thread once it runs (by Register before that).
  nlohmann::json tree;
  std::string real;  // path resolved at the last read
  std::atomic<bool> watching{true};
  std::jthread thread;

  std::string show(record::Verb verb) const { return record::TreeString(tree, verb, secrets); }

  // False when some values did not fit their fields.
  bool apply() {
    if (record::Error err = fill(tree)) {
      emit(options.out, record::Sprintf("configuration crawVal err: %v", err));
      return false;
    }
    return true;
  }

  void reload() {
    real = resolve(path);
    auto next = readTree(path, ext);
    const bool read = next.ok();
    if (read) {
      tree = std::move(*next);
    } else {
      emit(options.err,
           record::Sprintf("error re-reading config file, previous settings kept: %v\n",
                           next.error()));
    }
    emit(options.out, record::Sprintf("configuration changes file src: %s, data: %s", path,
                                      show(record::Verb::kPlusV)));
    const bool filled = apply();
    if (options.counts != nullptr) options.counts->PackFileReload(read && filled);
  }

  // Ends watching for the rest of the run; `why` is the watch error, empty for a removal.
  void end(std::string_view why) {
    if (!why.empty()) emit(options.err, record::Sprintf("watch %s: %s\n", dir, why));
    watching = false;
    notify.reset();
  }

  void run(std::stop_token stop) {
    std::stop_callback wakeOnStop(stop, [this] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    });
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point kNever = Clock::time_point::max();
    Clock::time_point movedAway = kNever;  // when the file moved away counts as missing
    while (!stop.stop_requested()) {
      int timeout = -1;
      if (movedAway != kNever) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(movedAway - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
      }
      pollfd fds[2] = {{notify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return end("poll: " + errnoText(errno));
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        // Still watched: whatever puts the file back in place (moved back, or created anew)
        // is read as a change.
        if (movedAway != kNever && Clock::now() >= movedAway) {
          movedAway = kNever;
          logs::Waringf(
              "settings file %s moved away and not back within %d ms: the settings read last "
              "stay in force until it comes back",
              path, options.moveGrace.count());
        }
        continue;
      }
      ssize_t len = ::read(notify.get(), buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return end("read inotify events: " + errnoText(errno));
      }
      bool reread = false;
      for (char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) return end("inotify event queue overflowed");
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          return end("the directory was moved or removed");
        }
        if (ev->len == 0 || std::string_view(ev->name) != file) continue;
        if (ev->mask & IN_DELETE) return end("");
        if (ev->mask & IN_MOVED_FROM) {
          movedAway = Clock::now() + options.moveGrace;
          continue;
        }
        if (ev->mask & (IN_MOVED_TO | IN_CREATE)) movedAway = kNever;
        if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) reread = true;
        if ((ev->mask & IN_CREATE) && !closeWillFollow(path)) reread = true;
      }
      if (!reread) {
        std::string now = resolve(path);
        reread = !now.empty() && now != real;
      }
      if (reread) reload();
    }
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Watcher::~Watcher() = default;
const std::string& Watcher::Path() const { return state_->path; }
bool Watcher::Watching() const { return state_->watching; }

std::unique_ptr<Watcher> Register(std::string name, Fill fill, Options options) {
  // The options move into the watcher's state below; the fatal path follows them.
  const Options* opts = &options;
  auto fatal = [&opts](std::string_view line) -> std::unique_ptr<Watcher> {
    emit(opts->err, std::string(line) + "\n");
    if (opts->exit) opts->exit(1);
    return nullptr;
  };
  auto readFailure = [](const record::Error& err) {
    return record::Sprintf("Fatal error reading common config file: %v", err);
  };

  std::string dir = options.dir;
  if (dir.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return fatal(readFailure(record::Error("getwd: " + errnoText(errno))));
    }
    dir = cwd;
  }
  // The name comes from the brand's settings: it names a file in the directory, never a path.
  if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return fatal(readFailure(record::Error(
        record::Sprintf("invalid config file name %q: not a plain file name", name))));
  }
  auto found = find(dir, name);
  if (!found.ok()) return fatal(readFailure(found.error()));

  auto state = std::make_unique<Watcher::State>();
  state->name = std::move(name);
  state->file = state->name + "." + std::string(found->ext);
  state->dir = dir;
  state->path = found->path;
  state->ext = found->ext;
  state->fill = std::move(fill);
  state->options = std::move(options);
  opts = &state->options;
  for (const auto& key : state->options.secretKeys) state->secrets.emplace_back(key);

  // The watch is set up before the first read, so a change made while it is read is seen.
  state->notify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->notify) {
    return fatal("inotify_init1: " + errnoText(errno));
  }
  constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(state->notify.get(), dir.c_str(), kMask) < 0) {
    return fatal("inotify_add_watch " + dir + ": " + errnoText(errno));
  }
  state->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->wake) return fatal("eventfd: " + errnoText(errno));

  state->real = resolve(state->path);
  auto tree = readTree(state->path, state->ext);
  if (!tree.ok()) return fatal(readFailure(tree.error()));
  state->tree = std::move(*tree);
  state->apply();
  emit(state->options.out,
       record::Sprintf("【 %s 】setting: %s", state->name, state->show(record::Verb::kV)));

  Watcher::State* s = state.get();
  state->thread = std::jthread([s](std::stop_token stop) { s->run(std::move(stop)); });
  return std::make_unique<Watcher>(std::move(state));
}

}  // namespace watchconf
