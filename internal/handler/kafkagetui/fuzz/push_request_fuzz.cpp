// A push request as Kafka delivers it, any bytes at all, through the dispatcher: the JSON read,
// the defaults, the WeChat text and the relay's first steps (brand 1), the lookups (no database:
// each fails with its line), and the pure steps of broadcasts and click commands on what the
// request holds. Nothing here reaches the network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "lib/logs/logs.h"
#include "lib/record/decode.h"
#include "lib/record/print.h"

#include "config/entity.h"
#include "config/settings.h"

#include "internal/handler/kafkagetui/dispatch.h"
#include "internal/handler/kafkagetui/subscribe_text.h"

namespace {

// What every input is handed: brand 1 and sample pack settings; no database, Redis or VelPush.
config::Settings workerSettings;
kafkagetui::Context worker;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every printout and log line is formatted and written, to nowhere.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  logs::Init("/tmp", "fuzz", logs::kDebug, false);
  config::EntityServer settings;
  settings.Brand = std::make_shared<config::EntityBrand>();
  settings.Brand->ID = 1;
  workerSettings.SetServer(settings);
  config::getuiConf c;
  c.Title = "Club";
  c.Content = {{1, "XXXXX invites you"}, {2, "come back"}};
  c.VelPushData = {{"0-0", {"app", "secret"}}, {"1003-0", {"app3", "secret3"}}};
  workerSettings.SetPack(std::move(c));
  worker.settings = &workerSettings;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(bytes), size);
  (void)kafkagetui::Send(worker, value);

  kafkagetui::ConsumerData data;
  if (record::DecodeJSON(value, data, {.tag = "json", .foldCase = true, .weak = false})) return 0;
  static const std::vector<std::string> kRegistered = {"0-0", "1001-0", "1003-2", "x", "7-"};
  (void)kafkagetui::BroadcastTargets(data.PushoAllData, kRegistered);
  for (const auto& entry : data.PushoAllData) (void)kafkagetui::AppNumber(entry);
  kafkagetui::CheckSendParm(data, workerSettings.Take().GetuiConf(), nullptr);
  for (const auto& key : kRegistered) (void)kafkagetui::GroupCmd(data.Cmd, key);
  (void)kafkagetui::SchemeNumber(data.Cmd);
  (void)kafkagetui::LookupBatches(data.GameUserIDs);
  (void)kafkagetui::RelayText(data.Content, data.SubFullGame, data.SubGame);
  (void)kafkagetui::FirstChars(data.SubFullGame, 4);
  (void)record::ToString(data, record::Verb::kPlusV);
  return 0;
}
