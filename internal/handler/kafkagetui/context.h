// What a push request needs of the worker, in one object: the entry builds it once, before the
// consumer starts, and hands it to Send with every message. Nothing in it changes afterwards
// except by publishing (the settings), so any number of request threads may share it.
//
// A request takes one settings snapshot when it begins and reads the server settings, the
// pack settings and the VelPush clients of those packs (velClients) only through that
// snapshot; the rest it borrows from here for its duration.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "lib/clocks/clock.h"
#include "lib/db/db.h"
#include "lib/retry/metrics.h"

#include "config/settings.h"
#include "pkg/redis/client.h"
#include "pkg/redis/metrics.h"
#include "tools/tools.h"

#include "internal/handler/kafkagetui/dead_letters.h"
#include "internal/handler/kafkagetui/fanout.h"
#include "internal/handler/kafkagetui/ledger.h"
#include "internal/handler/kafkagetui/metrics.h"
#include "internal/handler/kafkagetui/velpush_delivery.h"
#include "internal/handler/wechat/metrics.h"
#include "internal/handler/wechat/wechat.h"
#include "internal/models/metrics.h"

namespace kafkagetui {

struct Context {
  // Where each request takes its snapshot; the change handler and the pack file watcher
  // publish into it, the watcher with the VelPush clients of each pack version. Null: every
  // request sees empty settings and no client.
  const config::Settings* settings = nullptr;
  // The MySQL pool (dbx::DB()). Null: every statement fails with its error line.
  std::shared_ptr<db::Database> db;
  // The "redis8" client (redis::Client8()), which holds the WeChat relay records. Null: every
  // relay ends with its error line.
  std::shared_ptr<redis::Client> redis8;
  // The default client (redis::DefaultClient(), the "redis" section), which holds the push
  // ledger. Null: no ledger, every redelivered push goes out again.
  std::shared_ptr<redis::Client> ledger;
  // Where each request takes the ledger's client as it begins, in place of ledger: the entry
  // hands redis::DefaultClient, so a change of the redis section reaches the next request.
  std::function<std::shared_ptr<redis::Client>()> ledgerSource;
  // Where the ledger learns which messages no earlier owner of their partition can have handed
  // out, which it then does not look up (see Claims). Null: every message is looked up.
  std::shared_ptr<Claims> claims;
  // The time of the relay's keys and index values and of the click command, and the clock of
  // the retries' waits. Null: clocks::System().
  std::shared_ptr<const clocks::Clock> clock;
  // Where the default text is drawn. Null: the process's own source (tools::RandInt64).
  std::shared_ptr<tools::Random> random;
  // Where a request counts: the dispatcher's own families, and those of the layers it runs
  // (the store's statements, the relay's records, the "redis8" commands, the retries). The
  // VelPush clients count into the families their options name. Each outlives the context;
  // null: not counted.
  const Metrics* metrics = nullptr;
  const models::Metrics* store = nullptr;
  const wechat::Metrics* relays = nullptr;
  const redis::Metrics* redis = nullptr;
  const retry::Metrics* retries = nullptr;
  // Where a request's pushes to different groups go out at the same time. Null: one after the
  // other on the request's thread.
  std::shared_ptr<const PushPool> pushes;
  // Where a request that cannot be completed goes before its offset is marked (the settings'
  // kafka.topic_deadletter, read at start). Null: none goes anywhere, such a request is marked
  // after its lines.
  std::shared_ptr<const DeadLetterTopic> deadLetters;
  // The worker's stop: it ends a retry's wait at once, and the request is then left unmarked
  // for the next owner of its partition. Without a stop source: nothing ends a wait early.
  std::stop_token stop;
  // The end of the stop's grace: the request is then given up, its VelPush exchanges cut (the
  // clients carry the same token), and its result is "stopped", left for the next owner.
  std::stop_token abort;
};

}  // namespace kafkagetui
