// Model test of the region allocators: random allocations, frees, growth and trimming against a page-occupancy
// model, with the allocators' invariants checked as it runs and serialisation round trips along the way.
#include <random>

#include <gtest/gtest.h>

#include "vorn/tree_store/page_store/page_number.hpp"
#include "vorn/tree_store/page_store/region.hpp"
#include "vorn/testing/page_size.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::P;
constexpr uint32_t M = 64;  // data pages per full region: max order 6

// Keeps a plain record of used pages beside the real allocators and compares the two. The layout,
// the allocators and the record must change together, or check reports a difference that is not
// the allocators' fault.
struct Model {
  DatabaseLayout layout;
  Allocators alloc;
  std::vector<std::vector<uint8_t>> used;  // per region, per page
  std::vector<PageNumber> pages;           // what is allocated

  explicit Model(uint64_t data_pages)
      : layout(DatabaseLayout::calculate(data_pages * P, M, 0, P)), alloc(Allocators::create(layout)) {
    sync_regions();
  }

  void sync_regions() {
    used.resize(layout.num_regions());
    // Resizing keeps the marks already set and adds new pages as unused.
    for (uint32_t r = 0; r < layout.num_regions(); ++r) used[r].resize(layout.region_layout(r).num_pages, 0);
  }

  uint64_t data_pages() const { return layout.usable_bytes() / P; }

  void grow(uint64_t pages) {
    layout = DatabaseLayout::calculate((data_pages() + pages) * P, M, 0, P);
    alloc.resize_to(layout);
    sync_regions();
  }

  // The page allocator's search: lowest region the tracker offers, mark it full at this order when it fails.
  std::optional<PageNumber> allocate(uint8_t order, bool lowest) {
    for (;;) {
      auto r = alloc.region_tracker.find_free(order);
      if (!r) return std::nullopt;
      // ASSERT macros need a void function, so the failure is recorded here and the next line
      // returns before the bad index is used.
      EXPECT_LT(*r, alloc.region_allocators.size()) << "tracker offered a region that does not exist";
      if (*r >= alloc.region_allocators.size()) return std::nullopt;
      BuddyAllocator& a = alloc.region_allocators[*r];
      auto b = lowest ? a.alloc_lowest(order) : a.alloc_inner(order);
      if (b) return PageNumber{*r, *b, order};
      alloc.region_tracker.mark_full(order, *r);
    }
  }

  void claim(PageNumber p) {
    auto& region = used.at(p.region);
    const uint64_t first = uint64_t{p.page_index} << p.page_order;
    const uint64_t count = uint64_t{1} << p.page_order;
    ASSERT_LE(first + count, region.size()) << p.to_string() << " extends past its region";
    // A page that is already marked means that the allocator handed out the same space twice.
    for (uint64_t i = first; i < first + count; ++i) {
      ASSERT_EQ(region[i], 0) << p.to_string() << " overlaps an allocated page";
      region[i] = 1;
    }
    pages.push_back(p);
  }

  void release(size_t i) {
    const PageNumber p = pages[i];
    // The last entry fills the gap, as the order of the list does not matter. The page was copied
    // first because its slot is overwritten.
    pages[i] = pages.back();
    pages.pop_back();
    const uint8_t merged = alloc.region_allocators[p.region].free_inner(p.page_index, p.page_order);
    alloc.region_tracker.mark_free(merged, p.region);
    const uint64_t first = uint64_t{p.page_index} << p.page_order;
    for (uint64_t k = first; k < first + (uint64_t{1} << p.page_order); ++k) used[p.region][k] = 0;
  }

  // The commit's trim: drop free pages at the end of the last region.
  void trim(uint32_t wanted) {
    const uint32_t last = layout.num_regions() - 1;
    const uint32_t free_tail = alloc.region_allocators[last].trailing_free_pages();
    uint32_t n = std::min(wanted, free_tail);
    // A lone region keeps at least one page: with 5 pages, all free, and 9 wanted, n drops from 9
    // to 5 and then to 4.
    if (layout.num_regions() == 1 && n >= layout.region_layout(0).num_pages) n = layout.region_layout(0).num_pages - 1;
    if (n == 0) return;
    // The allocator's count of trailing free pages is checked against the record before anything
    // is cut.
    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(used[last][used[last].size() - 1 - k], 0);
    layout.reduce_last_region(n);
    alloc.resize_to(layout);
    // The cut can take the whole last region, so the number of regions is adjusted before the
    // length of the one that is now last.
    used.resize(layout.num_regions());
    used.back().resize(layout.region_layout(layout.num_regions() - 1).num_pages);
  }

  void check() {
    ASSERT_EQ(alloc.region_allocators.size(), layout.num_regions());
    for (uint32_t r = 0; r < layout.num_regions(); ++r) {
      const BuddyAllocator& a = alloc.region_allocators[r];
      ASSERT_EQ(a.len(), layout.region_layout(r).num_pages);
      auto problem = a.check_consistency();
      ASSERT_FALSE(problem) << "region " << r << ": " << *problem;
      const std::vector<uint64_t> free_words = a.free_page_words();
      for (uint32_t p = 0; p < a.len(); ++p) {
        const bool is_free = (free_words[p / 64] >> (p % 64)) & 1;
        if (is_free != (used[r][p] == 0)) FAIL() << "region " << r << " page " << p << " free=" << is_free;
      }
      // The tracker may be optimistic, never pessimistic.
      for (uint8_t o = 0; o <= a.max_order(); ++o)
        if (a.free_bitmap(o).find_first_unset() && alloc.region_tracker.order_tracker(o).get(r))
          FAIL() << "tracker says region " << r << " has no free block of order " << int(o);
    }
  }

  void round_trip() {
    auto tracker = RegionTracker::from_bytes(alloc.region_tracker.to_vec());
    ASSERT_TRUE(tracker);
    std::vector<BuddyAllocator> allocators;
    for (const auto& a : alloc.region_allocators) {
      auto back = BuddyAllocator::from_bytes(a.to_vec());
      ASSERT_TRUE(back);
      ASSERT_EQ(*back, a);
      allocators.push_back(std::move(*back));
    }
    // The parts are decoded separately and joined against the current layout. Later operations run
    // on the result, so a loss that the comparison above misses can still show up.
    auto rebuilt = Allocators::from_parts(std::move(*tracker), std::move(allocators), layout);
    ASSERT_TRUE(rebuilt);
    alloc = std::move(*rebuilt);  // carry on with the decoded state
  }
};

TEST(AllocatorModel, RandomOperationsAgainstOccupancyModel) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261213);
  // 74 pages are more than one region of 64 can hold, so the search has to deal with several
  // regions from the start.
  Model m(M + 10);
  const int ops = 120000;
  size_t allocated = 0, freed = 0, grown = 0, trimmed = 0;
  for (int i = 0; i < ops; ++i) {
    // Of 100 values, 50 allocate, 42 release, 4 grow and 4 trim.
    const uint64_t dice = rng() % 100;
    if (dice < 50) {
      // Repeated entries make small runs common: 4 in 10 picks are single pages. Order 6 needs a
      // whole empty region of 64 pages.
      static constexpr uint8_t orders[] = {0, 0, 0, 0, 1, 1, 2, 3, 4, 6};
      const uint8_t order = orders[rng() % std::size(orders)];
      auto p = m.allocate(order, rng() % 2 == 0);
      // From 1920 pages on, a failed allocation is accepted and does not grow the file, so the
      // model also runs while space is short.
      if (!p && m.data_pages() < 30 * M) {
        m.grow((uint64_t{1} << order) + rng() % M);
        ++grown;
        p = m.allocate(order, true);
        ASSERT_TRUE(p) << "no block of order " << int(order) << " after growth";
      }
      if (p) {
        m.claim(*p);
        ++allocated;
      }
    } else if (dice < 92) {
      if (!m.pages.empty()) {
        m.release(rng() % m.pages.size());
        ++freed;
      }
    } else if (dice < 96) {
      m.grow(1 + rng() % (2 * M));
      ++grown;
    } else {
      m.trim(1 + static_cast<uint32_t>(rng() % (2 * M)));
      ++trimmed;
    }
    // A failed ASSERT in a helper returns from that helper alone, so the loop has to look for it
    // before it goes on with a broken model.
    if (::testing::Test::HasFatalFailure()) return;
    // The full comparison visits each page of each region, so it runs at intervals; both intervals
    // include the first pass.
    if (i % 211 == 0) m.check();
    if (i % 5000 == 0) m.round_trip();
    if (::testing::Test::HasFatalFailure()) return;
  }
  m.check();
  m.round_trip();
  // These floors make the test fail if the random mix hardly exercised one of the operations.
  EXPECT_GT(allocated, 10000u);
  EXPECT_GT(freed, 10000u);
  EXPECT_GT(grown, 100u);
  EXPECT_GT(trimmed, 100u);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
