// Deterministic endpoint ids for tests: many distinct valid keys, cheap to make (no scalar multiplication).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/endian.hpp"
#include "pemu_base/key.hpp"

namespace pemu_base::testing {

// The n-th test endpoint id: n in the first four bytes, and the first salt in byte 4 that makes the bytes a
// curve point (about half of all encodings are). Equal n give equal keys, different n different keys.
inline PublicKey endpoint_id(std::uint32_t n) {
  std::array<std::uint8_t, 32> b{};
  base::endian::store_le<std::uint32_t>(b.data(), n);
  b[31] = 0x11;
  for (unsigned salt = 0; salt < 256; ++salt) {
    b[4] = static_cast<std::uint8_t>(salt);
    if (auto k = PublicKey::from_bytes(b)) return *k;
  }
  std::abort();  // unreachable in practice: 256 misses in a row
}

}  // namespace pemu_base::testing
