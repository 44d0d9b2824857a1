// BLAKE3 back end for AVX2: eight inputs compressed side by side. Built with -mavx2; called only when the CPU
// has AVX2.
#include <immintrin.h>

#include "base/crypto/blake3_impl.hpp"

namespace base::crypto::blake3::detail {
namespace {

using V = __m256i;
constexpr size_t LANES = 8;

inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V xor_v(V a, V b) { return _mm256_xor_si256(a, b); }
inline V set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
inline V load_lanes(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline void store_lanes(uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
// A rotation by 16 moves whole bytes, so one shuffle does it. The index list runs from the highest
// byte down: its last four entries make result bytes 0 to 3 of each word come from source bytes 2,
// 3, 0, 1.
inline V rot16(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,
                                                9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// 12 is not a multiple of 8, so no byte shuffle can do this rotation; two shifts are joined
// instead. The same holds for rot7.
inline V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline V rot8(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13,
                                                8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
// Through asm: the compiler would otherwise drop these hints as dead code.
inline void prefetch(const uint8_t* p) { asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(p))); }

// Reads 64 bytes at in[i] + off for each of eight inputs and transposes them, so that m[w] holds
// word w of every input, input i in lane i. A 256-bit register takes only half a block, hence two
// 8 x 8 transposes: words 0 to 7, then 8 to 15.
inline void load_msg(const uint8_t* const* in, size_t off, V m[16]) {
  for (int half = 0; half < 2; ++half) {
    V r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(in[i] + off + 32 * half));
    // Unpacking works within each 128-bit half, so the digits in a name are the words it holds:
    // ab0145 is a0 b0 a1 b1 | a4 b4 a5 b5.
    V ab0145 = _mm256_unpacklo_epi32(r[0], r[1]);
    V ab2367 = _mm256_unpackhi_epi32(r[0], r[1]);
    V cd0145 = _mm256_unpacklo_epi32(r[2], r[3]);
    V cd2367 = _mm256_unpackhi_epi32(r[2], r[3]);
    V ef0145 = _mm256_unpacklo_epi32(r[4], r[5]);
    V ef2367 = _mm256_unpackhi_epi32(r[4], r[5]);
    V gh0145 = _mm256_unpacklo_epi32(r[6], r[7]);
    V gh2367 = _mm256_unpackhi_epi32(r[6], r[7]);
    // Pairs become fours: abcd04 is a0 b0 c0 d0 | a4 b4 c4 d4.
    V abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
    V abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
    V abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
    V abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
    V efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
    V efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
    V efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
    V efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);
    V* w = m + 8 * half;
    // 0x20 joins the two low halves, giving word 0 of inputs a to h; 0x31 joins the high halves,
    // giving word 4.
    w[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
    w[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
    w[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
    w[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
    w[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
    w[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
    w[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
    w[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
  }
}

#include "base/crypto/blake3_simd_lanes.inc"

}  // namespace

void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                    uint8_t* out) {
  // With 19 inputs, two passes take sixteen and the last three go to the SSE4.1 code.
  while (num_inputs >= LANES) {
    hash_lanes(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // The counter must move with the inputs, so that the next group and the remainder carry on the
    // numbering.
    if (increment_counter) counter += LANES;
    inputs += LANES;
    num_inputs -= LANES;
    out += LANES * kOutLen;
  }
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace base::crypto::blake3::detail
