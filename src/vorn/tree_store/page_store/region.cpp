// The region tracker and the region allocators.
#include "vorn/tree_store/page_store/region.hpp"

#include "vorn/tree_store/page_store/fatal.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"

namespace vorn::tree_store::page_store {

namespace {
// The most regions a 20-bit region number can address.
constexpr uint32_t REGION_PADDING = MAX_REGIONS;
}  // namespace

// Every order gets a bitmap of the same length, which len() relies on when it reads only the first
// one; it also needs at least one order to exist.
RegionTracker RegionTracker::create(uint32_t region_capacity, uint32_t orders) {
  RegionTracker out;
  for (uint32_t o = 0; o < orders; ++o)
    out.order_trackers_.push_back(BtreeBitmap::new_padded(region_capacity, REGION_PADDING));
  return out;
}

// The region returned is a candidate, since a clear bit means only that a block may be free. An
// order without a tracker throws from at() instead of ending in fatal().
std::optional<uint32_t> RegionTracker::find_free(uint8_t order) const {
  return order_trackers_.at(order).find_first_unset();
}

// A free block can be split into smaller ones, so the bit is cleared at the lower orders too:
// order 2 clears orders 0, 1 and 2.
void RegionTracker::mark_free(uint8_t order, uint32_t region) {
  if (order >= order_trackers_.size()) fatal("order out of range of the region tracker");
  for (uint8_t o = 0; o <= order; ++o) order_trackers_[o].clear(region);
}

// A region without a free block of this order has no larger one either, while smaller ones may
// remain. With 21 orders, order 3 sets bits 3 to 20, and order 0 withdraws the region entirely.
void RegionTracker::mark_full(uint8_t order, uint32_t region) {
  if (order >= order_trackers_.size()) fatal("order out of range of the region tracker");
  for (size_t o = order; o < order_trackers_.size(); ++o) order_trackers_[o].set(region);
}

void RegionTracker::resize(uint32_t regions) {
  for (auto& t : order_trackers_) t.resize(regions, true);
}

// Writes the order count, then a table of one 4-byte size per order, then the bitmaps in the same
// sequence. With 21 orders the first bitmap starts at byte 4 + 4 * 21 = 88.
std::vector<uint8_t> RegionTracker::to_vec() const {
  std::vector<std::vector<uint8_t>> parts;
  for (const auto& t : order_trackers_) parts.push_back(t.to_vec());
  std::vector<uint8_t> out;
  append_u32_le(out, static_cast<uint32_t>(order_trackers_.size()));
  for (const auto& p : parts) {
    if (p.size() > UINT32_MAX) fatal("tracker serialisation too large");
    append_u32_le(out, static_cast<uint32_t>(p.size()));
  }
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::expected<RegionTracker, StorageError> RegionTracker::from_bytes(std::span<const uint8_t> bytes) {
  // The length test comes first so that the count is read only when its four bytes exist.
  if (bytes.size() < 4 || read_u32_le(bytes, 0) != TRACKED_ORDERS) return std::unexpected(malformed_allocator_state());
  const uint64_t table_end = 4 + uint64_t{4} * TRACKED_ORDERS;
  if (bytes.size() < table_end) return std::unexpected(malformed_allocator_state());
  RegionTracker out;
  uint64_t start = table_end;
  for (uint32_t o = 0; o < TRACKED_ORDERS; ++o) {
    const uint64_t size = read_u32_le(bytes, 4 + size_t{4} * o);
    // start never passes the end of the input, because the table fits and each accepted size fits
    // in what was left. The subtraction therefore cannot wrap, and subspan stays in range.
    if (size > bytes.size() - start) return std::unexpected(malformed_allocator_state());
    auto bitmap = BtreeBitmap::from_bytes(bytes.subspan(start, size));
    if (!bitmap) return std::unexpected(bitmap.error());
    if (!out.order_trackers_.empty() && bitmap->len() != out.order_trackers_.front().len())
      return std::unexpected(malformed_allocator_state());
    out.order_trackers_.push_back(std::move(*bitmap));
    start += size;
  }
  return out;
}

// --- Allocators ---------------------------------------------------------------------------------------------

Allocators Allocators::create(const DatabaseLayout& layout) {
  const uint32_t n = layout.num_regions();
  // The tracker covers at least 1000 regions even for a small file, so later growth up to that
  // number needs no resize of the bitmaps.
  Allocators out{RegionTracker::create(std::max<uint32_t>(1000, n), TRACKED_ORDERS), {}};
  for (uint32_t i = 0; i < n; ++i) {
    BuddyAllocator a = BuddyAllocator::create(layout.region_layout(i).num_pages, layout.region_max_data_pages());
    out.region_tracker.mark_free(a.max_order(), i);
    out.region_allocators.push_back(std::move(a));
  }
  return out;
}

void Allocators::resize_to(const DatabaseLayout& layout) {
  const uint32_t new_n = layout.num_regions();
  const uint32_t n = static_cast<uint32_t>(region_allocators.size());
  if (new_n == 0 || n == 0) fatal("allocators or layout without regions");
  bool grow;
  // With an unchanged region count only the last region can differ in length, so its page count
  // decides between growing, shrinking and returning early.
  if (new_n == n) {
    const uint32_t last_pages = layout.region_layout(new_n - 1).num_pages;
    const uint32_t have = region_allocators.back().len();
    if (last_pages == have) return;
    grow = last_pages > have;
  } else {
    grow = new_n > n;
  }
  if (grow) {
    // Existing regions are visited as well as new ones, because a shorter last region may have to
    // be lengthened before others follow it.
    for (uint32_t j = 0; j < new_n; ++j) {
      const uint32_t g = layout.region_layout(j).num_pages;
      if (j < n) {
        BuddyAllocator& a = region_allocators[j];
        if (g < a.len()) fatal("growing layout shrank a region");
        if (g != a.len()) {
          a.resize(g);
          region_tracker.mark_free(a.highest_free_order(), j);
        }
      } else {
        BuddyAllocator a = BuddyAllocator::create(g, layout.region_max_data_pages());
        // The bitmaps must reach index j before its bit is cleared; the tracker is often longer
        // than the region list already.
        if (j >= region_tracker.len()) region_tracker.resize(j + 1);
        region_tracker.mark_free(a.highest_free_order(), j);
        region_allocators.push_back(std::move(a));
      }
    }
    return;
  }
  // Dropped regions are set full at every order before their allocators go, so find_free() cannot
  // name a region that has no allocator.
  for (uint32_t i = new_n; i < n; ++i) region_tracker.mark_full(0, i);
  region_allocators.resize(new_n);
  const uint32_t last_pages = layout.region_layout(new_n - 1).num_pages;
  // The region that is now last may have been longer before, so its tail is cut to the new layout
  // as well.
  if (last_pages < region_allocators.back().len()) region_allocators.back().resize(last_pages);
}

std::expected<Allocators, StorageError> Allocators::from_parts(RegionTracker tracker,
                                                               std::vector<BuddyAllocator> allocators,
                                                               const DatabaseLayout& layout) {
  const uint32_t n = layout.num_regions();
  // The counts are compared before the loop indexes the allocators by region. The tracker may be
  // longer than the layout, but not shorter.
  if (allocators.size() != n || tracker.len() < n) return std::unexpected(malformed_allocator_state());
  for (uint32_t i = 0; i < n; ++i) {
    auto r = allocators[i].check_region(layout.region_layout(i).num_pages, layout.region_max_data_pages());
    if (!r) return std::unexpected(r.error());
  }
  // Regions past the layout are never offered, whatever the saved hints say.
  for (uint32_t i = n; i < tracker.len(); ++i) tracker.mark_full(0, i);
  return Allocators{std::move(tracker), std::move(allocators)};
}

}  // namespace vorn::tree_store::page_store
