// The buddy allocator of one region.
#include "vorn/tree_store/page_store/buddy_allocator.hpp"

#include <bit>

#include "base/endian.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"

namespace vorn::tree_store::page_store {

namespace {

// Calls f(block) for every clear leaf bit of the bitmap.
template <class F>
void for_each_clear(const BtreeBitmap& bitmap, F&& f) {
  const U64GroupedBitmap& leaf = bitmap.get_level(bitmap.get_height() - 1);
  for (size_t w = 0; w < leaf.data.size(); ++w) {
    // A set bit means allocated, so the word is inverted and its ones are the free blocks.
    uint64_t clear = ~leaf.data[w];
    while (clear) {
      const uint32_t bit = static_cast<uint32_t>(std::countr_zero(clear));
      clear &= clear - 1;
      const uint64_t b = w * 64 + bit;
      // Bits past the length are padding and name no block.
      if (b < leaf.len) f(static_cast<uint32_t>(b));
    }
  }
}
}  // namespace

// 31 minus the leading zeros is floor(log2): 11 has 28 leading zeros, which gives order 3. Zero
// has no logarithm and is stopped first.
uint8_t BuddyAllocator::max_order_for(uint32_t capacity) {
  if (capacity == 0) fatal("buddy allocator with zero capacity");
  const uint8_t log = static_cast<uint8_t>(31 - std::countl_zero(capacity));
  return std::min<uint8_t>(log, MAX_PAGE_ORDER);
}

BuddyAllocator BuddyAllocator::create(uint32_t num_pages, uint32_t capacity) {
  BuddyAllocator out;
  out.max_order_ = max_order_for(capacity);
  out.len_ = num_pages;
  // The bitmaps start out fully allocated. num_pages >> o counts whole blocks, so a partial block
  // at the end has no bit at that order and its pages are covered by smaller ones.
  for (uint8_t o = 0; o <= out.max_order_; ++o) out.free_.push_back(BtreeBitmap::new_padded(num_pages >> o, capacity >> o));
  uint64_t processed = 0;
  // Going from large to small keeps processed a multiple of the block size, so the shift is exact.
  // Less than one top block remains after the top order, so each lower order gets at most one
  // block and no two free buddies arise.
  for (int o = out.max_order_; o >= 0; --o) {
    while (processed + (uint64_t{1} << o) <= num_pages) {
      out.free_[o].clear(static_cast<uint32_t>(processed >> o));
      processed += uint64_t{1} << o;
    }
  }
  if (processed != num_pages) fatal("buddy allocator did not cover its pages");
  return out;
}

// Takes the first free block of the smallest order that has one, even if a larger free block
// starts lower. Otherwise it splits a block from the order above, recursively. Bits change only
// after a block is found, so a failed request alters nothing.
std::optional<uint32_t> BuddyAllocator::alloc_inner(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto b = free_[order].find_first_unset()) {
    free_[order].set(*b);
    return b;
  }
  auto parent = alloc_inner(order + 1);
  if (!parent) return std::nullopt;
  const uint32_t block = *parent * 2;
  // Block p splits into 2p and 2p + 1. The lower half is returned with its bit still set; the
  // upper half becomes free.
  free_[order].clear(block + 1);
  return block;
}

std::optional<uint32_t> BuddyAllocator::alloc_lowest(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  // The lowest free block of each order at or above the request; the one that starts lowest is split down.
  std::optional<uint32_t> best;
  uint8_t best_order = order;
  uint64_t best_pos = 0;  // in pages
  for (uint8_t o = order; o <= max_order_; ++o) {
    const auto b = free_[o].find_first_unset();
    if (!b) continue;
    // Indices of different orders are not comparable, so they become first pages: block 1 of order
    // 2 starts at page 4, before block 8 of order 0.
    const uint64_t pos = uint64_t{*b} << o;
    if (!best || pos < best_pos) {
      best = *b;
      best_order = o;
      best_pos = pos;
    }
  }
  if (!best) return std::nullopt;
  free_[best_order].set(*best);
  uint32_t index = *best;
  // Each step keeps the lower half and frees the upper. From block 1 of order 2 down to order 0,
  // this frees block 3 of order 1 and page 5, and returns 4. The counter is signed because it ends
  // at -1 for order 0.
  for (int o = best_order - 1; o >= static_cast<int>(order); --o) {
    index *= 2;
    free_[o].clear(index + 1);
  }
  return index;
}

// Finds the free block at this or a higher order that contains the given one, then splits it on
// the way back by freeing the buddy at each order. When there is none, nothing changes.
bool BuddyAllocator::record_alloc_inner(uint32_t block, uint8_t order) {
  if (order > max_order_ || block >= free_[order].len()) return false;
  if (!free_[order].get(block)) {
    free_[order].set(block);
    return true;
  }
  if (record_alloc_inner(block / 2, order + 1)) {
    free_[order].clear(block ^ 1);
    return true;
  }
  return false;
}

// The block must be allocated as a whole on entry.
uint8_t BuddyAllocator::free_inner(uint32_t block, uint8_t order) {
  while (order < max_order_) {
    const uint32_t buddy = block ^ 1;
    // A buddy past the bitmap's end is not a whole block of this region, so there is nothing to
    // merge with.
    if (buddy >= free_[order].len() || free_[order].get(buddy)) {
      free_[order].clear(block);
      return order;
    }
    // The buddy's bit is set because its pages now belong to the merged block, which is cleared at
    // a higher order.
    free_[order].set(buddy);
    block /= 2;
    ++order;
  }
  free_[max_order_].clear(block);
  return max_order_;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) return 0;
  uint32_t count = 0;
  uint32_t page = len_ - 1;
  for (;;) {
    std::optional<uint8_t> found;
    // Free blocks do not overlap, so the one holding page also ends at page and its whole size
    // counts.
    for (uint8_t o = 0; o <= max_order_; ++o) {
      const uint32_t b = page >> o;
      if (b < free_[o].len() && !free_[o].get(b)) {
        found = o;
        break;
      }
    }
    if (!found) return count;
    const uint32_t size = uint32_t{1} << *found;
    count += size;
    // The block began at page 0; subtracting its size would wrap.
    if (page < size) return count;
    page -= size;
  }
}

// Covers [from, to) with aligned blocks that first grow with the position's alignment, then shrink
// to fit the end. From 6 to 16 with max_order 4 it takes pages 6..7 at order 1, then 8..15 at
// order 3.
void BuddyAllocator::mark_range(uint32_t from, uint32_t to, bool allocate) {
  uint64_t processed = from;
  auto step = [&](uint8_t o) {
    const uint32_t b = static_cast<uint32_t>(processed >> o);
    if (allocate) {
      if (!record_alloc_inner(b, o)) fatal("shrinking a region over an allocated page");
    } else if (o == max_order_) {
      free_[o].clear(b);
    } else {
      free_inner(b, o);
    }
    processed += uint64_t{1} << o;
  };
  while (processed < to) {
    // Page 0 is aligned to every order; 32 exceeds any max_order and leads straight to the second
    // phase.
    const int o = processed == 0 ? 32 : std::countr_zero(static_cast<uint32_t>(processed));
    if (o >= max_order_ || processed + (uint64_t{1} << o) > to) break;
    step(static_cast<uint8_t>(o));
  }
  for (int o = max_order_; o >= 0; --o)
    while (processed + (uint64_t{1} << o) <= to) step(static_cast<uint8_t>(o));
  if (processed != to) fatal("buddy resize did not cover its pages");
}

void BuddyAllocator::resize(uint32_t new_len) {
  if (new_len > len_) {
    // New bits arrive as allocated, so that mark_range can free them and merge them with free
    // blocks before the old end.
    for (uint8_t o = 0; o <= max_order_; ++o) free_[o].resize(new_len >> o, true);
    mark_range(len_, new_len, false);
  } else if (new_len < len_) {
    // The tail is taken before the bitmaps are cut. This also splits a free block that straddles
    // the new end, so its remaining part stays listed at lower orders.
    mark_range(new_len, len_, true);
    for (uint8_t o = 0; o <= max_order_; ++o) free_[o].resize(new_len >> o, true);
  }
  len_ = new_len;
}

uint8_t BuddyAllocator::highest_free_order() const {
  for (int o = max_order_; o >= 0; --o)
    if (free_[o].find_first_unset()) return static_cast<uint8_t>(o);
  return 0;
}

bool BuddyAllocator::is_page_free(uint32_t page) const {
  for (uint8_t o = 0; o <= max_order_; ++o) {
    const uint32_t b = page >> o;
    if (b < free_[o].len() && !free_[o].get(b)) return true;
  }
  return false;
}

uint64_t BuddyAllocator::count_free_pages() const {
  uint64_t n = 0;
  for (uint8_t o = 0; o <= max_order_; ++o) for_each_clear(free_[o], [&](uint32_t) { n += uint64_t{1} << o; });
  return n;
}

std::vector<uint64_t> BuddyAllocator::free_page_words() const {
  std::vector<uint64_t> out(U64GroupedBitmap::words_for(len_), 0);
  for (uint8_t o = 0; o <= max_order_; ++o) {
    for_each_clear(free_[o], [&](uint32_t b) {
      const uint64_t first = uint64_t{b} << o;
      for (uint64_t p = first; p < first + (uint64_t{1} << o) && p < len_; ++p) out[p / 64] |= uint64_t{1} << (p % 64);
    });
  }
  return out;
}

std::optional<std::string> BuddyAllocator::check_consistency() const {
  if (len_ == 0) return "empty region";
  if (max_order_ > MAX_PAGE_ORDER || free_.size() != size_t{max_order_} + 1) return "wrong number of orders";
  for (uint8_t o = 0; o <= max_order_; ++o) {
    if (free_[o].len() != (len_ >> o)) return "order bitmap length differs from the region";
    if (!free_[o].is_consistent()) return "bitmap levels disagree";
  }
  std::vector<uint64_t> covered(U64GroupedBitmap::words_for(len_), 0);
  std::optional<std::string> problem;
  for (uint8_t o = 0; o <= max_order_ && !problem; ++o) {
    for_each_clear(free_[o], [&](uint32_t b) {
      if (problem) return;
      // Two neighbours at the top order may both be free, as no larger order exists to merge them
      // into.
      if (o < max_order_ && (b ^ 1) < free_[o].len() && !free_[o].get(b ^ 1)) {
        problem = "two free buddies were not merged";
        return;
      }
      const uint64_t first = uint64_t{b} << o;
      const uint64_t count = uint64_t{1} << o;
      for (uint64_t p = first; p < first + count; ++p) {
        uint64_t& word = covered[p / 64];
        const uint64_t bit = uint64_t{1} << (p % 64);
        if (word & bit) {
          problem = "a page lies in two free blocks";
          return;
        }
        word |= bit;
      }
    });
  }
  return problem;
}

std::vector<uint8_t> BuddyAllocator::to_vec() const {
  std::vector<std::vector<uint8_t>> parts;
  for (const auto& b : free_) parts.push_back(b.to_vec());
  std::vector<uint8_t> out(8, 0);  // max_order, three zero bytes, len
  out[0] = max_order_;
  base::endian::store_le(out.data() + 4, len_);
  // The first bitmap follows 8 header bytes and max_order + 1 offsets of 4 bytes: at byte 24 for
  // max_order 3. Each offset is a bitmap's end, counted from the buffer's start.
  uint64_t end = 12 + uint64_t{4} * max_order_;
  for (const auto& p : parts) {
    end += p.size();
    if (end > UINT32_MAX) fatal("allocator serialisation too large");
    append_u32_le(out, static_cast<uint32_t>(end));
  }
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::expected<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return std::unexpected(malformed_allocator_state());
  BuddyAllocator out;
  out.max_order_ = bytes[0];
  if (out.max_order_ > MAX_PAGE_ORDER) return std::unexpected(malformed_allocator_state());
  out.len_ = read_u32_le(bytes, 4);
  if (out.len_ == 0) return std::unexpected(malformed_allocator_state());
  uint64_t start = 12 + uint64_t{4} * out.max_order_;
  for (uint8_t o = 0; o <= out.max_order_; ++o) {
    const size_t entry = 8 + size_t{4} * o;
    if (entry + 4 > bytes.size()) return std::unexpected(malformed_allocator_state());
    const uint64_t end = read_u32_le(bytes, entry);
    // A bitmap starts where the previous one ended; these tests keep end - start from wrapping and
    // the slice inside the input.
    if (end < start || end > bytes.size()) return std::unexpected(malformed_allocator_state());
    auto bitmap = BtreeBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!bitmap || bitmap->len() != (out.len_ >> o)) return std::unexpected(malformed_allocator_state());
    out.free_.push_back(std::move(*bitmap));
    start = end;
  }
  // Bitmaps that decode one by one may still contradict each other across orders. A returned text
  // means a problem.
  if (out.check_consistency()) return std::unexpected(malformed_allocator_state());
  return out;
}

std::expected<void, StorageError> BuddyAllocator::check_region(uint32_t pages, uint32_t capacity) const {
  // Zero capacity is tested first because max_order_for is fatal on it.
  if (capacity == 0 || len_ != pages || pages > capacity || max_order_ != max_order_for(capacity))
    return std::unexpected(malformed_allocator_state());
  return {};
}

}  // namespace vorn::tree_store::page_store
