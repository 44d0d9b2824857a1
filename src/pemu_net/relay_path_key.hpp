// The key of a relay mapped address: one remote endpoint reached through one relay server.
#pragma once

#include <functional>
#include <string>

#include "pemu_net/endpoint_id.hpp"

namespace pemu::net {

struct RelayPathKey {
  std::string relay_url;  // the relay's URL text
  EndpointIdBytes endpoint_id{};

  friend bool operator==(const RelayPathKey&, const RelayPathKey&) = default;
  struct Hash {
    std::size_t operator()(const RelayPathKey& k) const {
      return std::hash<std::string>{}(k.relay_url) * 31 + EndpointIdHash{}(k.endpoint_id);
    }
  };
};

}  // namespace pemu::net
