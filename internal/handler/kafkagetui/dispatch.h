// The dispatcher: turns one consumed push request into deliveries. Send runs on the thread
// that consumed the message, with the worker's context (context.h), and answers "commit"
// unless a stop cut one of its retries short.
//
// A message is read as one JSON object into ConsumerData: keys are matched ignoring letter
// case, keys without a field are ignored, a missing key or a null value leaves its field
// empty, and a value of the wrong JSON type (or a text that is not JSON, or a document that is
// not an object) makes the whole message unreadable. The literal null reads as a request
// without anything in it, so it ends at the "no users" line like an empty object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/record/error.h"

#include "config/getui_conf.h"
#include "pkg/kafka/consumer.h"

#include "internal/handler/kafkagetui/consumer_data.h"
#include "internal/handler/kafkagetui/context.h"
#include "internal/handler/kafkagetui/ledger.h"
#include "internal/handler/kafkagetui/outcome.h"

namespace kafkagetui {

// Handles one push request (a message value): a broadcast, or the delivery to the users it
// names, with one settings snapshot taken from ctx as it begins. A step that was not sent (no
// connection, a busy VelPush, a lost MySQL or Redis connection, a lock wait), or whose outcome
// is unknown where repeating it is safe (not a broadcast), is run again within the request's
// retry budget (the settings' retry.budget_seconds), only that step. Every outcome is logged.
// The result names each step's outcome and says how the request ended (outcome.h): the offset
// is committed unless a stop (ctx.stop) ended a retry's wait, in which case the remaining steps
// are left out so the next owner of the partition handles the request again.
//
// With the message's origin and a ledger (ctx.ledgerSource or ctx.ledger, the settings'
// ledger.ttl_seconds raised to the budget plus a take-over margin), a push (per pack key, per
// broadcast target) and the WeChat relay that the ledger holds for this message are skipped,
// and each made is recorded; see ledger.h. A user named twice is pushed once. Send has read the
// confirmations of the entries it wrote when it returns.
//
// With ctx.deadLetters, a request that cannot be completed is produced to the dead-letter topic
// before the result goes back (dead_letters.h); Send's letters carry no key or headers.
//
// A step still failing when the budget is spent is held: tried again at the longest back-off
// while the request is younger than the settings' retry.max_age_seconds, counted from here on
// ctx.clock; past that age it gives up as at the budget (its step result says tooOld). A stop
// ends a hold at once, and so does released (the message's partition was taken away): the
// request is then stopped, left unmarked for the next owner.
RequestResult Send(const Context& ctx, std::string_view value, const Origin& origin = {},
                   std::stop_token released = {});

// The consumer's handling of one message of group's topic: Send with the message's origin (a
// hold ends when its partition is taken away). A message that carries dead-letter headers is a
// redriven request: its origin is the one those headers name (so the ledger keys it as its first
// delivery) and it makes only the pushes they name as still to make. One whose headers of ours
// cannot be read is not pushed: it ends as unreadable, naming the header. The confirmations of
// the ledger entries it wrote are left to the result (RequestResult::TakeLedgerConfirmation), for
// the consumer to read before it stores the offset.
RequestResult Handle(const Context& ctx, const kafka::Message& message, std::string_view group);

// Fills the request's defaults in place: a default text drawn from the pack settings' Content
// (numbers 1 to n) with "XXXXX" replaced by the sender's name (read through handle), the
// default title, and the click command ("pelomi1001://openClub?clubid=..&union=.." when there
// is none; otherwise "&union=.." appended).
// The draw is random's (null: the process's own source); the name's read counts in store (null:
// nowhere).
void CheckSendParm(ConsumerData& data, const config::getuiConf& packs, db::Database* handle,
                   retry::Budget* budget = nullptr, tools::Random* random = nullptr,
                   const models::Metrics* store = nullptr);

// The steps of the dispatch that need no server, for the dispatcher and its tests.

// The most user ids one lookup carries.
inline constexpr size_t kMaxIdsPerLookup = 180;

// ids cut, in order, into lookups of kMaxIdsPerLookup ids and one last lookup of the rest
// (none for no ids).
std::vector<std::span<const int64_t>> LookupBatches(std::span<const int64_t> ids);

// The registered keys that the broadcast entries ("app-channel", "0" or empty meaning any)
// reach, each once, in the order first reached. Logs each entry's parts; an entry without a
// channel part reaches nothing and is logged as an error.
std::vector<std::string> BroadcastTargets(std::span<const std::string> entries,
                                          std::span<const std::string> registered);

// The app number of a group: the pack key's app part (0 when it is no decimal integer); an
// even number is made odd: 0 becomes 1001, any other is lowered by 1.
int64_t AppNumber(std::string_view packKey);

// The first run of decimal digits in the command's scheme (what stands before "://"); nothing
// when the command does not split into exactly a scheme and a rest, or the scheme has no digit.
std::optional<std::string> SchemeNumber(std::string_view cmd);

// The command for the group under packKey: every occurrence of the scheme number inside the
// scheme replaced by the group's app number; the rest of the command (club and union numbers
// among it) is never altered. Without a scheme number the command unchanged.
std::string GroupCmd(std::string_view cmd, std::string_view packKey);

}  // namespace kafkagetui
