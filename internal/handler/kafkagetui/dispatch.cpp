#include "internal/handler/kafkagetui/dispatch.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <tuple>
#include <unordered_set>

#include "lib/logs/logs.h"
#include "lib/record/decode.h"
#include "lib/record/print.h"
#include "lib/record/text.h"
#include "lib/retry/retry.h"

#include "config/settings.h"
#include "tools/tools.h"

#include "internal/handler/kafkagetui/fanout.h"
#include "internal/handler/kafkagetui/metrics.h"
#include "internal/handler/kafkagetui/velpush_delivery.h"
#include "internal/models/models.h"

namespace kafkagetui {

namespace {

constexpr std::string_view kSchemeSeparator = "://";

// Go's strings.Split: the pieces between every occurrence of sep, empty ones kept.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    parts.emplace_back(s.substr(start, at - start));
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

bool wildcard(std::string_view part) { return part.empty() || part == "0"; }

// Sorts after "0" byte-wise, as the broadcast rules compare: every digit text but "0" does.
bool named(std::string_view part) { return part > std::string_view("0"); }

// The dispatcher's own counts, where the context has them.
template <class Count>
void count(const Context& ctx, Count&& c) {
  if (ctx.metrics != nullptr) c(*ctx.metrics);
}

const clocks::Clock& clockOf(const Context& ctx) {
  return ctx.clock ? *ctx.clock : *clocks::System();
}

// A push job's step: skipped when a stop cut a retry short (the rest is the next owner's) or
// the ledger holds it, else sent; recorded in the ledger when made.
// A redriven request's push that its dead letter does not name was settled by the delivery
// that wrote the letter: skipped as made.
template <class Push>
void runStep(StepResult& slot, const std::string& name, retry::Budget& budget, Ledger& ledger,
             const kafka::PendingPushes* pending, Push&& push) {
  struct Ended {
    Ledger& ledger;
    ~Ended() { ledger.StepEnded(); }
  } ended{ledger};
  if (budget.Stopped()) {
    slot = StepOf(name, retry::Outcome::kNotSent, "stopped");
    return;
  }
  if (!StillToMake(pending, name)) {
    logs::Infof("redriven request: %s was settled before, not pushed again", name);
    slot = StepOf(name, retry::Outcome::kMade, "", true);
    return;
  }
  if (ledger.Made(name)) {
    slot = StepOf(name, retry::Outcome::kMade, "", true);
    return;
  }
  slot = push();
  slot.step = name;
  if (slot.outcome == retry::Outcome::kMade) ledger.Record(name);
}

void broadcast(const Context& ctx, const config::Snapshot& settings, const ConsumerData& data,
               std::string_view value, retry::Budget& budget, Ledger& ledger,
               const kafka::PendingPushes* pending, std::vector<StepResult>& steps) {
  ledger.Load();
  const VelClientRegistry& velClients = settings.VelClients();
  logs::Infof("【veltoall】:%s,mcl:%v", value, velClients);
  std::vector<std::string> keys;
  keys.reserve(velClients.size());
  for (const auto& entry : velClients) keys.push_back(entry.first);
  const std::vector<std::string> targets = BroadcastTargets(data.PushoAllData, keys);
  // Every slot made before any job runs: the jobs write their own slot and nothing else.
  steps.resize(targets.size());
  std::vector<PushJob> pushes;
  for (size_t i = 0; i < targets.size(); ++i) {
    pushes.push_back([&ctx, &data, &budget, &ledger, pending, &slot = steps[i], key = targets[i],
                      client = velClients.Find(targets[i])] {
      runStep(slot, "all:" + key, budget, ledger, pending,
              [&] { return data.VelPushToAll(client, &budget, ctx.metrics); });
    });
  }
  ledger.Expect(pushes.size());
  RunPushes(ctx.pushes.get(), std::move(pushes));
}

// The ids once each, in the order of their first mention.
std::vector<int64_t> uniqueIDs(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  out.reserve(ids.size());
  std::unordered_set<int64_t> seen;
  seen.reserve(ids.size());
  for (int64_t id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

void deliverToUsers(const Context& ctx, const config::Snapshot& settings, ConsumerData& data,
                    retry::Budget& budget, Ledger& ledger, const kafka::PendingPushes* pending,
                    std::vector<StepResult>& steps) {
  const VelClientRegistry& velClients = settings.VelClients();
  db::Database* handle = ctx.db.get();
  // The ledger's look-up travels while the request's statements run.
  ledger.Begin();
  // A user named twice is looked up, relayed and pushed once.
  data.GameUserIDs = uniqueIDs(data.GameUserIDs);
  CheckSendParm(data, settings.GetuiConf(), handle, &budget, ctx.random.get(), ctx.store);
  if (settings.GetBrand().ID == 1) {
    StepResult relay;
    runStep(relay, "wechat", budget, ledger, pending, [&] {
      const bool stored = data.SubscribeSend({.db = handle,
                                              .redis8 = ctx.redis8.get(),
                                              .clock = ctx.clock.get(),
                                              .budget = &budget,
                                              .relays = ctx.relays,
                                              .redis = ctx.redis,
                                              .store = ctx.store});
      // Stored is made, also when a stop cut the mark's retry short afterwards: the record is
      // there, and a redelivery must not relay its subscriptions again. Not stored: the
      // relay's steps are safe to repeat (reads, SET NX with its check), so it is still to make.
      if (stored) return StepOf("", retry::Outcome::kMade);
      StepResult notStored = StepOf("", retry::Outcome::kNotSent, "relay record not stored");
      // Its statements and commands retry inside the relay; past the request's time they end.
      notStored.tooOld = budget.OutOfTime();
      return notStored;
    });
    steps.push_back(std::move(relay));
  }

  models::GroupTable groups;
  size_t unread = 0;
  std::string lookupError;
  // A redriven request without a users' push still to make needs no groups.
  const bool groupsNeeded = pending == nullptr || pending->Every || !pending->Packs.empty();
  const std::span<const int64_t> lookedUp =
      groupsNeeded ? std::span<const int64_t>(data.GameUserIDs) : std::span<const int64_t>();
  for (auto batch : LookupBatches(lookedUp)) {
    if (budget.Stopped()) break;
    if (auto err = models::GetUserAppChannel(handle, settings.GetuiConf(), batch, groups, &budget,
                                             ctx.store)) {
      unread += batch.size();
      lookupError = err.text();
    }
  }
  if (unread > 0) {
    // Those users' groups are unknown: their pushes cannot be made by this delivery.
    steps.push_back(StepOf("lookup", retry::Outcome::kNotSent,
                           record::Sprintf("%d users not looked up: %s", unread, lookupError)));
    steps.back().tooOld = budget.OutOfTime();
  }

  const auto now = std::chrono::system_clock::to_time_t(clockOf(ctx).Now());
  ActionMap action = {
      {"isShow", "true"},
      {"title", data.Title},
      {"content", data.Content},
      {"cmd", data.Cmd},
      {"url", record::Sprintf("getui://openClub?clubid=%d&union=%d&time=%d", data.ClubID,
                              data.Union, static_cast<int64_t>(now))},
  };
  if (budget.Stopped()) return;
  struct Planned {
    std::string name;
    velpush::Client* client;
    const std::vector<std::string>* users;
    ActionMap action;
  };
  std::vector<Planned> planned;
  // Groups without a client: their push cannot be made by this delivery, as a push VelPush
  // refused (a pack whose first token was refused has none until its refresher gets one).
  std::vector<StepResult> unserved;
  for (const auto& [key, users] : groups) {
    if (users.empty()) continue;
    velpush::Client* client = velClients.Find(key);
    // Settled before: no client is needed for it (runStep skips it).
    if (!StillToMake(pending, "push:" + key)) {
      planned.push_back({"push:" + key, client, &users, {}});
      continue;
    }
    if (client == nullptr) {
      logs::Waringf("velpush no client for pack key:%s, %d users skipped", key, users.size());
      // A copy of the count: a structured binding is not captured by every compiler we build with.
      const size_t skipped = users.size();
      count(ctx, [skipped](const Metrics& m) { m.UsersSkipped(skipped); });
      unserved.push_back(StepOf("push:" + key, retry::Outcome::kRefused,
                                record::Sprintf("no VelPush client, %d users skipped", users.size())));
      continue;
    }
    // From the request's command every time, so no group sees another group's app number.
    action["cmd"] = GroupCmd(data.Cmd, key);
    planned.push_back({"push:" + key, client, &users, action});
  }
  // On this thread, before the pushes share the ledger.
  if (!planned.empty()) ledger.Load();
  const size_t first = steps.size();
  steps.resize(first + planned.size());
  std::vector<PushJob> pushes;
  for (size_t i = 0; i < planned.size(); ++i) {
    pushes.push_back([&data, &budget, &ledger, pending, &slot = steps[first + i],
                      &p = planned[i]] {
      runStep(slot, p.name, budget, ledger, pending, [&] {
        const std::vector<std::string>& group = *p.users;
        return group.size() == 1 ? data.VelPushSingle(p.client, group.front(), p.action, &budget)
                                 : data.VelPushToList(p.client, group, p.action, &budget);
      });
    });
  }
  ledger.Expect(pushes.size());
  RunPushes(ctx.pushes.get(), std::move(pushes));
  for (auto& s : unserved) steps.push_back(std::move(s));
}

}  // namespace

std::vector<std::span<const int64_t>> LookupBatches(std::span<const int64_t> ids) {
  std::vector<std::span<const int64_t>> batches;
  batches.reserve((ids.size() + kMaxIdsPerLookup - 1) / kMaxIdsPerLookup);
  while (!ids.empty()) {
    const size_t n = std::min(ids.size(), kMaxIdsPerLookup);
    batches.push_back(ids.first(n));
    ids = ids.subspan(n);
  }
  return batches;
}

std::vector<std::string> BroadcastTargets(std::span<const std::string> entries,
                                          std::span<const std::string> registered) {
  std::vector<std::string> targets;
  // One broadcast per client and request, however many entries and keys lead to it.
  auto reach = [&](const std::string& key) {
    if (std::find(registered.begin(), registered.end(), key) == registered.end()) return;
    if (std::find(targets.begin(), targets.end(), key) != targets.end()) return;
    targets.push_back(key);
  };
  for (const auto& entry : entries) {
    const std::vector<std::string> parts = split(entry, "-");
    logs::Infof("【veltoall】:,tmp:%v", parts);
    if (parts.size() < 2) {
      logs::Errorf("【veltoall】 entry %q has no channel part, reaches no client", entry);
      continue;
    }
    const std::string& app = parts[0];
    const std::string& channel = parts[1];
    for (const auto& key : registered) {
      const std::vector<std::string> keyParts = split(key, "-");
      if (wildcard(app) && wildcard(channel)) {
        reach(key);
      } else if (wildcard(app) && named(channel)) {
        reach(keyParts[0] + "-" + channel);
      } else if (wildcard(channel) && named(app)) {
        if (keyParts.size() < 2) {
          logs::Waringf("【veltoall】 pack key %q has no channel part, skipped for %q", key, entry);
          continue;
        }
        reach(app + "-" + keyParts[1]);
      }
    }
  }
  return targets;
}

int64_t AppNumber(std::string_view packKey) {
  const std::string_view app = packKey.substr(0, packKey.find('-'));
  int64_t n = 0;
  if (record::ParseInt(app, n, record::Sign::kMinusOnly) != record::NumError::kNone) n = 0;
  if (n % 2 == 0) n = n == 0 ? 1001 : n - 1;
  return n;
}

std::optional<std::string> SchemeNumber(std::string_view cmd) {
  const size_t at = cmd.find(kSchemeSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  if (cmd.find(kSchemeSeparator, at + kSchemeSeparator.size()) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view scheme = cmd.substr(0, at);
  const size_t first = scheme.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  const size_t last = scheme.find_first_not_of("0123456789", first);
  return std::string(scheme.substr(first, last == std::string_view::npos ? last : last - first));
}

std::string GroupCmd(std::string_view cmd, std::string_view packKey) {
  const auto number = SchemeNumber(cmd);
  if (!number) return std::string(cmd);
  const size_t at = cmd.find(kSchemeSeparator);
  std::string scheme(cmd.substr(0, at));
  record::ReplaceAll(scheme, *number, std::to_string(AppNumber(packKey)));
  return scheme.append(cmd.substr(at));
}

void CheckSendParm(ConsumerData& data, const config::getuiConf& packs, db::Database* handle,
                   retry::Budget* budget, tools::Random* random, const models::Metrics* store) {
  // Numbers 1 to n, drawn on every call; an empty list has no entry 1 and gives no text.
  const int64_t n = static_cast<int64_t>(packs.Content.size());
  const int64_t drawn =
      random != nullptr ? tools::RandInt64(*random, 1, n + 1) : tools::RandInt64(1, n + 1);
  auto it = packs.Content.find(drawn);
  std::string text = it == packs.Content.end() ? std::string() : it->second;
  if (data.Content.empty()) {
    data.Content = std::move(text);
    std::string name;
    if (data.FromUserID > 0) {
      name = std::get<0>(models::GetEasyUser(handle, data.FromUserID, budget, store));
    }
    record::ReplaceAll(data.Content, "XXXXX", name);
  }
  if (data.Title.empty()) data.Title = packs.Title;
  if (data.Cmd.empty()) {
    data.Cmd = record::Sprintf("pelomi1001://openClub?clubid=%d&union=%d", data.ClubID, data.Union);
  } else {
    data.Cmd += record::Sprintf("&union=%d", data.Union);
  }
}

namespace {

// The request of one message; headerError: a redriven request whose dead-letter headers cannot
// be read, which is not pushed (what its first delivery made is not known) but read as
// unreadable. released: the message's partition was taken away, which ends a hold.
RequestResult sendRequest(const Context& ctx, std::string_view value, const Origin& origin,
                          const Envelope& envelope, const record::Error& headerError,
                          std::stop_token released) {
  // Taken once: a reload while the request is in hand reaches the next request, not this one.
  const config::Snapshot settings = ctx.settings ? ctx.settings->Take() : config::Snapshot();
  const config::EntityRetry retrySettings = settings.GetRetry();
  // One budget for all the request's steps, from the moment it is in hand; its age, for the
  // hold past the budget, counts from here too, on the worker's clock.
  retry::Budget budget({.Budget = std::chrono::seconds(retrySettings.BudgetSeconds),
                        .MaxAge = std::chrono::seconds(retrySettings.MaxAgeSeconds)},
                       ctx.stop, ctx.clock, ctx.retries, std::move(released));
  // Made only for a request that pushes, with the ledger's client of this moment: a change of
  // the redis section reaches the next request. Shared with the result, which reads the
  // confirmations of its entries after the request.
  std::shared_ptr<Ledger> ledgerShared;
  auto ledger = [&]() -> Ledger& {
    ledgerShared = std::make_shared<Ledger>(
        ctx.ledgerSource ? ctx.ledgerSource() : ctx.ledger,
        LedgerTtl(settings.GetLedger().TtlSeconds, retrySettings.BudgetSeconds,
                  retrySettings.MaxAgeSeconds),
        origin, ctx.metrics, ctx.claims.get());
    return *ledgerShared;
  };
  std::vector<StepResult> steps;
  auto decide = [&] {
    // Pushing is over: the connection goes back to the pool, where the last entry goes out
    // with its next command (mostly the next request's look-up), whose reader reads the
    // entries' answers with its own.
    if (ledgerShared) ledgerShared->GiveBack();
    // The end of the stop's grace gives the request up as stopped, so it is neither marked nor
    // sent to the dead letters: the next owner handles it.
    RequestResult result = SettleDeadLetter(
        ctx,
        RequestResult::Decide(std::move(steps), budget.Stopped() || ctx.abort.stop_requested()),
        origin, envelope, budget);
    count(ctx, [&](const Metrics& m) { m.Result(static_cast<size_t>(result.delivery())); });
    // Every push made is in the ledger (or warned about) before the offset can be stored: the
    // confirmations are read after the result, while the consumer goes on to the next request.
    if (ledgerShared && ledgerShared->Unconfirmed()) {
      result.LeaveLedgerConfirmation([ledgerShared](bool wait) {
        if (!wait) return ledgerShared->FinishIfAnswered();
        ledgerShared->Finish();
        return true;
      });
    }
    return result;
  };
  const std::string unreadable(kUnreadableError);
  try {
    logs::Infof("【getui】:%s", value);
    if (headerError) {
      logs::Errorf("getui redriven msg:%s err:%v", record::Excerpt(value), headerError);
      count(ctx, [&](const Metrics& m) { m.RequestOutcome(Outcome::kUnreadable); });
      steps.push_back(
          StepOf(std::string(kRequestStep), retry::Outcome::kRefused, unreadable + ": " + headerError.text()));
      return decide();
    }
    ConsumerData data;
    if (auto err =
            record::DecodeJSON(value, data, {.tag = "json", .foldCase = true, .weak = false})) {
      logs::Errorf("json getui send msg:%s err:%v", value, err);
      count(ctx, [&](const Metrics& m) { m.RequestOutcome(Outcome::kUnreadable); });
      steps.push_back(
          StepOf(std::string(kRequestStep), retry::Outcome::kRefused, unreadable + ": " + err.text()));
      return decide();
    }
    if (auto err = models::CheckIdCount(data.GameUserIDs.size())) {
      logs::Errorf("getui refused msg:%s err:%v", record::Excerpt(value), err);
      count(ctx, [&](const Metrics& m) { m.RequestOutcome(Outcome::kUnreadable); });
      steps.push_back(StepOf(std::string(kRequestStep), retry::Outcome::kRefused, err.text()));
      return decide();
    }
    if (data.PushToAll) {
      count(ctx, [&](const Metrics& m) { m.RequestOutcome(Outcome::kBroadcast); });
      broadcast(ctx, settings, data, value, budget, ledger(), envelope.pending, steps);
      return decide();
    }
    if (data.GameUserIDs.empty()) {
      logs::Errorf("getui not game users msg:%s err:%v", value, record::Error());
      count(ctx, [](const Metrics& m) { m.RequestOutcome(Outcome::kNoUsers); });
      return decide();
    }
    count(ctx, [&](const Metrics& m) { m.RequestOutcome(Outcome::kDelivered); });
    deliverToUsers(ctx, settings, data, budget, ledger(), envelope.pending, steps);
  } catch (const std::exception& e) {
    // Nothing may unwind into the consumer loop; the message still counts as handled.
    logs::Errorf("getui send msg:%s failed: %s", value, e.what());
    steps.push_back(StepOf(std::string(kRequestStep), retry::Outcome::kRefused, e.what()));
  }
  return decide();
}

}  // namespace

RequestResult Send(const Context& ctx, std::string_view value, const Origin& origin,
                   std::stop_token released) {
  RequestResult result = sendRequest(ctx, value, origin, {}, {}, std::move(released));
  result.ConfirmLedger();
  return result;
}

RequestResult Handle(const Context& ctx, const kafka::Message& message, std::string_view group) {
  Origin origin{.group = group,
                .topic = message.Topic,
                .partition = message.Partition,
                .offset = message.Offset,
                .value = message.Value,
                .timestamp = message.Timestamp,
                .tenure = message.Tenure};
  Envelope envelope{.key = message.Key, .headers = message.Headers, .pending = nullptr};
  if (!kafka::CarriesDeadLetter(message)) {
    return sendRequest(ctx, message.Value, origin, envelope, {}, message.Released);
  }
  record::Result<kafka::DeadLetter> letter = kafka::ReadDeadLetter(message);
  if (!letter.ok()) {
    return sendRequest(ctx, message.Value, origin, envelope, letter.error(), message.Released);
  }
  // Keyed as its first delivery, so what that one or an earlier redrive made is not made again,
  // and dead-lettered again from there.
  logs::Infof("redriven request from %s[%d]@%d of group %s (%s), pending %q", letter->Topic,
              letter->Partition, letter->Offset, letter->Group, kafka::ReasonName(letter->Why),
              kafka::PendingText(letter->Pending));
  origin.group = letter->Group;
  origin.topic = letter->Topic;
  origin.partition = letter->Partition;
  origin.offset = letter->Offset;
  origin.timestamp = letter->Timestamp;
  // Its first delivery's place was handed out in some other holding, maybe long ago.
  origin.tenure = 0;
  envelope.pending = &letter->Pending;
  return sendRequest(ctx, message.Value, origin, envelope, {}, message.Released);
}

}  // namespace kafkagetui
