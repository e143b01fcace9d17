// Requests in hand at once share the MySQL pool and the Redis clients; a pool smaller than
// that makes requests wait for one another (none deadlocks: a request holds one connection of
// each at a time), which the operator should hear of at start.
#pragma once

#include <cstddef>

#include "config/entity.h"

namespace entry {

// One WRN line per pool smaller than the concurrency; none at a concurrency of 1.
void WarnSmallPools(size_t concurrency, const config::EntityMysql& mysql,
                    const config::EntityRedis& defaultRedis, const config::EntityRedis& redis8);

}  // namespace entry
