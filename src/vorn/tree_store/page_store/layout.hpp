// Region geometry of the database file: full regions of equal size and an optional shorter trailing region.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::tree_store::page_store {

struct RegionLayout {
  uint32_t num_pages = 0;  // data pages, > 0
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  uint64_t len() const { return (uint64_t{header_pages} + num_pages) * page_size; }
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

// The first page of the file holds the database header; regions follow it.
struct DatabaseLayout {
  RegionLayout full_region_layout;
  uint32_t num_full_regions = 0;
  std::optional<RegionLayout> trailing_region;  // 1 <= num_pages < full region's num_pages

  // Fatal on overflow; callers pass a whole, non-zero number of pages and a non-zero capacity.
  static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity, uint32_t region_header_pages,
                                  uint32_t page_size);
  // From a file length of at least one page; a tail shorter than the header pages plus one page is ignored.
  static DatabaseLayout recalculate(uint64_t file_len, uint32_t region_header_pages, uint32_t region_max_data_pages,
                                    uint32_t page_size);

  uint64_t len() const;
  uint32_t num_regions() const { return num_full_regions + (trailing_region ? 1 : 0); }
  RegionLayout region_layout(uint32_t region) const;
  uint64_t region_base_address(uint32_t region) const;
  uint32_t region_max_data_pages() const { return full_region_layout.num_pages; }
  uint32_t page_size() const { return full_region_layout.page_size; }
  uint64_t usable_bytes() const;
  // Removes n data pages from the end.
  void reduce_last_region(uint32_t pages);

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
};

}  // namespace vorn::tree_store::page_store
