/*
 * Drives Register and the watcher it returns against real files in temporary directories, covering
 * start-up failures, the choice of extension, printing, and re-reads after edits, deletions, moves
 * and link swaps. A typical test writes a file, registers a watcher whose fill decodes into a
 * lock-guarded record, changes the file, then polls the record until the watcher's thread has
 * applied the change. The fixture sends printouts and error lines to capture files that are read
 * back. Its watcher has to be destroyed before those files are closed, because the watcher's
 * thread prints to them.
 */
#include "pkg/watchconf/watchconf.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "lib/locks/locks.h"
#include "lib/logs/logs.h"
#include "lib/record/record.h"

#include "testing/secret_faults.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A record of the pack file's shape, shared the way the worker shares its pack settings.
struct Pack {
  std::string AppID;
  std::string Secret;

  // Names keep their capitals while the tree's keys arrive in lower case; foldCase in the fill
  // joins the two, so appid reaches AppID.
  static constexpr auto kFields = std::tuple{
      record::Field{"AppID", &Pack::AppID},
      record::Field{"Secret", &Pack::Secret, {.secret = true}},
  };
};

struct Settings {
  // The tree's keys are strings, so decoding turns them into numbers: "1": a ends up under 1.
  std::map<int64_t, std::string> Content;
  std::string Title;
  // The start-up test gives this the text "many", which does not fit, and expects it to stay 0.
  int64_t PeopleMaxOnce = 0;
  // Entries merge across fills: one that is gone from the file stays here until Reset.
  std::map<std::string, Pack> VelPushData;

  static constexpr auto kFields = std::tuple{
      record::Field{"Content", &Settings::Content},
      record::Field{"Title", &Settings::Title},
      record::Field{"PeopleMaxOnce", &Settings::PeopleMaxOnce},
      record::Field{"VelPushData", &Settings::VelPushData},
  };
};

// Register fills this on the test's thread and the watcher's thread fills it on a reload, while
// the test reads. The count and the value change under one lock, so a test that sees the count
// rise also finds that fill's values in the next Copy.
class Shared {
 public:
  // The returned function keeps a pointer to this object, which must therefore outlive the watcher
  // holding the function.
  watchconf::Fill Fill() {
    return [this](const nlohmann::json& tree) {
      locks::WriterLock lock(mu_);
      // Counted before decoding and whatever its outcome, so a reload that changes no value can
      // still be waited for.
      ++fills_;
      // Decodes over the present value instead of a fresh one, which is why settings missing from
      // the new tree survive.
      return record::Decode(tree, value_, {.tag = "config", .foldCase = true, .weak = true});
    };
  }
  // Hands out a copy, so no reference to the guarded value is used after the lock is released.
  Settings Copy() const {
    locks::ReaderLock lock(mu_);
    return value_;
  }
  int Fills() const {
    locks::ReaderLock lock(mu_);
    return fills_;
  }
  // Needed between cases because fills merge: a title left by one case could otherwise satisfy the
  // next.
  void Reset() {
    locks::WriterLock lock(mu_);
    value_ = {};
    fills_ = 0;
  }

 private:
  mutable locks::SharedMutex mu_;
  Settings value_ PW_GUARDED_BY(mu_);
  int fills_ PW_GUARDED_BY(mu_) = 0;
};

// The two entries spell their keys differently on purpose; both have to reach the same fields once
// lower-cased.
constexpr char kFirst[] = R"(Title: one
VelPushData:
  1001-0: {AppID: app1001, Secret: s3cr3t-1001}
  0-0: {appid: app0, SECRET: s3cr3t-0}
)";

// The stream closes when f leaves scope, and that close is the event the watcher re-reads on.
// Without it the new text would go unnoticed.
void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each test runs in a working directory of its own, with standard output and standard error
// of the watcher captured in files beside it.
class WatchconfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/watchconf_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // With no directory given, Register asks getcwd, which returns a path free of symbolic links.
    // The root is made canonical so that paths still compare equal where /tmp is itself a link.
    root_ = fs::canonical(tmpl);
    // The watched directory sits one level below the capture files, so writing those raises no
    // events in it.
    dir_ = root_ / "work";
    fs::create_directory(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
    OpenCaptures();
  }

  void TearDown() override {
    // Destroying the watcher joins its thread, which may still be printing to the streams closed
    // next.
    watcher_.reset();
    std::fclose(out_);
    std::fclose(err_);
    // Leaves the directory before it is deleted; otherwise the next SetUp would ask for a current
    // path that no longer exists.
    fs::current_path(old_);
    fs::remove_all(root_);
  }

  // Mode "w" empties both files, so a case sees only its own output. Options made earlier still
  // hold the closed streams: call Opts after this, and only while no watcher is using the old
  // ones.
  void OpenCaptures() {
    if (out_ != nullptr) std::fclose(out_);
    if (err_ != nullptr) std::fclose(err_);
    out_ = std::fopen((root_ / "stdout").c_str(), "w");
    err_ = std::fopen((root_ / "stderr").c_str(), "w");
    ASSERT_NE(out_, nullptr);
    ASSERT_NE(err_, nullptr);
  }

  watchconf::Options Opts() {
    watchconf::Options options;
    options.out = out_;
    options.err = err_;
    // Records the status and returns, so Register carries on to return null and the test can check
    // both.
    options.exit = [this](int status) { status_ = status; };
    return options;
  }

  void Start(watchconf::Options options) {
    watcher_ = watchconf::Register("getui_t", shared_.Fill(), std::move(options));
    ASSERT_NE(watcher_, nullptr) << Err();
  }
  void Start() { Start(Opts()); }

  std::string Out() const { return ReadFile(root_ / "stdout"); }
  std::string Err() const { return ReadFile(root_ / "stderr"); }
  fs::path Path() const { return dir_ / "getui_t.yaml"; }

  // Generous, so a loaded machine or a sanitizer build does not fail the test.
  static bool WaitFor(const std::function<bool()>& done) {
    // The condition is tested before the deadline, so a change already in place returns at once
    // and only a failing wait takes the full 20 s.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Tells a reload apart only if the title differs from the one already in the record.
  bool WaitForTitle(const std::string& title) {
    return WaitFor([&] { return shared_.Copy().Title == title; });
  }

  fs::path root_;
  fs::path dir_;
  fs::path old_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  int status_ = 0;
  // Declared before watcher_ and so destroyed after it: the watcher's fill points into this
  // object.
  Shared shared_;
  std::unique_ptr<watchconf::Watcher> watcher_;
};

TEST_F(WatchconfTest, ReadFailuresAreFatal) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> make;
    std::string reason;  // after "Fatal error reading common config file: "; DIR is the directory
    std::string name = "getui_t";
  };
  // The square brackets are part of the message, which wraps the directory in them before quoting
  // it.
  const std::string notFound = "Config File \"getui_t\" Not Found in \"[DIR]\"";
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, notFound},
      {"a file without extension", [](const fs::path& d) { WriteFile(d / "getui_t", "a: 1\n"); },
       notFound},
      {"an extension not read", [](const fs::path& d) { WriteFile(d / "getui_t.toml", "a=1\n"); },
       notFound},
      {"a directory under the name",
       [](const fs::path& d) { fs::create_directory(d / "getui_t.yaml"); }, notFound},
      {"YAML that does not parse",
       [](const fs::path& d) { WriteFile(d / "getui_t.yaml", "title: [one\n"); },
       "parse DIR/getui_t.yaml: yaml:"},
      {"JSON that does not parse",
       [](const fs::path& d) { WriteFile(d / "getui_t.json", R"({"secret": "s3cr3t)"); },
       "parse DIR/getui_t.json: json:"},
      {"a list at the top",
       [](const fs::path& d) { WriteFile(d / "getui_t.yaml", "- one\n- two\n"); },
       "parse DIR/getui_t.yaml: the top level is not a table"},
      {"a file too large",
       [](const fs::path& d) {
         WriteFile(d / "getui_t.yaml", "title: one\n");
         // One byte over the limit: 16 << 20 is 16777216, and the file becomes 16777217 bytes
         // long. The size reported by fstat is enough to refuse it before any read.
         fs::resize_file(d / "getui_t.yaml", watchconf::kMaxFileBytes + 1);
       },
       "read DIR/getui_t.yaml: larger than 16777216 bytes"},
      {"a name that is a path",
       [](const fs::path& d) {
         // With getui_x present, getui_x/../other would lead to other.yaml if it were joined to
         // the directory. The refusal must therefore come from the check of the name, not from a
         // missing file.
         fs::create_directory(d / "getui_x");
         WriteFile(d / "other.yaml", "title: one\n");
       },
       "invalid config file name \"getui_x/../other\": not a plain file name", "getui_x/../other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory per case, so a file left by an earlier case cannot be found by a later one.
    fs::path dir = root_ / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    c.make(dir);
    OpenCaptures();
    status_ = 0;
    auto opts = Opts();
    opts.dir = dir.string();
    auto watcher = watchconf::Register(c.name, shared_.Fill(), opts);
    EXPECT_EQ(watcher, nullptr);
    EXPECT_EQ(status_, 1);
    std::string reason = c.reason;
    // The directory is known only at run time. The case with the bad name has no DIR in its reason
    // and is left as it is.
    if (auto at = reason.find("DIR"); at != std::string::npos) reason.replace(at, 3, dir.string());
    std::string err = Err();
    // Searching backwards from position 0 matches only at the start, so the parser's own wording
    // after the prefix stays free.
    EXPECT_EQ(err.rfind("Fatal error reading common config file: " + reason, 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    EXPECT_EQ(Out(), "");
    // Register fills only after the file has parsed, so a failed start leaves the caller's record
    // untouched.
    EXPECT_EQ(shared_.Fills(), 0);
  }
}

// The package never ends the process itself: without a way out the caller gets null, after the
// fatal line.
TEST_F(WatchconfTest, WithoutAWayOutRegisterReturnsNull) {
  OpenCaptures();
  watchconf::Options options = Opts();
  options.exit = nullptr;
  EXPECT_EQ(watchconf::Register("getui_none", shared_.Fill(), options), nullptr);
  EXPECT_EQ(Err().rfind("Fatal error reading common config file: ", 0), 0u) << Err();
}

using WatchconfDeathTest = WatchconfTest;

// The way out the worker hands over: the process ends after the fatal line has been written.
watchconf::Options endingTheProcess() {
  // The output streams stay the process's own, since EXPECT_EXIT matches the child's standard
  // error and not the capture files.
  watchconf::Options options;
  options.exit = [](int status) {
    // _Exit does not flush stdio buffers, so a fatal line still held in one would be lost without
    // this.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return options;
}

TEST_F(WatchconfDeathTest, MissingFileEndsTheProcess) {
  EXPECT_EXIT((void)watchconf::Register("getui_none", shared_.Fill(), endingTheProcess()),
              ::testing::ExitedWithCode(1),
              "^Fatal error reading common config file: Config File \"getui_none\" Not Found in "
              "\"\\[/.*\\]\"\n$");
}

TEST_F(WatchconfDeathTest, WatchThatCannotBeSetUpEndsTheProcess) {
  // The file has to exist for Register to get past the search, which calls stat and opens nothing.
  // inotify_init1 is then the call that finds no descriptor free.
  WriteFile(Path(), kFirst);
  // The statement runs in a child process, so the lowered limit does not reach the other tests.
  // The limit is one above the highest descriptor allowed: if 5 is the lowest free one, a limit of
  // 5 permits only 0 to 4.
  EXPECT_EXIT(
      {
        // No descriptor can be opened any more: the lowest free one is at the limit.
        int lowest = ::open("/dev/null", O_RDONLY);
        ::close(lowest);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        (void)watchconf::Register("getui_t", shared_.Fill(), endingTheProcess());
      },
      ::testing::ExitedWithCode(1), "^inotify_init1: Too many open files\n$");
}

TEST_F(WatchconfTest, ExtensionsAreTriedInOrder) {
  // EXT is replaced by the file's own extension, so the title tells which file was read.
  const std::string yaml = "Title: from EXT\nContent: {\"1\": a, \"2\": b}\n";
  const std::string json = R"({"Title": "from json", "Content": {"1": "a", "2": "b"}})";
  struct Case {
    std::vector<std::string> present;
    std::string chosen;
  };
  // Each row drops the extension that won the row before, which shows the next one in order taking
  // over.
  const Case cases[] = {
      {{"yaml", "yml", "json"}, "yaml"},
      {{"yml", "json"}, "yml"},
      {{"json"}, "json"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    fs::path dir = root_ / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    for (const auto& ext : c.present) {
      std::string text = ext == "json" ? json : yaml;
      if (ext != "json") text.replace(text.find("EXT"), 3, ext);
      WriteFile(dir / ("getui_t." + ext), text);
    }
    // The previous case's watcher ended with its scope, so nothing fills the record between this
    // reset and Register.
    shared_.Reset();
    auto opts = Opts();
    opts.dir = dir.string();
    auto watcher = watchconf::Register("getui_t", shared_.Fill(), opts);
    ASSERT_NE(watcher, nullptr) << Err();
    EXPECT_EQ(watcher->Path(), (dir / ("getui_t." + c.chosen)).string());
    Settings got = shared_.Copy();
    EXPECT_EQ(got.Title, "from " + c.chosen);
    EXPECT_EQ(got.Content, (std::map<int64_t, std::string>{{1, "a"}, {2, "b"}}));
  }
}

TEST_F(WatchconfTest, StartupFillsAndPrintsWithoutSecrets) {
  WriteFile(Path(), R"(Title: Hello
content:
  "1": first
  "2": second
PeopleMaxOnce: many
VelPushData:
  1001-0: {AppID: app1001, Secret: s3cr3t-1001}
  0-0: {appid: app0, SECRET: s3cr3t-0}
Data:
  Pack1: {PackName: p, AppID: g1, Secret: s3cr3t-g, MasterSecret: s3cr3t-m}
)");
  Start();
  EXPECT_EQ(watcher_->Path(), Path().string());

  Settings got = shared_.Copy();
  EXPECT_EQ(got.Title, "Hello");
  EXPECT_EQ(got.Content, (std::map<int64_t, std::string>{{1, "first"}, {2, "second"}}));
  EXPECT_EQ(got.VelPushData["1001-0"].AppID, "app1001");
  EXPECT_EQ(got.VelPushData["1001-0"].Secret, "s3cr3t-1001");
  EXPECT_EQ(got.VelPushData["0-0"].Secret, "s3cr3t-0");
  // The value that does not fit is skipped, while the others in the same tree were applied.
  EXPECT_EQ(got.PeopleMaxOnce, 0);

  // The value that does not fit is reported, then the whole tree, keys lower-cased.
  std::string out = Out();
  // Settings has no field for Data, but the printout walks the tree and not the record, so Data
  // appears with its secrets masked.
  const std::string setting =
      "【 getui_t 】setting: map[content:map[1:first 2:second] "
      "data:map[pack1:map[appid:g1 mastersecret:*** packname:p secret:***]] peoplemaxonce:many "
      "title:Hello velpushdata:map[0-0:map[appid:app0 secret:***] 1001-0:map[appid:app1001 "
      "secret:***]]]";
  EXPECT_EQ(out.rfind("configuration crawVal err: ", 0), 0u) << out;
  EXPECT_NE(out.find("PeopleMaxOnce"), std::string::npos) << out;
  ASSERT_GE(out.size(), setting.size());
  // Only the end is compared, because the fill error printed before it carries the decoder's own
  // wording.
  EXPECT_EQ(out.substr(out.size() - setting.size()), setting);
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  EXPECT_EQ(Err(), "");
}

TEST_F(WatchconfTest, EditsAreApplied) {
  WriteFile(Path(), kFirst);
  Start();
  WriteFile(Path(), "title: two\nvelpushdata:\n  0-0: {appid: app0-new, secret: s3cr3t-new}\n");
  ASSERT_TRUE(WaitForTitle("two"));

  Settings got = shared_.Copy();
  EXPECT_EQ(got.VelPushData["0-0"].AppID, "app0-new");
  // Gone from the file, kept until the next start.
  EXPECT_EQ(got.VelPushData["1001-0"].AppID, "app1001");

  // A reload prints before it fills, so the line is already out once the new title is seen. It
  // lists only 0-0: the tree is replaced as a whole, while the record merges.
  std::string out = Out();
  EXPECT_NE(out.find("configuration changes file src: " + Path().string() +
                     ", data: map[title:two velpushdata:map[0-0:map[appid:app0-new secret:***]]]"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  EXPECT_TRUE(watcher_->Watching());
}

TEST_F(WatchconfTest, InvalidEditKeepsThePreviousSettings) {
  WriteFile(Path(), kFirst);
  Start();
  WriteFile(Path(), "title: [two\n");
  // The title does not change here, so the count is awaited instead: 1 from Register, 2 once the
  // failed re-read has filled again from the kept tree.
  ASSERT_TRUE(WaitFor([&] { return shared_.Fills() >= 2; }));
  EXPECT_EQ(shared_.Copy().Title, "one");

  std::string err = Err();
  EXPECT_NE(err.find("parse " + Path().string() + ": yaml:"), std::string::npos) << err;
  // The reload still runs, with the tree read before.
  std::string out = Out();
  EXPECT_NE(out.find("configuration changes file src: " + Path().string() +
                     ", data: map[title:one velpushdata:"),
            std::string::npos)
      << out;

  // A parse failure does not end the watch, so the next good edit is picked up.
  WriteFile(Path(), "title: three\n");
  EXPECT_TRUE(WaitForTitle("three"));
}

// A secret cut by a fault, in either form of the file, at start and in an edit: the line
// about it names the file, the position and the fault, never the text read.
TEST_F(WatchconfTest, SecretCutByAFaultIsInNoOutput) {
  struct Form {
    std::string ext;
    std::string before;
    std::string after;
  };
  const Form forms[] = {
      {"json", R"({"title": "two", "velpushdata": {"0-0": {"appid": "a", "secret": ")", "}}}"},
      {"yaml", "title: two\nvelpushdata:\n  0-0: {appid: a, secret: \"", "}\n"},
  };
  int n = 0;
  for (const auto& form : forms) {
    for (const auto& fault : secretfaults::Faults()) {
      SCOPED_TRACE(form.ext + ", " + fault.name);
      const std::string text = secretfaults::Document(fault, form.before, form.after);
      fs::path dir = root_ / ("case" + std::to_string(n++));
      fs::create_directory(dir);
      const fs::path path = dir / ("getui_t." + form.ext);
      OpenCaptures();
      shared_.Reset();
      auto opts = Opts();
      opts.dir = dir.string();

      WriteFile(path, text);
      status_ = 0;
      auto refused = watchconf::Register("getui_t", shared_.Fill(), opts);
      // The form of the error line is checked only if Register refuses the text. The search for
      // leaked text at the end covers both registrations, since the captures are not reopened
      // between them.
      if (refused == nullptr) {
        EXPECT_EQ(status_, 1);
        EXPECT_NE(Err().find("parse " + path.string() + ": " + form.ext + ": "), std::string::npos)
            << Err();
        EXPECT_NE(Err().find(", column "), std::string::npos) << Err();
      }
      // If the text was accepted, its watcher must stop here, or it would fill the same record
      // alongside the next one and upset the count.
      refused.reset();

      WriteFile(path, R"({"title": "one"})");
      if (form.ext == "yaml") WriteFile(path, "title: one\n");
      auto watcher = watchconf::Register("getui_t", shared_.Fill(), opts);
      ASSERT_NE(watcher, nullptr) << Err();
      // Taken after Register because both registrations may have filled; the wait is for one fill
      // more than this.
      const int fills = shared_.Fills();
      WriteFile(path, text);
      ASSERT_TRUE(WaitFor([&] { return shared_.Fills() > fills; }));
      // Joins the thread before the captures are read, so anything it prints after the fill is in
      // them.
      watcher.reset();
      EXPECT_FALSE(secretfaults::Holds(Err())) << Err();
      EXPECT_FALSE(secretfaults::Holds(Out())) << Out();
    }
  }
}

TEST_F(WatchconfTest, RemovalEndsWatching) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> remove;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    watcher_.reset();
    shared_.Reset();
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    WriteFile(Path(), kFirst);
    auto opts = Opts();
    opts.moveGrace = 50ms;
    Start(opts);

    c.remove(Path());
    ASSERT_TRUE(WaitFor([&] { return !watcher_->Watching(); }));
    WriteFile(Path(), "title: again\n");
    // The absence of a reload cannot be waited for, so this leaves time for a wrong one to show
    // itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shared_.Copy().Title, "one");
    // The single fill is the one made by Register.
    EXPECT_EQ(shared_.Fills(), 1);
    EXPECT_EQ(Err(), "");
  }
}

TEST_F(WatchconfTest, FileMovedAwayIsReadAgainWhenItComesBack) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& aside)> comeBack;
  };
  const Case cases[] = {
      {"edited copy moved back",
       [](const fs::path& file, const fs::path& aside) {
         WriteFile(aside, "title: back\n");
         fs::rename(aside, file);
       }},
      {"created anew",
       [](const fs::path& file, const fs::path&) { WriteFile(file, "title: back\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    watcher_.reset();
    shared_.Reset();
    // A directory of its own per case: the logger keeps its day file open.
    const fs::path log = root_ / ("log-" + std::to_string(&c - cases));
    // The warning goes through the logger and not to options.err, so the logger is pointed at a
    // directory the test can read.
    logs::Init(log.string(), "t", logs::kInfo, true);
    WriteFile(Path(), kFirst);
    auto opts = Opts();
    opts.moveGrace = 50ms;
    Start(opts);

    const fs::path aside = dir_ / "getui_t.yaml.bak";
    // The watched name gets a moved-from event, which starts the 50 ms. The moved-to event carries
    // the .bak name and is skipped, and the path no longer resolves, so nothing is re-read yet.
    fs::rename(Path(), aside);
    auto logText = [&] {
      std::string text;
      if (fs::exists(log)) {
        for (const auto& e : fs::directory_iterator(log)) text += ReadFile(e.path());
      }
      return text;
    };
    ASSERT_TRUE(WaitFor([&] {
      (void)logs::Flush(1s);
      return logText().find("[WRN]") != std::string::npos;
    }));
    EXPECT_NE(logText().find("settings file " + Path().string() +
                             " moved away and not back within 50 ms"),
              std::string::npos)
        << logText();
    EXPECT_TRUE(watcher_->Watching());
    EXPECT_EQ(shared_.Copy().Title, "one");

    c.comeBack(Path(), aside);
    ASSERT_TRUE(WaitForTitle("back"));
    // A second edit shows that the watch itself went on, beyond the one re-read on return.
    WriteFile(Path(), "title: edited\n");
    EXPECT_TRUE(WaitForTitle("edited"));
    EXPECT_EQ(shared_.Copy().VelPushData["1001-0"].AppID, "app1001");
    EXPECT_EQ(Err(), "");
    // In the first case the file was already renamed back; removing a missing path is no error.
    fs::remove(aside);
  }
  // Turns the logger away from this test's directory, which TearDown deletes.
  logs::Init(logs::kDefaultDir, logs::kDefaultFile, logs::kDefaultLevel, false);
}

TEST_F(WatchconfTest, EditorSavesAreFollowed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&, std::string_view)> save;
  };
  const Case cases[] = {
      {"written aside and renamed over",
       [](const fs::path& p, std::string_view text) {
         // The temporary name does not match the watched one, so writing it causes no re-read; the
         // rename over the settings file does.
         fs::path tmp = p.parent_path() / ".getui_t.yaml.tmp";
         WriteFile(tmp, text);
         fs::rename(tmp, p);
       }},
      {"renamed aside and written anew",
       [](const fs::path& p, std::string_view text) {
         // The moved-from event starts the grace period, the creation that follows cancels it, and
         // the close after writing causes the re-read.
         fs::rename(p, p.string() + "~");
         WriteFile(p, text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    watcher_.reset();
    shared_.Reset();
    WriteFile(Path(), kFirst);
    auto opts = Opts();
    // Shorter than the 1 s sleep below, so a grace period left running would expire within the
    // test.
    opts.moveGrace = 500ms;
    Start(opts);

    c.save(Path(), "title: two\n");
    ASSERT_TRUE(WaitForTitle("two"));
    // Past the grace for a file moved away, the new file is still followed.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(watcher_->Watching());
    WriteFile(Path(), "title: three\n");
    EXPECT_TRUE(WaitForTitle("three"));
  }
}

TEST_F(WatchconfTest, SymlinkSwapIsFollowed) {
  // The layout of a mounted ConfigMap: the file links into "..data", itself a link to the
  // current version's directory, swapped by renaming a new link over it.
  auto version = [&](const std::string& v, std::string_view text) {
    fs::create_directory(dir_ / v);
    WriteFile(dir_ / v / "getui_t.yaml", text);
    // The target is relative and resolves from the directory holding the link, as it still does
    // after the rename.
    fs::create_directory_symlink(v, dir_ / "..data_tmp");
    fs::rename(dir_ / "..data_tmp", dir_ / "..data");
  };
  version("..v1", kFirst);
  fs::create_symlink("..data/getui_t.yaml", Path());
  Start();
  EXPECT_EQ(shared_.Copy().Title, "one");

  // The events name ..data and not the settings file. The re-read comes from comparing resolved
  // paths: ..v1/getui_t.yaml at the last read, ..v2/getui_t.yaml now.
  version("..v2", "title: two\n");
  ASSERT_TRUE(WaitForTitle("two"));
  // Deleting the old version must not count as deleting the settings file: the event carries
  // another name, and the path already resolves into ..v2.
  fs::remove_all(dir_ / "..v1");
  version("..v3", "title: three\n");
  EXPECT_TRUE(WaitForTitle("three"));
  EXPECT_TRUE(watcher_->Watching());
  EXPECT_EQ(shared_.Copy().VelPushData["1001-0"].AppID, "app1001");
}

}  // namespace
