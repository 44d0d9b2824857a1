// Region geometry arithmetic.
#include "vorn/tree_store/page_store/layout.hpp"

#include <limits>

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store::page_store {

namespace {
// Narrows a 64-bit result and stops fatally instead of truncating, since a wrapped page or region
// count would describe a different file.
uint32_t to_u32(uint64_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) fatal("layout value does not fit u32");
  return static_cast<uint32_t>(v);
}
}  // namespace

// Splits the wanted data bytes into full regions and a remainder, rounding the remainder up to
// whole pages. With capacity 16 and 4096-byte pages, a full region holds 65536 data bytes, so
// 200704 bytes give 3 full regions and a trailing region of 1 page.
DatabaseLayout DatabaseLayout::calculate(uint64_t desired, uint32_t capacity, uint32_t header_pages,
                                         uint32_t page_size) {
  if (capacity == 0 || page_size == 0) fatal("layout with zero capacity or page size");
  DatabaseLayout out;
  out.full_region_layout = RegionLayout{capacity, header_pages, page_size};
  // Counts data bytes only; the region header pages come on top and appear in len().
  const uint64_t full = uint64_t{capacity} * page_size;
  if (desired < full) {
    out.num_full_regions = 0;
    const uint64_t pages = (desired + page_size - 1) / page_size;
    out.trailing_region = RegionLayout{to_u32(pages), header_pages, page_size};
  } else {
    out.num_full_regions = to_u32(desired / full);
    const uint64_t rem = desired % full;
    if (rem > 0) out.trailing_region = RegionLayout{to_u32((rem + page_size - 1) / page_size), header_pages, page_size};
  }
  return out;
}

// Derives the geometry from the file length, leaving the first page out before dividing by the
// region size. With 2 header pages and 16 data pages, a region spans 18 pages; a file of 1 + 36 +
// 5 pages has 2 full regions and a trailing region of 3 data pages.
DatabaseLayout DatabaseLayout::recalculate(uint64_t file_len, uint32_t header_pages, uint32_t max_data_pages,
                                           uint32_t page_size) {
  const uint64_t region_bytes = uint64_t{page_size} * (uint64_t{header_pages} + max_data_pages);
  if (region_bytes == 0) fatal("layout with zero region size");
  // Keeps the unsigned subtractions below from wrapping.
  if (file_len < page_size) fatal("file shorter than its header page");
  DatabaseLayout out;
  out.full_region_layout = RegionLayout{max_data_pages, header_pages, page_size};
  out.num_full_regions = to_u32((file_len - page_size) / region_bytes);
  const uint64_t rem = (file_len - page_size) % region_bytes;
  if (rem >= uint64_t{page_size} * (uint64_t{header_pages} + 1)) {
    const uint32_t pages = to_u32((rem - uint64_t{header_pages} * page_size) / page_size);
    // The remainder is smaller than a full region, so this guards the rule that a trailing region
    // is strictly shorter.
    if (pages >= max_data_pages) fatal("trailing region as large as a full region");
    out.trailing_region = RegionLayout{pages, header_pages, page_size};
  }
  return out;
}

uint64_t DatabaseLayout::len() const {
  const uint32_t n = num_regions();
  if (n == 0) fatal("layout without regions");
  const RegionLayout& last = trailing_region ? *trailing_region : full_region_layout;
  const uint64_t p = full_region_layout.page_size;
  // Every region before the last is full, so only the last one needs its own length.
  return p + uint64_t{n - 1} * full_region_layout.len() + (uint64_t{last.header_pages} + last.num_pages) * last.page_size;
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
  if (region < num_full_regions) return full_region_layout;
  if (region == num_full_regions && trailing_region) return *trailing_region;
  fatal("region index out of range");
}

// This also holds for the trailing region, because the regions before it all have the full length.
uint64_t DatabaseLayout::region_base_address(uint32_t region) const {
  if (region >= num_regions()) fatal("region index out of range");
  return uint64_t{full_region_layout.page_size} + uint64_t{region} * full_region_layout.len();
}

uint64_t DatabaseLayout::usable_bytes() const {
  uint64_t pages = uint64_t{num_full_regions} * full_region_layout.num_pages;
  if (trailing_region) pages += trailing_region->num_pages;
  return pages * full_region_layout.page_size;
}

// Takes pages from the last region only. A trailing region that reaches zero pages is dropped, so
// the optional never holds an empty region.
void DatabaseLayout::reduce_last_region(uint32_t pages) {
  if (trailing_region) {
    if (pages > trailing_region->num_pages) fatal("shrinking the trailing region below zero pages");
    trailing_region->num_pages -= pages;
    if (trailing_region->num_pages == 0) trailing_region.reset();
    return;
  }
  if (num_full_regions == 0) fatal("shrinking a layout without regions");
  const uint32_t m = full_region_layout.num_pages;
  num_full_regions -= 1;
  // A full region that loses some pages becomes the trailing one: 16 pages less 5 leave 11.
  // Removing all 16 leaves no trailing region.
  if (pages < m) trailing_region = RegionLayout{m - pages, full_region_layout.header_pages, full_region_layout.page_size};
}

}  // namespace vorn::tree_store::page_store
