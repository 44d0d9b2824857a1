// BLAKE3 back end for SSE4.1: four inputs compressed side by side. Built with -msse4.1; called only when the
// CPU has SSE4.1.
#include <immintrin.h>

#include "base/crypto/blake3_impl.hpp"

namespace base::crypto::blake3::detail {
namespace {

using V = __m128i;
// Number of inputs in one batch. Each vector holds one 32-bit word from each of the four inputs,
// so this count matches both load_msg and the step in hash_many_sse41.
constexpr size_t LANES = 4;

inline V add(V a, V b) { return _mm_add_epi32(a, b); }
inline V xor_v(V a, V b) { return _mm_xor_si128(a, b); }
inline V set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
inline V load_lanes(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline void store_lanes(uint32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
// Rotation right by 16 is a whole number of bytes, so one byte shuffle does it: 0x11223344 becomes
// 0x33441122.
inline V rot16(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2)); }
// Twelve is not a multiple of eight, so no byte shuffle fits; the two shifts (12 + 20 = 32) are
// joined instead.
inline V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline V rot8(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1)); }
inline V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
// Through asm: the compiler would otherwise drop these hints as dead code.
inline void prefetch(const uint8_t* p) { asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(p))); }

// Reads the 64-byte block at `off` from each input and transposes it, so that m[i] holds word i of
// all four, with in[0] in the lowest lane. The loads need no alignment.
inline void load_msg(const uint8_t* const* in, size_t off, V m[16]) {
  for (int j = 0; j < 4; ++j) {
    V a = _mm_loadu_si128(reinterpret_cast<const V*>(in[0] + off + 16 * j));
    V b = _mm_loadu_si128(reinterpret_cast<const V*>(in[1] + off + 16 * j));
    V c = _mm_loadu_si128(reinterpret_cast<const V*>(in[2] + off + 16 * j));
    V d = _mm_loadu_si128(reinterpret_cast<const V*>(in[3] + off + 16 * j));
    // With j = 0, ab01 is a0 b0 a1 b1 and cd01 is c0 d0 c1 d1; their low halves join to a0 b0 c0
    // d0, which is m[0].
    V ab01 = _mm_unpacklo_epi32(a, b);
    V ab23 = _mm_unpackhi_epi32(a, b);
    V cd01 = _mm_unpacklo_epi32(c, d);
    V cd23 = _mm_unpackhi_epi32(c, d);
    m[4 * j + 0] = _mm_unpacklo_epi64(ab01, cd01);
    m[4 * j + 1] = _mm_unpackhi_epi64(ab01, cd01);
    m[4 * j + 2] = _mm_unpacklo_epi64(ab23, cd23);
    m[4 * j + 3] = _mm_unpackhi_epi64(ab23, cd23);
  }
}

#include "base/crypto/blake3_simd_lanes.inc"

}  // namespace

void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                     uint8_t* out) {
  while (num_inputs >= LANES) {
    hash_lanes(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // Without increment_counter every input uses the same counter, so it must stay put between
    // batches too.
    if (increment_counter) counter += LANES;
    inputs += LANES;
    num_inputs -= LANES;
    out += LANES * kOutLen;
  }
  // Zero to three inputs remain. With 11 inputs, two batches run and the last 3 go on here, with
  // counter + 8 if it increments, writing from out + 8 * kOutLen.
  hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                     out);
}

}  // namespace base::crypto::blake3::detail
