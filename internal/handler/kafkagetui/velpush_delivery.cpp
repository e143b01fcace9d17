#include "internal/handler/kafkagetui/velpush_delivery.h"

#include <utility>

#include "lib/logs/logs.h"
#include "lib/record/print.h"
#include "lib/record/text.h"
#include "lib/retry/retry.h"

namespace kafkagetui {

namespace {

const std::string& member(const ActionMap& action, const std::string& key) {
  static const std::string kEmpty;
  auto it = action.find(key);
  return it == action.end() ? kEmpty : it->second;
}

velpush::TemplateAliasInterface aliasBody(std::vector<std::string> aliases,
                                          const ActionMap& action) {
  const std::string& title = member(action, "title");
  velpush::TemplateAliasInterface body;
  body.Message.Notify = {title, title, member(action, "content")};
  body.Message.Config.ClickAction = {1, member(action, "cmd")};
  body.Aliases = std::move(aliases);
  body.Release = true;
  body.Action = action;
  return body;
}

// One push, sent again within the request's budget while no answer comes or the service is
// busy; its last outcome. Only this push: the request's other pushes are not sent again.
template <class Send>
velpush::AnswerAndError push(retry::Budget* budget, const std::string& what, Send&& send) {
  return retry::Do(budget, retry::Step::kPush, what, send, [](const velpush::AnswerAndError& got) {
    std::string error = got.Err ? got.Err.text() : "HTTP " + std::to_string(got.Status);
    return std::pair{velpush::RetryReason(got), std::move(error)};
  });
}

// Whether VelPush took the push: an answer with a success status and code 0. A busy status or a
// refusal code is logged like a result, but nobody was reached, so the ledger must not hold it.
bool accepted(const velpush::AnswerAndError& got) {
  return got.ok() && got.Status >= 200 && got.Status < 300 && got.Answer.Code == 0;
}

}  // namespace

velpush::Client* VelClientRegistry::Find(std::string_view packKey) const {
  auto it = clients_.find(packKey);
  return it == clients_.end() ? nullptr : it->second.get();
}

std::string VelClientRegistry::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, client] : clients_) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += client ? client->String() : std::string("<nil>");
  }
  return out + "]";
}

void VelClientRegistry::Replace(Map clients) { clients_ = std::move(clients); }

record::Error VelInit(VelClientRegistry& velClients, const config::getuiConf& settings,
                      const char* endpointVar, velpush::Options options) {
  const auto& packs = settings.VelPushData;
  if (!packs.empty() && options.Endpoint.empty()) {
    auto endpoint = velpush::EndpointFromVar(endpointVar);
    if (!endpoint.ok()) return endpoint.error();
    options.Endpoint = std::move(endpoint).value();
    if (velpush::SendsInClear(options.Endpoint)) {
      logs::Waringf("%s %s is plain http to another host: every app secret and token crosses "
                    "the network in clear; use https",
                    velpush::kEndpointEnv, options.Endpoint);
    }
  }
  VelClientRegistry::Map clients;
  for (const auto& [key, pack] : packs) {
    velpush::Options perPack = options;
    perPack.Pack = key;
    auto made = velpush::NewVelPushClient(pack.AppID, pack.Secret, std::move(perPack));
    record::PrintLine(
        record::Sprintf("\n【velpush.Client】 key:%s %+v  err:%+v", key, *made.Client, made.Err));
    clients[key] = std::move(made.Client);
  }
  velClients.Replace(std::move(clients));
  return {};
}

bool ConsumerData::VelPushSingle(velpush::Client* client, const std::string& alias,
                                 const ActionMap& action, retry::Budget* budget) const {
  if (client == nullptr) return false;
  const velpush::TemplateAliasInterface body = aliasBody({alias}, action);
  auto got = push(budget, "velpush alias push of app " + client->AppID,
                  [&] { return client->PushToSingleByAlias(body); });
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("VelPushSingle result:%+v err:%v", got.Answer, got.Err));
    return false;
  }
  logs::Infof("推送结果:velpush to single cid:%s result:%+v\n ", alias, got.Answer);
  return accepted(got);
}

bool ConsumerData::VelPushToList(velpush::Client* client, const std::vector<std::string>& aliases,
                                 const ActionMap& action, retry::Budget* budget) const {
  if (client == nullptr) return false;
  const velpush::TemplateAliasInterface body = aliasBody(aliases, action);
  auto got = push(budget, "velpush alias batch push of app " + client->AppID,
                  [&] { return client->PushToSingleByAliasBatch(body); });
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("VelPushToList result:%+v err:%v", got.Answer, got.Err));
    return false;
  }
  logs::Infof("推送结果:velpush to single Cids:%v result:%+v\n ", aliases, got.Answer);
  return accepted(got);
}

bool ConsumerData::VelPushToAll(velpush::Client* client, retry::Budget* budget) const {
  if (client == nullptr) return false;
  velpush::AllTemplateInterface body;
  body.Message.Notify = {Title, "", Content};
  body.Message.Config.ClickAction = {0, Cmd};
  body.Release = true;
  auto got = push(budget, "velpush push to all of app " + client->AppID,
                  [&] { return client->PushToAll(body); });
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("PushToAll result:%+v err:%v", got.Answer, got.Err));
    return false;
  }
  logs::Infof("推送结果:velpush to all  result:%+v tas: %+v \n", got.Answer, body);
  return accepted(got);
}

}  // namespace kafkagetui
