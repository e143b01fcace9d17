// The worker's one log. A line carries the time, the level tag, the calling function and
// source line, and the message:
//
//   2026/12/21 07:21:21.12     [ERR] db::Database::Insert(88): insert failed:...
//
// Lines go to standard output at once, or, with savefile, through a bounded queue to one
// writer thread that appends them to one file per day: "<dir>/<file>-YYYY-MM-DD.log". A day
// file is never opened through a symbolic link; one that cannot be opened is reported once on
// standard error, and its lines are lost until it can be.
//
//   logs::Errorf("server start failed when mysql init:%v", err);  // record::Sprintf formats
//   logs::Info("pushed", n, "users");                              // record::Sprint operands
//
// The control characters of what a message carries, the tab aside, are written as escapes
// ("\\n", "\\x1b"): every operand of a format, and the whole message of Info, Write and the
// like. A format's own text is the worker's and is written as it stands, so a format that ends
// in "\n " ends its line that way. No text from outside can break a line or start one that
// reads as the worker's.
//
// The message is formatted only when its level is written. Any thread may log at any time
// and call Init while others log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/clocks/clock.h"
#include "lib/locks/locks.h"
#include "lib/logs/line.h"
#include "lib/record/error.h"
#include "lib/record/print.h"

namespace logs {

enum Level : int64_t { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

inline constexpr std::string_view kDefaultDir = "../log";
inline constexpr std::string_view kDefaultFile = "logs";
inline constexpr int64_t kDefaultLevel = kInfo;
inline constexpr bool kDefaultSaveFile = false;
// Lines waiting for the writer; a caller that finds the queue full waits for room.
inline constexpr size_t kQueueCapacity = 1024;
// The queue is kept in this many shards, each caller thread putting its lines into one of its
// own (threads beyond the count share), so callers of different threads do not wait for one
// another's lock; the writer puts the lines back in the order they were queued.
inline constexpr size_t kQueueShards = 16;
// After writing, the writer waits this long for more lines before it takes what came (or, when
// nothing came, sleeps until the next line), so a steady stream of lines costs one wake-up and
// one write per linger or per half queue rather than a few lines each; a line reaches its file
// at most this much later. Half a queue, or a Flush, ends it at once.
inline constexpr std::chrono::milliseconds kWriterLinger{5};
inline constexpr size_t kLingerWakeAt = kQueueCapacity / 2;

// Called by the writer before each write to a log file; tests hold it to play a slow disk.
using WriteHook = void (*)();

// One logger: its settings, its line queue and the writer thread that owns the open day
// file. The process has one, Default(); tests make their own. All members may be called from
// any thread.
class Logger {
 public:
  Logger();
  // Writes what is queued, then stops the writer.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces the settings and starts the writer the first time. A given prefix becomes
  // "[prefix] " in front of every line; without one the prefix stays. The level, output
  // choice and prefix apply from the next line on. A change of dir or file moves the writer to
  // the new file with its next line rather than at the next change of day, so an operator who
  // moves the log sees it move.
  void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
            std::optional<std::string_view> prefix = std::nullopt);

  // Init after CheckNames: names that are not fit leave every setting as it was and are
  // returned as the error.
  record::Error InitChecked(std::string_view dir, std::string_view file, int64_t level,
                            bool savefile, std::optional<std::string_view> prefix = std::nullopt);

  // Whether a line of this level is written; a negative level writes nothing.
  bool Enabled(int64_t level) const { return level <= level_.load(std::memory_order_relaxed); }

  // Writes one line of this level (nothing when it is not enabled) for the caller at where.
  // With savefile the caller waits while the queue is full.
  void Write(int64_t level, const std::source_location& where, std::string_view message);
  // Write for a filled format whose operands are escaped already
  // (record::SprintfOneLineValues): the message is written as it stands.
  void WriteFormatted(int64_t level, const std::source_location& where, std::string_view message);

  // Waits until the writer has written (or, failing to open the file, dropped) every line
  // queued before the call, at most limit. False when lines were still waiting at the limit.
  bool Flush(std::chrono::milliseconds limit);

  // The source of the line's time and of the day files; null: clocks::System(). The logger
  // keeps every clock it was given until it is destroyed, since a line being written may
  // still read the one it replaces.
  void SetClock(std::shared_ptr<const clocks::Clock> clock);
  void SetWriteHook(WriteHook hook) { writeHook_.store(hook); }

  // Callers now waiting for room in the queue.
  size_t Waiting() const;
  // The end of the file log: later lines go to standard output, what is queued is written
  // (at most limit), and the writer stops. For the owner's shutdown, once; an Init afterwards
  // starts no writer again, so nothing may Init with savefile then.
  void Close(std::chrono::milliseconds limit);

 private:
  // Where lines go: fixed for the lines written between two changes of dir or file.
  struct Target {
    std::string dir;
    std::string file;
  };

  // What a line is made with, fixed between two changes of the settings: read by every line
  // without a lock, so it is kept until the logger is destroyed, as a line being made may still
  // read one that was replaced. A change makes a new one only when something of it changes.
  struct View {
    std::string prefix;
    bool savefile = kDefaultSaveFile;
    const Target* target = nullptr;  // one of targets_
  };

  struct Entry {
    std::string line;
    Date date;
    const Target* target = nullptr;
    uint64_t seq = 0;  // its place among every line queued
  };
  // A part of the queue: the first count entries are queued lines, in the order of their seq;
  // entries keep their buffers for reuse.
  struct Shard {
    locks::Mutex mu;
    std::vector<Entry> slots PW_GUARDED_BY(mu);
    size_t count PW_GUARDED_BY(mu) = 0;
  };
  // What the writer is doing, for callers deciding whether to wake it.
  enum WriterState : int { kWriting = 0, kLingering = 1, kSleeping = 2 };

  void write(int64_t level, const std::source_location& where, std::string_view message,
             bool escape);
  // Takes the line's text and gives the caller back a buffer of the queue's for its next one.
  void enqueue(std::string& line, Date date, const Target* target);
  // Publishes the view of these settings.
  void setView(std::string prefix, bool savefile, const Target* target) PW_REQUIRES(settingsMu_);
  void writerLoop(std::stop_token stop);
  // Lines queued and not yet taken by the writer. The count taken first: it never passes the
  // count queued, which only grows.
  uint64_t pending() const {
    const uint64_t taken = taken_.load();
    return queued_.load() - taken;
  }
  // Wakes the writer once for what it waits for.
  void wakeWriter();

  std::atomic<int64_t> level_{kDefaultLevel};  // written under settingsMu_, read without it
  std::atomic<const clocks::Clock*> clock_;
  std::atomic<WriteHook> writeHook_{nullptr};

  // Taken by the changes of the settings, one at a time; lines read view_ without it.
  locks::Mutex settingsMu_;
  std::vector<std::unique_ptr<const Target>> targets_ PW_GUARDED_BY(settingsMu_);
  std::vector<std::unique_ptr<const View>> views_ PW_GUARDED_BY(settingsMu_);
  std::atomic<const View*> view_{nullptr};  // the last of views_
  std::vector<std::shared_ptr<const clocks::Clock>> clocks_ PW_GUARDED_BY(settingsMu_);

  Shard shards_[kQueueShards];
  // Lines ever queued: a line's seq is the count before it, taken under its shard's lock as it
  // goes in, so every line with a lower seq is in its shard by the time a look at the count
  // has seen it.
  std::atomic<uint64_t> queued_{0};
  // The count the writer last took every line below out of the shards.
  std::atomic<uint64_t> taken_{0};
  std::atomic<int> writerState_{kWriting};
  std::atomic<bool> woken_{false};  // a caller has woken the writer out of its present wait
  std::atomic<size_t> waiting_{0};  // callers waiting for room; changed under queueMu_

  // The writer's waits, the callers' wait for room and Flush.
  mutable locks::Mutex queueMu_;
  uint64_t written_ PW_GUARDED_BY(queueMu_) = 0;  // lines ever taken care of by the writer
  size_t flushing_ PW_GUARDED_BY(queueMu_) = 0;   // Flush calls waiting for the writer
  // A plain condition variable: the stop-token kind holds a lock of its own while it wakes the
  // writer, which then sleeps again on that lock before it can take the queue.
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable drained_;

  std::once_flag started_;
  std::jthread writer_;
};

// The process's logger. Never destroyed, so threads may log until the process ends.
Logger& Default();

// Whether dir and file can name the log's day files: file is a file name (no '/', not '.' or
// '..'), so no line lands outside the directory, and, when the lines go to files, dir is a
// directory or is made one (with its missing parents) now. The error names the setting.
record::Error CheckNames(std::string_view dir, std::string_view file, bool savefile);

// Init, InitChecked and Flush of Default().
record::Error InitChecked(std::string_view dir, std::string_view file, int64_t level, bool savefile,
                          std::optional<std::string_view> prefix = std::nullopt);
void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
          std::optional<std::string_view> prefix = std::nullopt);
bool Flush(std::chrono::milliseconds limit);

// A message format with the place it was written: built implicitly from the format text at
// the call, so the line names the caller.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& format,  // NOLINT: implicit by design
      std::source_location where = std::source_location::current())
      : text(format), where(where) {}

  std::string_view text;
  std::source_location where;
};

namespace detail {

template <class... A>
void Logf(int64_t level, const Format& format, const A&... args) {
  Logger& logger = Default();
  if (!logger.Enabled(level)) return;
  logger.WriteFormatted(level, format.where, record::SprintfOneLineValues(format.text, args...));
}

template <class... A>
void Log(int64_t level, const std::source_location& where, const A&... values) {
  Logger& logger = Default();
  if (!logger.Enabled(level)) return;
  logger.Write(level, where, record::Sprint(values...));
}

}  // namespace detail

template <class... A>
void Errorf(Format format, const A&... args) {
  detail::Logf(kError, format, args...);
}

template <class... A>
void Waringf(Format format, const A&... args) {
  detail::Logf(kWarning, format, args...);
}

template <class... A>
void Infof(Format format, const A&... args) {
  detail::Logf(kInfo, format, args...);
}

template <class... A>
void Debugf(Format format, const A&... args) {
  detail::Logf(kDebug, format, args...);
}

// logs::Error(values...) and logs::Info(values...): the values printed one after another.
// They are class templates so that the call site can be taken after a pack of operands;
// logging is done by the constructor. A lone variable in parentheses would declare a variable
// (and fails to compile): write logs::Error("text", err) or logs::Error{err}.
template <class... A>
struct Error {
  Error(const A&... values,  // NOLINT: implicit by design
        std::source_location where = std::source_location::current()) {
    detail::Log(kError, where, values...);
  }
};
template <class... A>
Error(const A&...) -> Error<A...>;

template <class... A>
struct Info {
  Info(const A&... values,  // NOLINT: implicit by design
       std::source_location where = std::source_location::current()) {
    detail::Log(kInfo, where, values...);
  }
};
template <class... A>
Info(const A&...) -> Info<A...>;

}  // namespace logs
