#include "lib/logs/logs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stop_token>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/record/print.h"
#include "lib/record/text.h"

namespace logs {

namespace {

// Creates dir and its missing parents, rwxr-xr-x. Whatever cannot be made shows when the
// file is opened.
void makeDirs(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0755);
  }
  ::mkdir(dir.c_str(), 0755);
}

bool isDirectory(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dayFileName(const std::string& dir, const std::string& file, Date date) {
  char day[48];
  std::snprintf(day, sizeof(day), "-%04d-%02d-%02d.log", date.year, date.month, date.day);
  std::string path;
  path.reserve(dir.size() + file.size() + 20);
  path += dir;
  path += '/';
  path += file;
  path += day;
  return path;
}

void appendNumber(std::string& out, uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

constexpr size_t kTimeWidth = 26;

// The queue's slots and the writer's buffer keep their memory from line to line; beyond these
// sizes they give it back once the line is written, so one long line (a push request is
// logged whole, and may be several MiB) does not stay resident in every slot it passed.
constexpr size_t kKeptLineBytes = 4 << 10;
constexpr size_t kKeptBufferBytes = 1 << 20;

// Which shard of a logger's queue each thread puts its lines into.
std::atomic<size_t> nextShard{0};

void release(std::string& s, size_t keep) {
  if (s.capacity() <= keep) return;
  s.clear();
  s.shrink_to_fit();
}

// The caller's name is the same for every line of a call site, and working it out of the
// compiler's spelling is a large part of the cost of a short line; each thread keeps the names
// of the functions it logged from last, by the address of that spelling (one per function).
void appendCaller(std::string& out, const char* function) {
  struct Slot {
    const char* function = nullptr;
    std::string name;
  };
  constexpr size_t kSlots = 64;
  thread_local Slot slots[kSlots];
  Slot& slot = slots[(reinterpret_cast<uintptr_t>(function) >> 4) % kSlots];
  if (slot.function != function) {
    slot.name.clear();
    AppendCallerName(slot.name, function);
    slot.function = function;
  }
  out += slot.name;
}

}  // namespace

Logger::Logger() : clock_(clocks::System().get()) {
  locks::MutexLock lock(settingsMu_);
  targets_.push_back(
      std::make_unique<const Target>(Target{std::string(kDefaultDir), std::string(kDefaultFile)}));
  setView("", kDefaultSaveFile, targets_.back().get());
}

void Logger::setView(std::string prefix, bool savefile, const Target* target) {
  const View* now = view_.load(std::memory_order_relaxed);
  if (now != nullptr && now->prefix == prefix && now->savefile == savefile &&
      now->target == target) {
    return;
  }
  views_.push_back(std::make_unique<const View>(View{std::move(prefix), savefile, target}));
  view_.store(views_.back().get(), std::memory_order_release);
}

Logger::~Logger() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

void Logger::Close(std::chrono::milliseconds limit) {
  {
    locks::MutexLock lock(settingsMu_);
    const View* now = view_.load(std::memory_order_relaxed);
    setView(now->prefix, false, now->target);
  }
  Flush(limit);
  // Ordered after the start of the writer, should another thread be starting it now; and no
  // writer starts after this.
  std::call_once(started_, [] {});
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

record::Error CheckNames(std::string_view dir, std::string_view file, bool savefile) {
  if (file.find('/') != std::string_view::npos || file.find('\0') != std::string_view::npos ||
      file == "." || file == "..") {
    return record::Error(record::Sprintf(
        "log.file %q is not a file name: it may not hold '/' or be '.' or '..'", file));
  }
  if (!savefile) return {};
  if (dir.empty()) return record::Error("log.dir is empty: no directory for the log files");
  if (dir.find('\0') != std::string_view::npos) {
    return record::Error(record::Sprintf("log.dir %q is not a directory name", dir));
  }
  const std::string path(dir);
  makeDirs(path);
  if (!isDirectory(path)) {
    return record::Error(
        record::Sprintf("log.dir %q is not a directory and cannot be made one", dir));
  }
  return {};
}

record::Error Logger::InitChecked(std::string_view dir, std::string_view file, int64_t level,
                                  bool savefile, std::optional<std::string_view> prefix) {
  if (auto err = CheckNames(dir, file, savefile)) return err;
  Init(dir, file, level, savefile, prefix);
  return {};
}

void Logger::Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
                  std::optional<std::string_view> prefix) {
  {
    locks::MutexLock lock(settingsMu_);
    const View* now = view_.load(std::memory_order_relaxed);
    const Target* target = now->target;
    if (target->dir != dir || target->file != file) {
      targets_.push_back(
          std::make_unique<const Target>(Target{std::string(dir), std::string(file)}));
      target = targets_.back().get();
    }
    std::string text = now->prefix;
    if (prefix) {
      text.clear();
      text.reserve(prefix->size() + 3);
      text.push_back('[');
      text.append(*prefix);
      text.append("] ");
    }
    setView(std::move(text), savefile, target);
    level_.store(level, std::memory_order_relaxed);
  }
  std::call_once(started_, [this] {
    writer_ = std::jthread([this](std::stop_token stop) { writerLoop(std::move(stop)); });
  });
}

void Logger::SetClock(std::shared_ptr<const clocks::Clock> clock) {
  if (clock == nullptr) clock = clocks::System();
  locks::MutexLock lock(settingsMu_);
  clocks_.push_back(clock);
  clock_.store(clock.get(), std::memory_order_release);
}

void Logger::Write(int64_t level, const std::source_location& where, std::string_view message) {
  write(level, where, message, true);
}

void Logger::WriteFormatted(int64_t level, const std::source_location& where,
                            std::string_view message) {
  write(level, where, message, false);
}

void Logger::write(int64_t level, const std::source_location& where, std::string_view message,
                   bool escape) {
  if (!Enabled(level)) return;
  const auto now = clock_.load(std::memory_order_acquire)->Now();
  // Each thread builds its lines in one buffer that keeps its capacity.
  thread_local std::string line;
  line.clear();
  const View& view = *view_.load(std::memory_order_acquire);
  line += view.prefix;
  const size_t timeStart = line.size();
  const Date date = AppendTime(line, now);
  if (const size_t width = line.size() - timeStart; width < kTimeWidth) {
    line.append(kTimeWidth - width, ' ');
  }
  line += " [";
  line += Tag(level);
  line += "] ";
  appendCaller(line, where.function_name());
  line += '(';
  appendNumber(line, where.line());
  line += "): ";
  // A message carries outside text whole (a push request is logged as it came); escaped, its
  // line breaks cannot start a line that reads as one of ours. A filled format had its
  // operands escaped already, and its own text is ours, written as the format has it.
  if (escape) {
    record::AppendOneLine(line, message);
  } else {
    line += message;
  }
  line += '\n';
  if (view.savefile) {
    enqueue(line, date, view.target);
  } else {
    record::WriteOut(line);
  }
}

void Logger::enqueue(std::string& line, Date date, const Target* target) {
  // Callers that look at once may all pass, so the queue can hold a line more than its
  // capacity for each of them.
  if (pending() >= kQueueCapacity) {
    locks::UniqueLock lock(queueMu_);
    waiting_.fetch_add(1);
    notFull_.wait(lock.native(), [this] { return pending() < kQueueCapacity; });
    waiting_.fetch_sub(1);
  }
  thread_local const size_t mine = nextShard.fetch_add(1, std::memory_order_relaxed) % kQueueShards;
  Shard& shard = shards_[mine];
  {
    locks::MutexLock lock(shard.mu);
    if (shard.count == shard.slots.size()) shard.slots.emplace_back();
    // Swapped rather than copied, so the lock is held for no copy of the text: the caller's
    // buffer takes the slot's, which kept its capacity.
    Entry& slot = shard.slots[shard.count++];
    slot.line.swap(line);
    slot.date = date;
    slot.target = target;
    slot.seq = queued_.fetch_add(1);
  }
  // A sleeping writer needs the line that ends the emptiness; a lingering one wakes by itself
  // and needs a call only when half the queue is taken, before callers have to wait.
  const int state = writerState_.load();
  if (state == kSleeping || (state == kLingering && pending() >= kLingerWakeAt)) wakeWriter();
}

void Logger::wakeWriter() {
  if (woken_.load() || woken_.exchange(true)) return;
  // Taken so the writer is either in its wait, and is woken, or has yet to look.
  { locks::MutexLock lock(queueMu_); }
  notEmpty_.notify_one();
}

bool Logger::Flush(std::chrono::milliseconds limit) {
  const uint64_t target = queued_.load();
  locks::UniqueLock lock(queueMu_);
  if (written_ >= target) return true;
  ++flushing_;
  // A lingering writer would otherwise take its time.
  notEmpty_.notify_one();
  const bool done = drained_.wait_for(lock.native(), limit,
                                      [&]() PW_REQUIRES(queueMu_) { return written_ >= target; });
  --flushing_;
  return done;
}

size_t Logger::Waiting() const { return waiting_.load(); }

// The writer takes every queued line at once, so callers get the whole queue back while it
// writes, and writes the lines of one file with one write.
void Logger::writerLoop(std::stop_token stop) {
  // Taking the lock before the call makes sure the writer is either waiting, and is woken, or
  // has yet to look at the stop request.
  std::stop_callback wakeOnStop(stop, [this] {
    { locks::MutexLock lock(queueMu_); }
    notEmpty_.notify_all();
  });
  // Each shard's lines are swapped out with a spare of the writer's, which keeps its buffers.
  std::vector<std::vector<Entry>> spares(kQueueShards);
  // Lines taken out that were queued after the count the writer looked at: some line below
  // them may not be in its shard yet, so they wait for the next round.
  std::vector<Entry> later;
  std::vector<Entry> laterNext;
  std::vector<Entry*> order;
  std::string buffer;
  int fd = -1;
  Date openDate;
  const Target* openTarget = nullptr;
  std::string unopened;  // the day file last reported as not opened

  auto writeBuffer = [&] {
    if (buffer.empty()) return;
    if (WriteHook hook = writeHook_.load()) hook();
    // Failures are dropped: a log has nowhere to report its own.
    (void)record::WriteAll(fd, buffer);
    buffer.clear();
    release(buffer, kKeptBufferBytes);
  };
  // A wait ends on what it waits for; a wake-up for nothing lets callers wake it again.
  auto until = [this](auto ready) {
    return [this, ready]() PW_REQUIRES(queueMu_) {
      if (ready()) return true;
      woken_.store(false);
      return ready();
    };
  };

  for (;;) {
    {
      locks::UniqueLock lock(queueMu_);
      // Taking the few lines that came during a write at once would keep the writer and the
      // callers trading the queue's locks line by line.
      auto lingerEnds = [&]() PW_REQUIRES(queueMu_) {
        return pending() >= kLingerWakeAt || flushing_ > 0 || stop.stop_requested();
      };
      if (!lingerEnds()) {
        writerState_.store(kLingering);
        notEmpty_.wait_for(lock.native(), kWriterLinger, until(lingerEnds));
      }
      // Also when a Flush skipped the linger: it may have come after the last line was taken.
      writerState_.store(kSleeping);
      notEmpty_.wait(lock.native(), until([&] { return pending() > 0 || stop.stop_requested(); }));
      writerState_.store(kWriting);
      if (pending() == 0) break;  // stopping, and everything is written
    }
    const uint64_t upTo = queued_.load();
    for (size_t i = 0; i < kQueueShards; ++i) {
      Shard& shard = shards_[i];
      size_t n = 0;
      {
        locks::MutexLock lock(shard.mu);
        n = shard.count;
        if (n == 0) continue;
        shard.slots.swap(spares[i]);
        shard.count = 0;
      }
      // Those at or above the count wait for the next round; the rest are written now.
      for (size_t k = 0; k < n; ++k) {
        Entry& entry = spares[i][k];
        if (entry.seq < upTo) {
          order.push_back(&entry);
        } else {
          laterNext.push_back(std::move(entry));
        }
      }
    }
    // Every line left from the round before lies below the count now.
    for (Entry& entry : later) order.push_back(&entry);
    taken_.store(upTo);
    if (waiting_.load() > 0) {
      { locks::MutexLock lock(queueMu_); }
      notFull_.notify_all();
    }
    std::sort(order.begin(), order.end(),
              [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
    for (const Entry* entry : order) {
      // A line goes to the file of its own date, so a batch that spans midnight is split and
      // no line of one day lands in the next day's file.
      if (fd < 0 || entry->date != openDate || entry->target != openTarget) {
        writeBuffer();
        if (fd >= 0) ::close(fd);
        makeDirs(entry->target->dir);
        const std::string path = dayFileName(entry->target->dir, entry->target->file, entry->date);
        // Not through a link someone planted in the log directory: it could point at any file
        // the worker may write.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        openDate = entry->date;
        openTarget = entry->target;
        if (fd < 0 && path != unopened) {
          // Once per file, where an operator sees it: the log cannot tell of its own failure.
          record::PrintLine(record::Sprintf("log file %s cannot be opened: %s; its lines are "
                                            "lost until it can be",
                                            path, std::strerror(errno)),
                            stderr);
          unopened = path;
        } else if (fd >= 0) {
          unopened.clear();
        }
      }
      // Without an open file the line is lost; the next line tries to open it again.
      if (fd >= 0) buffer += entry->line;
    }
    writeBuffer();
    for (Entry* entry : order) release(entry->line, kKeptLineBytes);
    order.clear();
    later.clear();
    later.swap(laterNext);
    {
      locks::MutexLock lock(queueMu_);
      written_ = upTo;
    }
    drained_.notify_all();
  }
  if (fd >= 0) ::close(fd);
}

Logger& Default() {
  static Logger* const logger = new Logger();
  return *logger;
}

record::Error InitChecked(std::string_view dir, std::string_view file, int64_t level, bool savefile,
                          std::optional<std::string_view> prefix) {
  return Default().InitChecked(dir, file, level, savefile, prefix);
}

void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
          std::optional<std::string_view> prefix) {
  Default().Init(dir, file, level, savefile, prefix);
}

bool Flush(std::chrono::milliseconds limit) { return Default().Flush(limit); }

}  // namespace logs
