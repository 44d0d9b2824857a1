// BLAKE3 internals shared by the portable and SIMD compression back ends. Not part of the public interface.
//
// The SIMD translation units are compiled with their own instruction-set flags, so everything in this header
// that they use is either a constant or `static inline` (never an inline function or template that the linker
// could merge with a copy compiled for another instruction set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base::crypto::blake3::detail {

inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kOutLen = 32;
inline constexpr size_t kMaxSimdDegree = 16;
// Depth of the chaining-value stack: enough for 2^64 bytes of input.
inline constexpr size_t kMaxDepth = 54;

enum Flag : uint8_t {
  CHUNK_START = 1 << 0,
  CHUNK_END = 1 << 1,
  PARENT = 1 << 2,
  ROOT = 1 << 3,
  KEYED_HASH = 1 << 4,
  DERIVE_KEY_CONTEXT = 1 << 5,
  DERIVE_KEY_MATERIAL = 1 << 6,
};

inline constexpr uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

struct Schedule {
  uint8_t w[7][16];
};
// Message word order of each of the seven rounds: the permutation applied round after round.
inline constexpr Schedule kSchedule = [] {
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.w[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s.w[r][i] = s.w[r - 1][kPermutation[i]];
  return s;
}();

static inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host (x86-64)
}
static inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

static inline void load_words(const uint8_t* bytes, uint32_t* words, size_t n) {
  for (size_t i = 0; i < n; ++i) words[i] = load32(bytes + 4 * i);
}
static inline void store_words(const uint32_t* words, uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) store32(bytes + 4 * i, words[i]);
}

// One compression of a 64-byte block into the chaining value cv (first half of the output).
void compress_in_place(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                       uint8_t flags);
// One compression with the full 64-byte output (extendable output).
void compress_xof(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                  uint8_t flags, uint8_t out[64]);

// Hashes num_inputs inputs of `blocks` whole blocks each with the same key, writing one 32-byte chaining value
// per input to out. Input i uses counter + i when increment_counter is set, else counter. flags_start is added
// to the first block's flags and flags_end to the last block's.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                            uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                            uint8_t flags_end, uint8_t* out);

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out);
void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                     uint8_t* out);
void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                    uint8_t* out);
void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);

// The back end in use: its hash_many and how many inputs it compresses side by side.
struct Dispatch {
  HashManyFn hash_many;
  size_t degree;
};
Dispatch dispatch();

}  // namespace base::crypto::blake3::detail
