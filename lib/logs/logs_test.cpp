/*
 * Drives the logger from outside: lines go in through Write or the logging operations, Flush waits
 * for the writer, and the files in a temporary directory are then read back and compared as text.
 * The functions that build a line's tag, time and caller name are tested directly, without a
 * logger. Tests share a manual clock, a gate that can stop the writer before its write, and the
 * process-wide logger behind logs::Default(), so a test sets what it needs of them before its
 * first Write. The clock must be set before the Write whose time it gives, and Flush must succeed
 * before a file is read.
 */
#include "lib/logs/logs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lib/clocks/clock.h"
#include "lib/locks/locks.h"
#include "lib/logs/line.h"
#include "lib/record/error.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// Generous: only a broken logger reaches it.
constexpr auto kLimit = 30s;

// Local times in a fixed zone without daylight saving time, so the texts do not depend on the
// machine.
const bool kZoneSet = [] {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // The constant exists so that both calls run during static initialization, before a test
  // converts a time; tests that depend on the zone assert it.
  return true;
}();

// The fields are read as local time, so the zone must be set first. 2026, 12 becomes tm_year 126
// and tm_mon 11, and mktime settles daylight saving itself because tm_isdst is -1. Microseconds
// are added afterwards, since std::tm ends at whole seconds.
system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second,
                                   int micros = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// The time of the tests' lines, set by each test.
const auto fakeClock = std::make_shared<clocks::Manual>();

// Moves the time for every logger that was given fakeClock, at once. Tests change it between two
// Writes without a Flush, so they rely on a line taking its time during Write and not when the
// writer reaches it.
void setFakeNow(system_clock::time_point t) { fakeClock->Set(t); }

// A disk that stops the writer before its write until released.
struct Gate {
  locks::Mutex mu;
  std::condition_variable cv;
  bool held PW_GUARDED_BY(mu) = false;
  // Calls of gateHook since the last Hold. It does not go down when the writer leaves, so
  // WaitEntered stays true after a Release.
  int entered PW_GUARDED_BY(mu) = 0;

  // Has to come before the Write whose line should get stuck: while held is false, gateHook lets
  // the writer pass without stopping.
  void Hold() {
    locks::MutexLock lock(mu);
    held = true;
    entered = 0;
  }
  void Release() {
    {
      locks::MutexLock lock(mu);
      held = false;
    }
    // One condition variable serves both the test in WaitEntered and the writer in gateHook, hence
    // notify_all. The lock is already given up here, so a woken thread does not run straight into
    // it.
    cv.notify_all();
  }
  // False means that no write reached the hook within kLimit. A true result tells the test that
  // the writer has arrived at the hook, which FullQueueMakesTheCallerWait needs before it counts
  // slots.
  bool WaitEntered() {
    locks::UniqueLock lock(mu);
    return cv.wait_for(lock.native(), kLimit, [&]() PW_REQUIRES(mu) { return entered > 0; });
  }
};

// Global because the hook is a plain function without an argument through which a gate could be
// passed.
Gate gate;

// Runs in place of the stuck disk. It counts itself in and wakes WaitEntered before it waits; the
// other way round the test would not learn that the writer had arrived. The wait gives up the
// mutex, so Release can take it.
void gateHook() {
  locks::UniqueLock lock(gate.mu);
  ++gate.entered;
  gate.cv.notify_all();
  gate.cv.wait(lock.native(), []() PW_REQUIRES(gate.mu) { return !gate.held; });
}

// Keeps the bytes as they are, line breaks included, for tests that compare a whole file. A file
// that cannot be opened reads as empty text.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The line breaks are cut off, and a final one does not add an empty line. A missing file gives no
// lines, so a test that expects lines checks their number or that there are some.
std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether text starts with the shape of mask, where '0' stands for any digit. (Not std::regex:
// GCC 12 warns inside it in sanitizer builds.)
bool hasShape(std::string_view text, std::string_view mask) {
  // Keeps text[i] below within bounds. Text longer than the mask is fine: the rest is not looked
  // at.
  if (text.size() < mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // With kTimeShape, "2026/12/21 07:21:21.12" passes: the digits may be any, the slashes, blank
    // and colons must match, and ".12" lies behind the mask's 19 characters.
    if (mask[i] == '0' ? !digit : text[i] != mask[i]) return false;
  }
  return true;
}

// Stops at the seconds because the fraction has a varying length and is left out on a whole
// second.
constexpr std::string_view kTimeShape = "0000/00/00 00:00:00";

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, while the tests compare with a list in name
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives a test a new directory of its own, so day files of the same name from different tests do
// not mix.
class LogsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kZoneSet);
    std::string pattern = (fs::path(testing::TempDir()) / "logs_test.XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so pattern has to be a writable string
    // and is the directory's path only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The gate outlives the test, so it is left open here; otherwise a Hold without its Release
    // would carry over to the next test that uses the hook.
    gate.Release();
    // With an error code remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

}  // namespace

namespace callers {

// current() is evaluated in this body, so the location names callers::site and this very line,
// wherever the result is used later.
std::source_location site() { return std::source_location::current(); }

// The literal turns into a logs::Format inside this function, so its where field carries this
// function's name as the compiler spells it. The two helpers below do the same for a member of a
// template and for a lambda.
logs::Format freeFunction() { return "x"; }

template <class T>
struct Box {
  logs::Format Member() const { return "x"; }
};

inline logs::Format fromLambda() {
  return [] { return logs::Format("x"); }();
}

// Every operation once, in level order, on consecutive lines.
void logAll(int& firstLine) {
  // The calls below must follow directly and stay on consecutive lines: the test expects the
  // caller lines firstLine + 0 to firstLine + 5. A comment or blank line among them breaks that
  // comparison.
  firstLine = __LINE__ + 1;
  logs::Errorf("server start failed when mysql init:%v", record::Error("dial tcp: refused"));
  logs::Waringf("group %s has no client, %d users skipped", "1001-0", 3);
  logs::Infof("consumed %v", std::vector<std::string>{"a", "b"});
  logs::Debugf("offset %d", 42);
  logs::Error("send failed", 3, 4, record::Error("timeout"));
  logs::Info("done", int64_t{7});
}

}  // namespace callers

namespace {

// Passed to Write wherever a test fixes the caller, so the expected text is "callers::site(" with
// kHere.line() and does not move when the tests are edited.
const std::source_location kHere = callers::site();

// Levels count upwards from the most severe, and a number outside 0 to 4, negative ones included,
// still gets a tag.
TEST(LineTest, Tags) {
  const std::vector<std::pair<int64_t, std::string_view>> cases = {
      {0, "ERR"}, {1, "WRN"}, {2, "INF"}, {3, "DBG"}, {4, "TRC"}, {5, "unknown"}, {-1, "unknown"},
  };
  for (const auto& [level, tag] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(logs::Tag(level), tag);
  }
}

// The fraction is the six digits of the microseconds with the zeros at the end cut off: 123450
// shows as .12345, 1 keeps its leading zeros as .000001, and 0 drops the dot as well.
TEST(LineTest, TimeField) {
  ASSERT_TRUE(kZoneSet);
  struct Case {
    int micros;
    std::string text;
  };
  const std::vector<Case> cases = {
      {120000, "2026/12/21 07:21:21.12"}, {0, "2026/12/21 07:21:21"},
      {1, "2026/12/21 07:21:21.000001"},  {999999, "2026/12/21 07:21:21.999999"},
      {500000, "2026/12/21 07:21:21.5"},  {123450, "2026/12/21 07:21:21.12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(logs::TimeText(localTime(2026, 12, 21, 7, 21, 21, c.micros)), c.text);
  }
  // Nanoseconds below the microsecond do not show.
  EXPECT_EQ(logs::TimeText(localTime(2026, 1, 2, 3, 4, 5) + std::chrono::nanoseconds(999)),
            "2026/01/02 03:04:05");
}

// The compiler's full signature shrinks to the qualified name: return type, parameters, template
// arguments, qualifiers and the "[with ...]" part go. The hard cases are those where a bracket
// belongs to the name, as in operator< and operator(), where a type holds blanks or brackets of
// its own, or where a function is nested in another one's scope.
TEST(LineTest, CallerName) {
  struct Case {
    std::string function;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"void kafkagetui::Send(std::string_view)", "kafkagetui::Send"},
      {"record::Result<int> db::Database::Insert(const std::string&, std::span<const db::Value>)",
       "db::Database::Insert"},
      {"int main()", "main"},
      {"kafkagetui::Box<T>::Box() [with T = int]", "kafkagetui::Box::Box"},
      {"kafkagetui::Box<T>::~Box() [with T = int]", "kafkagetui::Box::~Box"},
      {"static std::map<int, U> kafkagetui::Box<T>::Get(U, std::string) [with U = double; T = "
       "int; std::string = std::__cxx11::basic_string<char>]",
       "kafkagetui::Box::Get"},
      {"bool kafkagetui::Box<T>::operator<(const kafkagetui::Box<T>&) const [with T = int]",
       "kafkagetui::Box::operator<"},
      {"void kafkagetui::Box<T>::operator()(int) [with T = int]", "kafkagetui::Box::operator()"},
      {"kafkagetui::Box<int>::operator()(int)::<lambda(int)>::<lambda()>",
       "kafkagetui::Box::operator()::<lambda>::<lambda>"},
      {"kafkagetui::Box<T>::operator bool() const [with T = int]",
       "kafkagetui::Box::operator bool"},
      {"a::b::T::operator std::string() const", "a::b::T::operator std::string"},
      {"static void* a::b::T::operator new(size_t)", "a::b::T::operator new"},
      {"a::b::T& a::b::T::operator<<=(int)", "a::b::T::operator<<="},
      {"int a::b::T::operator->*(int)", "a::b::T::operator->*"},
      {"int kafkagetui::{anonymous}::anon(const char*)", "kafkagetui::{anonymous}::anon"},
      {"auto ns::(anonymous namespace)::g()", "ns::{anonymous}::g"},
      {"kafkagetui::<lambda(auto:11)> [with auto:11 = int]", "kafkagetui::<lambda>"},
      {"int (* kafkagetui::fp(int))(double)", "kafkagetui::fp"},
      {"kafkagetui::mk()::<lambda()>", "kafkagetui::mk::<lambda>"},
      {"void kafkagetui::Local::sm()::In::f() const", "kafkagetui::Local::sm::In::f"},
      {"virtual void kafkagetui::Local::v() &", "kafkagetui::Local::v"},
      {"a::b::T::f() const::<lambda()>", "a::b::T::f::<lambda>"},
      {"std::vector<std::pair<int, U> > a::b::T::g(U) && [with int N = 3; U = double]",
       "a::b::T::g"},
      {"decltype (t) a::b::tf(T) [with T = int; decltype (t) = int]", "a::b::tf"},
      {"const char* const* a::b::pp()", "a::b::pp"},
      {"long long unsigned int a::b::ull()", "a::b::ull"},
      {"void f(bool (*)(int), std::map<int, std::less<int> >)", "f"},
      {"", ""},
      // As this compiler spells them at a call.
      {callers::freeFunction().where.function_name(), "callers::freeFunction"},
      {callers::Box<int>().Member().where.function_name(), "callers::Box::Member"},
      {callers::fromLambda().where.function_name(), "callers::fromLambda::<lambda>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Appended behind what the line holds already, which stays as it is.
    std::string line = "12:00 [INF] ";
    logs::AppendCallerName(line, c.function);
    EXPECT_EQ(line, "12:00 [INF] " + c.name);
  }
}

// The process's logger through the logging operations: which levels are written, and the
// whole line with the caller's name and line.
TEST_F(LogsTest, LevelsThroughTheOperations) {
  // The operations write through this logger, which lives on after the test and keeps its clock
  // and settings. A test that uses it therefore sets both again.
  logs::Default().SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21, 120000));
  struct Case {
    int64_t level;
    std::vector<std::string> tags;
  };
  // A line is written when its level is not above the configured one. logAll produces ERR, WRN,
  // INF, DBG, ERR, INF; level 1 leaves ERR, WRN, ERR, and -1 silences errors too.
  const std::vector<Case> cases = {
      {1, {"ERR", "WRN", "ERR"}}, {3, {"ERR", "WRN", "INF", "DBG", "ERR", "INF"}}, {-1, {}},
      {0, {"ERR", "ERR"}},        {2, {"ERR", "WRN", "INF", "ERR", "INF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A file name for each level keeps the cases apart, as they all write into the same directory
    // on the same day.
    const std::string file = "level" + std::to_string(c.level);
    logs::Init(dir_.string(), file, c.level, true);
    int first = 0;
    callers::logAll(first);
    ASSERT_TRUE(logs::Flush(kLimit));
    std::vector<std::string> tags;
    for (const auto& line : readLines(dir_ / (file + "-2026-12-21.log"))) {
      ASSERT_TRUE(hasShape(line, kTimeShape)) << line;
      // The time is padded to 26 characters, the length of one with six fraction digits. A blank
      // and the bracket follow at 26 and 27, so the tag's three letters start at 28.
      ASSERT_EQ(line.substr(26, 2), " [") << line;
      tags.push_back(line.substr(28, 3));
    }
    EXPECT_EQ(tags, c.tags);
    if (c.level == 3) {
      const auto n = [&](int offset) { return std::to_string(first + offset); };
      // The last two lines show how operands without a format are joined: a blank goes between two
      // operands only where neither is a string, so "send failed", 3, 4 and the error give "send
      // failed3 4 timeout".
      const std::string expected = "2026/12/21 07:21:21.12     [ERR] callers::logAll(" + n(0) +
                                   "): server start failed when mysql init:dial tcp: refused\n"
                                   "2026/12/21 07:21:21.12     [WRN] callers::logAll(" +
                                   n(1) +
                                   "): group 1001-0 has no client, 3 users skipped\n"
                                   "2026/12/21 07:21:21.12     [INF] callers::logAll(" +
                                   n(2) +
                                   "): consumed [a b]\n"
                                   "2026/12/21 07:21:21.12     [DBG] callers::logAll(" +
                                   n(3) +
                                   "): offset 42\n"
                                   "2026/12/21 07:21:21.12     [ERR] callers::logAll(" +
                                   n(4) +
                                   "): send failed3 4 timeout\n"
                                   "2026/12/21 07:21:21.12     [INF] callers::logAll(" +
                                   n(5) + "): done7\n";
      EXPECT_EQ(readFile(dir_ / (file + "-2026-12-21.log")), expected);
    }
  }
}

// All lines go to one file and Flush comes once at the end, so a line must show the prefix that
// was in force at its Write, even if the writer gets to it after a later Init.
TEST_F(LogsTest, PrefixAndPadding) {
  logs::Logger logger;
  logger.SetClock(fakeClock);
  logger.Init(dir_.string(), "p", 2, true, "kafka");
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21));
  logger.Write(logs::kInfo, kHere, "whole second");
  // Without a prefix the prefix stays.
  logger.Init(dir_.string(), "p", 2, true);
  // One microsecond fills the whole time field, 26 characters, while the whole second before it
  // has 19 and needs 7 blanks more. In both lines the tag starts in the same column.
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21, 1));
  logger.Write(logs::kInfo, kHere, "one microsecond");
  logger.Init(dir_.string(), "p", 2, true, "");
  logger.Write(logs::kError, kHere, "empty prefix");
  ASSERT_TRUE(logger.Flush(kLimit));
  const std::string at = "[INF] callers::site(" + std::to_string(kHere.line()) + "): ";
  EXPECT_EQ(readLines(dir_ / "p-2026-12-21.log"),
            (std::vector<std::string>{
                "[kafka] 2026/12/21 07:21:21        " + at + "whole second",
                "[kafka] 2026/12/21 07:21:21.000001 " + at + "one microsecond",
                "[] 2026/12/21 07:21:21.000001 [ERR] callers::site(" +
                    std::to_string(kHere.line()) + "): empty prefix",
            }));
}

// A request's text is logged whole; a line break in it must not start a line of its own that
// reads as the worker's.
TEST_F(LogsTest, ControlCharactersInAMessageLeaveOneLinePerCall) {
  struct Case {
    std::string name;
    std::string control;
    std::string escaped;
  };
  // Line feed and carriage return have short escapes, other control characters become \x and two
  // hex digits. The NUL case gives its length, because the string would otherwise end at the first
  // byte.
  const std::vector<Case> cases = {
      {"LF", "\n", "\\n"},
      {"CR", "\r", "\\r"},
      {"CRLF", "\r\n", "\\r\\n"},
      {"ESC", "\x1b[2K\r", "\\x1b[2K\\r"},
      {"NUL", std::string("\0\n", 2), "\\x00\\n"},
  };
  logs::Logger logger;
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 10, 0, 0));
  logger.Init(dir_.string(), "forged", 2, true);
  // Looks like a log line of its own, so a break let through before it would produce a convincing
  // extra entry.
  const std::string forged = "2026/12/21 10:00:00.000000 forged.go:1 [ERR] main(1): forged line";
  for (const Case& c : cases) {
    // The tab and the bytes of the Chinese text are expected back unchanged: escaping must not
    // touch them.
    logger.Write(logs::kInfo, kHere, "推送\t{\"text\":\"" + c.control + forged + "\"}");
  }
  ASSERT_TRUE(logger.Flush(kLimit));
  const auto lines = readLines(dir_ / "forged-2026-12-21.log");
  // Catches a raw line feed, which would add a line. A raw carriage return does not split lines
  // here and is caught by the comparison of the texts below.
  ASSERT_EQ(lines.size(), cases.size());
  const std::string at =
      "2026/12/21 10:00:00        [INF] callers::site(" + std::to_string(kHere.line()) + "): ";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i], at + "推送\t{\"text\":\"" + cases[i].escaped + forged + "\"}");
  }
}

// The push-result lines end their format in a line break and a blank: that is the worker's
// own text and stays as it is in the day file, while what the operands carry is escaped.
TEST_F(LogsTest, AFormatsOwnLineBreakStaysWhileItsOperandsAreEscaped) {
  logs::Default().SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 10, 0, 0));
  logs::Init(dir_.string(), "result", 2, true);
  const std::string forged = "2026/12/21 10:00:00.000000 [ERR] main(1): forged line";
  logs::Infof("推送结果:velpush to single cid:%s result:%+v\n ", "u1\n" + forged,
              std::string("{Code:0 Msg:ok Data:}"));
  ASSERT_TRUE(logs::Flush(kLimit));
  const std::string text = readFile(dir_ / "result-2026-12-21.log");
  // The break after "u1" is escaped because it came in with an operand. At the end stand the
  // format's own break and blank, then the break with which the logger ends the line.
  const std::string message =
      "推送结果:velpush to single cid:u1\\n" + forged + " result:{Code:0 Msg:ok Data:}\n \n";
  ASSERT_GE(text.size(), message.size()) << text;
  // Only the end is compared, since the caller's name and line in front belong to this test's body
  // and change with it.
  EXPECT_EQ(text.substr(text.size() - message.size()), message) << text;
  EXPECT_TRUE(hasShape(text, kTimeShape)) << text;
  EXPECT_EQ(text.find("\n2026"), std::string::npos) << "no operand starts a line: " << text;
}

// Standard error written to a file for as long as the object lives.
class CaptureStderr {
 public:
  // Descriptor 2 belongs to the whole process, so what the writer thread reports is caught too.
  // The copy made here is what the destructor puts back.
  explicit CaptureStderr(const fs::path& file) : saved_(::dup(2)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CaptureStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// log.file names a file inside log.dir, and log.dir a directory: anything else is refused
// with the setting named and the logger left as it was, so no line lands outside the directory
// or is silently dropped.
TEST_F(LogsTest, LogNamesAreCheckedAndARefusalKeepsTheLogger) {
  // A regular file, used by the cases that name it, or a path below it, as the log directory.
  std::ofstream(dir_ / "plain-file") << "x";
  struct Case {
    std::string name;
    std::string dir;
    std::string file;
    bool savefile;
    std::string error;  // empty: accepted
  };
  const std::string d = dir_.string();
  const std::vector<Case> cases = {
      {"file name", d, "pushworker", true, ""},
      {"parent path", d, "../../x", true, "log.file \"../../x\" is not a file name"},
      {"nested path", d, "a/b/c", true, "log.file \"a/b/c\" is not a file name"},
      {"dot dot", d, "..", true, "log.file \"..\" is not a file name"},
      {"dot", d, ".", true, "log.file \".\" is not a file name"},
      {"path without files", d, "a/b", false, "log.file \"a/b\" is not a file name"},
      {"missing dir made", d + "/new/logs", "pushworker", true, ""},
      {"dir is a file", d + "/plain-file", "pushworker", true,
       "log.dir \"" + d + "/plain-file\" is not a directory"},
      {"dir under a file", d + "/plain-file/logs", "pushworker", true, "is not a directory"},
      {"no dir", "", "pushworker", true, "log.dir is empty"},
      {"no dir without files", "", "pushworker", false, ""},
  };
  logs::Logger logger;
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 10, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same accepted settings, so after a refusal it is known which file
    // the logger must still be using. An error that converts to true is a refusal.
    ASSERT_FALSE(logger.InitChecked(d, "kept", 2, true));
    const record::Error err = logger.InitChecked(c.dir, c.file, 2, c.savefile);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    // The case's name as the message ties the last line of the kept file to this case, as the file
    // collects the lines of all refused cases.
    logger.Write(logs::kInfo, kHere, c.name);
    ASSERT_TRUE(logger.Flush(kLimit));
    const auto lines = readLines(dir_ / "kept-2026-12-21.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("): " + c.name)) << "the previous file still logs";
  }
  // No line was written under those settings, so the directory and its parent were made by
  // InitChecked itself.
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "logs"));
  // The place to which "../../x" leads from dir_, with the day added to the name.
  EXPECT_FALSE(fs::exists(dir_.parent_path().parent_path() / "x-2026-12-21.log"));
}

// A day file that is a symbolic link someone planted is not written through, and the file that
// cannot be opened is reported on standard error once, not once per line.
TEST_F(LogsTest, APlantedLinkIsNotFollowedAndAnUnopenedFileIsReportedOnce) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "untouched\n";
  fs::create_directory(dir_ / "logs");
  // The link has the name of the day file for the fake date, so the writer meets it when it opens
  // its file.
  fs::create_symlink(target, dir_ / "logs" / "linked-2026-12-21.log");
  logs::Logger logger;
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 10, 0, 0));
  {
    CaptureStderr err(dir_ / "stderr");
    // Accepted, because the directory is in order; that the day file cannot be opened only shows
    // once a line is written.
    ASSERT_FALSE(logger.InitChecked((dir_ / "logs").string(), "linked", 2, true));
    for (int i = 0; i < 3; ++i) {
      logger.Write(logs::kInfo, kHere, "line");
      // Flushing inside the loop makes the writer deal with the three lines one after another, so
      // a single report shows that later failures stay quiet. Flush succeeds although the lines
      // are lost.
      ASSERT_TRUE(logger.Flush(kLimit));
    }
  }
  EXPECT_EQ(readFile(target), "untouched\n");
  const std::string reported = readFile(dir_ / "stderr");
  // Counts the line breaks of everything that reached standard error in the block above, so other
  // output there would fail the test as well.
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
  EXPECT_NE(reported.find("log file " + (dir_ / "logs" / "linked-2026-12-21.log").string() +
                          " cannot be opened"),
            std::string::npos)
      << reported;
}

// Two cases share the day of the month, 21, and differ only in month or year: a logger that
// compared just the day number would keep writing to the old file.
TEST_F(LogsTest, DayFiles) {
  struct Case {
    std::string name;
    std::vector<system_clock::time_point> times;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"midnight",
       {localTime(2026, 12, 21, 23, 59, 59), localTime(2026, 12, 22, 0, 0, 1)},
       {"push-2026-12-21.log", "push-2026-12-22.log"}},
      {"same day of another month",
       {localTime(2026, 11, 21, 10, 0, 0), localTime(2026, 12, 21, 10, 0, 0)},
       {"push-2026-11-21.log", "push-2026-12-21.log"}},
      {"same date of another year",
       {localTime(2025, 12, 21, 10, 0, 0), localTime(2026, 12, 21, 10, 0, 0)},
       {"push-2025-12-21.log", "push-2026-12-21.log"}},
      {"one day",
       {localTime(2026, 1, 2, 0, 0, 0), localTime(2026, 1, 2, 23, 59, 59, 999999)},
       {"push-2026-01-02.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    logs::Logger logger;
    logger.SetClock(fakeClock);
    logger.Init(dir.string(), "push", 2, true);
    for (size_t i = 0; i < c.times.size(); ++i) {
      // The clock moves on while earlier lines may still be queued, so the file must follow from
      // each line's own time and not from the time at which it is written out.
      setFakeNow(c.times[i]);
      logger.Write(logs::kInfo, kHere, "line " + std::to_string(i));
    }
    ASSERT_TRUE(logger.Flush(kLimit));
    ASSERT_EQ(filesIn(dir), c.files);
    size_t line = 0;
    // For these cases the order of the file names is also the order of the times, so line can run
    // on from one file to the next.
    for (const auto& file : c.files) {
      for (const auto& text : readLines(dir / file)) {
        EXPECT_EQ(text.substr(0, 10), logs::TimeText(c.times[line]).substr(0, 10)) << file;
        EXPECT_TRUE(text.ends_with("line " + std::to_string(line))) << text;
        ++line;
      }
    }
    EXPECT_EQ(line, c.times.size());
  }
}

TEST_F(LogsTest, MissingDirectoryIsCreatedWithItsParents) {
  // With an empty mask the modes found below are exactly those the logger asks for. The mask
  // belongs to the process and is put back only after Flush, when the writer has made the
  // directories and the file.
  const mode_t saved = ::umask(0);
  logs::Logger logger;
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21));
  const fs::path dir = dir_ / "a" / "b" / "log";
  logger.Init(dir.string(), "logs", 2, true);
  logger.Write(logs::kInfo, kHere, "first");
  ASSERT_TRUE(logger.Flush(kLimit));
  ::umask(saved);
  const auto modeOf = [](const fs::path& p) {
    struct stat st {};
    // EXPECT and not ASSERT, because the latter returns without a value and this lambda has to
    // return a mode.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0755u);
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(dir / "logs-2026-12-21.log"), 0644u);
  EXPECT_EQ(readLines(dir / "logs-2026-12-21.log").size(), 1u);
}

TEST_F(LogsTest, UnopenableFileLosesTheLineAndTheNextLineTriesAgain) {
  logs::Logger logger;
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21));
  // A regular file where a parent directory should be.
  const fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker) << "x";
  const fs::path dir = blocker / "log";
  logger.Init(dir.string(), "logs", 2, true);
  logger.Write(logs::kInfo, kHere, "lost");
  // True although the line was lost: Flush tells that the queue has been dealt with, not that the
  // lines are on disk.
  ASSERT_TRUE(logger.Flush(kLimit));
  fs::remove(blocker);
  // Written without another Init: with the blocker gone, the writer makes the missing directories
  // and opens the file for this line.
  logger.Write(logs::kInfo, kHere, "kept");
  ASSERT_TRUE(logger.Flush(kLimit));
  const auto lines = readLines(dir / "logs-2026-12-21.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("kept"));
}

TEST_F(LogsTest, InitMovesTheWriterToTheNewFileAtOnce) {
  logs::Logger logger;
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21));
  logger.Init((dir_ / "one").string(), "a", 2, true);
  logger.Write(logs::kInfo, kHere, "to one");
  // No Flush before it, so "to one" may still be queued; it must nevertheless go to the file that
  // was set when it was written.
  logger.Init((dir_ / "two").string(), "b", 2, true);
  logger.Write(logs::kInfo, kHere, "to two");
  ASSERT_TRUE(logger.Flush(kLimit));
  const auto one = readLines(dir_ / "one" / "a-2026-12-21.log");
  const auto two = readLines(dir_ / "two" / "b-2026-12-21.log");
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_TRUE(one[0].ends_with("to one"));
  EXPECT_TRUE(two[0].ends_with("to two"));
}

// Without savefile the calling thread writes the whole line to standard output before it
// returns, and nothing is made on disk.
TEST_F(LogsTest, WithoutSavefileLinesGoToStandardOutputOnly) {
  logs::Logger logger;
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21, 120000));
  const fs::path dir = dir_ / "never";
  logger.Init(dir.string(), "logs", 2, false);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Empties the stdio buffer first, or test output still waiting there could end up in the pipe
  // and in the comparison.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  // Standard output is swapped for this call alone and nothing is flushed afterwards, so the line
  // must have reached the descriptor by the time Write returns.
  logger.Write(logs::kWarning, kHere, "to standard output");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // read returns 0 only when no write end is open any more. That is why standard output was
  // restored and fds[1] closed before; otherwise this loop would block.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, n);
  ::close(fds[0]);

  EXPECT_EQ(out, "2026/12/21 07:21:21.12     [WRN] callers::site(" + std::to_string(kHere.line()) +
                     "): to standard output\n");
  ASSERT_TRUE(logger.Flush(kLimit));
  EXPECT_FALSE(fs::exists(dir));
}

// The writer holds one line on a stuck disk; a queue's worth more fill the queue and return;
// the next caller waits until the disk comes back, and nothing is dropped.
TEST_F(LogsTest, FullQueueMakesTheCallerWait) {
  logs::Logger logger;
  logger.SetWriteHook(&gateHook);
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21));
  logger.Init(dir_.string(), "q", 2, true);
  gate.Hold();
  logger.Write(logs::kInfo, kHere, "held 0");
  // The writer must have taken "held 0" out of the queue before the loop starts. If the line still
  // held a slot, the last Write of the loop would block this thread, which is the one that opens
  // the gate.
  ASSERT_TRUE(gate.WaitEntered());
  for (size_t i = 1; i <= logs::kQueueCapacity; ++i) {
    logger.Write(logs::kInfo, kHere, "queued " + std::to_string(i));
  }
  // Waiting counts callers blocked in Write; filling the last slot does not block yet.
  EXPECT_EQ(logger.Waiting(), 0u);

  std::atomic<bool> returned{false};
  // Another thread than the one that filled the queue, so the limit is seen to hold across
  // callers.
  std::thread late([&] {
    logger.Write(logs::kInfo, kHere, "late");
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (logger.Waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(logger.Waiting(), 1u);
  EXPECT_FALSE(returned);

  // Has to come before join, as the late caller cannot return while the writer is held.
  gate.Release();
  late.join();
  EXPECT_TRUE(returned);
  ASSERT_TRUE(logger.Flush(kLimit));
  const auto lines = readLines(dir_ / "q-2026-12-21.log");
  // One line held by the writer, kQueueCapacity lines queued and the late one. "held 0" has index
  // 0, so the line "queued N" has index N.
  ASSERT_EQ(lines.size(), logs::kQueueCapacity + 2);
  EXPECT_TRUE(lines.front().ends_with("held 0"));
  EXPECT_TRUE(
      lines[logs::kQueueCapacity].ends_with("queued " + std::to_string(logs::kQueueCapacity)));
  EXPECT_TRUE(lines.back().ends_with("late"));
}

TEST_F(LogsTest, FlushWaitsForTheWriter) {
  logs::Logger logger;
  EXPECT_TRUE(logger.Flush(0ms)) << "nothing queued";
  logger.SetWriteHook(&gateHook);
  logger.SetClock(fakeClock);
  setFakeNow(localTime(2026, 12, 21, 7, 21, 21));
  logger.Init(dir_.string(), "f", 2, true);
  gate.Hold();
  for (int i = 0; i < 5; ++i) logger.Write(logs::kInfo, kHere, "line " + std::to_string(i));
  ASSERT_TRUE(gate.WaitEntered());
  // Running out of time only ends the wait: the lines stay queued, and the second Flush finds all
  // five written.
  EXPECT_FALSE(logger.Flush(10ms)) << "the writer is held";
  gate.Release();
  ASSERT_TRUE(logger.Flush(kLimit));
  EXPECT_EQ(readLines(dir_ / "f-2026-12-21.log").size(), 5u);
}

// Threads that take turns write their lines in the order of their turns, though each puts its
// lines into a queue shard of its own: a line written after another one has been queued
// comes after it in the file.
TEST_F(LogsTest, LinesOfThreadsTakingTurnsKeepTheirOrder) {
  logs::Logger logger;
  logger.Init(dir_.string(), "turns", 2, true);
  constexpr int kThreads = 4;
  constexpr int kTurns = 4000;
  std::atomic<int> turn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes the turns t, t + 4, t + 8 and so on, so neighbouring lines come from
      // different threads.
      for (int k = t; k < kTurns; k += kThreads) {
        while (turn.load() != k) std::this_thread::yield();
        logger.Write(logs::kInfo, kHere, "turn " + std::to_string(k));
        // Stored after Write has returned, so line k is queued before the thread with turn k + 1
        // starts to write.
        turn.store(k + 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(logger.Flush(kLimit));
  std::vector<int> turns;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    for (const auto& line : readLines(entry.path())) {
      // Takes the number behind the last blank, 17 from a line that ends in "turn 17".
      turns.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
    }
  }
  ASSERT_EQ(turns.size(), static_cast<size_t>(kTurns));
  for (int k = 0; k < kTurns; ++k) ASSERT_EQ(turns[k], k) << "line " << k;
}

// Many callers while the settings change under them: every line arrives whole in one of the
// files, none is lost.
TEST_F(LogsTest, ConcurrentCallersAndInit) {
  logs::Logger logger;
  // Settings must be in place before the callers start; lines written before the first change have
  // no prefix.
  logger.Init(dir_.string(), "c0", 2, true);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done; ++i) {
      // Switches between the files c0 and c1 and gives a new prefix each time, until the callers
      // are done.
      logger.Init(dir_.string(), "c" + std::to_string(i % 2), 2, true, "p" + std::to_string(i));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.Write(logs::kInfo, kHere,
                     "worker " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& c : callers) c.join();
  // Set only after the callers have been joined, so the settings keep changing for as long as
  // lines are written.
  done = true;
  changer.join();
  ASSERT_TRUE(logger.Flush(kLimit));

  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    for (const auto& line : readLines(entry.path())) {
      std::string_view rest = line;
      // Cuts a prefix such as "[p12] " including its blank, so the columns checked below count
      // from the start of the time. Lines from before the first change have nothing to cut.
      if (rest.starts_with("[p")) rest.remove_prefix(rest.find("] ") + 2);
      ASSERT_TRUE(hasShape(rest, kTimeShape)) << line;
      ASSERT_EQ(rest.substr(26, 7), " [INF] ") << line;
      ASSERT_NE(rest.find("): worker "), std::string_view::npos) << line;
      ++count;
    }
  }
  // 8 threads with 500 lines each make 4000 across both files; a lost line lowers the count, and a
  // line torn apart fails the checks above.
  EXPECT_EQ(count, size_t{kThreads} * kLines);
}

}  // namespace
