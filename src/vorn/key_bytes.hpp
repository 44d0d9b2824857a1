// The one vocabulary of encoded keys shared by the key types and the B-tree: key bytes that borrow or own, the
// plain byte order, the fixed-width fast form of that order, and the byte-string and text separator rules.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorn {

using Bytes = std::span<const uint8_t>;

// Encoded key bytes that either borrow an area kept alive elsewhere (one of a separator's inputs) or own a copy.
class KeyBytes {
 public:
  KeyBytes() = default;
  static KeyBytes borrowed(Bytes b) {
    KeyBytes k;
    k.view_ = b;
    return k;
  }
  static KeyBytes owned(std::vector<uint8_t> v) {
    KeyBytes k;
    k.owned_ = std::move(v);
    k.is_owned_ = true;
    return k;
  }
  Bytes bytes() const { return is_owned_ ? Bytes(owned_) : view_; }
  size_t size() const { return bytes().size(); }
  bool is_owned() const { return is_owned_; }
  std::vector<uint8_t> to_vec() const { return {bytes().begin(), bytes().end()}; }
  KeyBytes to_owned() const { return owned(to_vec()); }
  std::vector<uint8_t> into_vec() && { return is_owned_ ? std::move(owned_) : to_vec(); }

 private:
  Bytes view_;
  std::vector<uint8_t> owned_;
  bool is_owned_ = false;
};

// Unsigned bytes over the shorter length; on a common prefix the shorter first.
inline std::strong_ordering compare_bytes(Bytes a, Bytes b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// compare_bytes for keys of N bytes, eight bytes at a time as big-endian words (no library call); other
// lengths fall back to compare_bytes.
template <size_t N>
std::strong_ordering compare_fixed_bytes(Bytes a, Bytes b) {
  if constexpr (N == 0) {
    return a.size() <=> b.size();
  } else {
    if (a.size() != N || b.size() != N) [[unlikely]]
      return compare_bytes(a, b);
    size_t i = 0;
    for (; i + 8 <= N; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) return std::byteswap(x) <=> std::byteswap(y);
        else return x <=> y;
      }
    }
    if constexpr (N % 8 != 0) {
      uint64_t x = 0, y = 0;
      for (; i < N; ++i) {
        x = (x << 8) | a[i];
        y = (y << 8) | b[i];
      }
      return x <=> y;
    }
    return std::strong_ordering::equal;
  }
}

// Byte strings: the shortest prefix of `right` one byte past the common prefix when that is shorter than both
// keys, else `left`. requires: left < right.
KeyBytes byte_string_separator(Bytes left, Bytes right);
// UTF-8 text: the byte-string rule with the prefix end moved past continuation bytes of `right`, so that the
// separator never ends inside a character. requires: left < right.
KeyBytes text_separator(Bytes left, Bytes right);

// A tree's key and value types as its pages see them, known at run time: the order and separator rule of the
// keys (plain functions over encodings) and the fixed widths (absent: variable). The B-tree is compiled once
// over bytes and these facts; the typed tables describe their types with one of these.
struct TreeTypes {
  using Compare = std::strong_ordering (*)(Bytes sought, Bytes stored);
  // left < right; returns s with left <= s < right.
  using Separator = KeyBytes (*)(Bytes left, Bytes right);

  Compare compare;
  Separator separator;
  std::optional<uint64_t> key_width;
  std::optional<uint64_t> value_width;
};

}  // namespace vorn
