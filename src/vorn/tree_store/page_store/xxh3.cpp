// XXH3-128 through libxxhash (which picks its vector code at run time).
#include "vorn/tree_store/page_store/xxh3.hpp"

#include <xxhash.h>

namespace vorn::tree_store::page_store {

u128 hash128_with_seed(std::span<const uint8_t> bytes, uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  return (static_cast<u128>(h.high64) << 64) | h.low64;
}

std::array<uint8_t, 16> u128_to_le_bytes(u128 v) {
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

u128 u128_from_le_bytes(std::span<const uint8_t, 16> bytes) {
  u128 v = 0;
  for (size_t i = 0; i < 16; ++i) v |= static_cast<u128>(bytes[i]) << (8 * i);
  return v;
}

}  // namespace vorn::tree_store::page_store
