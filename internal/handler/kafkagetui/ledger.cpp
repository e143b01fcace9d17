#include "internal/handler/kafkagetui/ledger.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "lib/logs/logs.h"
#include "lib/record/print.h"

namespace kafkagetui {

namespace {

// FNV-1a, 64 bits: the same on every build and host, so a worker of another build finds the
// keys of this one. Not a defence against a chosen collision: the producers are trusted.
uint64_t fnv1a(std::string_view bytes, uint64_t hash = 14695981039346656037ull) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string identity(const Origin& origin) {
  const std::string stamp = std::to_string(origin.timestamp);
  uint64_t hash = fnv1a(origin.value);
  hash = fnv1a("|", hash);
  hash = fnv1a(stamp, hash);
  return record::Sprintf("%016x", hash);
}

locks::Mutex ttlWarnMu;
std::tuple<int64_t, int64_t, int64_t> ttlWarned PW_GUARDED_BY(ttlWarnMu) = {-1, -1, -1};

}  // namespace

std::chrono::seconds LedgerTtl(int64_t ttlSeconds, int64_t budgetSeconds, int64_t maxAgeSeconds) {
  if (ttlSeconds <= 0) return std::chrono::seconds(0);
  const int64_t budget = std::max<int64_t>(budgetSeconds, 0);
  // A zero budget holds nothing, whatever the max age.
  const int64_t held = budget > 0 ? std::max<int64_t>(maxAgeSeconds, 0) : 0;
  const int64_t least = std::max(budget, held) + kLedgerTakeOverMargin.count();
  if (ttlSeconds >= least) return std::chrono::seconds(ttlSeconds);
  {
    locks::MutexLock lock(ttlWarnMu);
    if (ttlWarned != std::tuple{ttlSeconds, budgetSeconds, maxAgeSeconds}) {
      ttlWarned = {ttlSeconds, budgetSeconds, maxAgeSeconds};
      if (ttlSeconds < budget + kLedgerTakeOverMargin.count()) {
        logs::Waringf(
            "ledger ttl_seconds %d is below retry budget_seconds %d plus a take-over margin of "
            "%ds: kept for %ds, so no entry expires while its message may still be handed out",
            ttlSeconds, budgetSeconds, kLedgerTakeOverMargin.count(), least);
      } else {
        logs::Infof(
            "ledger ttl_seconds %d is below retry max_age_seconds %d plus a take-over margin of "
            "%ds: kept for %ds, so no entry expires while its request is held",
            ttlSeconds, maxAgeSeconds, kLedgerTakeOverMargin.count(), least);
      }
    }
  }
  return std::chrono::seconds(least);
}

Claims::Claims(std::shared_ptr<const clocks::Clock> clock)
    : clock_(clock != nullptr ? std::move(clock) : clocks::System()) {}

std::string Claims::Key(std::string_view group, std::string_view topic, int32_t partition) {
  return record::Sprintf("pushworker:claimed:%s:%s:%d", group, topic, partition);
}

bool Claims::Fresh(const std::shared_ptr<redis::Client>& client, std::chrono::seconds ttl,
                   std::string_view key, int64_t offset, uint64_t tenure) {
  if (client == nullptr || ttl.count() <= 0 || tenure == 0 || offset < 0) return false;
  Holding* h = nullptr;
  {
    locks::MutexLock lock(mu_);
    auto it = holdings_.find(key);
    if (it == holdings_.end()) {
      it = holdings_.emplace(std::string(key), std::make_unique<Holding>()).first;
    }
    h = it->second.get();
  }
  // Held across the raise: the partition's requests come one at a time anyway.
  locks::MutexLock lock(h->mu);
  const bool sameClient = !h->client.owner_before(client) && !client.owner_before(h->client);
  if (h->tenure != tenure || !sameClient) {
    // A new holding, or a new Redis (whose key this member has not raised): read afresh.
    h->tenure = tenure;
    h->client = client;
    h->known = false;
    h->next = 0;
  }
  // The client went back (an offset reset): what this member handed out from there on can come
  // again.
  if (h->known && offset < h->next) h->floor = std::max(h->floor, h->top);
  h->next = offset + 1;
  const clocks::SteadyTime now = clock_->SteadyNow();
  if (!h->known || offset >= h->top || now + 2 * ttl > h->expires) {
    const int64_t want = std::max(h->known ? h->top : 0, offset + 1) + kClaimBlock;
    auto held = client->RaiseTo(key, want, 3 * ttl);
    if (!held.ok()) {
      if (!h->warned) {
        h->warned = true;
        logs::Waringf("push ledger claim %s not raised, its messages are looked up: %v", key,
                      held.error());
      }
      return false;
    }
    h->warned = false;
    if (!h->known) {
      h->floor = *held;
      h->known = true;
    } else if (*held > h->top) {
      // Another member raised it past this one's claim: it may be handing out these messages
      // too, so none of this holding is taken as new any more.
      logs::Waringf("push ledger claim %s was raised to %d by another member, beyond this "
                    "one's %d: its messages are looked up",
                    key, *held, h->top);
      h->floor = std::max(*held, want);
    }
    h->top = std::max(*held, want);
    h->expires = now + 3 * ttl;
  }
  return offset >= h->floor && offset < h->top;
}

Ledger::Ledger(std::shared_ptr<redis::Client> client, std::chrono::seconds ttl,
               const Origin& origin, const Metrics* metrics, Claims* claims)
    : ttl_(ttl), metrics_(metrics) {
  if (client == nullptr || ttl.count() <= 0 || origin.offset < 0) return;
  client_ = std::move(client);
  key_ = record::Sprintf("pushworker:ledger:%s:%s:%d:%d", origin.group, origin.topic,
                         origin.partition, origin.offset);
  identity_ = identity(origin) + ":";
  if (claims != nullptr && origin.tenure != 0) {
    claims_ = claims;
    claimKey_ = Claims::Key(origin.group, origin.topic, origin.partition);
    offset_ = origin.offset;
    tenure_ = origin.tenure;
  }
}

bool Ledger::fresh() {
  if (claims_ == nullptr) return false;
  Claims* claims = std::exchange(claims_, nullptr);
  return claims->Fresh(client_, ttl_, claimKey_, offset_, tenure_);
}

std::string Ledger::Field(std::string_view push) const {
  std::string field = identity_;
  field += push;
  return field;
}

void Ledger::Begin() {
  if (client_ == nullptr) return;
  locks::MutexLock lock(mu_);
  if (loaded_ || sent_) return;
  if (fresh()) {
    loaded_ = true;
    return;
  }
  sent_ = client_->HKeysSent(key_);
}

Ledger::~Ledger() { Finish(); }

void Ledger::Load() {
  if (client_ == nullptr) return;
  locks::MutexLock lock(mu_);
  if (loaded_) return;
  loaded_ = true;
  if (!sent_ && fresh()) return;
  // Kept afterwards: the entries go on its connection.
  if (!sent_) sent_ = client_->HKeysSent(key_);
  auto got = sent_->Fields();
  if (!got.ok()) {
    logs::Waringf("push ledger unreadable for %s, pushing regardless: %v", key_, got.error());
    if (metrics_ != nullptr) metrics_->LedgerFailed(true);
    return;
  }
  made_.insert(got->begin(), got->end());
}

bool Ledger::Made(std::string_view push) {
  if (client_ == nullptr) return false;
  Load();
  {
    locks::MutexLock lock(mu_);
    if (made_.find(Field(push)) == made_.end()) return false;
  }
  logs::Infof("push ledger: %s:%s was already made, not pushed again", key_, push);
  if (metrics_ != nullptr) metrics_->LedgerSkipped();
  return true;
}

namespace {

void warnNotWritten(const std::string& key, std::string_view push, const record::Error& err,
                    const Metrics* metrics) {
  logs::Waringf("push ledger not written for %s:%s, a redelivery would push again: %v", key, push,
                err);
  if (metrics != nullptr) metrics->LedgerFailed(false);
}

}  // namespace

void Ledger::Expect(size_t n) {
  if (client_ == nullptr) return;
  locks::MutexLock pending(pendingMu_);
  running_ += n;
}

void Ledger::StepEnded() {
  if (client_ == nullptr) return;
  locks::MutexLock pending(pendingMu_);
  if (running_ > 0) --running_;
}

void Ledger::Record(std::string_view push) {
  if (client_ == nullptr) return;
  {
    locks::MutexLock pending(pendingMu_);
    pending_.emplace_back(push);
  }
  // The pushes of a request end at about the same time on their threads: one write carries
  // every entry recorded while the one before it was being written, instead of one each.
  std::vector<std::string> pushes;
  bool last = false;
  record::Error err;
  {
    locks::MutexLock lock(mu_);
    {
      locks::MutexLock pending(pendingMu_);
      pushes.swap(pending_);
      // This step has not ended yet: nothing else of the request is still to push.
      last = running_ == 1;
    }
    // Written already, by the call before this one.
    if (pushes.empty()) return;
    if (!sent_) sent_ = client_->Unsent();
    std::vector<std::string> fields;
    fields.reserve(pushes.size());
    for (const std::string& p : pushes) fields.push_back(Field(p));
    // The last entry rides with the next command on the connection: the request ends now and
    // gives it back, and the next request's look-up follows at once.
    err = sent_->HSetExpire(key_, fields, "1", ttl_,
                            last ? redis::Client::Sent::When::kWithNext
                                 : redis::Client::Sent::When::kNow);
    if (!err) {
      unconfirmed_.push_back(std::move(pushes));
      return;
    }
  }
  for (const std::string& p : pushes) warnNotWritten(key_, p, err, metrics_);
}

void Ledger::GiveBack() {
  if (client_ == nullptr) return;
  locks::MutexLock lock(mu_);
  if (sent_) sent_->GiveBack();
}

bool Ledger::Unconfirmed() {
  if (client_ == nullptr) return false;
  locks::MutexLock lock(mu_);
  return !unconfirmed_.empty();
}

bool Ledger::FinishIfAnswered() {
  {
    locks::MutexLock lock(mu_);
    if (client_ != nullptr && sent_ && !unconfirmed_.empty() && !sent_->Answered()) return false;
  }
  Finish();
  return true;
}

void Ledger::Finish() {
  if (client_ == nullptr) return;
  std::vector<std::vector<std::string>> written;
  std::vector<record::Error> errs;
  {
    locks::MutexLock lock(mu_);
    if (!sent_ || unconfirmed_.empty()) return;
    errs = sent_->Collect();
    written = std::move(unconfirmed_);
    unconfirmed_.clear();
  }
  // One answer per write, in the order written.
  for (size_t i = 0; i < written.size() && i < errs.size(); ++i) {
    if (!errs[i]) continue;
    for (const std::string& push : written[i]) warnNotWritten(key_, push, errs[i], metrics_);
  }
}

}  // namespace kafkagetui
