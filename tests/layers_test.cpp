// Every include of the worker's own sources keeps to the layer table of README.md and to the
// dependencies each package declares in the build; tests, fakes and benchmarks are free. And no
// package offers the others a process-wide object: whatever a part uses is handed to it by the
// worker that owns it, except for the few objects of the allow list below.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Folders whose sources may include anything: they test or measure the layers.
const std::vector<std::string> kFree = {"testing", "tests", "bench"};

// The dependency sets hold target names as the graph file writes them, not folders. The folder is
// the key under which parseGraph stores the package.
struct Package {
  std::string name;
  std::set<std::string> publicDeps;
  std::set<std::string> privateDeps;
};

// rank counts the table's rows from 0 at the top. A package may include its own rank and smaller
// ones.
struct Layer {
  size_t rank = 0;
  std::string name;
};

// A file that cannot be opened reads as "". Callers count on this: a missing README.md is reported
// as having no table, and the tests below take "" for a file that did not exist.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strictly inside the folder: "lib/a/x.h" is under "lib/a", but "lib/a" itself and "lib/ab/x.h"
// are not, because a slash must follow the folder's name.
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
      // The next heading ends the table. Before the table starts, another heading merely closes
      // the section, and rows below it are passed over.
      if (inTable) break;
      inLayout = line == "## Layout";
      continue;
    }
    if (!inLayout) continue;
    if (line.rfind("|", 0) != 0) {
      // The first line without a leading bar ends the table, so a second table in the section is
      // not read.
      if (inTable) break;
      continue;
    }
    if (!inTable) {  // the header row
      inTable = true;
      continue;
    }
    if (line.find("---") != std::string::npos) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar makes cells[0] the layer's name; otherwise the split would begin
    // with an empty cell.
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) cells.push_back(cell);
    if (cells.size() < 2) continue;
    std::string name = std::regex_replace(cells[0], std::regex("^\\s+|\\s+$"), "");
    // Parentheses go before the backquotes are searched. From "`lib/a` (the base, not `lib/q`),
    // `lib/b`" this leaves lib/a and lib/b.
    std::string folders = std::regex_replace(cells[1], std::regex("\\([^)]*\\)"), "");
    std::regex quoted("`([^`]+)`");
    for (auto it = std::sregex_iterator(folders.begin(), folders.end(), quoted);
         it != std::sregex_iterator(); ++it) {
      // All folders of a row share its rank. A folder named in two rows keeps the later one.
      layers[(*it)[1]] = Layer{rank, name};
    }
    // Reached for real rows only; the header, the separator line and rows with fewer than two
    // cells use up no rank.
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
    // Blank lines and lines with a single word are skipped.
    if (!(words >> folder >> p.name)) continue;
    // Points at the set that the last marker opened; words before the first marker go nowhere.
    // "lib/b b public: a private:" gives folder lib/b, name b and the one public dependency a.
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
  // Matches a fuzz or testdata folder anywhere in the path, or a file name ending in _test.cpp or
  // _test.h: lib/a/fuzz/f.cpp and lib/a/a_test.cpp, but not lib/a/a.cpp.
  static const std::regex test("(^|/)(fuzz|testdata)/|_test\\.(cpp|h)$");
  return std::regex_search(rel, test);
}

bool isSource(const fs::path& path) {
  auto ext = path.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc";
}

// The package folder an included path lies in: the longest one it is under.
std::string ownerOf(const std::string& include, const std::map<std::string, Package>& packages) {
  // The longest match lets a package nested in another's folder own its files. If none matches,
  // the result is "", which is no key of the layer table, so checkLayers reports the include as
  // outside the layers.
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
  // Without a table every package would be reported as missing from it, so this one problem stands
  // alone.
  if (!problem.empty()) return {problem};
  auto packages = parseGraph(graphText);
  // Tells a dependency that is a package of the graph from any other target; the DEPS check at the
  // end judges only the former.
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
    // The lambda captures this reference instead of the structured binding, which C++17 does not
    // let a lambda capture.
    const std::string& dir = folder;
    bool free = std::any_of(kFree.begin(), kFree.end(), [&](const std::string& f) {
      return dir == f || under(dir, f);
    });
    if (!free && layers.count(folder) == 0) {
      problems.push_back(folder + ": package `" + p.name +
                         "` is in no layer of README.md's Layout table");
    }
  }

  // Spaces are allowed before and after the #. Includes in angle brackets do not match, so system
  // and library headers written that way are not judged.
  static const std::regex includeLine(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const auto& [folder, layer] : layers) {
    auto pkg = packages.find(folder);
    // A table folder without a package was reported above; there are no declared dependencies to
    // hold its files against.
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
    // Directory iteration has no fixed order; sorting makes the report the same on each run.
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
        // Includes are written from the repository root. One containing ".." is refused even if it
        // would lead to a file.
        if (inc.find("..") != std::string::npos || !fs::is_regular_file(root / inc)) {
          problems.push_back(where + "names no file from the repository root");
          continue;
        }
        std::string target = ownerOf(inc, packages);
        // Files of the same package may include each other without declaring anything.
        if (target == folder) continue;
        auto targetLayer = layers.find(target);
        if (targetLayer == layers.end()) {
          problems.push_back(where + "lies in no layer of README.md's Layout table, which "
                             "names every folder the worker's own sources may include");
          continue;
        }
        // at() cannot throw here: an empty target has already left through the layer check, and
        // any other target is a key of packages.
        const std::string& dep = packages.at(target).name;
        // Equal ranks pass. With lib/a at 0 and pkg/c at 1, an include from lib/a of pkg/c is
        // refused as 1 > 0, while the other direction goes on to the dependency check.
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
          // Leaving here keeps it to one problem per include: an undeclared dependency is not
          // reported a second time as a wrongly private one.
          continue;
        }
        if (header) {
          // Noted even if the dependency is declared private, as this records what the headers
          // use, not what is allowed.
          includedByHeaders.insert(dep);
          // Whoever includes this header needs the dependency as well, and only DEPS passes it on.
          if (!isPublic) {
            problems.push_back(where + "a header uses `" + dep + "`, so it belongs in DEPS, not "
                               "PRIVATE_DEPS, of " + folder + "/CMakeLists.txt");
          }
        }
      }
    }
    // The reverse rule: a public dependency must be used by at least one header that is not a test
    // source. Targets outside the graph are left alone.
    for (const auto& dep : own.publicDeps) {
      if (folderOfName.count(dep) != 0 && includedByHeaders.count(dep) == 0) {
        problems.push_back(folder + "/CMakeLists.txt: no header of `" + own.name +
                           "` includes `" + dep + "`, so it belongs in PRIVATE_DEPS, not DEPS");
      }
    }
  }
  return problems;
}

// The process-wide objects a package may still offer the others, as "namespace::Name", each
// with why. Anything else that hands out a function-local static or a mutable namespace-scope
// object (by reference, pointer or shared pointer) is refused.
const std::map<std::string, std::string> kProcessWideAllowed = {
    // One log for the process: every part writes its lines through logs::Infof and the other
    // free functions, which reach it.
    {"logs::Default", "the logger's process-wide sink"},
    // The names the worker's rules give to process-wide objects, and the versions of the
    // settings behind them; each is to stay only as a thin accessor onto what the worker owns.
    {"config::Current", "the settings versions the section getters and GetuiConf read"},
    {"config::GetuiConf", "the pack settings of the current version"},
    {"config::VelClients", "velClients: the VelPush clients of the current pack version"},
    {"dbx::DB", "the MySQL pool"},
    {"redis::Client8", "the \"redis8\" client"},
    {"redis::DefaultClient", "the default Redis client, which a change of its section replaces"},
    // Behind lib/apollo's own start helpers only: config::Init makes the worker's client, and
    // process_wide_test keeps every other package from reaching this one.
    {"apollo::DefaultClient", "the configuration client of apollo's start helpers"},
    // The process-wide cache the SQL layer's callers know by name; locked.
    {"db::SharedCache", "the SQL layer's shared cache"},
    // Values that never change, shared rather than copied.
    {"clocks::System", "the system's clocks, which keep no state of their own"},
    {"db::Rows::RawValues", "the empty row of a result without one"},
    {"config::Settings::clientsFor", "the empty client registry of a version without packs"},
};

// The text with comments, string and character literals and preprocessor lines blanked out,
// line breaks kept, so braces and keywords inside them count for nothing.
std::string codeOnly(const std::string& text) {
  // Characters are overwritten in place and none are added or removed, so an offset or line number
  // in the result is also one in the source.
  std::string out = text;
  enum { kCode, kLine, kBlock, kString, kChar } state = kCode;
  bool lineStart = true;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const char next = i + 1 < out.size() ? out[i + 1] : '\0';
    switch (state) {
      case kCode:
        if (c == '/' && next == '/') {
          state = kLine;
          out[i] = ' ';
        } else if (c == '/' && next == '*') {
          state = kBlock;
          out[i] = ' ';
        } else if (c == '#' && lineStart) {
          // A directive is blanked like a line comment, up to the line break.
          state = kLine;
          out[i] = ' ';
        } else if (c == 'R' && next == '"') {
          // A raw literal: blank up to its closing delimiter.
          const size_t open = out.find('(', i);
          if (open == std::string::npos) break;
          // The delimiter stands between the quote at i + 1 and the parenthesis. For R"x(ab)x" it
          // is "x", so the literal ends at )x".
          const std::string close = ")" + out.substr(i + 2, open - i - 2) + "\"";
          const size_t end = out.find(close, open);
          // A raw literal without an end is blanked to the end of the text.
          const size_t stop = end == std::string::npos ? out.size() : end + close.size();
          for (size_t k = i; k < stop; ++k) {
            if (out[k] != '\n') out[k] = ' ';
          }
          // The loop's own increment then moves on to the first character after the literal.
          i = stop - 1;
        } else if (c == '"') {
          // Both quotes stay and what lies between them is blanked, so "x{" keeps its length but
          // loses its brace.
          state = kString;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1])))) {
          state = kChar;  // not a digit separator
        }
        break;
      case kLine:
        if (c == '\n') {
          state = kCode;
        } else {
          out[i] = ' ';
        }
        break;
      case kBlock:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          ++i;
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case kString:
      case kChar:
        if (c == '\\') {
          out[i] = ' ';
          // The escaped character is consumed together with its backslash, so \" does not close
          // the string. A line break is left standing to keep the line count.
          if (i + 1 < out.size() && out[i + 1] != '\n') out[++i] = ' ';
        } else if ((state == kString && c == '"') || (state == kChar && c == '\'')) {
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
    // Judged by the character as it was read, before blanking. Blanks leave lineStart alone, so an
    // indented # still opens a directive.
    if (c == '\n') {
      lineStart = true;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      lineStart = false;
    }
  }
  return out;
}

std::string trimmed(const std::string& s) {
  return std::regex_replace(s, std::regex("^\\s+|\\s+$"), "");
}

// Whether a declaration's type makes the object itself immutable.
bool constDeclaration(const std::string& head) {
  // Looks at the leading words only: "static const int n" matches, while "int* const p" does not
  // and counts as mutable.
  static const std::regex constFirst(
      R"(^(?:(?:static|inline|extern)\s+)*(?:const|constexpr|constinit\s+const)\b)");
  return std::regex_search(head, constFirst);
}

// The process-wide objects one source hands out: every breach as "file:line: what". known: the
// functions of every source that hand one out, as found so far; the ones of this source are
// added.
std::vector<std::string> processWideOffers(const std::string& rel, const std::string& text,
                                           std::set<std::string>& known) {
  // One pass over the blanked text. Each "{", "}" or ";" ends a head, which is the text since
  // headStart; an opening brace pushes a scope classified by its head, a semicolon at namespace
  // scope is examined as a declaration, and a function is judged at its closing brace, when its
  // whole body is known.
  const std::string code = codeOnly(text);
  struct Scope {
    enum Kind { kNamespace, kClass, kFunction, kOther } kind = kOther;
    bool anonymous = false;
    std::string name;  // a namespace's
    std::string head;  // a function's signature
    size_t start = 0;  // a function body's first character
  };
  std::vector<Scope> scopes;
  std::set<std::string> mutableGlobals;     // namespace-scope objects that are not const
  // An alias of the caller's set, so a function found here also counts in the sources scanned
  // after this one and in the next round of checkProcessWide.
  std::set<std::string>& handsOut = known;  // functions that return one
  std::vector<std::string> problems;
  auto lineOf = [&](size_t at) {
    // Line breaks before the offset plus one; this holds for the original text because codeOnly
    // keeps them all.
    return std::to_string(1 + std::count(code.begin(), code.begin() + at, '\n'));
  };
  auto atNamespaceScope = [&] {
    // True for an empty stack as well, so the global scope counts as a namespace.
    return std::all_of(scopes.begin(), scopes.end(),
                       [](const Scope& s) { return s.kind == Scope::kNamespace; });
  };
  auto inAnonymous = [&] {
    return std::any_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.anonymous; });
  };
  // Joins the enclosing named namespaces. A member defined outside its class brings the class
  // along in name: Rows::RawValues inside namespace db becomes db::Rows::RawValues, the form the
  // allow list uses.
  auto qualified = [&](const std::string& name) {
    std::string q;
    for (const Scope& s : scopes) {
      if (s.kind == Scope::kNamespace && !s.anonymous && !s.name.empty()) q += s.name + "::";
    }
    return q + name;
  };
  static const std::regex namespaceHead(R"(^(?:inline\s+)?namespace\s*([\w:]*)\s*$)");
  static const std::regex externC(R"(^extern\s*$)");
  static const std::regex classHead(R"(^(?:template\s*<.*>\s*)?(?:class|struct|union|enum)\b)");
  // A function's head: its name before the parameters, then qualifiers, a trailing return type
  // or a member initialiser list.
  static const std::regex functionHead(
      R"(^([^=;]*?)\b((?:\w+::)*~?\w+)\s*\(([^{};]*)\)\s*(?:const|noexcept|override|final|mutable|\s)*(?:->[^{;]*)?(?::[^;]*)?$)");
  // The last word of a declaration, before any array brackets: "Settings current" gives current
  // and "char buf[4]" gives buf.
  static const std::regex variableName(R"(\b(\w+)\s*(?:\[[^\]]*\]\s*)*$)");
  // A const static counts too: a family or a client keeps its state behind a const handle.
  static const std::regex localStatic(
      R"(\bstatic\s+(?!constexpr\b)([^;=({]*?)\b(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;|\())");
  static const std::regex returnStatement(R"(\breturn\b([^;]*);)");
  size_t headStart = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '{') {
      const std::string head = trimmed(code.substr(headStart, i - headStart));
      Scope scope;
      scope.kind = Scope::kOther;
      std::smatch m;
      if (std::regex_match(head, m, namespaceHead)) {
        scope.kind = Scope::kNamespace;
        scope.name = m[1];
        scope.anonymous = scope.name.empty();
      } else if (std::regex_match(head, externC)) {
        scope.kind = Scope::kNamespace;
      } else if (std::regex_search(head, classHead) && head.find('(') == std::string::npos) {
        // A head with a parenthesis is not taken for a class, since a function's return type may
        // also start with struct or class.
        scope.kind = Scope::kClass;
      } else if (atNamespaceScope() && std::regex_match(head, functionHead)) {
        // Function bodies are recognised directly at namespace scope. Braces inside one get scopes
        // of their own, but their text remains part of the body judged at the end.
        scope.kind = Scope::kFunction;
        scope.head = head;
        scope.start = i + 1;
      } else if (atNamespaceScope() && head.find('(') == std::string::npos &&
                 head.find("template") != 0 && !head.empty()) {
        // A namespace-scope object with a braced initialiser.
        std::string declared = head.substr(0, head.find('='));
        if (std::regex_search(declared, m, variableName) && !constDeclaration(head) &&
            head.find("thread_local") == std::string::npos) {
          // The semicolon after the braced initialiser then finds an empty head, so the object is
          // not looked at twice.
          mutableGlobals.insert(m[1]);
        }
      }
      // Pushed for braces of unknown kind too, because each closing brace pops one scope.
      scopes.push_back(scope);
      headStart = i + 1;
    } else if (c == '}') {
      if (scopes.empty()) continue;
      // Copied and popped before the judgement, so that qualified and inAnonymous see only what
      // surrounds the function.
      const Scope scope = scopes.back();
      scopes.pop_back();
      headStart = i + 1;
      if (scope.kind != Scope::kFunction) continue;
      std::smatch m;
      // The head matched this expression when the scope was opened; matching again recovers the
      // return type and the name.
      std::regex_match(scope.head, m, functionHead);
      const std::string returns = trimmed(m[1]);
      const std::string name = m[2];
      // Only a reference, a pointer or a shared_ptr can hand out the object itself. A function
      // returning by value, such as int Count() { return registry().n; }, passes.
      const bool handle = !returns.empty() && (returns.back() == '&' || returns.back() == '*' ||
                                               returns.find("shared_ptr<") != std::string::npos);
      if (!handle) continue;
      const std::string body = code.substr(scope.start, i - scope.start);
      std::set<std::string> statics;
      for (auto it = std::sregex_iterator(body.begin(), body.end(), localStatic);
           it != std::sregex_iterator(); ++it) {
        statics.insert((*it)[2]);
      }
      // Names that stand for a process-wide object in this body: its mutable statics, the
      // mutable globals, and the locals bound to what a known function hands out.
      std::set<std::string> held = statics;
      // Holds the mutable objects met so far in this source, so those declared above the function.
      held.insert(mutableGlobals.begin(), mutableGlobals.end());
      std::vector<std::regex> calls;
      for (const auto& f : handsOut) {
        // Matches a call with or without namespaces in front, such as logs::Default(, but not one
        // made on an object: x.Default( and p->Default( are preceded by a dot or a ">".
        calls.emplace_back("(?:^|[^.>\\w])(?:\\w+::)*" + f + "\\s*\\(");
      }
      // Follows one step through a local: "R& r = registry();" makes r stand for the object if
      // registry is known, and "return r.c;" then counts as handing it out.
      static const std::regex binding(R"(\b(\w+)\s*=\s*([^;]*);)");
      for (auto it = std::sregex_iterator(body.begin(), body.end(), binding);
           it != std::sregex_iterator(); ++it) {
        const std::string value = (*it)[2];
        for (const auto& call : calls) {
          if (std::regex_search(value, call)) held.insert((*it)[1]);
        }
      }
      bool offers = false;
      for (auto it = std::sregex_iterator(body.begin(), body.end(), returnStatement);
           it != std::sregex_iterator() && !offers; ++it) {
        const std::string expression = (*it)[1];
        for (const auto& n : held) {
          // A whole-word match anywhere in the returned expression is enough, so "return *l;" and
          // "return r.c;" both count.
          if (std::regex_search(expression, std::regex("\\b" + n + "\\b"))) offers = true;
        }
        for (const auto& call : calls) {
          if (std::regex_search(expression, call)) offers = true;
        }
      }
      if (!offers) continue;
      // Stored by the last part of the name and before the tests for internal and allowed
      // functions. That way a public function which passes on what an allowed or internal one
      // returns is still found: logs::Default is allowed, yet a function returning
      // &logs::Default() is reported.
      handsOut.insert(name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1));
      // A function in an unnamed namespace or declared static cannot be called from other sources,
      // so it is recorded but not reported.
      const bool internal = inAnonymous() || std::regex_search(returns, std::regex(R"(^static\b)"));
      const std::string full = qualified(name);
      if (!internal && kProcessWideAllowed.count(full) == 0) {
        // scope.start lies just behind the opening brace, so the reported line is the one with
        // that brace.
        problems.push_back(rel + ":" + lineOf(scope.start) + ": " + full +
                           " hands out a process-wide object; hand the part what it uses "
                           "instead (or name it, with why, in kProcessWideAllowed)");
      }
    } else if (c == ';') {
      if (atNamespaceScope()) {
        const std::string head = trimmed(code.substr(headStart, i - headStart));
        std::smatch m;
        static const std::regex skip(
            R"(^(?:using|typedef|template|friend|class|struct|enum|namespace|static_assert)\b)");
        // Cut at the "=", so that a call in the initialiser does not make "int n = f();" look like
        // a function declaration.
        const std::string declared = head.substr(0, head.find('='));
        if (!head.empty() && !std::regex_search(head, skip) &&
            declared.find('(') == std::string::npos && !constDeclaration(head) &&
            head.find("thread_local") == std::string::npos &&
            std::regex_search(declared, m, variableName) &&
            declared.find(' ') != std::string::npos) {
          // Objects in a .cpp file are not reported by themselves, only through a function that
          // returns them.
          const bool header = rel.size() > 2 && rel.compare(rel.size() - 2, 2, ".h") == 0;
          if (header && std::regex_search(head, std::regex(R"(^(?:extern|inline)\b)"))) {
            // headStart is just behind the previous brace or semicolon, often still on the line
            // above; the first character that is not blank gives the declaration's own line.
            const size_t at = code.find_first_not_of(" \t\r\n", headStart);
            problems.push_back(rel + ":" + lineOf(at) + ": " + qualified(m[1]) +
                               " is a mutable object of a public header, shared by every "
                               "part that includes it");
          }
          mutableGlobals.insert(m[1]);
        }
      }
      // Moved at any semicolon, inside bodies too, so the next head does not begin with an earlier
      // statement.
      headStart = i + 1;
    }
  }
  return problems;
}

// Every package source of the layer table that hands out a process-wide object.
std::vector<std::string> checkProcessWide(const fs::path& root) {
  std::string problem;
  auto layers = parseLayerTable(readFile(root / "README.md"), problem);
  if (!problem.empty()) return {problem};
  std::vector<std::pair<std::string, std::string>> sources;  // path, text
  for (const auto& [folder, layer] : layers) {
    // Folders below cmd/ are exempt from this check, though not from checkLayers.
    if (under(folder, "cmd") || !fs::is_directory(root / folder)) continue;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root / folder);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (it->is_regular_file() && isSource(it->path()) && !isTestSource(rel)) {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // The texts are kept in memory because the loop below may scan them several times.
      sources.emplace_back(fs::relative(file, root).generic_string(), readFile(file));
    }
  }
  // Again while more functions are found that hand out what another one does, so a source
  // that reaches an object through a function of another source counts as well.
  std::set<std::string> known;
  std::vector<std::string> problems;
  // SIZE_MAX forces the first round. known only grows and the sources hold finitely many
  // functions, so the rounds end when one adds nothing. A source calling a function of a source
  // sorted after it is caught in the second round.
  for (size_t before = SIZE_MAX; before != known.size();) {
    before = known.size();
    // Each round scans all sources again, so the previous round's findings would otherwise appear
    // twice.
    problems.clear();
    for (const auto& [rel, text] : sources) {
      for (auto& p : processWideOffers(rel, text, known)) problems.push_back(std::move(p));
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
  // With an empty graph, every folder of the table would be reported as no package; this points at
  // the real cause.
  ASSERT_FALSE(graph.empty()) << PW_PACKAGE_GRAPH << " is missing or empty; configure again";
  auto problems = checkLayers(PW_SOURCE_DIR, graph);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Layers, NoPackageHandsOutAProcessWideObject) {
  auto problems = checkProcessWide(PW_SOURCE_DIR);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The check itself, on small trees: each case must be reported, naming file, line and rule.
class LayersCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seed and test name keep the trees of different tests apart, and remove_all clears what an
    // earlier run may have left behind.
    root_ = fs::temp_directory_path() /
            ("layers_test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The text holds things the parser must pass over: a folder in parentheses, a folder mentioned
    // below the table, and a second table under another heading. lib/a and lib/b get rank 0, pkg/c
    // gets rank 1.
    write("README.md",
          "# x\n\n## Layout\n\n| layer | folders |\n|---|---|\n"
          "| libraries | `lib/a` (the base, not `lib/q`), `lib/b` |\n"
          "| packages | `pkg/c` |\n\nBeside them: `testing/`.\n\n## Next\n\n| a | b |\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    // Creates the parent folders first, since an ofstream does not. An existing file is replaced.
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
  // This starting tree has no breach. The headers of b and c include their public dependencies;
  // without that, each case would add a "no header includes" problem and fail the count of exactly
  // one.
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
    // A file that did not exist is left behind empty. It has no includes, so the later cases are
    // not affected.
    write(c.file, before);
  }
}

TEST_F(LayersCheck, ReportsTheTableAndTheBuildDrifting) {
  // All headers are empty, so a public dependency in the graph is by itself a breach. pkg/d lies
  // on disk throughout but is reported only when the graph lists it, because the check starts from
  // the table and the graph, not from the folders.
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

// What the process-wide check refuses and what it lets pass, one source each.
TEST_F(LayersCheck, RefusesWhatHandsOutAProcessWideObject) {
  struct Case {
    std::string what;
    std::string file;
    std::string text;
    std::string expected;  // empty: nothing to report
  };
  const std::vector<Case> cases = {
      {"a metric family made on first use", "pkg/c/c.cpp",
       "namespace c {\nconst Metrics& Counts() {\n  static const Metrics m;\n  return m;\n}\n}\n",
       "pkg/c/c.cpp:2: c::Counts hands out a process-wide object"},
      {"a client registry reached through a local", "lib/a/a.cpp",
       "namespace a {\nnamespace {\nstruct R { std::shared_ptr<Client> c; };\n"
       "R& registry() {\n  static R* r = new R();\n  return *r;\n}\n}  // namespace\n"
       "std::shared_ptr<Client> Default() {\n  R& r = registry();\n  return r.c;\n}\n}\n",
       "lib/a/a.cpp:9: a::Default hands out a process-wide object"},
      {"a mutable object of the namespace", "lib/b/b.cpp",
       "namespace b {\nnamespace {\nSettings current;\n}\n"
       "Settings& Current() { return current; }\n}\n",
       "lib/b/b.cpp:5: b::Current hands out a process-wide object"},
      {"an allowed accessor of another source, handed on", "pkg/c/d.cpp",
       "namespace c {\nLogger* Use() { return &logs::Default(); }\n}\n",
       "pkg/c/d.cpp:2: c::Use hands out a process-wide object"},
      {"a mutable object of a header", "lib/b/b.h", "namespace b {\nextern int calls;\n}\n",
       "lib/b/b.h:2: b::calls is a mutable object of a public header"},
      {"kept inside its source", "lib/b/b.cpp",
       "namespace b {\nnamespace {\nR& registry() {\n  static R r;\n  return r;\n}\n}\n"
       "int Count() { return registry().n; }\n}\n",
       ""},
      {"a compile-time constant", "lib/b/b.cpp",
       "namespace b {\nconst char* Name() {\n  static constexpr char kName[] = \"x{\";\n"
       "  return kName;\n}\n}\n",
       ""},
      {"made by the caller", "lib/b/b.cpp",
       "namespace b {\nstd::shared_ptr<R> Make() {\n  auto r = std::make_shared<R>();\n"
       "  return r;\n}\n}\n",
       ""},
      {"an allowed one", "lib/b/b.cpp",
       "namespace logs {\nLogger& Default() {\n  static Logger* l = new Logger();\n"
       "  return *l;\n}\n}\n",
       ""},
  };
  // An allowed function, so it is no problem itself, but it puts Default among the known ones,
  // which the "handed on" case needs. lib/a is scanned before pkg/c, so it is known there in the
  // first round.
  write("lib/a/a.cpp",
        "namespace logs {\nLogger& Default() {\n  static Logger* l = new Logger();\n"
        "  return *l;\n}\n}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = readFile(root_ / c.file);
    write(c.file, c.text);
    auto problems = checkProcessWide(root_);
    if (c.expected.empty()) {
      EXPECT_TRUE(problems.empty()) << joined(problems);
    } else {
      ASSERT_EQ(problems.size(), 1u) << joined(problems);
      EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    }
    if (before.empty()) {
      // An empty text means the file was not there before the case, so it is removed and the next
      // case starts from the same tree.
      fs::remove(root_ / c.file);
    } else {
      write(c.file, before);
    }
  }
}

}  // namespace
