// The page-allocation state of an open database: one buddy allocator per region and a tracker of which regions
// may still hold a free block of each order. Reached only under the database's state mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vorn/tree_store/page_store/bitmap.hpp"
#include "vorn/tree_store/page_store/buddy_allocator.hpp"
#include "vorn/tree_store/page_store/layout.hpp"

namespace vorn::tree_store::page_store {

inline constexpr uint32_t TRACKED_ORDERS = 21;

// Bit r clear at order o: region r may have a free block of order o. Optimistic, never pessimistic.
class RegionTracker {
 public:
  static RegionTracker create(uint32_t region_capacity, uint32_t orders);

  std::optional<uint32_t> find_free(uint8_t order) const;
  // Clears r's bit at every order 0..=o.
  void mark_free(uint8_t order, uint32_t region);
  // Sets r's bit at every order o..=20.
  void mark_full(uint8_t order, uint32_t region);
  uint32_t len() const { return order_trackers_.front().len(); }
  // Grows every order's bitmap to `regions` entries, new ones set.
  void resize(uint32_t regions);
  const BtreeBitmap& order_tracker(uint8_t order) const { return order_trackers_.at(order); }

  std::vector<uint8_t> to_vec() const;
  // Refuses malformed bytes, inconsistent bitmaps and orders of unequal length.
  static std::expected<RegionTracker, StorageError> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  std::vector<BtreeBitmap> order_trackers_;
};

struct Allocators {
  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;

  // Every data page free.
  static Allocators create(const DatabaseLayout& layout);
  // Adapts to a grown or shrunk layout; shrinking must only remove free pages.
  void resize_to(const DatabaseLayout& layout);
  // Checks decoded parts against a layout (counts, lengths, orders) before they are used.
  static std::expected<Allocators, StorageError> from_parts(RegionTracker tracker,
                                                            std::vector<BuddyAllocator> allocators,
                                                            const DatabaseLayout& layout);
};

}  // namespace vorn::tree_store::page_store
