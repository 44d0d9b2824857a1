// XXH3-128 through libxxhash's dispatching entry point, which picks the widest vector code the CPU runs.
#include "vorn/tree_store/page_store/xxh3.hpp"

#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include "base/endian.hpp"

namespace vorn::tree_store::page_store {

// Hashes a byte span into one 128-bit integer and converts that integer to and from 16 stored
// bytes; both preprocessor branches compute the same XXH3 value, so a checksum does not depend on
// the machine.
u128 hash128_with_seed(std::span<const uint8_t> bytes, uint64_t seed) {
#if defined(__x86_64__)
  const XXH128_hash_t h = XXH3_128bits_withSeed_dispatch(bytes.data(), bytes.size(), seed);
#else
  const XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
#endif
  // Widened before the shift, since shifting a 64-bit value by 64 is undefined.
  return (static_cast<u128>(h.high64) << 64) | h.low64;
}

std::array<uint8_t, 16> u128_to_le_bytes(u128 v) {
  std::array<uint8_t, 16> out{};
  base::endian::store_le(out.data(), static_cast<uint64_t>(v));
  base::endian::store_le(out.data() + 8, static_cast<uint64_t>(v >> 64));
  return out;
}

u128 u128_from_le_bytes(std::span<const uint8_t, 16> bytes) {
  return (static_cast<u128>(base::endian::load_le(bytes.subspan<8, 8>())) << 64) |
         base::endian::load_le(bytes.subspan<0, 8>());
}

}  // namespace vorn::tree_store::page_store
