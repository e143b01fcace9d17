/*
 * Compares the MySQL pool and both Redis pools with the Kafka concurrency and logs a warning for
 * each one that is smaller; the start goes on either way.
 */
#include "cmd/kafkasub/pushworker/pool_warnings.h"

#include <cstdint>
#include <utility>

#include "lib/logs/logs.h"

#include "pkg/redis/client.h"

namespace entry {

void WarnSmallPools(size_t concurrency, const config::EntityMysql& mysql,
                    const config::EntityRedis& defaultRedis, const config::EntityRedis& redis8) {
  if (concurrency <= 1) return;
  const auto n = static_cast<int64_t>(concurrency);
  // A MaxConnection of zero or less gives no warning.
  if (mysql.MaxConnection > 0 && mysql.MaxConnection < n) {
    logs::Waringf(
        "mysql max_conncetion %d is smaller than kafka concurrency %d: requests wait "
        "for a connection",
        mysql.MaxConnection, n);
  }
  const std::pair<const char*, const config::EntityRedis*> clients[] = {{"redis", &defaultRedis},
                                                                        {"redis8", &redis8}};
  for (const auto& [name, r] : clients) {
    // A size of zero or less is judged as the client's default. With concurrency 16, a pool of 8
    // is warned about and one of 16 is not.
    const int64_t size = r->PoolSize > 0 ? r->PoolSize : redis::kDefaultPoolSize;
    if (size < n) {
      logs::Waringf(
          "%s pool_size %d is smaller than kafka concurrency %d: requests wait for a "
          "connection",
          name, size, n);
    }
  }
}

}  // namespace entry
