// What came through: the pushes the sandbox accepted (shown as they arrive), the relay record in
// Redis, the subscriptions marked in MariaDB and the worker's error and warning lines, against
// what the samples make.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/record/print.h"

#include "testing/stack/local/console.h"
#include "testing/stack/local/local_stack.h"
#include "testing/stack/local/samples.h"

namespace local {
namespace {

namespace fs = std::filesystem;
using record::Sprintf;

// The count of the sample relay users' subscriptions with this send_type; -1 when unknown.
int64_t subscriptions(const stack::Account& login, int sendType) {
  // Each call opens a connection of its own. A failed connection and a failed query both give -1,
  // which no real count can be.
  auto conn = stack::Sql::Connect(login);
  if (!conn.ok()) return -1;
  // kRelayUsers goes into the IN list as it stands, so it has to remain plain numbers separated by
  // commas.
  auto v = (*conn)->Value(Sprintf(
      "SELECT COUNT(*) FROM wechat_subscription_log WHERE user_id IN (%s) AND send_type = %d",
      kRelayUsers, sendType));
  return v.ok() ? std::atoll(v->c_str()) : -1;
}

}  // namespace

// Can be called again and again: pushesSeen_ remembers how far the sandbox's list has been
// handled, so each push is logged, counted and printed once. This needs a list that only grows at
// its end.
void LocalStack::showNewPushes() {
  const auto pushes = velpush_->Pushes();
  std::ofstream log(sandboxLog_, std::ios::app);
  for (; pushesSeen_ < pushes.size(); ++pushesSeen_) {
    const auto& p = pushes[pushesSeen_];
    log << "[fake_velpush] " << p.Line() << "\n";
    auto it = packOfApp_.find(p.app);
    // A push for an unknown app is still counted, under "app " and its id, and so shows up later
    // as a mismatch.
    const std::string pack = it != packOfApp_.end() ? it->second : "app " + p.app;
    ++pushesOf_[pack];
    // The key has the form of the kExpectedPushes entries, such as "1001-0 alias-batch", so the
    // two can be compared directly.
    ++kindsOf_[pack + " " + p.kind];
    ++pushTotal_;
    // Dumping title and cmd as JSON quotes and escapes them, so a line break inside one cannot
    // split the output line.
    Out(Sprintf("    %spush%s pack %-7s %-12s to=%s title=%s cmd=%s\n", colors.green, colors.plain,
                pack, p.kind, p.targets, nlohmann::json(p.title).dump(),
                nlohmann::json(p.cmd).dump()));
  }
}

// Refreshes relayKey_ and relayMarked_, which summaryOfRelay() later reports. The key is looked up
// afresh on each call, while the marked count keeps its last known value when the database gives
// none.
void LocalStack::checkRelay() {
  // The worker indexes every relay record it stores; the one of the sample's master is found
  // through the index and counts once the record itself is there.
  relayKey_.clear();
  // The closing dash keeps a longer id out: "wechat_subscribe-100012-" does not match master
  // 10001.
  const std::string prefix = Sprintf("wechat_subscribe-%d-", kRelayMaster);
  if (auto fields = relay_->HKeys(kRelayIndex); fields.ok()) {
    for (const auto& key : *fields) {
      if (!key.starts_with(prefix)) continue;
      if (auto record = relay_->Get(key); record.ok() && record->has_value()) relayKey_ = key;
      // Only the first field with the prefix is tried; without a readable record behind it
      // relayKey_ stays empty.
      break;
    }
  }
  if (const int64_t marked = subscriptions(mariadb_->Login(), 1); marked >= 0) {
    relayMarked_ = marked;
  }
}

bool LocalStack::summary() {
  bool ok = summaryOfPushes();
  // The call stands left of && so that the relay part is printed even when the pushes already
  // failed. The log counts below have no say in the result.
  ok = summaryOfRelay() && ok;
  summaryOfLog();
  if (ok) Note(colors.green + "the samples came through" + colors.plain);
  return ok;
}

bool LocalStack::summaryOfPushes() {
  std::map<std::string, int> expected;
  for (const auto& e : kExpectedPushes) ++expected[e];
  Note(Sprintf("pushes received by the VelPush sandbox: %d (the samples make %d)", pushTotal_,
               kExpectedPushes.size()));
  for (const auto& [pack, n] : pushesOf_) {
    std::string detail;
    for (const auto& [k, count] : kindsOf_) {
      // Split at the last space, as a pack may hold one itself: "app 77 alias" is pack "app 77"
      // and kind "alias".
      if (k.substr(0, k.rfind(' ')) == pack) {
        detail +=
            (detail.empty() ? "" : ", ") + k.substr(k.rfind(' ') + 1) + " " + std::to_string(count);
      }
    }
    // Looks the app up by its pack, the reverse of the map; stays empty for a pack named after an
    // unknown app.
    std::string app;
    for (const auto& [a, p] : packOfApp_) {
      if (p == pack) app = "app " + a;
    }
    Out(Sprintf("      pack %-7s %-22s %d  (%s)\n", pack, app, n, detail));
  }
  std::string mismatch;
  std::map<std::string, int> all = expected;
  // Merely naming all[k] inserts a missing key with 0, so the loop below meets pushes that were
  // not expected as well as expected ones that never came.
  for (const auto& [k, n] : kindsOf_) all[k];
  for (const auto& [k, n] : all) {
    const int want = expected.count(k) ? expected[k] : 0;
    const int got = kindsOf_.count(k) ? kindsOf_[k] : 0;
    // Counts must be equal, so a duplicate is a mismatch too: a second "0-0 alias" gives "[0-0
    // alias] expected 1, got 2; ".
    if (want != got) mismatch += Sprintf("[%s] expected %d, got %d; ", k, want, got);
  }
  if (mismatch.empty()) return true;
  // Drops the "; " left after the last entry.
  Warn("the pushes differ from what the samples make: " + mismatch.substr(0, mismatch.size() - 2));
  return false;
}

// Passes only with a relay key found, its index field present and exactly kRelayPending
// subscriptions marked. It judges the values of the last checkRelay() call.
bool LocalStack::summaryOfRelay() {
  bool ok = true;
  if (!relayKey_.empty()) {
    auto ttl = relay_->TTL(relayKey_);
    Note(Sprintf("relay record in Redis database 8 (expires in %s s):",
                 ttl.ok() ? std::to_string(*ttl) : std::string("?")));
    auto record = relay_->Get(relayKey_);
    Out(Sprintf("      %s = %s\n", relayKey_, record.ok() ? record->value_or("") : std::string()));
    auto index = relay_->HGet(kRelayIndex, relayKey_);
    const bool indexed = index.ok() && index->has_value();
    Note(Sprintf("index hash %s: field %s = %s", kRelayIndex, relayKey_,
                 indexed ? **index : std::string("(none)")));
    if (!indexed) ok = false;
  } else {
    ok = false;
    Warn(Sprintf("no relay record wechat_subscribe-%d-* in Redis database 8 (indexed in %s)",
                 kRelayMaster, kRelayIndex));
  }
  // Shown for information only; -1 here means the database could not be asked.
  const int64_t pending = subscriptions(mariadb_->Login(), 0);
  std::string users = kRelayUsers;
  // "10002,10004" becomes "10002, 10004". Stepping 2 goes past the text just put in; otherwise the
  // same comma would be found forever.
  for (size_t at = 0; (at = users.find(',', at)) != std::string::npos; at += 2) {
    users.replace(at, 1, ", ");
  }
  Note(Sprintf("WeChat subscriptions of users %s marked as relayed: %d of %d (still pending: %d)",
               users, relayMarked_, kRelayPending, pending));
  if (relayMarked_ != kRelayPending) ok = false;
  return ok;
}

void LocalStack::summaryOfLog() {
  int errors = 0;
  int warnings = 0;
  std::error_code ec;
  // If the directory cannot be opened, ec takes the error, the loop has no entries and both counts
  // stay 0.
  for (const auto& e : fs::directory_iterator(work_ / "log", ec)) {
    if (e.path().extension() != ".log") continue;
    for (const auto& line : Lines(stack::ReadFile(e.path()))) {
      if (line.find("[ERR]") != std::string::npos) ++errors;
      if (line.find("[WRN]") != std::string::npos) ++warnings;
    }
  }
  Note(Sprintf("worker log: %d error and %d warning lines in %s/", errors, warnings,
               show(work_ / "log")));
}

}  // namespace local
