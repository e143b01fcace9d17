// The pack settings loader: finds a settings file by its base name in one directory, parses it
// into a tree of keys and values, hands the tree to the caller's fill, prints it, and re-reads
// the file on a background thread whenever it changes.
//
// The file is the first of NAME.yaml, NAME.yml, NAME.json that exists (YAML for the first two,
// JSON for the last). Every key of the tree is lower case (table keys too); the fill matches
// them to fields ignoring case. A file larger than kMaxFileBytes does not parse.
//
// What counts as a change of the file, in the watched directory:
//  - the file closed after writing, or moved into place (an editor's save-by-rename);
//  - the file created anew: a symbolic or hard link at once, a newly opened file when its
//    writer closes it, so a half-written file is not read (plain writes are not reacted to
//    for the same reason: the close that ends them is);
//  - any event in the directory after which the path resolves, through symbolic links, to
//    another file than at the last read (a ConfigMap-style swap of a "..data" link).
// Each change re-reads the file (a file that no longer parses: its error on standard error and
// the previous tree kept), prints "configuration changes file src: PATH, data: TREE" and fills
// the record again. A file moved away that nothing replaces within Options::moveGrace is a
// warning in the log; the tree read last stays, and the file is read again when it comes back
// (moved back, or created anew). Watching ends for good when the file is deleted, or when the
// watch reports an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/record/error.h"

#include "pkg/watchconf/metrics.h"

namespace watchconf {

// Applies a settings tree over the caller's record, holding the record's write lock while it
// does, so readers see the record before or after a reload, never in between. Called on the
// watcher's thread for every reload; must not throw. An error (values that do not fit their
// fields) is printed; the tree's other values are to be applied all the same.
using Fill = std::function<record::Error(const nlohmann::json& tree)>;

// File extensions tried, in this order.
inline constexpr std::string_view kExtensions[] = {"yaml", "yml", "json"};
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

struct Options {
  // The one directory searched and watched; empty: the working directory.
  std::string dir;
  // Tree keys (compared ignoring case, at any depth) whose values print as "***".
  std::vector<std::string> secretKeys = {"secret", "mastersecret"};
  // How long a file moved away may stay missing before the log warns of it; an editor that
  // renames the old file aside and writes a new one does not cause the warning.
  std::chrono::milliseconds moveGrace{2000};
  // Where printouts and error lines go.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The caller's way out of the process, called with the status once a fatal line has been
  // written: the package never ends the process itself, so what the caller opened is closed
  // the caller's way. Empty, or should it return: Register returns null.
  std::function<void(int status)> exit;
  // Where the re-reads are counted; it outlives the watcher. Null: nowhere.
  const Metrics* counts = nullptr;
};

// Owns the watch of one settings file and its thread; destroying it stops the thread. Made by
// Register; its accessors may be called from any thread.
class Watcher {
 public:
  struct State;
  explicit Watcher(std::unique_ptr<State> state);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The file found: directory, "/", base name, ".", extension.
  const std::string& Path() const;
  // False once watching has ended (file deleted, watch error); it never resumes.
  bool Watching() const;

 private:
  std::unique_ptr<State> state_;
};

// Reads the settings file `name` (a base name: no extension, no '/'), fills the record through
// `fill`, prints "【 name 】setting: TREE" with the secrets masked (a fill error first prints
// "configuration crawVal err: ERR"), and watches the file from then on. Printouts go to
// options.out without a line break.
//
// A file that is missing or does not parse writes "Fatal error reading common config file: ERR"
// to options.err and calls options.exit with status 1; so does a watch that cannot be set up,
// with its error. Called once, on the main thread, at start-up; keep the result for as long as
// the file is to be followed.
[[nodiscard]] std::unique_ptr<Watcher> Register(std::string name, Fill fill, Options options = {});

}  // namespace watchconf
