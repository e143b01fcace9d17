#include "internal/handler/kafkagetui/ledger.h"

#include "lib/logs/logs.h"
#include "lib/record/print.h"

namespace kafkagetui {

Ledger::Ledger(redis::Client* client, std::chrono::seconds ttl, const Origin& origin,
               const Metrics& metrics)
    : ttl_(ttl), metrics_(&metrics) {
  if (client == nullptr || ttl.count() <= 0 || origin.offset < 0) return;
  client_ = client;
  prefix_ = record::Sprintf("pushworker:ledger:%s:%s:%d:%d:", origin.group, origin.topic,
                            origin.partition, origin.offset);
}

std::string Ledger::Key(std::string_view push) const {
  std::string key = prefix_;
  key += push;
  return key;
}

bool Ledger::Made(std::string_view push) const {
  if (client_ == nullptr) return false;
  const std::string key = Key(push);
  auto got = client_->Get(key);
  if (!got.ok()) {
    logs::Waringf("push ledger unreadable for %s, pushing regardless: %v", key, got.error());
    metrics_->LedgerFailed(true);
    return false;
  }
  if (!got->has_value()) return false;
  logs::Infof("push ledger: %s was already made, not pushed again", key);
  metrics_->LedgerSkipped();
  return true;
}

void Ledger::Record(std::string_view push) const {
  if (client_ == nullptr) return;
  const std::string key = Key(push);
  if (auto err = client_->Set(key, "1", ttl_)) {
    logs::Waringf("push ledger not written for %s, a redelivery would push again: %v", key, err);
    metrics_->LedgerFailed(false);
  }
}

}  // namespace kafkagetui
