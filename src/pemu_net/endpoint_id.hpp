// Endpoint ids as the address maps key them: the 32 bytes of an Ed25519 public key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/endian.hpp"

namespace pemu::net {

using EndpointIdBytes = std::array<std::uint8_t, 32>;

struct EndpointIdHash {
  std::size_t operator()(const EndpointIdBytes& id) const { return base::endian::load_le<std::uint64_t>(id.data()); }
};

}  // namespace pemu::net
