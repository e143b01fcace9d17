// The worker's VelPush clients, one per VelPush pack, kept in step with the pack settings:
// built at start-up by VelInit, then for every pack version the watcher publishes, on the
// watcher's thread, before the version reaches a request. A pack added or changed gets a new
// client (its first token taken then); a pack whose credentials stay keeps its client; a
// client that no version a request holds names any more is let go, which ends its refresher.
#pragma once

#include <memory>

#include "lib/record/error.h"

#include "config/getui_conf.h"
#include "config/settings.h"
#include "pkg/velpush/client.h"
#include "pkg/velpush/registry.h"

namespace kafkagetui {

// The VelPush clients by pack key ("1001-0", "0-0"), one registry per pack settings version.
using VelClientRegistry = velpush::Registry;

// Builds one VelPush client per entry of the pack settings' VelPushData and files them in
// velClients in place of what it held, each under its entry's key, also when its first token
// request fails; prints one line per pack. options.Endpoint empty: the endpoint is endpointVar,
// the text of VELPUSH_ENDPOINT as the caller read it (null: unset). The only error: there are
// VelPush packs and no usable endpoint (its text names the variable); velClients is then left
// as it was, and the entry writes the text to standard error and ends with status 1.
record::Error VelInit(VelClientRegistry& velClients, const config::getuiConf& packs,
                      const char* endpointVar, velpush::Options options = {});

// The clients of the pack settings `packs`, from those of the version before: a key whose
// client has the same credentials keeps it; any other key gets a new client, made now (its
// first token requested on this thread, its line printed as at start-up), which serves from
// its first token on: until then the key has no client, and its refresher retries the token
// as at start-up. options.Endpoint must hold the endpoint; when it cannot (endpointError), a
// key that needs a new client gets none, with an error line in the log.
std::shared_ptr<const VelClientRegistry> NextVelClients(const config::getuiConf& packs,
                                                        const VelClientRegistry& before,
                                                        const velpush::Options& options,
                                                        const record::Error& endpointError = {});

// Start-up: VelInit for the current packs of settings, whose error it returns (nothing is
// published then); otherwise publishes the clients and from then on pairs every pack version
// of settings with its clients (NextVelClients).
record::Error FollowPacks(config::Settings& settings, const char* endpointVar,
                          velpush::Options options = {});

}  // namespace kafkagetui
