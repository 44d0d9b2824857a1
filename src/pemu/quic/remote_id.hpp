// The identity of an endpoint as the transport sees it: the 32 bytes of its Ed25519 public key.
#pragma once

#include <array>
#include <cstdint>

namespace pemu::quic {

using RemoteId = std::array<std::uint8_t, 32>;

}  // namespace pemu::quic
