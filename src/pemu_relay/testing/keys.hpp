// Deterministic endpoint keys for relay tests.
#pragma once

#include <array>
#include <cstdint>

#include "base/crypto/ed25519.hpp"
#include "pemu_relay/endpoint_id.hpp"

namespace pemu::relay::testing {

inline base::crypto::ed25519::SigningKey signing_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return base::crypto::ed25519::SigningKey::from_seed(seed);
}

inline EndpointIdBytes endpoint_id(std::uint8_t n) { return signing_key(n).public_key(); }

// 32 bytes that are no curve point (y is not below the field prime).
inline EndpointIdBytes invalid_endpoint_id() {
  EndpointIdBytes b;
  b.fill(0xff);
  return b;
}

}  // namespace pemu::relay::testing
