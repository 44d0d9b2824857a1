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

#include "vorn/key_bytes.hpp"
#include "vorn/tree_store/btree_page.hpp"

namespace vorn::tree_store {

using vorn::compare_bytes;
using vorn::KeyBytes;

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

using vorn::TreeTypes;

template <BtreeKey K, BtreeValue V>
TreeTypes tree_types() {
  return TreeTypes{&K::compare, &K::separator, K::fixed_width(), V::fixed_width()};
}

namespace keys {

// Byte strings: compare_bytes order, byte_string_separator.
struct ByteString {
  static Width fixed_width() { return std::nullopt; }
  static Bytes from_bytes(Bytes b) { return b; }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_bytes(a, b); }
  static KeyBytes separator(Bytes left, Bytes right) { return byte_string_separator(left, right); }
};

// UTF-8 text: compare_bytes order, text_separator.
struct Text {
  static Width fixed_width() { return std::nullopt; }
  static std::string_view from_bytes(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_bytes(a, b); }
  static KeyBytes separator(Bytes left, Bytes right) { return text_separator(left, right); }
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

// Fixed byte arrays of N bytes: compare_bytes order (compare_fixed_bytes), no separator rule.
template <size_t N>
struct FixedBytes {
  static Width fixed_width() { return N; }
  static Bytes from_bytes(Bytes b) { return b; }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_fixed_bytes<N>(a, b); }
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
