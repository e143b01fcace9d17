// A named in-memory cache: buckets of key -> value of any kind. Every call takes the cache's
// lock, so any thread may use it, the process-wide one included; Get hands out a copy.
#pragma once

#include <any>
#include <map>
#include <string>
#include <string_view>

#include "lib/locks/locks.h"

namespace db {

class Cache {
 public:
  static constexpr std::string_view kDefaultBucket = "default";

  // Starts with one empty bucket named "default".
  Cache();

  // Replaces the "default" bucket with an empty one; other buckets stay.
  void Init();
  // Stores value under key, creating the bucket when it does not exist yet.
  void Set(const std::string& key, std::any value, std::string_view bucket = kDefaultBucket);
  // The value, or an empty std::any when the bucket or the key is absent.
  std::any Get(const std::string& key, std::string_view bucket = kDefaultBucket) const;
  // Removes key when both the bucket and the key exist.
  void Del(const std::string& key, std::string_view bucket = kDefaultBucket);

 private:
  mutable locks::Mutex mu_;
  std::map<std::string, std::map<std::string, std::any>, std::less<>> data_ PW_GUARDED_BY(mu_);
};

// The process-wide cache.
Cache& SharedCache();

}  // namespace db
