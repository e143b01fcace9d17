#include "config/getui_conf.h"

#include <nlohmann/json.hpp>

#include "lib/record/decode.h"

namespace config {

Guarded<getuiConf> GetuiConf;

record::Error FillGetuiConf(const nlohmann::json& tree) {
  return GetuiConf.Write([&tree](getuiConf& conf) {
    return record::Decode(tree, conf,
                          {.tag = "config", .foldCase = true, .weak = true, .wordBooleans = true});
  });
}

}  // namespace config
