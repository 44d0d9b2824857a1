// The 32-byte root record of a tree (root page, its checksum, entry count), as commit slots, table definitions,
// savepoints and multimap subtrees store it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/endian.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"

namespace vorn::tree_store::page_store {

struct BtreeHeader {
  PageNumber root;
  u128 checksum = 0;
  uint64_t length = 0;

  static constexpr size_t SERIALIZED_SIZE = 32;

  // Root page number (8 bytes), checksum (16 bytes, little-endian u128), length (8 bytes).
  static BtreeHeader from_le_bytes(std::span<const uint8_t, SERIALIZED_SIZE> bytes) {
    return BtreeHeader{PageNumber::from_le_bytes(bytes.subspan<0, 8>()), u128_from_le_bytes(bytes.subspan<8, 16>()),
                       base::endian::load_le(bytes.subspan<24, 8>())};
  }
  std::array<uint8_t, SERIALIZED_SIZE> to_le_bytes() const {
    std::array<uint8_t, SERIALIZED_SIZE> out{};
    base::endian::store_le(out.data(), root.to_u64());
    const auto sum = u128_to_le_bytes(checksum);
    std::copy(sum.begin(), sum.end(), out.begin() + 8);
    base::endian::store_le(out.data() + 24, length);
    return out;
  }

  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

}  // namespace vorn::tree_store::page_store
