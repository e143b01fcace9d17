// The VelPush clients of one pack settings version, by pack key ("1001-0", "0-0"). Built whole
// and then only read, so any number of request threads may read one without a lock. Versions
// share the clients whose credentials they have in common: a client lives, and its token
// refresher runs, for as long as some version that a request still holds names it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "pkg/velpush/client.h"

namespace velpush {

class Registry {
 public:
  using Map = std::map<std::string, std::shared_ptr<Client>, std::less<>>;
  using Keys = std::set<std::string, std::less<>>;

  Registry() = default;
  // awaitingToken: the keys whose client serves only once it holds a token (one made while
  // the worker runs: a pack whose credentials VelPush does not take yet sends nothing with
  // them). Every other client serves from the start, with or without a token.
  explicit Registry(Map clients, Keys awaitingToken = {});

  // The client that serves the pack key; null when there is none, or while the key's client
  // is still waiting for its first token.
  Client* Find(std::string_view packKey) const;
  // The client held under the key, serving or not; null when there is none.
  std::shared_ptr<Client> Held(std::string_view packKey) const;
  // Whether the key's client serves only once it holds a token.
  bool AwaitsToken(std::string_view packKey) const;

  Map::const_iterator begin() const { return clients_.begin(); }
  Map::const_iterator end() const { return clients_.end(); }
  size_t size() const { return clients_.size(); }
  bool empty() const { return clients_.empty(); }

  // "map[0-0:GeTuiClient(...) 1001-0:GeTuiClient(...)]": every key with its client's identity.
  std::string String() const;

  // Takes these clients in place of the ones held, every one serving from the start. Only
  // before the registry is shared.
  void Replace(Map clients);

 private:
  Map clients_;
  Keys awaiting_;
};

}  // namespace velpush
