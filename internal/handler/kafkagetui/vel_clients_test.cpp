// How the VelPush clients follow the pack versions, without a VelPush service: every token
// request is refused at the connection, so no client ever holds a token.
#include "internal/handler/kafkagetui/vel_clients.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings.h"

#include "testing/fakevelpush/capture_stdout.h"

namespace kafkagetui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

velpush::Options noService() {
  return {.Endpoint = "http://127.0.0.1:1", .ConnectTimeout = 1s, .RequestTimeout = 2s};
}

config::getuiConf packs(std::map<std::string, config::VelpushPackData> velpush) {
  config::getuiConf c;
  c.VelPushData = std::move(velpush);
  return c;
}

std::weak_ptr<velpush::Client> held(const config::Settings& settings, const std::string& key) {
  return settings.Take().VelClients().Held(key);
}

// A version's clients live while a request holds it; the versions after it share the clients
// whose credentials stayed and let go of the one whose secret changed.
TEST(VelClients, ReplacedClientLivesUntilTheLastRequestHoldingItLetsGo) {
  config::Settings settings;
  settings.SetPack(packs({{"0-0", {"app-a", "s"}}, {"1003-0", {"app-b", "s1"}}}));
  ASSERT_FALSE(FollowPacks(settings, nullptr, noService()));
  const std::weak_ptr<velpush::Client> kept = held(settings, "0-0");
  const std::weak_ptr<velpush::Client> replaced = held(settings, "1003-0");
  ASSERT_FALSE(kept.expired());
  ASSERT_FALSE(replaced.expired());

  auto inHand = std::make_unique<config::Snapshot>(settings.Take());
  ASSERT_FALSE(settings.FillPack(
      Json::parse(R"({"velpushdata":{"1003-0":{"appid":"app-b","secret":"s2"}}})")));
  const config::Snapshot next = settings.Take();
  EXPECT_EQ(next.VelClients().Held("0-0"), kept.lock()) << "same credentials, same client";
  EXPECT_NE(next.VelClients().Held("1003-0"), replaced.lock()) << "a new secret, a new client";
  EXPECT_FALSE(replaced.expired()) << "the request in hand still pushes with it";
  EXPECT_EQ(inHand->VelClients().Find("1003-0"), replaced.lock().get());

  inHand.reset();
  EXPECT_TRUE(replaced.expired()) << "unused: stopped, its refresher with it";
  EXPECT_FALSE(kept.expired());
}

// Start-up files every pack's client, token or not; a client made while the worker runs
// serves only once it has a token, so until then its pack has none. A pack removed from the
// file keeps its client.
TEST(VelClients, ClientMadeAtRunTimeServesOnlyWithAToken) {
  config::Settings settings;
  settings.SetPack(packs({{"0-0", {"app-a", "s"}}}));
  ASSERT_FALSE(FollowPacks(settings, nullptr, noService()));
  EXPECT_NE(settings.Take().VelClients().Find("0-0"), nullptr);

  fakevelpush::CaptureStdout out;
  ASSERT_FALSE(settings.FillPack(
      Json::parse(R"({"velpushdata":{"1003-0":{"appid":"app-b","secret":"s"}}})")));
  EXPECT_THAT(out.Stop(), HasSubstr("【velpush.Client】 key:1003-0 GeTuiClient(AppId: app-b"));
  const config::Snapshot next = settings.Take();
  EXPECT_NE(next.VelClients().Held("1003-0"), nullptr) << "made, its refresher retrying";
  EXPECT_EQ(next.VelClients().Find("1003-0"), nullptr);
  EXPECT_NE(next.VelClients().Find("0-0"), nullptr);

  settings.SetPack(packs({{"1003-0", {"app-b", "s"}}}));
  EXPECT_EQ(settings.Take().VelClients().Held("0-0"), nullptr) << "packs set whole: gone";
  EXPECT_EQ(settings.Take().VelClients().Held("1003-0"), next.VelClients().Held("1003-0"));
}

// Without VELPUSH_ENDPOINT a worker without packs starts; a pack added later gets no client
// and says why.
TEST(VelClients, PackAddedWithoutAnEndpointGetsNoClient) {
  config::Settings settings;
  ASSERT_FALSE(FollowPacks(settings, nullptr));
  fakevelpush::CaptureStdout out;
  ASSERT_FALSE(settings.FillPack(
      Json::parse(R"({"velpushdata":{"1003-0":{"appid":"app-b","secret":"s"}}})")));
  EXPECT_THAT(out.Stop(), HasSubstr("velpush no client for pack key:1003-0: VELPUSH_ENDPOINT"));
  EXPECT_EQ(settings.Take().VelClients().Held("1003-0"), nullptr);
  EXPECT_EQ(settings.Take().GetuiConf().VelPushData.count("1003-0"), 1u);
}


// Requests take versions and read their clients while the watcher replaces a client again and
// again: each request reads the client of the version it took, and every client replaced is
// gone once the requests have let go of its version.
TEST(VelClients, ClientsReplacedUnderRunningRequestsAllStop) {
  config::Settings settings;
  settings.SetPack(packs({{"0-0", {"app-a", "s"}}}));
  ASSERT_FALSE(FollowPacks(settings, nullptr, noService()));
  std::atomic<bool> done{false};
  std::vector<std::thread> requests;
  for (int i = 0; i < 4; ++i) {
    requests.emplace_back([&] {
      while (!done) {
        const config::Snapshot inHand = settings.Take();
        // Held: the clients made while it runs never get a token here.
        const std::shared_ptr<velpush::Client> client = inHand.VelClients().Held("0-0");
        ASSERT_NE(client, nullptr);
        const std::string secret = inHand.GetuiConf().VelPushData.at("0-0").Secret;
        EXPECT_TRUE(client->SameCredentials("app-a", secret)) << "the pair of one version";
      }
    });
  }
  std::vector<std::weak_ptr<velpush::Client>> replaced;
  fakevelpush::CaptureStdout out;  // the clients' lines
  for (int round = 1; round <= 20; ++round) {
    replaced.push_back(held(settings, "0-0"));
    ASSERT_FALSE(settings.FillPack(Json{
        {"velpushdata", {{"0-0", {{"appid", "app-a"}, {"secret", "s" + std::to_string(round)}}}}}}));
  }
  done = true;
  for (auto& t : requests) t.join();
  out.Stop();
  for (size_t i = 0; i < replaced.size(); ++i) EXPECT_TRUE(replaced[i].expired()) << i;
  EXPECT_FALSE(held(settings, "0-0").expired());
}

}  // namespace
}  // namespace kafkagetui
