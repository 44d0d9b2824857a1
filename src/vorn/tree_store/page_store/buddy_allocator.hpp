// One region's buddy allocator: runs of 2^order data pages, orders 0..=max_order, one bitmap tree per order.
//
// Invariant: every free page lies in exactly one block that is clear at its order, and two buddies below
// max_order are never both clear. Callers serialise all access (the database's state mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/tree_store/page_store/bitmap.hpp"

namespace vorn::tree_store::page_store {

class BuddyAllocator {
 public:
  // `num_pages` pages, all free; max_order = min(floor(log2(capacity)), 20). capacity 0 is fatal.
  static BuddyAllocator create(uint32_t num_pages, uint32_t capacity);

  std::optional<uint32_t> alloc_inner(uint8_t order);
  // The lowest-addressed run of 2^order pages the free sets can supply.
  std::optional<uint32_t> alloc_lowest(uint8_t order);
  // Marks one given block allocated; false when it is not wholly free.
  bool record_alloc_inner(uint32_t block, uint8_t order);
  // Frees a block, merging with free buddies; returns the order of the resulting free block.
  uint8_t free_inner(uint32_t block, uint8_t order);
  uint32_t trailing_free_pages() const;
  // Grows by freeing the new pages, or shrinks over free pages at the end (an allocated one is fatal).
  void resize(uint32_t new_len);

  uint32_t len() const { return len_; }
  uint8_t max_order() const { return max_order_; }
  const BtreeBitmap& free_bitmap(uint8_t order) const { return free_.at(order); }
  // Highest order with a free block (0 when none).
  uint8_t highest_free_order() const;
  // Whether page p lies in a free block.
  bool is_page_free(uint32_t page) const;
  uint64_t count_free_pages() const;
  // One bit per page, set when the page lies in a free block.
  std::vector<uint64_t> free_page_words() const;

  std::vector<uint8_t> to_vec() const;
  // Refuses malformed or inconsistent bytes with "Malformed allocator state".
  static std::expected<BuddyAllocator, StorageError> from_bytes(std::span<const uint8_t> bytes);
  // The allocator belongs to a region of `pages` data pages whose full size is `capacity` pages.
  std::expected<void, StorageError> check_region(uint32_t pages, uint32_t capacity) const;
  // Empty when the invariant holds, else what is wrong.
  std::optional<std::string> check_consistency() const;

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 // The highest order of an allocator of that capacity: min(floor(log2(capacity)), MAX_PAGE_ORDER).
  static uint8_t max_order_for(uint32_t capacity);

 private:
  void mark_range(uint32_t from, uint32_t to, bool allocate);

  std::vector<BtreeBitmap> free_;
  uint32_t len_ = 0;
  uint8_t max_order_ = 0;
};

}  // namespace vorn::tree_store::page_store
