#include "internal/handler/kafkagetui/velpush_delivery.h"

#include <utility>

#include "lib/logs/logs.h"
#include "lib/record/print.h"
#include "lib/record/text.h"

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

void ConsumerData::VelPushSingle(velpush::Client* client, const std::string& alias,
                                 const ActionMap& action) const {
  if (client == nullptr) return;
  auto got = client->PushToSingleByAlias(aliasBody({alias}, action));
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("VelPushSingle result:%+v err:%v", got.Answer, got.Err));
    return;
  }
  logs::Infof("推送结果:velpush to single cid:%s result:%+v\n ", alias, got.Answer);
}

void ConsumerData::VelPushToList(velpush::Client* client, const std::vector<std::string>& aliases,
                                 const ActionMap& action) const {
  if (client == nullptr) return;
  auto got = client->PushToSingleByAliasBatch(aliasBody(aliases, action));
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("VelPushToList result:%+v err:%v", got.Answer, got.Err));
    return;
  }
  logs::Infof("推送结果:velpush to single Cids:%v result:%+v\n ", aliases, got.Answer);
}

void ConsumerData::VelPushToAll(velpush::Client* client) const {
  if (client == nullptr) return;
  velpush::AllTemplateInterface body;
  body.Message.Notify = {Title, "", Content};
  body.Message.Config.ClickAction = {0, Cmd};
  body.Release = true;
  auto got = client->PushToAll(body);
  if (!got.ok()) {
    record::PrintLine(record::Sprintf("PushToAll result:%+v err:%v", got.Answer, got.Err));
    return;
  }
  logs::Infof("推送结果:velpush to all  result:%+v tas: %+v \n", got.Answer, body);
}

}  // namespace kafkagetui
