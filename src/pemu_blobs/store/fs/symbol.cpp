// The fingerprint table and its lookup.
#include "pemu_blobs/store/fs/symbol.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/crypto/blake3.hpp"

namespace pemu::blobs::store::fs {

namespace {

// 63 entries: indices 0 to 3 are hit by five byte values each, the others by four.
constexpr char32_t kSymbols[63] = {
    0x1F600, 0x1F602, 0x1F60D, 0x1F60E, 0x1F622, 0x1F621, 0x1F631,  //
    0x1F634, 0x1F913, 0x1F914, 0x1F917, 0x1F922, 0x1F921, 0x1F916,  //
    0x1F47D, 0x1F47E, 0x1F47B, 0x1F480, 0x1F4A9, 0x2665,  0x1F4A5,  //
    0x1F4A6, 0x1F4A8, 0x1F4AB, 0x1F4AC, 0x1F4AD, 0x1F4B0, 0x1F4B3,  //
    0x1F4BC, 0x1F4C8, 0x1F4C9, 0x1F4CD, 0x1F4E2, 0x1F4E6, 0x1F4F1,  //
    0x1F4F7, 0x1F4FA, 0x1F383, 0x1F384, 0x1F389, 0x1F38B, 0x1F38D,  //
    0x1F392, 0x1F393, 0x1F396, 0x1F3A4, 0x1F3A7, 0x1F3AE, 0x1F3B0,  //
    0x1F3B2, 0x1F3B3, 0x1F3B4, 0x1F3B5, 0x1F3B7, 0x1F3B8, 0x1F3B9,  //
    0x1F3BA, 0x1F3BB, 0x1F3BC, 0x1F3C0, 0x1F3C1, 0x1F3C6, 0x1F3C8,  //
};

// UTF-8 of a code point of the table (3 or 4 bytes).
size_t utf8(char32_t c, char* out) {
  // The table has nothing below 0x800, so shorter forms are not handled. 0x2665 becomes E2 99 A5.
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  // Four bytes, with 3, 6, 6 and 6 bits of the code point: 0x1F600 becomes F0 9F 98 80.
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

void SymbolString::push(std::string_view s) {
  // Copies only what still fits in the 12 bytes and silently drops the rest, even in the middle of
  // a character. Callers must therefore stay within the room, as symbol_string does with three
  // symbols of at most 4 bytes.
  const size_t n = std::min(s.size(), buf_.size() - len_);
  std::copy_n(s.data(), n, buf_.data() + len_);
  len_ = static_cast<uint8_t>(len_ + n);
}

SymbolString symbol_string(std::span<const uint8_t> input) {
  const auto h = base::crypto::blake3::hash(input);
  SymbolString out;
  // A hash byte of 200 picks entry 200 % 63 = 11. Empty input works too, since it also has a
  // full-length hash.
  for (size_t i = 0; i < 3; ++i) {
    char buf[4];
    const size_t n = utf8(kSymbols[h[i] % 63], buf);
    out.push({buf, n});
  }
  return out;
}

}  // namespace pemu::blobs::store::fs
