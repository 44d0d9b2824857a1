// How the page layer sees key and value types: a comparison and a separator rule over encoded bytes, plus the
// page-level encodings used by the engine's own trees (byte strings, text, little-endian u64, fixed arrays, unit).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/tree_store/btree_page.hpp"

namespace vorn::tree_store {

// Key bytes that either borrow an area kept alive elsewhere or own their copy.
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
  // An owned copy (a borrowed view is copied, an owned buffer is copied too).
  KeyBytes to_owned() const { return owned(std::vector<uint8_t>(bytes().begin(), bytes().end())); }
  std::vector<uint8_t> into_vec() && {
    if (is_owned_) return std::move(owned_);
    return std::vector<uint8_t>(view_.begin(), view_.end());
  }

 private:
  Bytes view_;
  std::vector<uint8_t> owned_;
  bool is_owned_ = false;
};

// Both operands are encodings the type itself produced; `a` is the sought key, `b` the stored one.
template <class K>
concept BtreeKey = requires(Bytes a, Bytes b) {
  { K::compare(a, b) } -> std::same_as<std::strong_ordering>;
  // left < right; returns s with left <= s < right.
  { K::separator(a, b) } -> std::same_as<KeyBytes>;
  { K::fixed_width() } -> std::same_as<Width>;
};

template <class V>
concept BtreeValue = requires { { V::fixed_width() } -> std::same_as<Width>; };

namespace keys {

inline std::strong_ordering bytewise(Bytes a, Bytes b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// Byte strings: bytewise, shorter first; separator is the shortest prefix of right one byte past the common
// prefix when that is shorter than both keys, else left.
struct ByteString {
  static Width fixed_width() { return std::nullopt; }
  static Bytes from_bytes(Bytes b) { return b; }
  static std::strong_ordering compare(Bytes a, Bytes b) { return bytewise(a, b); }
  static KeyBytes separator(Bytes left, Bytes right) {
    size_t common = 0;
    while (common < left.size() && common < right.size() && left[common] == right[common]) ++common;
    size_t i = common + 1;
    if (i < left.size() && i < right.size()) return KeyBytes::borrowed(right.first(i));
    return KeyBytes::borrowed(left);
  }
};

// UTF-8 text: the byte-string rule with the prefix end moved past continuation bytes of right.
struct Text {
  static Width fixed_width() { return std::nullopt; }
  static std::string_view from_bytes(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
  static std::strong_ordering compare(Bytes a, Bytes b) { return bytewise(a, b); }
  static KeyBytes separator(Bytes left, Bytes right) {
    size_t common = 0;
    while (common < left.size() && common < right.size() && left[common] == right[common]) ++common;
    size_t i = common + 1;
    while (i < right.size() && (right[i] & 0xC0) == 0x80) ++i;
    if (i >= right.size()) return KeyBytes::borrowed(left);
    if (i < left.size()) return KeyBytes::borrowed(right.first(i));
    return KeyBytes::borrowed(left);
  }
};

// Unsigned 64-bit integers stored as 8 little-endian bytes; no separator rule of their own.
struct U64 {
  static Width fixed_width() { return 8; }
  static uint64_t from_bytes(Bytes b) { return load_u64(b.data()); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return load_u64(a.data()) <=> load_u64(b.data()); }
  static KeyBytes separator(Bytes left, Bytes) { return KeyBytes::borrowed(left); }
  static std::array<uint8_t, 8> encode(uint64_t v) {
    std::array<uint8_t, 8> out;
    store_u64(out.data(), v);
    return out;
  }
};

// Fixed byte arrays of N bytes: bytewise, no separator rule.
template <size_t N>
struct FixedBytes {
  static Width fixed_width() { return N; }
  static Bytes from_bytes(Bytes b) { return b; }
  static std::strong_ordering compare(Bytes a, Bytes b) {
    if (a.size() == N && b.size() == N) [[likely]] {
      if constexpr (N == 0) {
        return std::strong_ordering::equal;
      } else {
        // Eight bytes at a time as big-endian words: the same order as memcmp, without the call.
        size_t i = 0;
        for (; i + 8 <= N; i += 8) {
          uint64_t x, y;
          std::memcpy(&x, a.data() + i, 8);
          std::memcpy(&y, b.data() + i, 8);
          if (x != y) {
            if constexpr (std::endian::native == std::endian::little) {
              x = __builtin_bswap64(x);
              y = __builtin_bswap64(y);
            }
            return x <=> y;
          }
        }
        if constexpr (N % 8 != 0) return std::memcmp(a.data() + i, b.data() + i, N - i) <=> 0;
        return std::strong_ordering::equal;
      }
    }
    return bytewise(a, b);
  }
  static KeyBytes separator(Bytes left, Bytes) { return KeyBytes::borrowed(left); }
};

// The unit type: width 0, every pair equal.
struct Unit {
  static Width fixed_width() { return 0; }
  static std::monostate from_bytes(Bytes) { return {}; }
  static std::strong_ordering compare(Bytes, Bytes) { return std::strong_ordering::equal; }
  static KeyBytes separator(Bytes left, Bytes) { return KeyBytes::borrowed(left); }
};

}  // namespace keys
}  // namespace vorn::tree_store
