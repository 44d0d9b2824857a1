// BLAKE3 back end for AVX-512F: sixteen inputs compressed side by side. Built with -mavx512f; called only when
// the CPU and the operating system support AVX-512F.
//
// g++ 12 at -Og reports the rotate intrinsics' deliberately undefined pass-through vector (inside the header) as
// used uninitialised; the header's intrinsics are exempt from the checks (the rotates are unmasked and never read
// that vector).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "base/crypto/blake3_impl.hpp"

namespace base::crypto::blake3::detail {
namespace {

using V = __m512i;
constexpr size_t LANES = 16;

inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V xor_v(V a, V b) { return _mm512_xor_si512(a, b); }
inline V set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
inline V load_lanes(const uint32_t* p) { return _mm512_loadu_si512(p); }
inline void store_lanes(uint32_t* p, V v) { _mm512_storeu_si512(p, v); }
inline V rot16(V x) { return _mm512_ror_epi32(x, 16); }
inline V rot12(V x) { return _mm512_ror_epi32(x, 12); }
inline V rot8(V x) { return _mm512_ror_epi32(x, 8); }
inline V rot7(V x) { return _mm512_ror_epi32(x, 7); }
// Through asm: the compiler would otherwise drop these hints as dead code.
inline void prefetch(const uint8_t* p) { asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(p))); }

// 16 x 16 transpose of 32-bit words: row i is lane i's block, m[w] collects word w of every lane.
inline void load_msg(const uint8_t* const* in, size_t off, V m[16]) {
  V lo[8], hi[8];
  for (int p = 0; p < 8; ++p) {
    V a = _mm512_loadu_si512(in[2 * p] + off);
    V b = _mm512_loadu_si512(in[2 * p + 1] + off);
    lo[p] = _mm512_unpacklo_epi32(a, b);
    hi[p] = _mm512_unpackhi_epi32(a, b);
  }
  // x[q][k]: 128-bit lane l holds word 4l + k of inputs 4q .. 4q + 3.
  V x[4][4];
  for (int q = 0; q < 4; ++q) {
    x[q][0] = _mm512_unpacklo_epi64(lo[2 * q], lo[2 * q + 1]);
    x[q][1] = _mm512_unpackhi_epi64(lo[2 * q], lo[2 * q + 1]);
    x[q][2] = _mm512_unpacklo_epi64(hi[2 * q], hi[2 * q + 1]);
    x[q][3] = _mm512_unpackhi_epi64(hi[2 * q], hi[2 * q + 1]);
  }
  for (int k = 0; k < 4; ++k) {
    V t0 = _mm512_shuffle_i32x4(x[0][k], x[1][k], _MM_SHUFFLE(2, 0, 2, 0));
    V t1 = _mm512_shuffle_i32x4(x[0][k], x[1][k], _MM_SHUFFLE(3, 1, 3, 1));
    V u0 = _mm512_shuffle_i32x4(x[2][k], x[3][k], _MM_SHUFFLE(2, 0, 2, 0));
    V u1 = _mm512_shuffle_i32x4(x[2][k], x[3][k], _MM_SHUFFLE(3, 1, 3, 1));
    m[k] = _mm512_shuffle_i32x4(t0, u0, _MM_SHUFFLE(2, 0, 2, 0));
    m[8 + k] = _mm512_shuffle_i32x4(t0, u0, _MM_SHUFFLE(3, 1, 3, 1));
    m[4 + k] = _mm512_shuffle_i32x4(t1, u1, _MM_SHUFFLE(2, 0, 2, 0));
    m[12 + k] = _mm512_shuffle_i32x4(t1, u1, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

#include "base/crypto/blake3_simd_lanes.inc"

}  // namespace

void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out) {
  while (num_inputs >= LANES) {
    hash_lanes(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += LANES;
    inputs += LANES;
    num_inputs -= LANES;
    out += LANES * kOutLen;
  }
  hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace base::crypto::blake3::detail
