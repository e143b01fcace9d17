// The process-wide objects a package keeps (the settings and their getters, the Redis and MySQL
// slots, the configuration client) are filled, read and emptied only by their own package and
// the worker's entry, which owns what they hold; any other package is handed what it uses.
// Tests, fakes and benchmarks are free. The other side, that no package offers the others a
// process-wide object beyond the few named there, is layers_test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Who may reach whose process-wide objects, beside the package itself.
const std::string kEntry = "cmd/kafkasub/pushworker";
const std::vector<std::string> kFree = {"testing", "tests", "bench"};

// Each package folder with the accessors of its process-wide objects.
const std::map<std::string, std::vector<std::string>> kAccessors = {
    {"config",
     {"Current", "VelClients", "GetuiConf", "FillGetuiConf", "GetLog", "GetKafka", "GetMysql",
      "GetRedis", "GetRedis8", "GetBrand"}},
    {"pkg/redis", {"DefaultClient", "Client8", "Init", "Close"}},
    {"pkg/dbx", {"DB", "ConnMySQL", "Close"}},
    {"lib/apollo",
     {"DefaultClient", "Start", "StartWithConf", "StartWithConfFile", "StartAndUnmarshal",
      "StartAndUnmarshalOnChange"}},
};

// The namespace of each package folder: its last name.
std::string namespaceOf(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

bool isSource(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".h" || ext == ".cpp";
}

bool isTestSource(const std::string& rel) {
  static const std::regex test("(^|/)(fuzz|testdata)/|_test\\.(cpp|h)$");
  return std::regex_search(rel, test);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every call of another package's accessor outside the entry, one line each with file and line.
std::vector<std::string> checkProcessWide(const fs::path& root) {
  std::vector<std::string> problems;
  std::vector<std::pair<std::string, std::regex>> calls;
  for (const auto& [folder, names] : kAccessors) {
    std::string alternatives;
    for (const std::string& n : names) alternatives += (alternatives.empty() ? "" : "|") + n;
    calls.emplace_back(folder, std::regex("\\b" + namespaceOf(folder) + "::(" + alternatives +
                                          ")\\s*(<[^>]*>)?\\s*\\("));
  }
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory() &&
        (rel.starts_with("build") || rel.starts_with(".") ||
         std::any_of(kFree.begin(), kFree.end(), [&](const std::string& f) { return rel == f; }) ||
         rel == kEntry)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && isSource(it->path()) && !isTestSource(rel)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string rel = fs::relative(file, root).generic_string();
    std::istringstream in(readFile(file));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      // What a comment says is no call.
      const std::string code = line.substr(0, line.find("//"));
      for (const auto& [folder, call] : calls) {
        if (under(rel, folder)) continue;
        std::smatch m;
        if (!std::regex_search(code, m, call)) continue;
        problems.push_back(rel + ":" + std::to_string(number) + ": " + m[0].str() +
                           "): a process-wide object of " + folder +
                           ", which only it and the worker's entry reach; have the worker hand "
                           "it in");
      }
    }
  }
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(ProcessWide, OnlyTheirOwnPackageAndTheEntryReachThem) {
  const auto problems = checkProcessWide(PW_SOURCE_DIR);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The check itself, on a small tree.
TEST(ProcessWide, ReportsEachCallFromAnotherPackageWithItsLine) {
  const fs::path root =
      fs::temp_directory_path() /
      ("process_wide_test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(root);
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  struct Case {
    std::string what;
    std::string file;
    std::string text;
    std::string expected;  // empty: nothing to report
  } cases[] = {
      {"its own package", "pkg/redis/client.cpp", "auto c = redis::DefaultClient();\n", ""},
      {"the entry", "cmd/kafkasub/pushworker/worker.cpp", "auto c = redis::Client8();\n", ""},
      {"a test", "internal/x/x_test.cpp", "config::Current().Take();\n", ""},
      {"a comment", "internal/x/x.cpp", "// the pool (dbx::DB())\n", ""},
      {"a name that only begins the same", "internal/x/x.cpp", "dbx::DBName();\n", ""},
      {"a handler", "internal/x/x.cpp", "int a;\nauto db = dbx::DB();\n",
       "internal/x/x.cpp:2: dbx::DB(): a process-wide object of pkg/dbx"},
      {"config re-making a client", "config/config.cpp",
       "  auto e = redis::Init(r.Addr, r.Password);\n",
       "config/config.cpp:1: redis::Init(): a process-wide object of pkg/redis"},
      {"the configuration client", "config/config.cpp",
       "record::Error err = apollo::StartAndUnmarshal(rec);\n",
       "config/config.cpp:1: apollo::StartAndUnmarshal(): a process-wide object of lib/apollo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.file, c.text);
    const auto problems = checkProcessWide(root);
    if (c.expected.empty()) {
      EXPECT_TRUE(problems.empty()) << joined(problems);
    } else {
      ASSERT_EQ(problems.size(), 1u) << joined(problems);
      EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    }
    fs::remove(root / c.file);
  }
  fs::remove_all(root);
}

}  // namespace
