// The process-wide Redis registry: two slots behind one reader/writer lock.
#include <cstdio>
#include <memory>
#include <string>

#include "lib/locks/locks.h"
#include "lib/record/print.h"
#include "lib/record/text.h"

#include "pkg/redis/client.h"

namespace redis {

namespace {

constexpr std::string_view kRedis8 = "redis8";

struct Registry {
  locks::SharedMutex mu;
  std::shared_ptr<Client> defaultSlot PW_GUARDED_BY(mu);
  std::shared_ptr<Client> redis8Slot PW_GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: readable until the process ends
  return *r;
}

}  // namespace

record::Error Init(std::string_view addr, std::string_view password, int64_t db, int64_t poolSize,
                   int64_t timeoutSeconds, std::optional<std::string_view> name) {
  Registry& r = registry();
  // Held through the PING, so a reader asking meanwhile waits for the new client.
  locks::WriterLock lock(r.mu);
  Options options;
  options.Addr = std::string(addr);
  options.Password = std::string(password);
  options.DB = db;
  options.PoolSize = poolSize;
  options.ReadTimeout = std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0);
  auto client = std::make_shared<Client>(std::move(options));
  record::Error err = client->Ping();
  if (!err) {
    if (!name)
      r.defaultSlot = client;
    else if (*name == kRedis8)
      r.redis8Slot = client;
  }
  record::WriteOut(record::OneLine(record::Sprintf("redis err:%v", err)));
  return err;
}

std::shared_ptr<Client> Client8() {
  Registry& r = registry();
  locks::ReaderLock lock(r.mu);
  return r.redis8Slot;
}

std::shared_ptr<Client> DefaultClient() {
  Registry& r = registry();
  locks::ReaderLock lock(r.mu);
  return r.defaultSlot;
}

void Close() {
  Registry& r = registry();
  std::shared_ptr<Client> defaultClient, client8;
  {
    locks::WriterLock lock(r.mu);
    defaultClient = std::move(r.defaultSlot);
    client8 = std::move(r.redis8Slot);
  }
  // Closed here, outside the lock.
}

}  // namespace redis
