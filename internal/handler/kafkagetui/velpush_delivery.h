// The worker's VelPush clients, one per VelPush pack, and their start-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/record/error.h"

#include "config/getui_conf.h"
#include "pkg/velpush/client.h"

#include "internal/handler/kafkagetui/consumer_data.h"

namespace kafkagetui {

// The VelPush clients by pack key ("1001-0", "0-0"). VelInit fills it on the main thread
// before the consumer starts; afterwards it is only read (the worker's context holds it as
// const), so it has no lock and any number of request threads may read it.
class VelClientRegistry {
 public:
  using Map = std::map<std::string, std::unique_ptr<velpush::Client>, std::less<>>;

  // The client under the pack key; null when there is none.
  velpush::Client* Find(std::string_view packKey) const;
  Map::const_iterator begin() const { return clients_.begin(); }
  Map::const_iterator end() const { return clients_.end(); }
  size_t size() const { return clients_.size(); }
  bool empty() const { return clients_.empty(); }

  // "map[0-0:GeTuiClient(...) 1001-0:GeTuiClient(...)]": every key with its client's identity.
  std::string String() const;

  // Takes these clients in place of the ones held (whose refreshers stop).
  void Replace(Map clients);

 private:
  Map clients_;
};

// Builds one VelPush client per entry of the pack settings' VelPushData and files them in
// velClients in place of what it held, each under its entry's key, also when its first token
// request fails; prints one line per pack. options.Endpoint empty: the endpoint is endpointVar,
// the text of VELPUSH_ENDPOINT as the caller read it (null: unset). The only error: there are
// VelPush packs and no usable endpoint (its text names the variable); velClients is then left
// as it was, and the entry writes the text to standard error and ends with status 1.
record::Error VelInit(VelClientRegistry& velClients, const config::getuiConf& packs,
                      const char* endpointVar, velpush::Options options = {});

}  // namespace kafkagetui
