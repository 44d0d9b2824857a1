// BLAKE3 compression function, one block at a time, in plain C++.
#include "base/crypto/blake3_impl.hpp"

namespace base::crypto::blake3::detail {
namespace {

// Mixes a 16-word state, built from chaining value, constants, counter, length and flags, with the
// message words over seven rounds, then folds the state into 32 or 64 bytes of output. Both
// compress functions share that setup and differ only in the folding. The many-input form chains
// the in-place one over the blocks of each input in turn.
inline uint32_t rotr(uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The first four calls mix the columns of the 4 x 4 state and the last four its diagonals, so the
// second group must follow the first. Within a group the calls touch separate words. Each message
// word is used once per round.
inline void round_fn(uint32_t* v, const uint32_t* m, int r) {
  const uint8_t* s = kSchedule.w[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

inline void compress_pre(uint32_t v[16], const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                         uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  load_words(block, m, 16);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = IV[i];
  // The 64-bit counter fills two state words, low half first.
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (int r = 0; r < 7; ++r) round_fn(v, m, r);
}

}  // namespace

void compress_in_place(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                       uint8_t flags) {
  uint32_t v[16];
  compress_pre(v, cv, block, block_len, counter, flags);
  // Folding the halves together overwrites cv, which is ready as the input for the next block.
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                  uint8_t flags, uint8_t out[64]) {
  uint32_t v[16];
  compress_pre(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    // The second half mixes in the input chaining value, so cv must still be unchanged here; the
    // first 32 bytes equal what compress_in_place yields.
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < num_inputs; ++i) {
    uint32_t cv[8];
    for (int w = 0; w < 8; ++w) cv[w] = key[w];
    // The start flag goes on the first block only, as block_flags drops back to flags after each
    // compression. With blocks == 1 the single block carries both start and end flags; with blocks
    // == 0 the key words themselves are written out.
    uint8_t block_flags = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_in_place(cv, inputs[i] + b * kBlockLen, kBlockLen, counter, block_flags);
      block_flags = flags;
    }
    store_words(cv, out + i * kOutLen, 8);
    if (increment_counter) ++counter;
  }
}

}  // namespace base::crypto::blake3::detail
