/*
 * Keeps values in two levels of maps, bucket then key, under one lock. Only Init and Set create a
 * bucket; Get and Del leave a missing one missing, and Del keeps a bucket whose last key it
 * removes.
 */
#include "lib/db/cache.h"

#include <utility>

namespace db {

Cache::Cache() { Init(); }

void Cache::Init() {
  locks::MutexLock lock(mu_);
  data_[std::string(kDefaultBucket)] = {};
}

void Cache::Set(const std::string& key, std::any value, std::string_view bucket) {
  locks::MutexLock lock(mu_);
  // data_ compares with std::less<>, so the lookup needs no temporary string; one is built only
  // for a new bucket.
  auto it = data_.find(bucket);
  if (it == data_.end())
    it = data_.emplace(std::string(bucket), std::map<std::string, std::any>{}).first;
  it->second[key] = std::move(value);
}

std::any Cache::Get(const std::string& key, std::string_view bucket) const {
  locks::MutexLock lock(mu_);
  auto it = data_.find(bucket);
  if (it == data_.end()) return {};
  auto v = it->second.find(key);
  if (v == it->second.end()) return {};
  return v->second;
}

void Cache::Del(const std::string& key, std::string_view bucket) {
  locks::MutexLock lock(mu_);
  auto it = data_.find(bucket);
  if (it != data_.end()) it->second.erase(key);
}

Cache& SharedCache() {
  static Cache* cache = new Cache();  // never destroyed: usable until the process ends
  return *cache;
}

}  // namespace db
