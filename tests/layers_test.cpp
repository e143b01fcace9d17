// Every include of the worker's own sources keeps to the layer table of README.md and to the
// dependencies each package declares in the build; tests, fakes and benchmarks are free.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Folders whose sources may include anything: they test or measure the layers.
const std::vector<std::string> kFree = {"testing", "tests", "bench"};

struct Package {
  std::string name;
  std::set<std::string> publicDeps;
  std::set<std::string> privateDeps;
};

struct Layer {
  size_t rank = 0;
  std::string name;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// The layer of every folder the Layout section's table names, lowest row first. Text in
// parentheses describes a folder and is not one.
std::map<std::string, Layer> parseLayerTable(const std::string& readme, std::string& problem) {
  std::map<std::string, Layer> layers;
  std::istringstream in(readme);
  std::string line;
  bool inLayout = false;
  bool inTable = false;
  size_t rank = 0;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      if (inTable) break;
      inLayout = line == "## Layout";
      continue;
    }
    if (!inLayout) continue;
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    if (!inTable) {  // the header row
      inTable = true;
      continue;
    }
    if (line.find("---") != std::string::npos) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) cells.push_back(cell);
    if (cells.size() < 2) continue;
    std::string name = std::regex_replace(cells[0], std::regex("^\\s+|\\s+$"), "");
    std::string folders = std::regex_replace(cells[1], std::regex("\\([^)]*\\)"), "");
    std::regex quoted("`([^`]+)`");
    for (auto it = std::sregex_iterator(folders.begin(), folders.end(), quoted);
         it != std::sregex_iterator(); ++it) {
      layers[(*it)[1]] = Layer{rank, name};
    }
    ++rank;
  }
  if (layers.empty()) problem = "README.md: no layer table in the \"## Layout\" section";
  return layers;
}

// package_graph.txt: "<folder> <name> public: <targets...> private: <targets...>" per line.
std::map<std::string, Package> parseGraph(const std::string& graph) {
  std::map<std::string, Package> packages;
  std::istringstream in(graph);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string folder;
    Package p;
    if (!(words >> folder >> p.name)) continue;
    std::set<std::string>* into = nullptr;
    for (std::string word; words >> word;) {
      if (word == "public:") {
        into = &p.publicDeps;
      } else if (word == "private:") {
        into = &p.privateDeps;
      } else if (into != nullptr) {
        into->insert(word);
      }
    }
    packages[folder] = p;
  }
  return packages;
}

bool isTestSource(const std::string& rel) {
  static const std::regex test("(^|/)(fuzz|testdata)/|_test\\.(cpp|h)$");
  return std::regex_search(rel, test);
}

bool isSource(const fs::path& path) {
  auto ext = path.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc";
}

// The package folder an included path lies in: the longest one it is under.
std::string ownerOf(const std::string& include, const std::map<std::string, Package>& packages) {
  std::string owner;
  for (const auto& [folder, p] : packages) {
    if (under(include, folder) && folder.size() > owner.size()) owner = folder;
  }
  return owner;
}

// Every breach, one line each, naming the file and line (or the build file) and the rule.
std::vector<std::string> checkLayers(const fs::path& root, const std::string& graphText) {
  std::vector<std::string> problems;
  std::string problem;
  auto layers = parseLayerTable(readFile(root / "README.md"), problem);
  if (!problem.empty()) return {problem};
  auto packages = parseGraph(graphText);
  std::map<std::string, std::string> folderOfName;
  for (const auto& [folder, p] : packages) folderOfName[p.name] = folder;

  for (const auto& [folder, layer] : layers) {
    if (packages.count(folder) == 0) {
      problems.push_back("README.md: the layer table names `" + folder +
                         "`, which is no package (no pw_package in " + folder +
                         "/CMakeLists.txt)");
    }
  }
  for (const auto& [folder, p] : packages) {
    const std::string& dir = folder;
    bool free = std::any_of(kFree.begin(), kFree.end(), [&](const std::string& f) {
      return dir == f || under(dir, f);
    });
    if (!free && layers.count(folder) == 0) {
      problems.push_back(folder + ": package `" + p.name +
                         "` is in no layer of README.md's Layout table");
    }
  }

  static const std::regex includeLine(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const auto& [folder, layer] : layers) {
    auto pkg = packages.find(folder);
    if (pkg == packages.end() || !fs::is_directory(root / folder)) continue;
    const Package& own = pkg->second;
    std::set<std::string> includedByHeaders;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root / folder);
         it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root).generic_string();
      if (it->is_directory() && packages.count(rel) != 0) {
        it.disable_recursion_pending();  // a package of its own, checked on its own
        continue;
      }
      if (it->is_regular_file() && isSource(it->path()) && !isTestSource(rel)) {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::string rel = fs::relative(file, root).generic_string();
      bool header = file.extension() == ".h" || file.extension() == ".hpp";
      std::istringstream in(readFile(file));
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, includeLine)) continue;
        std::string inc = m[1];
        std::string where = rel + ":" + std::to_string(number) + ": #include \"" + inc + "\": ";
        if (inc.find("..") != std::string::npos || !fs::is_regular_file(root / inc)) {
          problems.push_back(where + "names no file from the repository root");
          continue;
        }
        std::string target = ownerOf(inc, packages);
        if (target == folder) continue;
        auto targetLayer = layers.find(target);
        if (targetLayer == layers.end()) {
          problems.push_back(where + "lies in no layer of README.md's Layout table, which "
                             "names every folder the worker's own sources may include");
          continue;
        }
        const std::string& dep = packages.at(target).name;
        if (targetLayer->second.rank > layer.rank) {
          problems.push_back(where + layer.name + " (" + folder + ") may not include " +
                             targetLayer->second.name + " (" + target +
                             "): a package includes only its own layer and those below it");
          continue;
        }
        bool isPublic = own.publicDeps.count(dep) != 0;
        if (!isPublic && own.privateDeps.count(dep) == 0) {
          problems.push_back(where + "`" + own.name + "` does not declare `" + dep +
                             "` in DEPS or PRIVATE_DEPS of " + folder + "/CMakeLists.txt");
          continue;
        }
        if (header) {
          includedByHeaders.insert(dep);
          if (!isPublic) {
            problems.push_back(where + "a header uses `" + dep + "`, so it belongs in DEPS, not "
                               "PRIVATE_DEPS, of " + folder + "/CMakeLists.txt");
          }
        }
      }
    }
    for (const auto& dep : own.publicDeps) {
      if (folderOfName.count(dep) != 0 && includedByHeaders.count(dep) == 0) {
        problems.push_back(folder + "/CMakeLists.txt: no header of `" + own.name +
                           "` includes `" + dep + "`, so it belongs in PRIVATE_DEPS, not DEPS");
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

TEST(Layers, TheWorkersIncludesKeepToTheLayerTableAndTheDeclaredDependencies) {
  std::string graph = readFile(PW_PACKAGE_GRAPH);
  ASSERT_FALSE(graph.empty()) << PW_PACKAGE_GRAPH << " is missing or empty; configure again";
  auto problems = checkLayers(PW_SOURCE_DIR, graph);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The check itself, on small trees: each case must be reported, naming file, line and rule.
class LayersCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("layers_test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    write("README.md",
          "# x\n\n## Layout\n\n| layer | folders |\n|---|---|\n"
          "| libraries | `lib/a` (the base, not `lib/q`), `lib/b` |\n"
          "| packages | `pkg/c` |\n\nBeside them: `testing/`.\n\n## Next\n\n| a | b |\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }

  fs::path root_;
};

TEST_F(LayersCheck, ReportsEachBreachWithItsLine) {
  const std::string graph =
      "lib/a a public: private: \n"
      "lib/b b public: a private: \n"
      "pkg/c c public: b private: a\n"
      "testing t public: c private: \n";
  struct Case {
    std::string what;
    std::string file;
    std::string text;
    std::string expected;  // empty: nothing to report
  };
  const std::vector<Case> cases = {
      {"own layer, declared in DEPS", "lib/b/b.h", "#include \"lib/a/a.h\"\n", ""},
      {"own package", "lib/a/a.cpp", "#include \"lib/a/a.h\"\n", ""},
      {"a test source includes anything", "lib/a/a_test.cpp", "#include \"pkg/c/c.h\"\n", ""},
      {"a fuzz target includes anything", "lib/a/fuzz/f.cpp", "#include \"testing/t.h\"\n", ""},
      {"a private dependency from a source", "pkg/c/c.cpp",
       "#include \"pkg/c/c.h\"\n#include \"lib/a/a.h\"\n", ""},
      {"upward", "lib/a/a.cpp", "#include <string>\n  #  include \"pkg/c/c.h\"\n",
       "lib/a/a.cpp:2: #include \"pkg/c/c.h\": libraries (lib/a) may not include packages (pkg/c)"},
      {"undeclared", "lib/a/a.cpp", "#include \"lib/b/b.h\"\n",
       "lib/a/a.cpp:1: #include \"lib/b/b.h\": `a` does not declare `b`"},
      {"outside every layer", "pkg/c/c.cpp", "#include \"testing/t.h\"\n",
       "pkg/c/c.cpp:1: #include \"testing/t.h\": lies in no layer"},
      {"not from the root", "lib/b/b.cpp", "#include \"b.h\"\n",
       "lib/b/b.cpp:1: #include \"b.h\": names no file from the repository root"},
      {"a private dependency in a header", "pkg/c/c.h",
       "#include \"lib/b/b.h\"\n#include \"lib/a/a.h\"\n",
       "pkg/c/c.h:2: #include \"lib/a/a.h\": a header uses `a`, so it belongs in DEPS"},
  };
  write("lib/a/a.h", "");
  write("lib/b/b.h", "#include \"lib/a/a.h\"\n");
  write("pkg/c/c.h", "#include \"lib/b/b.h\"\n");
  write("testing/t.h", "#include \"pkg/c/c.h\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = readFile(root_ / c.file);
    write(c.file, c.text);
    auto problems = checkLayers(root_, graph);
    if (c.expected.empty()) {
      EXPECT_TRUE(problems.empty()) << joined(problems);
    } else {
      ASSERT_EQ(problems.size(), 1u) << joined(problems);
      EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    }
    write(c.file, before);
  }
}

TEST_F(LayersCheck, ReportsTheTableAndTheBuildDrifting) {
  write("lib/a/a.h", "");
  write("lib/b/b.h", "");
  write("pkg/c/c.h", "");
  write("pkg/d/d.h", "");
  struct Case {
    std::string what;
    std::string graph;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a package the table leaves out",
       "lib/a a public: private: \nlib/b b public: private: \npkg/c c public: private: \n"
       "pkg/d d public: private: \n",
       "pkg/d: package `d` is in no layer of README.md's Layout table"},
      {"a folder of the table that is no package",
       "lib/a a public: private: \npkg/c c public: private: \n",
       "README.md: the layer table names `lib/b`, which is no package"},
      {"a public dependency no header uses",
       "lib/a a public: private: \nlib/b b public: a private: \npkg/c c public: private: \n",
       "lib/b/CMakeLists.txt: no header of `b` includes `a`, so it belongs in PRIVATE_DEPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto problems = checkLayers(root_, c.graph);
    ASSERT_EQ(problems.size(), 1u) << joined(problems);
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
  }
}

}  // namespace
