// Bitmaps, the buddy allocator and the region tracker: edge cases, serialisation, refused corrupt bytes.
#include "vorn/tree_store/page_store/buddy_allocator.hpp"

#include <random>

#include <gtest/gtest.h>

#include "vorn/tree_store/page_store/region.hpp"
#include "vorn/testing/page_size.hpp"

namespace vorn::tree_store::page_store {
namespace {

// Returns block indices, not pages: index 4 at order 1 stands for pages 8 and 9.
std::vector<uint32_t> clear_blocks(const BuddyAllocator& a, uint8_t order) {
  std::vector<uint32_t> out;
  const BtreeBitmap& b = a.free_bitmap(order);
  for (uint32_t i = 0; i < b.len(); ++i)
    if (!b.get(i)) out.push_back(i);
  return out;
}

using Blocks = std::vector<uint32_t>;

TEST(BtreeBitmap, FindSetClearAcrossLevels) {
  // The height follows the padded capacity, not the 5000 bits in use: three levels of 64-way words
  // reach 262,144 bits, fewer than 2^20, so a fourth is needed.
  BtreeBitmap b = BtreeBitmap::new_padded(5000, 1 << 20);
  EXPECT_EQ(b.get_height(), 4u);  // padded for 2^20 elements
  EXPECT_FALSE(b.find_first_unset());
  b.clear(4999);
  b.clear(70);
  EXPECT_EQ(b.find_first_unset(), 70u);
  b.set(70);
  EXPECT_EQ(b.find_first_unset(), 4999u);
  EXPECT_TRUE(b.is_consistent());
  // Bits added by growth are set, so 4999 stays the first clear one.
  b.resize(10000, true);
  EXPECT_EQ(b.len(), 10000u);
  EXPECT_EQ(b.find_first_unset(), 4999u);
  // Cutting to 4000 removes the last clear bit, and the upper levels must then stop pointing at
  // it.
  b.resize(4000, true);
  EXPECT_FALSE(b.find_first_unset());
  EXPECT_TRUE(b.is_consistent());
  auto back = BtreeBitmap::from_bytes(b.to_vec());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(BtreeBitmap, ShallowDecodedTreeGrowsInsteadOfOverflowing) {
  BtreeBitmap small = BtreeBitmap::new_padded(10, 10);  // one level
  auto decoded = BtreeBitmap::from_bytes(small.to_vec());
  ASSERT_TRUE(decoded);
  // Two levels reach 64 * 64 = 4096 bits, so growing a one-level tree to 100000 has to add levels
  // on top of it.
  decoded->resize(100000, true);
  decoded->clear(99999);
  EXPECT_TRUE(decoded->is_consistent());
  EXPECT_EQ(decoded->find_first_unset(), 99999u);
}

TEST(BtreeBitmap, RefusesMalformedAndInconsistentBytes) {
  // 200 bits fill three words and part of a fourth, so the leaf has padding to corrupt and a root
  // level above it.
  BtreeBitmap b = BtreeBitmap::new_padded(200, 200);
  b.clear(130);
  const std::vector<uint8_t> good = b.to_vec();
  // The unedited bytes must decode, so that each refusal below can be put down to its own edit.
  ASSERT_TRUE(BtreeBitmap::from_bytes(good));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"no levels", {0, 0, 0, 0}});
  cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto root_clear = good;
  root_clear[4 + 8 + 4 + 4] ^= 0x01;  // root word bit 0: says word 0 of the leaf has a free bit
  cases.push_back({"levels disagree", root_clear});
  auto leaf_pad = good;
  leaf_pad[leaf_pad.size() - 1] &= 0x7F;  // a padding bit past the leaf's length cleared
  cases.push_back({"padding bit clear", leaf_pad});
  auto end_past = good;
  end_past[8] = 0xFF;  // the leaf's end offset points past the bytes
  cases.push_back({"end past bytes", end_past});
  auto long_root = good;
  long_root[4 + 8] = 65;  // root of 65 bits
  cases.push_back({"root too long", long_root});
  for (const auto& c : cases) {
    auto r = BtreeBitmap::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
    EXPECT_EQ(r.error().message(), "DB corrupted: Malformed allocator state");
  }
}

TEST(BuddyAllocator, InitialBlocks) {
  // The 11 pages split greedily into 8 + 2 + 1: pages 0..7 at order 3, pages 8..9 as block 4 of
  // order 1, and page 10 alone. Nothing is left for order 2.
  BuddyAllocator a = BuddyAllocator::create(11, 8);
  EXPECT_EQ(a.max_order(), 3);
  EXPECT_EQ(clear_blocks(a, 3), Blocks{0});
  EXPECT_EQ(clear_blocks(a, 1), Blocks{4});
  EXPECT_EQ(clear_blocks(a, 0), Blocks{10});
  EXPECT_EQ(clear_blocks(a, 2), Blocks{});
  EXPECT_EQ(a.count_free_pages(), 11u);
}

TEST(BuddyAllocator, SinglePageRegion) {
  // Capacity 1 gives max order 0, so there is no larger block to split and the second request
  // fails.
  BuddyAllocator a = BuddyAllocator::create(1, 1);
  EXPECT_EQ(a.alloc_inner(0), 0u);
  EXPECT_FALSE(a.alloc_inner(0));
}

TEST(BuddyAllocator, AllocInnerSplits) {
  BuddyAllocator a = BuddyAllocator::create(16, 16);
  // The 16-page block is split twice: block 1 of order 3 (pages 8..15) and block 1 of order 2
  // (pages 4..7) stay free, and pages 0..3 are handed out.
  EXPECT_EQ(a.alloc_inner(2), 0u);
  EXPECT_EQ(clear_blocks(a, 2), Blocks{1});
  EXPECT_EQ(clear_blocks(a, 3), Blocks{1});
  // check_consistency returns a text only when something is wrong, so false is the good outcome
  // here and in the tests below.
  EXPECT_FALSE(a.check_consistency());
}

TEST(BuddyAllocator, AllocLowestPrefersLowerAddress) {
  BuddyAllocator a = BuddyAllocator::create(16, 16);
  // Taking every page one by one leaves no free block, so the frees that follow fully determine
  // the free sets.
  for (uint32_t p = 0; p < 16; ++p) ASSERT_TRUE(a.record_alloc_inner(p, 0));
  // Pages 4..7 merge into block 1 of order 2 and stop there, because pages 0..3 are still
  // allocated.
  for (uint32_t p : {4, 5, 6, 7}) a.free_inner(p, 0);
  EXPECT_EQ(a.free_inner(8, 0), 0);
  EXPECT_EQ(clear_blocks(a, 2), Blocks{1});
  // Both strategies must start from the same state, so one of them runs on a copy.
  BuddyAllocator copy = a;
  // alloc_inner finds page 8 free at order 0 and splits nothing. alloc_lowest compares start pages
  // 8 and 4, picks the order-2 block and splits it, which leaves page 5 and pages 6..7 free.
  EXPECT_EQ(copy.alloc_inner(0), 8u);
  EXPECT_EQ(a.alloc_lowest(0), 4u);
  EXPECT_EQ(clear_blocks(a, 0), (Blocks{5, 8}));
  EXPECT_EQ(clear_blocks(a, 1), Blocks{3});
  EXPECT_FALSE(a.check_consistency());
}

TEST(BuddyAllocator, FreeMergesBuddies) {
  BuddyAllocator a = BuddyAllocator::create(16, 16);
  ASSERT_EQ(a.alloc_inner(0), 0u);
  ASSERT_EQ(a.alloc_inner(0), 1u);
  // Page 1 is still allocated, so page 0 stays a block of order 0. Freeing page 1 then finds a
  // free buddy at orders 0, 1, 2 and 3 in turn, and the merge ends at max order 4.
  EXPECT_EQ(a.free_inner(0, 0), 0);
  EXPECT_EQ(a.free_inner(1, 0), 4);  // merged all the way up
  EXPECT_EQ(clear_blocks(a, 4), Blocks{0});
}

TEST(BuddyAllocator, RecordAllocSplitsAFreeBlock) {
  BuddyAllocator a = BuddyAllocator::create(8, 8);
  // Page 5 is carved out of the single order-3 block; the halves not containing it stay free:
  // pages 0..3, pages 6..7 and page 4.
  EXPECT_TRUE(a.record_alloc_inner(5, 0));
  // A second record finds no free block around page 5 at any order and must leave the count at 7.
  EXPECT_FALSE(a.record_alloc_inner(5, 0));
  EXPECT_EQ(a.count_free_pages(), 7u);
  EXPECT_EQ(clear_blocks(a, 0), Blocks{4});
  EXPECT_EQ(clear_blocks(a, 1), Blocks{3});
  EXPECT_EQ(clear_blocks(a, 2), Blocks{0});
  EXPECT_FALSE(a.record_alloc_inner(8, 0));  // past the region
}

TEST(BuddyAllocator, TrailingFreePages) {
  BuddyAllocator a = BuddyAllocator::create(16, 16);
  EXPECT_EQ(a.trailing_free_pages(), 16u);
  ASSERT_TRUE(a.record_alloc_inner(15, 0));
  EXPECT_EQ(a.trailing_free_pages(), 0u);
  BuddyAllocator b = BuddyAllocator::create(16, 16);
  ASSERT_TRUE(b.record_alloc_inner(5, 0));
  // Going back from page 15, the walk counts pages 8..15 and then 6..7, and stops at allocated
  // page 5: 8 + 2 = 10.
  EXPECT_EQ(b.trailing_free_pages(), 10u);
}

TEST(BuddyAllocator, ResizeUpMergesIntoLargestBlocks) {
  BuddyAllocator a = BuddyAllocator::create(6, 16);
  // Pages 6..7 are freed first and merge with 4..5, then with 0..3; pages 8..15 then complete the
  // order-4 block.
  a.resize(16);
  EXPECT_EQ(a.len(), 16u);
  EXPECT_EQ(clear_blocks(a, 4), Blocks{0});  // 0..5 were free too, so all merge
  BuddyAllocator b = BuddyAllocator::create(6, 16);
  ASSERT_TRUE(b.record_alloc_inner(0, 0));
  b.resize(16);
  // With page 0 allocated, pages 6..7 still merge with 4..5 but go no further. Pages 8..15 stay a
  // block of order 3 because their buddy is not wholly free.
  EXPECT_EQ(clear_blocks(b, 3), Blocks{1});
  EXPECT_EQ(clear_blocks(b, 0), Blocks{1});
  EXPECT_EQ(clear_blocks(b, 1), Blocks{1});
  EXPECT_EQ(clear_blocks(b, 2), Blocks{1});
  EXPECT_EQ(b.count_free_pages(), 15u);
  for (uint32_t p = 6; p < 16; ++p) EXPECT_TRUE(b.is_page_free(p));
  EXPECT_FALSE(b.check_consistency());
}

TEST(BuddyAllocator, ResizeDownOverFreePages) {
  BuddyAllocator a = BuddyAllocator::create(16, 16);
  ASSERT_TRUE(a.record_alloc_inner(2, 0));
  // Page 4 was free as part of the block 4..7, which straddles the new end. The shrink has to
  // split that block and keep page 4, so pages 0, 1, 3 and 4 remain free.
  a.resize(5);
  EXPECT_EQ(a.len(), 5u);
  EXPECT_EQ(a.count_free_pages(), 4u);
  EXPECT_FALSE(a.check_consistency());
}

TEST(BuddyAllocatorDeathTest, ResizeDownOverAllocatedPageIsFatal) {
  BuddyAllocator a = BuddyAllocator::create(16, 16);
  ASSERT_TRUE(a.record_alloc_inner(10, 0));
  // The shrink tries to take pages 8..15 as one order-3 block, which fails because page 10 is in
  // use. The death test runs the call in a child process and matches the message.
  EXPECT_DEATH(a.resize(8), "allocated page");
}

TEST(BuddyAllocator, SerialisationRoundTrip) {
  BuddyAllocator a = BuddyAllocator::create(1000, 1024);
  // Cycling through orders 0 to 3 leaves split remainders at several orders, so the round trip
  // covers more than one large free block.
  for (int i = 0; i < 50; ++i) a.alloc_inner(static_cast<uint8_t>(i % 4));
  const auto bytes = a.to_vec();
  EXPECT_EQ(bytes[0], a.max_order());
  auto back = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  EXPECT_TRUE(back->check_region(1000, 1024));
  EXPECT_FALSE(back->check_region(1000, 4096));  // another capacity means another max order
  EXPECT_FALSE(back->check_region(999, 1024));
}

TEST(BuddyAllocator, RefusesMalformedHeaders) {
  const auto good = BuddyAllocator::create(100, 128).to_vec();
  auto order21 = good;
  // One above the highest order, 20, that an allocator can have.
  order21[0] = 21;
  auto len0 = good;
  len0[4] = len0[5] = len0[6] = len0[7] = 0;
  auto end_past = good;
  // Entry 3 of the offset table, the end of order 3's bitmap, now points beyond the input.
  end_past[8 + 4 * 3] = 0xFF;
  end_past[8 + 4 * 3 + 1] = 0xFF;
  auto wrong_len = good;
  wrong_len[4] = 99;  // bitmaps no longer match the length
  // The last case has 11 bytes, one short of the header plus a single offset.
  for (const auto& bytes : {order21, len0, end_past, wrong_len, std::vector<uint8_t>(good.begin(), good.begin() + 11)}) {
    auto r = BuddyAllocator::from_bytes(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DB corrupted: Malformed allocator state");
  }
}

TEST(BuddyAllocator, RefusesOverlappingFreeBlocks) {
  // Both an order-3 block and a page inside it claimed free: every level of every bitmap agrees, but the page
  // would be handed out twice.
  BuddyAllocator a = BuddyAllocator::create(8, 8);
  // Leaves page 1 free at order 0, pages 2..3 at order 1 and pages 4..7 at order 2.
  ASSERT_EQ(a.alloc_inner(0), 0u);
  auto bytes = a.to_vec();
  BuddyAllocator fresh = BuddyAllocator::create(8, 8);
  auto fresh_bytes = fresh.to_vec();
  // Take order 0's bitmap (page 1 free) from `a` and orders 1..3 (block 0 free at order 3) from `fresh`.
  const uint32_t end0 = read_u32_le(bytes, 8);
  const uint32_t fresh_end0 = read_u32_le(fresh_bytes, 8);
  // The copy below reuses the offset table of fresh, which fits only if both order-0 bitmaps end
  // at the same byte.
  ASSERT_EQ(end0, fresh_end0);
  std::copy(bytes.begin() + 12 + 4 * 3, bytes.begin() + end0, fresh_bytes.begin() + 12 + 4 * 3);
  // Page 1 is not next to a free buddy, so the merge rule holds; the refusal has to come from
  // finding the page covered again by the order-3 block.
  auto r = BuddyAllocator::from_bytes(fresh_bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
}

TEST(BuddyAllocator, CorruptedBytesAreRefusedOrConsistent) {
  // A fixed seed gives the same allocations on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  BuddyAllocator a = BuddyAllocator::create(300, 512);
  for (int i = 0; i < 120; ++i) a.alloc_inner(static_cast<uint8_t>(rng() % 3));
  const auto good = a.to_vec();
  size_t refused = 0, accepted = 0;
  // Damaged bytes may be refused or accepted, but an accepted allocator must be consistent and
  // must withstand allocating, freeing and walking its tail.
  auto exercise = [&](const std::vector<uint8_t>& bytes) {
    auto r = BuddyAllocator::from_bytes(bytes);
    if (!r) {
      EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
      ++refused;
      return;
    }
    // Flips in the three bytes after max_order end up here, since from_bytes does not read them.
    ++accepted;
    EXPECT_FALSE(r->check_consistency());
    for (uint8_t o = 0; o < 4; ++o) {
      if (auto b = r->alloc_lowest(o)) r->free_inner(*b, o);
    }
    (void)r->trailing_free_pages();
  };
  for (size_t i = 0; i < good.size(); ++i) {
    // A low, a middle and a high bit of each byte, so that both small and large changes to lengths
    // and offsets occur.
    for (uint8_t bit : {0x01, 0x10, 0x80}) {
      auto bytes = good;
      bytes[i] ^= bit;
      exercise(bytes);
    }
  }
  for (size_t n = 0; n < good.size(); n += 3) exercise(std::vector<uint8_t>(good.begin(), good.begin() + n));
  EXPECT_GT(refused, 0u);
}

// --- region tracker and region allocators -------------------------------------------------------------------

using vorn::testing::P;

TEST(Allocators, NewLayoutWithTrailingRegion) {
  const uint32_t M = 64;
  // Three full regions of 64 pages and a trailing one of 5 pages.
  DatabaseLayout l = DatabaseLayout::calculate(uint64_t{3} * M * P + 5 * P, M, 0, P);
  Allocators a = Allocators::create(l);
  ASSERT_EQ(a.region_allocators.size(), 4u);
  EXPECT_EQ(a.region_allocators[3].len(), 5u);
  // The order comes from the region capacity, not its current size: 64 gives 6, while 5 pages
  // alone would give 2. The trailing region can thus grow without new orders.
  EXPECT_EQ(a.region_allocators[3].max_order(), a.region_allocators[0].max_order());
  // A clear tracker bit means the region has a free block of that order.
  for (uint32_t r = 0; r < 4; ++r) EXPECT_FALSE(a.region_tracker.order_tracker(0).get(r));
  EXPECT_EQ(a.region_tracker.len(), 1000u);
  EXPECT_EQ(a.region_tracker.find_free(6), 0u);
}

TEST(Allocators, ResizeToMoreRegionsAndPastTrackerLength) {
  const uint32_t M = 4;
  // 1000 regions use up the tracker's initial 1000 slots exactly, so one more region forces it to
  // grow.
  DatabaseLayout l = DatabaseLayout::calculate(uint64_t{1000} * M * P, M, 0, P);
  Allocators a = Allocators::create(l);
  EXPECT_EQ(a.region_tracker.len(), 1000u);
  DatabaseLayout grown = DatabaseLayout::calculate(uint64_t{1001} * M * P, M, 0, P);
  a.resize_to(grown);
  EXPECT_EQ(a.region_allocators.size(), 1001u);
  EXPECT_EQ(a.region_tracker.len(), 1001u);
  // Regions of 4 pages have max order 2, and the new region, index 1000, must be offered at that
  // order.
  EXPECT_FALSE(a.region_tracker.order_tracker(2).get(1000));
}

TEST(Allocators, ResizeToShrunkTrailingRegionAndSameLayout) {
  const uint32_t M = 64;
  DatabaseLayout l = DatabaseLayout::calculate(uint64_t{2} * M * P + 10 * P, M, 0, P);
  Allocators a = Allocators::create(l);
  // resize_to works in place, so a copy is kept to compare with.
  const Allocators before = a;
  a.resize_to(l);
  EXPECT_EQ(a.region_tracker, before.region_tracker);
  EXPECT_EQ(a.region_allocators, before.region_allocators);
  DatabaseLayout shrunk = l;
  shrunk.reduce_last_region(2);
  a.resize_to(shrunk);
  // The trailing region goes from 10 to 8 pages; the two full regions must come out unchanged.
  EXPECT_EQ(a.region_allocators[2].len(), 8u);
  EXPECT_EQ(a.region_allocators[0], before.region_allocators[0]);
  EXPECT_EQ(a.region_allocators[1], before.region_allocators[1]);
}

TEST(RegionTracker, SerialisationAndRefusals) {
  RegionTracker t = RegionTracker::create(1000, TRACKED_ORDERS);
  // Marking region 3 free at order 5 must show at order 1 too, and marking it full at order 2 must
  // hide it there while order 1 still offers it.
  t.mark_free(5, 3);
  t.mark_full(2, 3);
  EXPECT_EQ(t.find_free(1), 3u);
  EXPECT_FALSE(t.find_free(2));
  const auto bytes = t.to_vec();
  auto back = RegionTracker::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  auto twenty = bytes;
  twenty[0] = 20;
  EXPECT_FALSE(RegionTracker::from_bytes(twenty));
  auto long_len = bytes;
  long_len[4 + 4 * 20 + 3] = 0x7F;  // the last bitmap runs past the end
  EXPECT_FALSE(RegionTracker::from_bytes(long_len));
  // 87 bytes end one short of the 4-byte head and 21 lengths of 4 bytes.
  EXPECT_FALSE(RegionTracker::from_bytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 87)));
  for (size_t i = 0; i < bytes.size(); i += 7) {
    auto flipped = bytes;
    flipped[i] ^= 0x04;
    auto r = RegionTracker::from_bytes(flipped);
    // A flip may go unnoticed by the decoder, but what it returns must still take a search and an
    // update.
    if (r) {
      (void)r->find_free(0);
      r->mark_free(3, 0);
    }
  }
}

TEST(RegionTracker, UnequalOrderLengthsAreRefused) {
  RegionTracker t = RegionTracker::create(100, TRACKED_ORDERS);
  auto bytes = t.to_vec();
  RegionTracker other = RegionTracker::create(200, TRACKED_ORDERS);
  auto other_bytes = other.to_vec();
  // Replace the last order's bitmap by a longer one.
  const uint32_t len_last = read_u32_le(bytes, 4 + 4 * 20);
  const uint32_t len_other = read_u32_le(other_bytes, 4 + 4 * 20);
  std::vector<uint8_t> mixed(bytes.begin(), bytes.end() - len_last);
  mixed.insert(mixed.end(), other_bytes.end() - len_other, other_bytes.end());
  // The length entry is patched to match the longer bitmap, so the sizes add up and the mismatch
  // of 100 against 200 regions is what remains to refuse.
  mixed[4 + 4 * 20] = static_cast<uint8_t>(len_other);
  mixed[4 + 4 * 20 + 1] = static_cast<uint8_t>(len_other >> 8);
  auto r = RegionTracker::from_bytes(mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
}

TEST(Allocators, FromPartsChecksAgainstTheLayout) {
  const uint32_t M = 64;
  DatabaseLayout l = DatabaseLayout::calculate(uint64_t{2} * M * P, M, 0, P);
  Allocators a = Allocators::create(l);
  auto ok = Allocators::from_parts(a.region_tracker, a.region_allocators, l);
  ASSERT_TRUE(ok);
  auto too_few = Allocators::from_parts(a.region_tracker, {a.region_allocators[0]}, l);
  EXPECT_FALSE(too_few);
  auto wrong_size = a.region_allocators;
  // Region 1 keeps the right max order but has 32 pages where the layout says 64.
  wrong_size[1] = BuddyAllocator::create(M / 2, M);
  EXPECT_FALSE(Allocators::from_parts(a.region_tracker, wrong_size, l));
  // Regions past the layout are never offered, whatever the saved hints say.
  RegionTracker hints = a.region_tracker;
  // The layout has regions 0 and 1, so a hint for region 5 points past it; from_parts must return
  // that bit set, meaning full.
  hints.mark_free(0, 5);
  auto cleaned = Allocators::from_parts(hints, a.region_allocators, l);
  ASSERT_TRUE(cleaned);
  EXPECT_TRUE(cleaned->region_tracker.order_tracker(0).get(5));
}

}  // namespace
}  // namespace vorn::tree_store::page_store
