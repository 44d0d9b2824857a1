// The root record of a tree: root page, checksum of the root page, number of entries. 32 bytes stored.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "vorn/tree_store/page_store/page_number.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"

namespace vorn::tree_store {

using page_store::PageNumber;
using page_store::u128;

// The checksum recorded for a page written in the running write transaction; the commit replaces it.
inline constexpr u128 DEFERRED_CHECKSUM = 999;

struct BtreeHeader {
  PageNumber root;
  u128 checksum = 0;
  uint64_t length = 0;

  static constexpr size_t SERIALIZED_SIZE = 32;

  // Root page number (8 bytes), checksum (16 bytes, little-endian u128), length (8 bytes).
  static BtreeHeader from_le_bytes(std::span<const uint8_t, SERIALIZED_SIZE> bytes);
  std::array<uint8_t, SERIALIZED_SIZE> to_le_bytes() const;

  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

inline BtreeHeader BtreeHeader::from_le_bytes(std::span<const uint8_t, SERIALIZED_SIZE> bytes) {
  BtreeHeader h;
  h.root = PageNumber::from_le_bytes(bytes.subspan<0, 8>());
  h.checksum = page_store::u128_from_le_bytes(bytes.subspan<8, 16>());
  uint64_t len = 0;
  for (size_t i = 0; i < 8; ++i) len |= uint64_t{bytes[24 + i]} << (8 * i);
  h.length = len;
  return h;
}

inline std::array<uint8_t, BtreeHeader::SERIALIZED_SIZE> BtreeHeader::to_le_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  const auto page = root.to_le_bytes();
  const auto sum = page_store::u128_to_le_bytes(checksum);
  std::copy(page.begin(), page.end(), out.begin());
  std::copy(sum.begin(), sum.end(), out.begin() + 8);
  for (size_t i = 0; i < 8; ++i) out[24 + i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

}  // namespace vorn::tree_store
