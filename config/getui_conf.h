// The push pack settings: credentials of the push apps per app and channel, and the
// default notification texts. Filled from the brand's pack file at start-up and refilled by
// the file watcher, each time as a new version (config/settings.h); a request reads the
// version it took when it began.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "lib/record/error.h"
#include "lib/record/field.h"

namespace config {

// One Getui pack.
struct PackData {
  std::string PackName;
  std::string AppID;
  std::string Secret;
  std::string AppKey;
  std::string MasterSecret;

  static constexpr auto kFields = std::tuple{
      record::Field{"PackName", &PackData::PackName},
      record::Field{"AppID", &PackData::AppID},
      record::Field{"Secret", &PackData::Secret, {.secret = true}},
      record::Field{"AppKey", &PackData::AppKey},
      record::Field{"MasterSecret", &PackData::MasterSecret, {.secret = true}},
  };
};

// One VelPush pack: the app's identity at VelPush and its secret.
struct VelpushPackData {
  std::string AppID;
  std::string Secret;

  static constexpr auto kFields = std::tuple{
      record::Field{"AppID", &VelpushPackData::AppID},
      record::Field{"Secret", &VelpushPackData::Secret, {.secret = true}},
  };
};

struct getuiConf {
  std::map<std::string, PackData> Data;
  // Default notification texts, numbered from 1.
  std::map<int64_t, std::string> Content;
  std::string ContentEmptyRoom;
  std::string Title;
  int64_t PeopleMaxOnce = 0;
  // Keyed by pack key: app id, "-", channel id ("1001-0"); "0-0" is the default pack.
  std::map<std::string, VelpushPackData> VelPushData;

  static constexpr auto kFields = std::tuple{
      record::Field{"Data", &getuiConf::Data},
      record::Field{"Content", &getuiConf::Content},
      record::Field{"ContentEmptyRoom", &getuiConf::ContentEmptyRoom},
      record::Field{"Title", &getuiConf::Title},
      record::Field{"PeopleMaxOnce", &getuiConf::PeopleMaxOnce},
      record::Field{"VelPushData", &getuiConf::VelPushData},
  };
};

// The current pack settings of the process (config::Current()).
std::shared_ptr<const getuiConf> GetuiConf();

// Applies a pack settings tree over the process's current pack settings and publishes the
// result: fields and table entries in the tree take its values, everything else keeps what it
// holds. Keys match field names ignoring case; texts holding decimal integers fill integer
// fields and table keys. A value that does not fit is an error naming its key, and the rest of
// the tree is still applied.
record::Error FillGetuiConf(const nlohmann::json& tree);

// FillGetuiConf's filling, over conf in place.
record::Error FillPackRecord(const nlohmann::json& tree, getuiConf& conf);

}  // namespace config
