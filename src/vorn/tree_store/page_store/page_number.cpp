// Page addresses and their encoding.
#include "vorn/tree_store/page_store/page_number.hpp"

#include <fmt/format.h>

namespace vorn::tree_store::page_store {

// A run starts after one leading page, the whole regions before it, its region's header and
// page_index runs of its own length: with 4096-byte pages, order 2 and index 3 add 3 * 16384 =
// 49152.
std::pair<uint64_t, uint64_t> PageNumber::address_range(uint64_t page_size, uint64_t region_size,
                                                        uint64_t region_header_size) const {
  const uint64_t length = page_size << page_order;
  const uint64_t offset = page_size + uint64_t{region} * region_size + region_header_size + uint64_t{page_index} * length;
  return {offset, length};
}

std::string PageNumber::to_string() const { return fmt::format("r{}.{}/{}", region, page_index, page_order); }

}  // namespace vorn::tree_store::page_store
