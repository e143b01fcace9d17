// The configuration client's store: one key/value cache per namespace, the table of
// namespaces, its backup file and the filling of a caller's record from it. Any thread may
// use both classes; each guards itself.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lib/locks/locks.h"
#include "lib/record/decode.h"
#include "lib/record/error.h"

namespace apollo {

// One namespace's entries (key -> value), or the client's release keys (namespace -> key).
class cache {
 public:
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, std::string value);
  // The key "delete" is reserved in C++.
  void deleteKey(const std::string& key);
  // A plain copy of every entry.
  std::map<std::string, std::string> dump() const;

 private:
  mutable locks::SharedMutex mu_;
  std::unordered_map<std::string, std::string> kv PW_GUARDED_BY(mu_);
};

// The table of namespaces of one client. Namespaces are only ever added, except by drain.
class namespaceCache {
 public:
  // The namespace's cache, registering an empty one when the name is new.
  std::shared_ptr<cache> mustGetCache(const std::string& name);
  void drain();

  // Writes the whole table to path (permission 0600; written beside it and renamed into
  // place, so a reader never sees half a file).
  record::Error dump(const std::string& path) const;
  // Empties the table, then fills it from a file that dump wrote. On any error the table
  // stays empty.
  record::Error load(const std::string& path);
  // load's second half, over the file's text.
  record::Error loadText(std::string_view text);

  // The tree decode fills a record from: namespace -> (key -> text), or the parsed
  // "content" of a namespace whose name holds ".yaml" or ".json". With oneNamespace and a
  // single namespace in the tree, that namespace's own tree.
  nlohmann::json tree(bool oneNamespace) const;

  // Fills rec from the cached namespaces, matching fields by their keys under tagName.
  // Fields that no key names keep their values.
  template <record::Record T>
  record::Error decode(T& rec, bool oneNamespace, std::string_view tagName) const {
    nlohmann::json t = tree(oneNamespace);
    return record::Decode(
        t, rec, {.tag = tagName, .foldCase = false, .weak = false, .wordBooleans = true});
  }

 private:
  mutable locks::SharedMutex lock;
  std::unordered_map<std::string, std::shared_ptr<cache>> caches PW_GUARDED_BY(lock);
};

}  // namespace apollo
