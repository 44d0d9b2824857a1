// The engine's checksum: XXH3-128 with a seed and the default secret, and its stored little-endian form.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorn::tree_store::page_store {

using u128 = unsigned __int128;

// The reference's high 64-bit half in bits 127..64, its low half in bits 63..0.
u128 hash128_with_seed(std::span<const uint8_t> bytes, uint64_t seed);

// The stored form: the u128 little-endian, low 64 bits first.
std::array<uint8_t, 16> u128_to_le_bytes(u128 v);
u128 u128_from_le_bytes(std::span<const uint8_t, 16> bytes);

}  // namespace vorn::tree_store::page_store
