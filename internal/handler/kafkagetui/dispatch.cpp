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
#include "lib/retry/retry.h"
#include "lib/record/text.h"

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

const Metrics& metricsOf(const Context& ctx) {
  return ctx.metrics ? *ctx.metrics : RequestMetrics();
}

// A push job's step: skipped when a stop cut a retry short (the rest is the next owner's) or
// the ledger holds it, else sent; recorded in the ledger when made.
template <class Push>
void runStep(StepResult& slot, const std::string& name, retry::Budget& budget, Ledger& ledger,
             Push&& push) {
  if (budget.Stopped()) {
    slot = StepOf(name, retry::Outcome::kNotSent, "stopped");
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
               std::vector<StepResult>& steps) {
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
    pushes.push_back([&data, &budget, &ledger, &slot = steps[i], key = targets[i],
                      client = velClients.Find(targets[i])] {
      runStep(slot, "all:" + key, budget, ledger,
              [&] { return data.VelPushToAll(client, &budget); });
    });
  }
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
                    retry::Budget& budget, Ledger& ledger, std::vector<StepResult>& steps) {
  const VelClientRegistry& velClients = settings.VelClients();
  db::Database* handle = ctx.db.get();
  // The ledger's look-up travels while the request's statements run.
  ledger.Begin();
  // A user named twice is looked up, relayed and pushed once.
  data.GameUserIDs = uniqueIDs(data.GameUserIDs);
  CheckSendParm(data, settings.GetuiConf(), handle, &budget, ctx.random);
  if (settings.GetBrand().ID == 1) {
    StepResult relay;
    runStep(relay, "wechat", budget, ledger, [&] {
      const bool stored = data.SubscribeSend({.db = handle,
                                              .redis8 = ctx.redis8.get(),
                                              .clock = ctx.clock.get(),
                                              .budget = &budget});
      // Stored is made, also when a stop cut the mark's retry short afterwards: the record is
      // there, and a redelivery must not relay its subscriptions again. Not stored: the
      // relay's steps are safe to repeat (reads, SET NX with its check), so it is still to make.
      return stored ? StepOf("", retry::Outcome::kMade)
                    : StepOf("", retry::Outcome::kNotSent, "relay record not stored");
    });
    steps.push_back(std::move(relay));
  }

  models::GroupTable groups;
  size_t unread = 0;
  std::string lookupError;
  for (auto batch : LookupBatches(data.GameUserIDs)) {
    if (budget.Stopped()) break;
    if (auto err = models::GetUserAppChannel(handle, settings.GetuiConf(), batch, groups, &budget)) {
      unread += batch.size();
      lookupError = err.text();
    }
  }
  if (unread > 0) {
    // Those users' groups are unknown: their pushes cannot be made by this delivery.
    steps.push_back(StepOf("lookup", retry::Outcome::kNotSent,
                           record::Sprintf("%d users not looked up: %s", unread, lookupError)));
  }

  ActionMap action = {
      {"isShow", "true"},
      {"title", data.Title},
      {"content", data.Content},
      {"cmd", data.Cmd},
      {"url", record::Sprintf("getui://openClub?clubid=%d&union=%d&time=%d", data.ClubID,
                              data.Union,
                              static_cast<int64_t>(std::chrono::system_clock::to_time_t(
                                  (ctx.clock ? ctx.clock : clocks::System())->Now())))},
  };
  if (budget.Stopped()) return;
  struct Planned {
    std::string name;
    velpush::Client* client;
    const std::vector<std::string>* users;
    ActionMap action;
  };
  std::vector<Planned> planned;
  for (const auto& [key, users] : groups) {
    if (users.empty()) continue;
    velpush::Client* client = velClients.Find(key);
    if (client == nullptr) {
      logs::Waringf("velpush no client for pack key:%s, %d users skipped", key, users.size());
      metricsOf(ctx).UsersSkipped(users.size());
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
    pushes.push_back([&data, &budget, &ledger, &slot = steps[first + i], &p = planned[i]] {
      runStep(slot, p.name, budget, ledger, [&] {
        const std::vector<std::string>& group = *p.users;
        return group.size() == 1 ? data.VelPushSingle(p.client, group.front(), p.action, &budget)
                                 : data.VelPushToList(p.client, group, p.action, &budget);
      });
    });
  }
  RunPushes(ctx.pushes.get(), std::move(pushes));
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
                   retry::Budget* budget, tools::Random* random) {
  // Numbers 1 to n, drawn on every call; an empty list has no entry 1 and gives no text.
  const int64_t n = static_cast<int64_t>(packs.Content.size());
  auto it = packs.Content.find(random ? random->Int64(1, n + 1) : tools::RandInt64(1, n + 1));
  std::string text = it == packs.Content.end() ? std::string() : it->second;
  if (data.Content.empty()) {
    data.Content = std::move(text);
    std::string name;
    if (data.FromUserID > 0) name = std::get<0>(models::GetEasyUser(handle, data.FromUserID, budget));
    record::ReplaceAll(data.Content, "XXXXX", name);
  }
  if (data.Title.empty()) data.Title = packs.Title;
  if (data.Cmd.empty()) {
    data.Cmd = record::Sprintf("pelomi1001://openClub?clubid=%d&union=%d", data.ClubID, data.Union);
  } else {
    data.Cmd += record::Sprintf("&union=%d", data.Union);
  }
}

RequestResult Send(const Context& ctx, std::string_view value, const Origin& origin) {
  // Taken once: a reload while the request is in hand reaches the next request, not this one.
  const config::Snapshot settings = ctx.settings ? ctx.settings->Take() : config::Snapshot();
  const config::EntityRetry retrySettings = settings.GetRetry();
  // One budget for all the request's steps, from the moment it is in hand.
  retry::Budget budget({.Budget = std::chrono::seconds(retrySettings.BudgetSeconds)}, ctx.stop,
                       ctx.clock);
  // The ledger's client of this moment: a change of the redis section reaches the next request.
  const std::shared_ptr<redis::Client> ledgerClient =
      ctx.ledgerSource ? ctx.ledgerSource() : ctx.ledger;
  Ledger ledger(ledgerClient.get(),
                LedgerTtl(settings.GetLedger().TtlSeconds, retrySettings.BudgetSeconds), origin,
                metricsOf(ctx));
  std::vector<StepResult> steps;
  auto decide = [&] {
    // Every push made is in the ledger (or warned about) before the offset can be committed.
    ledger.Finish();
    RequestResult result =
        RequestResult::Decide(std::move(steps), budget.Stopped() || ctx.abort.stop_requested());
    metricsOf(ctx).Result(static_cast<size_t>(result.delivery()));
    return result;
  };
  try {
    logs::Infof("【getui】:%s", value);
    ConsumerData data;
    if (auto err =
            record::DecodeJSON(value, data, {.tag = "json", .foldCase = true, .weak = false})) {
      logs::Errorf("json getui send msg:%s err:%v", value, err);
      metricsOf(ctx).RequestOutcome(Outcome::kUnreadable);
      steps.push_back(StepOf("request", retry::Outcome::kRefused, "unreadable"));
      return decide();
    }
    if (auto err = models::CheckIdCount(data.GameUserIDs.size())) {
      logs::Errorf("getui refused msg:%s err:%v", record::Excerpt(value), err);
      metricsOf(ctx).RequestOutcome(Outcome::kUnreadable);
      steps.push_back(StepOf("request", retry::Outcome::kRefused, "too many user ids"));
      return decide();
    }
    if (data.PushToAll) {
      metricsOf(ctx).RequestOutcome(Outcome::kBroadcast);
      broadcast(ctx, settings, data, value, budget, ledger, steps);
      return decide();
    }
    if (data.GameUserIDs.empty()) {
      logs::Errorf("getui not game users msg:%s err:%v", value, record::Error());
      metricsOf(ctx).RequestOutcome(Outcome::kNoUsers);
      return decide();
    }
    metricsOf(ctx).RequestOutcome(Outcome::kDelivered);
    deliverToUsers(ctx, settings, data, budget, ledger, steps);
  } catch (const std::exception& e) {
    // Nothing may unwind into the consumer loop; the message still counts as handled.
    logs::Errorf("getui send msg:%s failed: %s", value, e.what());
    steps.push_back(StepOf("request", retry::Outcome::kRefused, e.what()));
  }
  return decide();
}

}  // namespace kafkagetui
