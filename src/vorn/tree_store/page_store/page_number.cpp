// Page addresses and their encoding.
#include "vorn/tree_store/page_store/page_number.hpp"

#include <fmt/format.h>

namespace vorn::tree_store::page_store {

PageNumber PageNumber::from_u64(uint64_t v) {
  const uint8_t order = static_cast<uint8_t>(v >> 59);
  const uint32_t region = static_cast<uint32_t>((v >> 20) & 0xFFFFF);
  // Orders above 20 shift the mask to zero rather than past its width.
  const uint32_t mask = order >= 32 ? 0 : (0xFFFFFu >> order);
  return PageNumber{region, static_cast<uint32_t>(v & mask), order};
}

PageNumber PageNumber::from_le_bytes(std::span<const uint8_t, 8> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return from_u64(v);
}

uint64_t PageNumber::to_u64() const {
  return uint64_t{page_index & 0xFFFFFu} | (uint64_t{region & 0xFFFFFu} << 20) | (uint64_t{page_order} << 59);
}

std::array<uint8_t, 8> PageNumber::to_le_bytes() const {
  std::array<uint8_t, 8> out{};
  const uint64_t v = to_u64();
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

std::pair<uint64_t, uint64_t> PageNumber::address_range(uint64_t page_size, uint64_t region_size,
                                                        uint64_t region_header_size) const {
  const uint64_t length = page_size << page_order;
  const uint64_t offset = page_size + uint64_t{region} * region_size + region_header_size + uint64_t{page_index} * length;
  return {offset, length};
}

std::string PageNumber::to_string() const { return fmt::format("r{}.{}/{}", region, page_index, page_order); }

}  // namespace vorn::tree_store::page_store
