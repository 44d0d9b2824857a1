// Growing the file when no region has room (and undoing it), and trimming free pages at its end at commit.
#include <gtest/gtest.h>

#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/page_size.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::P;
using vorn::testing::FaultOp;
using vorn::testing::FaultyBackend;

DatabaseLayout layout_of(uint32_t full, uint32_t trailing, uint32_t max_pages) {
  DatabaseLayout l;
  l.full_region_layout = RegionLayout{max_pages, 0, P};
  l.num_full_regions = full;
  if (trailing != 0) l.trailing_region = RegionLayout{trailing, 0, P};
  return l;
}

struct LaidOut {
  std::shared_ptr<InMemoryBackend> disk = std::make_shared<InMemoryBackend>();
  FaultyBackend* faults = nullptr;  // owned by mem
  std::shared_ptr<TransactionalMemory> mem;
  uint32_t max_pages = 0;

  // A never-committed file of exactly this layout, opened for writing with every page free.
  LaidOut(uint32_t full, uint32_t trailing, uint32_t max) : max_pages(max) {
    const DatabaseLayout l = layout_of(full, trailing, max);
    DatabaseHeader h = DatabaseHeader::create(l, TransactionHeader::create(std::nullopt, std::nullopt, {0}));
    h.two_phase_commit = true;
    EXPECT_TRUE(disk->set_len(l.len()));
    EXPECT_TRUE(disk->write(0, h.to_bytes(true)));
    reopen();
    mem->load_empty_allocator_state();
    EXPECT_TRUE(mem->begin_writable());
  }
  void reopen() {
    mem.reset();
    auto backend = std::make_unique<FaultyBackend>(disk);
    faults = backend.get();
    auto opened = TransactionalMemory::open(std::move(backend), false, P, uint64_t{max_pages} * P, 1 << 22);
    ASSERT_TRUE(opened) << opened.error().message();
    mem = *opened;
  }
  // Every data page, allocated one at a time, lowest first.
  std::vector<PageNumber> fill() {
    const DatabaseLayout before = mem->get_layout();
    uint64_t total = 0;
    for (uint32_t r = 0; r < before.num_regions(); ++r) total += before.region_layout(r).num_pages;
    std::vector<PageNumber> out;
    for (uint64_t i = 0; i < total; ++i) {
      auto p = mem->allocate_helper(P, true);
      EXPECT_TRUE(p);
      if (p) out.push_back(p->get_page_number());
    }
    EXPECT_EQ(mem->get_layout(), before) << "filling grew the file";
    return out;
  }
  uint64_t free_pages() const {
    uint64_t n = 0;
    const auto allocators = mem->allocators_copy();
    for (const auto& a : allocators->region_allocators) n += a.count_free_pages();
    return n;
  }
};

TEST(Growth, FullFileGrowsByTheTableAndRollsBack) {
  constexpr uint32_t M = 64;
  struct Case {
    uint32_t full, trailing;
    uint8_t order;
    uint32_t want_full, want_trailing;
  };
  const Case cases[] = {
      {0, 16, 0, 0, 32},  // a lone trailing region doubles
      {0, 16, 6, 2, 16},  // or grows to 16 + 2 x 64 pages for a 64-page request
      {0, 40, 0, 1, 16},  // doubling passes a full region
      {2, 54, 3, 4, 0},   // 10 pages of room left: 2 x 8 >= 10, so the trailing region fills and one more comes
      {2, 54, 1, 3, 0},   // 2 x 2 < 10: the trailing region fills up to a full one
      {3, 0, 0, 4, 0},    // one more full region
  };
  for (const auto& c : cases) {
    const std::string ctx = std::to_string(c.full) + "+" + std::to_string(c.trailing) + " order " +
                            std::to_string(c.order);
    LaidOut db(c.full, c.trailing, M);
    db.fill();
    const DatabaseLayout before = db.mem->get_layout();
    ASSERT_EQ(db.free_pages(), 0u) << ctx;
    PageNumber page;
    {
      auto p = db.mem->allocate_helper(uint64_t{P} << c.order, false);
      ASSERT_TRUE(p) << ctx;
      page = p->get_page_number();
    }
    const DatabaseLayout grown = db.mem->get_layout();
    EXPECT_EQ(grown, layout_of(c.want_full, c.want_trailing, M)) << ctx;
    EXPECT_EQ(*db.disk->len(), grown.len()) << ctx;
    // The page lies in the space the growth added.
    const bool old_region = page.region < before.num_regions();
    EXPECT_TRUE(!old_region || (page.page_index << page.page_order) >= before.region_layout(page.region).num_pages)
        << ctx << " " << page.to_string();
    EXPECT_EQ(db.free_pages(), uint64_t{c.want_full} * M + c.want_trailing - (uint64_t{c.full} * M + c.trailing) -
                                   (1u << c.order))
        << ctx;

    // The transaction aborts: its page goes back, then the growth is undone in memory and on disk.
    PageTracker none;
    none.disable();
    db.mem->free_helper(page, none);
    ASSERT_TRUE(db.mem->rollback_growth(before)) << ctx;
    EXPECT_EQ(db.mem->get_layout(), before) << ctx;
    EXPECT_EQ(*db.disk->len(), before.len()) << ctx;
    EXPECT_EQ(db.free_pages(), 0u) << ctx;
    ASSERT_TRUE(db.mem->rollback_growth(before)) << ctx;  // same length: nothing changes
    EXPECT_EQ(db.mem->get_layout(), before) << ctx;
    // The same request grows the same way again.
    ASSERT_TRUE(db.mem->allocate_helper(uint64_t{P} << c.order, false)) << ctx;
    EXPECT_EQ(db.mem->get_layout(), grown) << ctx;
  }
}

// After a growth, pages are taken from the start of the added space: a 42-page region doubles to 84 pages, and
// the added pages 42..83 form free blocks 42-43, 44-47, 48-63, 64-79 and 80-83. Taking the first block of the
// smallest free order would jump to 80 after 47; every allocation takes the lowest free page instead, so the
// free space stays together at the end of the file.
TEST(Growth, PagesComeFromTheStartOfTheAddedSpace) {
  for (bool lowest : {false, true}) {
    LaidOut db(0, 42, 128);
    db.fill();
    std::vector<uint32_t> got;
    for (int i = 0; i < 12; ++i) {
      auto p = db.mem->allocate_helper(P, lowest);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->get_page_number().region, 0u);
      got.push_back(p->get_page_number().page_index);
    }
    EXPECT_EQ(db.mem->get_layout(), layout_of(0, 84, 128));
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 42 + i) << "lowest " << lowest;
    const auto allocators = db.mem->allocators_copy();
    EXPECT_EQ(allocators->region_allocators[0].trailing_free_pages(), 84u - 54u);
  }
}

// A page freed by an earlier allocation is the next one handed out, ahead of untouched space.
TEST(Growth, FreedPagesAreTakenFirst) {
  LaidOut db(0, 64, 128);
  const auto pages = db.fill();
  PageTracker none;
  none.disable();
  for (uint32_t i : {40u, 9u, 23u}) db.mem->free_helper(pages[i], none);
  for (uint32_t want : {9u, 23u, 40u}) {
    auto p = db.mem->allocate_helper(P, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get_page_number(), pages[want]);
  }
  EXPECT_EQ(db.mem->get_layout(), layout_of(0, 64, 128));  // no growth while freed pages remain
}

TEST(Growth, FailedSyncLeavesTheLayoutAndTheNextOpenAcceptsTheLongerFile) {
  LaidOut db(0, 16, 64);
  db.fill();
  const DatabaseLayout before = db.mem->get_layout();
  db.faults->fail_nth(FaultOp::Sync, 1);
  auto p = db.mem->allocate_helper(P, false);
  ASSERT_FALSE(p);
  EXPECT_EQ(db.mem->get_layout(), before);
  EXPECT_EQ(db.free_pages(), 0u);
  EXPECT_GT(*db.disk->len(), before.len());  // resized, not synced
  const uint64_t longer = *db.disk->len();
  db.reopen();
  ASSERT_TRUE(db.mem);
  EXPECT_EQ(db.mem->get_layout().len(), longer);
  EXPECT_EQ(db.mem->get_layout(), layout_of(0, 32, 64));
}

TEST(Trim, PoliciesByTheTable) {
  constexpr uint32_t M = 256;
  struct Free {
    uint32_t region, from, to;  // pages [from, to) of the region
  };
  struct Case {
    const char* what;
    uint32_t full, trailing;
    std::vector<Free> freed;
    ShrinkPolicy policy;
    uint32_t want_full, want_trailing;
  };
  const Case cases[] = {
      {"40 of 100 free: below half", 0, 100, {{0, 60, 100}}, ShrinkPolicy::Default, 0, 100},
      {"50 of 100: half of them go", 0, 100, {{0, 50, 100}}, ShrinkPolicy::Default, 0, 75},
      {"60 of 100: 30 go", 0, 100, {{0, 40, 100}}, ShrinkPolicy::Default, 0, 70},
      {"60 of 100, maximum", 0, 100, {{0, 40, 100}}, ShrinkPolicy::Maximum, 0, 40},
      {"60 of 100, never", 0, 100, {{0, 40, 100}}, ShrinkPolicy::Never, 0, 100},
      {"nothing free", 0, 100, {}, ShrinkPolicy::Maximum, 0, 100},
      {"free pages not at the end", 0, 100, {{0, 0, 90}}, ShrinkPolicy::Maximum, 0, 100},
      {"the only region, all free, maximum", 0, 100, {{0, 0, 100}}, ShrinkPolicy::Maximum, 0, 1},
      {"the only region, all free, default", 0, 100, {{0, 0, 100}}, ShrinkPolicy::Default, 0, 50},
      {"a wholly free trailing region goes", 1, 100, {{1, 0, 100}}, ShrinkPolicy::Default, 1, 0},
      {"default stops after one region", 1, 100, {{1, 0, 100}, {0, 246, 256}}, ShrinkPolicy::Default, 1, 0},
      {"maximum goes on into the next region", 1, 100, {{1, 0, 100}, {0, 246, 256}}, ShrinkPolicy::Maximum, 0, 246},
      {"trailing region after a full one", 1, 100, {{1, 40, 100}}, ShrinkPolicy::Default, 1, 70},
      {"a wholly free last full region goes", 2, 0, {{1, 0, 256}}, ShrinkPolicy::Default, 1, 0},
      {"a last full region becomes a trailing one", 2, 0, {{1, 56, 256}}, ShrinkPolicy::Default, 1, 156},
  };
  for (const auto& c : cases) {
    LaidOut db(c.full, c.trailing, M);
    const auto pages = db.fill();
    PageTracker none;
    none.disable();
    for (const Free& f : c.freed)
      for (const PageNumber& p : pages)
        if (p.region == f.region && p.page_index >= f.from && p.page_index < f.to) db.mem->free_helper(p, none);
    ASSERT_TRUE(db.mem->commit(std::nullopt, std::nullopt, {1}, true, c.policy)) << c.what;
    const DatabaseLayout want = layout_of(c.want_full, c.want_trailing, M);
    EXPECT_EQ(db.mem->get_layout(), want) << c.what;
    EXPECT_EQ(*db.disk->len(), want.len()) << c.what;
    // Every page still in use survived the trim; the file reopens clean at that length.
    uint64_t in_use = 0;
    const auto allocators = db.mem->allocators_copy();
    for (const auto& a : allocators->region_allocators) in_use += a.len() - a.count_free_pages();
    uint64_t freed = 0;
    for (const Free& f : c.freed) freed += f.to - f.from;
    EXPECT_EQ(in_use, pages.size() - freed) << c.what;
    auto writer = db.mem->lock_writer();
    ASSERT_TRUE(db.mem->close(&writer)) << c.what;
    db.reopen();
    EXPECT_FALSE(db.mem->header_copy().recovery_required) << c.what;
    EXPECT_EQ(db.mem->get_layout(), want) << c.what;
  }
}

}  // namespace
}  // namespace vorn::tree_store::page_store
