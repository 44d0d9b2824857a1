// Page numbers, the region layout and the page tracker.
#include <gtest/gtest.h>

#include "vorn/tree_store/page_store/layout.hpp"
#include "vorn/tree_store/page_store/page.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"
#include "vorn/testing/page_size.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::P;

TEST(PageNumber, EncodingRoundTrip) {
  const PageNumber p{3, 5, 2};
  // The index sits in the low bits, the region starts at bit 20 and the order at bit 59.
  EXPECT_EQ(p.to_u64(), 5ull | (3ull << 20) | (2ull << 59));
  const auto bytes = p.to_le_bytes();
  EXPECT_EQ(PageNumber::from_le_bytes(bytes), p);
  EXPECT_EQ(p.to_string(), "r3.5/2");
}

// An order o leaves 20 - o usable index bits: order 1 masks 0xFFFFF to 0x7FFFF, and order 20
// leaves none, so the index becomes 0.
TEST(PageNumber, DecodingDropsIndexBitsTheOrderCannotUse) {
  struct Case {
    uint64_t raw;
    PageNumber want;
  };
  const Case cases[] = {
      {0xFFFFFull | (uint64_t{20} << 59), {0, 0, 20}},
      {0xFFFFFull | (uint64_t{1} << 59), {0, 0x7FFFF, 1}},
      {0xFFFFFull | (7ull << 20), {7, 0xFFFFF, 0}},
      {(uint64_t{31} << 59) | 0xFFFFF, {0, 0, 31}},  // order past 20 decodes; callers refuse it
      {(0x3FFull << 40) | 1, {0, 1, 0}},             // bits 40..58 are ignored
  };
  for (const auto& c : cases) EXPECT_EQ(PageNumber::from_u64(c.raw), c.want) << c.raw;
}

TEST(PageNumber, AddressRange) {
  const PageNumber p{1, 3, 1};
  const uint64_t region = uint64_t{P} * 100;
  auto [off, len] = p.address_range(P, region, 2 * P);
  // The terms are the database header page, region 0, the 2-page header of region 1, and three
  // earlier pages of order 1, each 2 * P long.
  EXPECT_EQ(off, P + region + 2 * P + 3 * 2 * P);
  EXPECT_EQ(len, 2 * P);
}

TEST(DatabaseLayout, Calculate) {
  const uint32_t C = 16;
  auto exact = DatabaseLayout::calculate(uint64_t{3} * C * P, C, 0, P);
  EXPECT_EQ(exact.num_full_regions, 3u);
  EXPECT_FALSE(exact.trailing_region);
  // One page beyond three full regions must open a trailing region of a single page.
  auto more = DatabaseLayout::calculate(uint64_t{3} * C * P + P, C, 0, P);
  EXPECT_EQ(more.num_full_regions, 3u);
  ASSERT_TRUE(more.trailing_region);
  EXPECT_EQ(more.trailing_region->num_pages, 1u);
  auto small = DatabaseLayout::calculate(5 * P, C, 0, P);
  EXPECT_EQ(small.num_full_regions, 0u);
  EXPECT_EQ(small.trailing_region->num_pages, 5u);
  EXPECT_EQ(small.num_regions(), 1u);
}

TEST(DatabaseLayout, RecalculateIgnoresShortTail) {
  const uint32_t M = 16, H = 2;
  const uint64_t region = uint64_t{P} * (H + M);
  // The tail holds both region header pages but only half a data page, so it yields no trailing
  // region.
  auto l = DatabaseLayout::recalculate(P + 2 * region + H * P + P / 2, H, M, P);
  EXPECT_EQ(l.num_full_regions, 2u);
  EXPECT_FALSE(l.trailing_region);
  // Here three whole data pages follow the region header. The extra 100 bytes are dropped, so
  // len() comes out shorter than the file length passed in.
  auto t = DatabaseLayout::recalculate(P + 2 * region + (H + 3) * P + 100, H, M, P);
  ASSERT_TRUE(t.trailing_region);
  EXPECT_EQ(t.trailing_region->num_pages, 3u);
  EXPECT_EQ(t.len(), P + 2 * region + (H + 3) * P);
}

// One full region of 16 pages and a trailing one of 3 give 20 pages in all, counting the database
// header page.
TEST(DatabaseLayout, LengthAndAddresses) {
  const uint32_t C = 16;
  DatabaseLayout l = DatabaseLayout::calculate(uint64_t{C} * P + 3 * P, C, 0, P);
  EXPECT_EQ(l.len(), uint64_t{P} + uint64_t{C} * P + 3 * P);
  EXPECT_EQ(l.region_base_address(1), uint64_t{P} + uint64_t{C} * P);
  EXPECT_EQ(l.region_layout(1).num_pages, 3u);
  EXPECT_EQ(l.region_layout(0).num_pages, C);
  // Feeding len() back into recalculate must reproduce the same layout, which is how a geometry
  // can be recovered from the file size.
  EXPECT_EQ(DatabaseLayout::recalculate(l.len(), 0, C, P), l);
}

// The first cut turns the second full region into a trailing one of 11 pages; the second cut
// removes those 11, and the trailing region must vanish instead of staying with zero pages.
TEST(DatabaseLayout, ShrinkLastRegion) {
  const uint32_t M = 16;
  DatabaseLayout l = DatabaseLayout::calculate(uint64_t{2} * M * P, M, 0, P);
  l.reduce_last_region(5);
  EXPECT_EQ(l.num_full_regions, 1u);
  ASSERT_TRUE(l.trailing_region);
  EXPECT_EQ(l.trailing_region->num_pages, M - 5);
  l.reduce_last_region(M - 5);
  EXPECT_EQ(l.num_regions(), 1u);
  EXPECT_FALSE(l.trailing_region);
}

TEST(PageTracker, Lifecycle) {
  PageTracker t;
  EXPECT_TRUE(t.is_empty());
  t.insert({0, 1, 0});
  t.insert({0, 2, 1});
  EXPECT_FALSE(t.is_empty());
  // The page must match in region, index and order, as removing an untracked page is fatal.
  t.remove({0, 1, 0});
  auto set = t.close();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 1u);
  EXPECT_TRUE(set->contains(PageNumber{0, 2, 1}));
}

// Disabling throws away the page already tracked, so close returns an empty set. Closing also
// turns the checks back on, which is why the last insert dies instead of being ignored.
TEST(PageTrackerDeathTest, ClosedDisabledTrackerRefusesInserts) {
  PageTracker t;
  t.insert({0, 1, 0});
  t.disable();
  t.insert({0, 1, 0});  // ignored while disabled
  EXPECT_TRUE(t.is_empty());
  auto set = t.close();
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->empty());
  EXPECT_DEATH(t.insert({0, 3, 0}), "Page tracker is closed");
}

}  // namespace
}  // namespace vorn::tree_store::page_store
