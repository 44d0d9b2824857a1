// Page addresses: region, index of the run inside the region's data area, and order; their 8-byte encoding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/endian.hpp"

namespace vorn::tree_store::page_store {

// Orders run 0..=20: the allocators never create more than 21.
inline constexpr uint8_t MAX_PAGE_ORDER = 20;
inline constexpr uint32_t MAX_REGIONS = 1u << 20;

struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  // Bits 0..19 index, 20..39 region, 40..58 zero, 59..63 order. Decoding keeps only the index bits that an
  // order-k run can use (0xFFFFF >> k); an order above 20 decodes as such and callers refuse it.
  static PageNumber from_u64(uint64_t v) {
    const uint8_t order = static_cast<uint8_t>(v >> 59);
    const uint32_t region = static_cast<uint32_t>((v >> 20) & 0xFFFFF);
    // Orders above 20 shift the mask to zero rather than past its width.
    const uint32_t mask = order >= 32 ? 0 : (0xFFFFFu >> order);
    return PageNumber{region, static_cast<uint32_t>(v & mask), order};
  }
  static PageNumber from_le_bytes(std::span<const uint8_t, 8> bytes) {
    return from_u64(base::endian::load_le(bytes));
  }
  uint64_t to_u64() const {
    return uint64_t{page_index & 0xFFFFFu} | (uint64_t{region & 0xFFFFFu} << 20) | (uint64_t{page_order} << 59);
  }
  std::array<uint8_t, 8> to_le_bytes() const {
    return base::endian::to_le(to_u64());
  }

  // (offset, length) in the file.
  std::pair<uint64_t, uint64_t> address_range(uint64_t page_size, uint64_t region_size,
                                               uint64_t region_header_size) const;
  // "r{region}.{index}/{order}"
  std::string to_string() const;

  friend bool operator==(const PageNumber&, const PageNumber&) = default;
};

struct PageNumberHash {
  size_t operator()(const PageNumber& p) const noexcept {
    uint64_t h = p.to_u64() * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

}  // namespace vorn::tree_store::page_store
