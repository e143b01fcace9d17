// CPU per request on the dispatch's own steps (Google Benchmark): reading and defaulting a push
// request of 1, 180 and 5000 users, the grouping (the 180-id lookups into the group table against
// the real MariaDB, whose CPU column is this process's share only, and the per-group click
// commands), building and encoding a 5000-alias batch body, and the "%+v" printouts: the
// settings block and the push result line. Beside them the JSON readers' time on many small
// objects from 1 KB to 16 MB, against the depth check in the parser's callback.
//
//   bench_cpu [Google Benchmark flags]
//
// The grouping benchmark needs PW_TEST_MYSQL_HOST/_PORT/_USER/_PASSWORD/_DB (scripts/bench
// starts the server); without them it reports an error and the others still run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "lib/apollo/parse.h"
#include "lib/logs/logs.h"
#include "lib/record/decode.h"
#include "lib/record/json.h"
#include "lib/record/print.h"
#include "lib/record/yaml.h"

#include "config/config.h"
#include "config/entity.h"
#include "config/getui_conf.h"
#include "config/settings.h"
#include "pkg/dbx/dbx.h"
#include "pkg/velpush/messages.h"

#include "internal/handler/kafkagetui/consumer_data.h"
#include "internal/handler/kafkagetui/dispatch.h"
#include "internal/models/models.h"

#include "bench/stack.h"

namespace {

// A request of n users as the producer of push requests writes it.
std::string requestJSON(int64_t n, int64_t firstUser = 10000000) {
  std::string ids;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) ids += ',';
    ids += std::to_string(firstUser + i);
  }
  return record::Sprintf(
      R"({"push_to_all":false,"game_user_id":[%s],"club_friends_id":21001,"union":7,)"
      R"("from_game_user_id":0,"title":"","content":"","from":"club","sub_page":"",)"
      R"("sub_game":"","sub_fullgame":""})",
      ids);
}

// The pack settings of the samples, as the pack file watcher fills them.
const config::getuiConf& packSettings() {
  static const config::Snapshot packs = [] {
    nlohmann::json tree = {
        {"title", "Club"},
        {"content",
         {{"1", "XXXXX invites you to the club"},
          {"2", "Your club is waiting"},
          {"3", "Come back and play"}}},
        {"velpushdata", nlohmann::json::object()},
    };
    for (const auto& key : benchstack::kPackKeys) {
      tree["velpushdata"][key] = {{"appid", "app-" + key}, {"secret", "s3cr3t"}};
    }
    config::Settings settings;
    if (auto err = settings.FillPack(tree))
      std::fprintf(stderr, "pack settings: %s\n", err.text().c_str());
    return settings.Take();
  }();
  return packs.GetuiConf();
}

void BM_DecodeRequest(benchmark::State& state) {
  const std::string text = requestJSON(state.range(0));
  for (auto _ : state) {
    kafkagetui::ConsumerData data;
    auto err = record::DecodeJSON(text, data, {.tag = "json", .foldCase = true, .weak = false});
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(data.GameUserIDs.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeRequest)->Arg(1)->Arg(10)->Arg(180)->Arg(5000);

// What Send does with a request before its first round trip: read it and fill its defaults
// (no sender, so no name lookup).
void BM_ParseAndDefault(benchmark::State& state) {
  const config::getuiConf& packs = packSettings();
  const std::string text = requestJSON(state.range(0));
  for (auto _ : state) {
    kafkagetui::ConsumerData data;
    auto err = record::DecodeJSON(text, data, {.tag = "json", .foldCase = true, .weak = false});
    kafkagetui::CheckSendParm(data, packs, nullptr);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(data.Cmd.data());
  }
}
BENCHMARK(BM_ParseAndDefault)->Arg(1)->Arg(10)->Arg(180)->Arg(5000);

// The lookups of n users in batches of 180 into one group table, against the real server:
// this process's CPU for building the statements, reading the rows and grouping them.
void BM_GroupUsers(benchmark::State& state) {
  const config::getuiConf& packs = packSettings();
  static const std::string setup = [] {
    auto env = benchstack::ServicesFromEnv();
    if (!env.ok()) return env.error().text();
    if (auto err = benchstack::PrepareDatabase(*env)) return err.text();
    if (auto err = benchstack::InsertUsers(*env, 10000000, 5000, 0)) return err.text();
    if (auto err = dbx::ConnMySQL(record::Sprintf("%s:%d", env->mysqlHost, env->mysqlPort),
                                  env->mysqlDB, env->mysqlUser, env->mysqlPassword, 2, 4)) {
      return err.text();
    }
    return std::string();
  }();
  if (!setup.empty()) {
    state.SkipWithError(setup.c_str());
    return;
  }
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < state.range(0); ++i) ids.push_back(10000000 + i);
  size_t grouped = 0;
  for (auto _ : state) {
    models::GroupTable groups;
    for (auto batch : kafkagetui::LookupBatches(ids)) {
      (void)models::GetUserAppChannel(dbx::DB().get(), packs, batch, groups);
    }
    for (const auto& [key, users] : groups) {
      auto cmd = kafkagetui::GroupCmd("pelomi1001://openClub?clubid=21001&union=7", key);
      benchmark::DoNotOptimize(cmd.data());
      grouped += users.size();
    }
  }
  if (grouped != static_cast<size_t>(state.iterations() * state.range(0))) {
    state.SkipWithError("not every user was grouped");
  }
}
BENCHMARK(BM_GroupUsers)->Arg(10)->Arg(180)->Arg(5000)->Unit(benchmark::kMicrosecond);

kafkagetui::ActionMap actionMap() {
  return {{"isShow", "true"},
          {"title", "Club"},
          {"content", "Your club is waiting"},
          {"cmd", "pelomi1003://openClub?clubid=21001&union=7"},
          {"url", "getui://openClub?clubid=21001&union=7&time=1767225600"}};
}

// The batch body of one group as the delivery builds it (aliases and action map copied into
// the body) and its JSON text.
void BM_EncodeAliasBody(benchmark::State& state) {
  std::vector<std::string> aliases;
  for (int64_t i = 0; i < state.range(0); ++i) aliases.push_back(std::to_string(10000000 + i));
  const auto action = actionMap();
  size_t bytes = 0;
  for (auto _ : state) {
    velpush::TemplateAliasInterface body;
    body.Message.Notify = {action.at("title"), action.at("title"), action.at("content")};
    body.Message.Config.ClickAction = {1, action.at("cmd")};
    body.Aliases = aliases;
    body.Release = true;
    body.Action = action;
    std::string text = record::EncodeJSON(body);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeAliasBody)->Arg(1)->Arg(100)->Arg(5000);

// The settings block as start-up and every change print it, to /dev/null.
void BM_SettingsBlock(benchmark::State& state) {
  auto tree = record::ParseYAML(benchstack::SampleSettingsYAML());
  config::EntityServer settings;
  if (!tree.ok()) return state.SkipWithError(tree.error().text().c_str());
  if (auto err = record::Decode(*tree, settings, {.tag = "yaml"})) {
    return state.SkipWithError(err.text().c_str());
  }
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  for (auto _ : state) config::loadConfig(settings);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
}
BENCHMARK(BM_SettingsBlock);

// One section's "%+v", the largest of the block.
void BM_SprintfSection(benchmark::State& state) {
  auto tree = record::ParseYAML(benchstack::SampleSettingsYAML());
  config::EntityServer settings;
  if (!tree.ok() || record::Decode(*tree, settings, {.tag = "yaml"})) {
    return state.SkipWithError("sample settings do not decode");
  }
  for (auto _ : state) {
    std::string line = record::Sprintf(" mysql :{%+v}\n", settings.Mysql);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_SprintfSection);

// The info line of a batch push: the alias list with "%v" and the answer with "%+v".
void BM_SprintfResultLine(benchmark::State& state) {
  std::vector<std::string> aliases;
  for (int64_t i = 0; i < state.range(0); ++i) aliases.push_back(std::to_string(10000000 + i));
  velpush::Response response;
  response.Code = 0;
  response.Msg = "success";
  response.Data = "task-0001";
  for (auto _ : state) {
    std::string line =
        record::Sprintf("推送结果:velpush to single Cids:%v result:%+v\n ", aliases, response);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_SprintfResultLine)->Arg(1)->Arg(100)->Arg(5000);

}  // namespace

// Many small objects, the shape that once made the depth check quadratic: a list of
// {"k":1} (8 bytes, two values each) filling about n bytes, inside a configuration answer.
std::string smallObjects(int64_t n) {
  std::string body = R"({"namespaceName":"application","configurations":{"k":"v"},"extra":[)";
  for (int64_t i = 0; static_cast<int64_t>(body.size()) < n; ++i) body += R"({"k":1},)";
  return body + "{}]}";
}

template <class Parse>
void parseBench(benchmark::State& state, Parse parse) {
  const std::string text = smallObjects(state.range(0));
  bool ok = false;
  for (auto _ : state) {
    auto tree = parse(text);
    ok = tree.ok();
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetLabel(ok ? "read" : "refused");
}

// The reader of push requests and VelPush answers (depth limit, no value limit): time per
// byte should stay flat from a kilobyte to 16 MB.
void BM_ParseJSON(benchmark::State& state) {
  parseBench(state, [](const std::string& text) { return record::ParseJSON(text); });
}
BENCHMARK(BM_ParseJSON)
    ->Arg(1 << 10)
    ->Arg(1 << 14)
    ->Arg(1 << 18)
    ->Arg(2 << 20)
    ->Arg(1 << 24)
    ->Unit(benchmark::kMicrosecond);

// A configuration answer as the client reads it (depth and a million values): read up to its
// value limit (about 4 MB of this shape), refused at the limit past it.
void BM_ParseConfigurationAnswer(benchmark::State& state) {
  parseBench(state, [](const std::string& text) { return apollo::parseResult(text); });
}
BENCHMARK(BM_ParseConfigurationAnswer)
    ->Arg(1 << 10)
    ->Arg(1 << 14)
    ->Arg(1 << 18)
    ->Arg(2 << 20)
    ->Arg(1 << 24)
    ->Unit(benchmark::kMicrosecond);

// The floor: nlohmann's parser without any check, on the same documents.
void BM_ParseWithoutLimits(benchmark::State& state) {
  parseBench(state, [](const std::string& text) {
    return record::Result<nlohmann::json>(nlohmann::json::parse(text));
  });
}
BENCHMARK(BM_ParseWithoutLimits)
    ->Arg(1 << 10)
    ->Arg(1 << 14)
    ->Arg(1 << 18)
    ->Arg(2 << 20)
    ->Arg(1 << 24)
    ->Unit(benchmark::kMicrosecond);

// The yardstick: the depth check as nlohmann's parser callback, the form used before, whose
// time grows with the square of the number of objects on Debian's nlohmann/json 3.11.
void BM_ParseWithDepthCallback(benchmark::State& state) {
  parseBench(state, [](const std::string& text) {
    auto bound = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      return depth <= 64;
    };
    return record::Result<nlohmann::json>(nlohmann::json::parse(text, bound));
  });
}
BENCHMARK(BM_ParseWithDepthCallback)
    ->Arg(1 << 10)
    ->Arg(1 << 14)
    ->Arg(1 << 16)
    ->Arg(1 << 18)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
