// The VelPush clients of the pack versions against the fake VelPush service: when a new pack's
// first token is taken, what a refused one does, and which token a changed secret pushes with.
#include "internal/handler/kafkagetui/vel_clients.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/clocks/clock.h"

#include "config/settings.h"

#include "testing/fakevelpush/fake_velpush.h"

namespace kafkagetui {
namespace {

using namespace std::chrono_literals;
using fakevelpush::FakeVelPush;
using fakevelpush::Reply;
using Json = nlohmann::json;

constexpr const char* kTokenPath = "/v1/auth/token";
constexpr const char* kAliasPath = "/v1/message/push/alias";

record::Error addPack(config::Settings& settings, const std::string& key, const std::string& app,
                      const std::string& secret) {
  return settings.FillPack(Json{{"velpushdata", {{key, {{"appid", app}, {"secret", secret}}}}}});
}

TEST(VelClientsFollowTest, NewPacksTakeTheirTokenBeforeTheyArePublished) {
  FakeVelPush fake;
  ASSERT_FALSE(fake.Start());
  auto clock = std::make_shared<clocks::Manual>(std::chrono::system_clock::now());
  config::Settings settings;
  ASSERT_FALSE(FollowPacks(settings, nullptr,
                           {.Endpoint = fake.Endpoint(), .RetryMin = 60s, .Clock = clock}));

  // A pack added: its token is there when the version with it is.
  ASSERT_FALSE(addPack(settings, "1003-0", "app-b", "s1"));
  ASSERT_EQ(fake.Requests(kTokenPath).size(), 1u);
  velpush::Client* added = settings.Take().VelClients().Find("1003-0");
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(added->HasToken());
  ASSERT_TRUE(clock->WaitForSleep(1)) << "its refresher waits for the renewal";

  // A pack whose first token is refused has no client until its refresher gets one, on the
  // schedule of a start-up client.
  fake.SetReplyOnce(kTokenPath, Reply::ServerError());
  ASSERT_FALSE(addPack(settings, "1005-0", "app-c", "s"));
  EXPECT_EQ(settings.Take().VelClients().Find("1005-0"), nullptr);
  auto retryAt = clock->WaitForSleep(2);
  ASSERT_TRUE(retryAt);
  EXPECT_EQ(*retryAt - clock->Now(), 60s);
  clock->AdvanceTo(*retryAt);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (settings.Take().VelClients().Find("1005-0") == nullptr &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(settings.Take().VelClients().Find("1005-0"), nullptr);
  EXPECT_EQ(settings.Take().VelClients().Find("1003-0"), added) << "untouched by the change";

  // A changed secret: a new client with a token of its own, which the next push carries.
  const config::Snapshot inHand = settings.Take();  // keeps the old client where it is
  fake.ClearRequests();
  ASSERT_FALSE(addPack(settings, "1003-0", "app-b", "s2"));
  auto tokens = fake.Requests(kTokenPath);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(Json::parse(tokens[0].body)["app_secret"], "s2");
  velpush::Client* changed = settings.Take().VelClients().Find("1003-0");
  ASSERT_NE(changed, nullptr);
  ASSERT_NE(changed, added);
  velpush::TemplateAliasInterface body;
  body.Aliases = {"7"};
  EXPECT_FALSE(changed->PushToSingleByAlias(body).Err);
  auto pushes = fake.Requests(kAliasPath);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].Header("token"), fake.Tokens().back());
}

}  // namespace
}  // namespace kafkagetui
