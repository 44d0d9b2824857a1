// Transactional memory: opening and creating, header repair, allocation and growth, the page allocator,
// commits, close, non-durable bookkeeping and savepoint records.
#include "vorn/tree_store/page_store/transactional_memory.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "vorn/testing/fault_backend.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"
#include "vorn/testing/page_size.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::FaultyBackend;

using vorn::testing::P64;
constexpr uint64_t REGION = 64 * P64;  // 64 data pages per full region

// Each test builds its own in-memory disk. The disk is held by shared pointer next to the memory
// object, so a test can close the memory, read or resize the raw bytes, and open the same disk
// again.
struct Db {
  std::shared_ptr<InMemoryBackend> disk = std::make_shared<InMemoryBackend>();
  std::shared_ptr<TransactionalMemory> mem;

  explicit Db(uint64_t region = REGION, bool writable = true) {
    auto opened = open(region);
    EXPECT_TRUE(opened) << opened.error().message();
    mem = *opened;
    if (writable) {
      // The writable setup follows a fixed order: allocator state is loaded first, then writing
      // begins. Tests that need the header as creation left it pass false for writable, because
      // begin_writable marks the file as needing recovery.
      mem->load_empty_allocator_state();
      EXPECT_TRUE(mem->begin_writable());
    }
  }
  std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open(uint64_t region = REGION) {
    // A fresh fault wrapper goes around the same disk on every call, so a second open sees the
    // bytes the first one left. The true argument allows a new database to be created when the
    // disk is empty.
    return TransactionalMemory::open(std::make_unique<FaultyBackend>(disk), true, P64, region, 1 << 22);
  }
  // This reads the disk itself and goes round the memory object, so pages that are still only
  // buffered do not show up in the result.
  std::vector<uint8_t> bytes(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_TRUE(disk->read(offset, out));
    return out;
  }
  // The header is parsed from disk and returned as stored, so tests can compare what a reopen
  // would find with what the memory object reports.
  DatabaseHeader disk_header() {
    auto h = UnrepairedDatabaseHeader::from_bytes(bytes(0, DB_HEADER_SIZE), P64);
    EXPECT_TRUE(h);
    return h->header;
  }
};

std::string storage_text(const StorageError& e) { return std::string(e.message()); }

// --- opening ------------------------------------------------------------------------------------------------

TEST(TransactionalMemory, CreatesAValidEmptyDatabase) {
  Db db(REGION, false);
  EXPECT_TRUE(db.mem->never_committed());
  const DatabaseHeader h = db.disk_header();
  EXPECT_TRUE(h.two_phase_commit);
  EXPECT_FALSE(h.recovery_required);
  EXPECT_EQ(h.primary().transaction_id.value, 0u);
  EXPECT_FALSE(h.primary().data_root);
  // The file is sized at creation to exactly what the layout describes.
  EXPECT_EQ(*db.disk->len(), db.mem->get_layout().len());
  EXPECT_EQ(db.mem->get_layout().num_regions(), 1u);
  ASSERT_TRUE(db.mem->close(nullptr));
  // Closing and reopening without a commit must not count as a commit, so the reopened database
  // still reports that nothing was ever committed.
  auto again = db.open();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->never_committed());
}

TEST(TransactionalMemory, RefusesEmptyAndForeignFiles) {
  auto empty = TransactionalMemory::open(std::make_unique<InMemoryBackend>(), false, P64, REGION, 1 << 20);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "I/O error: Database file is empty and creating a new database was not requested");
  // Creation is allowed here, yet a file that already has bytes is not taken over as a new
  // database. A 5-byte file gets the same magic number error as a 4096-byte one, not a separate
  // error about its length.
  for (size_t len : {5, 4096}) {
    auto disk = std::make_unique<InMemoryBackend>();
    ASSERT_TRUE(disk->set_len(len));
    auto r = TransactionalMemory::open(std::move(disk), true, P64, REGION, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: Not a vorn database: magic number mismatch");
    ASSERT_NE(r.error().storage(), nullptr);
    EXPECT_EQ(r.error().storage()->io_error()->kind, IoErrorKind::InvalidData);
  }
}

// A real file is needed because the lock belongs to the file backend. mkstemp only reserves a
// unique name; its descriptor is closed at once, and the still empty file is then opened through
// FileBackend.
TEST(TransactionalMemory, SecondOpenOfTheSameFileIsRefused) {
  char path[] = "/tmp/vorn_tm_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto first = TransactionalMemory::open(std::move(*FileBackend::open(path)), true, P64, REGION, 1 << 20);
  ASSERT_TRUE(first);
  auto second = TransactionalMemory::open(std::move(*FileBackend::open(path)), true, P64, REGION, 1 << 20);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Database already open. Cannot acquire lock.");
  ASSERT_TRUE((*first)->close(nullptr));
  // The first object is still in scope here, so it is close that gives up the lock, not the
  // destructor.
  EXPECT_TRUE(TransactionalMemory::open(std::move(*FileBackend::open(path)), true, P64, REGION, 1 << 20));
  std::remove(path);
}

TEST(TransactionalMemory, RecoveryRewritesHeaderOfAGrownFile) {
  Db db;  // begin_writable leaves the recovery flag set on disk
  // Closing with a null writer does not mark the file clean, so the next open goes through
  // recovery. CloseMarksCleanOnlyWithUsableAllocatorState shows the close that does clear the
  // flag.
  ASSERT_TRUE(db.mem->close(nullptr));
  const uint64_t old_len = *db.disk->len();
  // The file is now three pages longer than its header says. Recovery must take the real length as
  // the truth and write a matching layout back, which is checked both on disk and in memory.
  ASSERT_TRUE(db.disk->set_len(old_len + 3 * P64));
  auto again = db.open();
  ASSERT_TRUE(again) << again.error().message();
  const DatabaseHeader h = db.disk_header();
  EXPECT_TRUE(h.recovery_required);
  EXPECT_EQ(h.layout().len(), old_len + 3 * P64);
  EXPECT_EQ((*again)->get_layout().len(), old_len + 3 * P64);
}

// The three numbers fail for different reasons: order 21 is above the maximum of 20, region 3 does
// not exist in a one-region file, and index 1000 is beyond a region of at most 64 pages. All must
// come back as errors, since page numbers can be read from a damaged file.
TEST(TransactionalMemory, GetPageRefusesBadPageNumbers) {
  Db db;
  auto big = db.mem->get_page(PageNumber{0, 0, 21}, ReadHint::Committed);
  ASSERT_FALSE(big);
  EXPECT_EQ(storage_text(big.error()), "DB corrupted: Page r0.0/21 has order greater than the maximum of 20");
  auto outside = db.mem->get_page(PageNumber{3, 0, 0}, ReadHint::Committed);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), StorageError::Corrupted);
  auto past = db.mem->get_page(PageNumber{0, 1000, 0}, ReadHint::Committed);
  ASSERT_FALSE(past);
  EXPECT_FALSE(db.mem->storage().file().failed());  // refused before any read
}

// --- allocation ---------------------------------------------------------------------------------------------

TEST(Allocation, SizesRoundUpToPowerOfTwoPages) {
  Db db;
  struct Case {
    uint64_t size;
    uint8_t order;
  };
  // The order is the smallest one whose block holds the request. Three pages do not fit in order 1
  // (2 pages), so they take order 2, which is 4 pages. A request for 0 bytes still gets one whole
  // page.
  for (const Case& c : {Case{0, 0}, Case{P64, 0}, Case{P64 + 1, 1}, Case{3 * P64, 2}, Case{8 * P64, 3}}) {
    auto page = db.mem->allocate_helper(c.size, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_page_number().page_order, c.order) << c.size;
    EXPECT_EQ(page->memory().size(), P64 << c.order);
  }
}

// The header is filled in by hand, with no file behind it, because the growth target depends only
// on the page size, the region size, the two region counts and the requested order. Targets are
// given in pages and compared as usable bytes.
TEST(Allocation, GrowthTargets) {
  DatabaseHeader h;
  h.page_size = P64;
  h.region_max_data_pages = 64;
  struct Case {
    uint32_t full, trailing;
    uint8_t order;
    uint64_t want_pages;
  };
  // Deriving the limit in pages from the constant keeps the cases on either side of the boundary
  // if the constant changes. The boundary itself belongs to the slower growth: LIMIT - 8 doubles,
  // LIMIT does not.
  constexpr uint64_t LIMIT = GROWTH_DOUBLING_LIMIT / P64;  // pages
  const Case cases[] = {
      {0, 16, 0, 32},            // double a lone trailing region
      {0, 16, 6, 16 + 2 * 64},   // or more for a large request
      {0, LIMIT - 8, 0, 2 * (LIMIT - 8)},           // still below the limit: doubles
      {0, LIMIT, 0, LIMIT + LIMIT / 8},             // at the limit: an eighth more
      {0, 8 * LIMIT, 0, 9 * LIMIT},                 // a large file grows by an eighth of itself
      {0, 8 * LIMIT, 20, 8 * LIMIT + 2 * (1 << 20)},  // unless twice the request is more
      {2, 54, 3, 4 * 64},        // 10 pages left: 2 x 8 >= 10, one more full region
      {2, 54, 1, 3 * 64},        // 2 x 2 < 10: fill the trailing region up
      {3, 0, 0, 4 * 64},         // one more full region
  };
  for (const auto& c : cases) {
    h.full_region_count = c.full;
    h.trailing_region_data_pages = c.trailing;
    // For {2, 54, 3} the file has 2 x 64 + 54 = 182 pages. Filling the trailing region gives 192,
    // and since twice the 8-page request is not below the 10 pages left, another region is added,
    // for 256.
    EXPECT_EQ(grown_usable_bytes(h, c.order), c.want_pages * P64) << c.full << "/" << c.trailing << "/" << int(c.order);
  }
}

TEST(Allocation, FullFileGrows) {
  Db db;
  const uint32_t initial = db.mem->get_layout().region_layout(0).num_pages;
  std::vector<PageNumber> pages;
  // Dropping the page handle at the end of each round does not free the page, so after this loop
  // the region has no free page left.
  for (uint32_t i = 0; i < initial; ++i) {
    auto p = db.mem->allocate_helper(P64, false);
    ASSERT_TRUE(p);
    pages.push_back(p->get_page_number());
  }
  const uint64_t before = *db.disk->len();
  // This one-page request finds nothing free and must grow the file. A lone trailing region
  // doubles, so 16 pages would become 32, and the file on disk is extended to the new layout as
  // part of the allocation.
  auto more = db.mem->allocate_helper(P64, false);
  ASSERT_TRUE(more);
  const DatabaseLayout grown = db.mem->get_layout();
  EXPECT_EQ(grown.usable_bytes(), 2 * uint64_t{initial} * P64);
  EXPECT_EQ(*db.disk->len(), grown.len());
  EXPECT_GT(*db.disk->len(), before);
}

// Two neighbouring single pages are taken and given back one at a time. The second free must join
// them into larger blocks again, and the region tracker must learn of it, or later requests of a
// higher order could overlook the region.
TEST(Allocation, FreeingBuddiesMergesAndMarksTheTracker) {
  Db db;
  PageTracker tracker;
  auto a = db.mem->allocate_helper(P64, true);
  auto b = db.mem->allocate_helper(P64, true);
  ASSERT_TRUE(a && b);
  const PageNumber pa = a->get_page_number(), pb = b->get_page_number();
  // Buddies differ only in the lowest bit of their index: 6 and 7 are a pair, 7 and 8 are not. The
  // merge can only be tested if the two pages are such a pair.
  EXPECT_EQ(pa.page_index ^ 1, pb.page_index);
  tracker.insert(pa);
  tracker.insert(pb);
  // Assigning an error destroys the page handle held in the result, so no handle is left on the
  // page when it is freed. Other tests do the same with a nested block.
  a = std::unexpected(StorageError::unreachable("dropped"));
  b = std::unexpected(StorageError::unreachable("dropped"));
  db.mem->free_helper(pa, tracker);
  db.mem->free_helper(pb, tracker);
  auto alloc = db.mem->allocators_copy();
  ASSERT_TRUE(alloc);
  EXPECT_EQ(alloc->region_allocators[0].count_free_pages(), alloc->region_allocators[0].len());
  EXPECT_FALSE(alloc->region_tracker.order_tracker(1).get(0));
  // Freeing a page also removes it from the tracker it is passed, which is why both pages were
  // inserted beforehand.
  EXPECT_TRUE(tracker.is_empty());
}

TEST(Allocation, MarkPageAllocatedRefusals) {
  Db db;
  // Marking starts from an allocator state with nothing allocated, as when the state is rebuilt
  // from the pages that are found in use.
  db.mem->reset_allocator_state();
  const uint32_t pages = db.mem->get_layout().region_layout(0).num_pages;
  struct Case {
    PageNumber page;
    std::string text;
  };
  // A page index counts blocks of the page's own order. In a region of 16 pages, index 8 at order
  // 1 would cover pages 16 and 17, just past the last page, so the third case is the smallest step
  // over the end.
  const Case cases[] = {
      {{0, 0, 21}, "Page r0.0/21 has order greater than the maximum of 20"},
      {{5, 0, 0}, "Page r5.0/0 is in region 5, but the database has 1 region(s)"},
      {{0, pages / 2, 1}, "Page r0." + std::to_string(pages / 2) +
                              "/1 extends past the end of its region, which has " + std::to_string(pages) + " pages"},
  };
  for (const auto& c : cases) {
    auto r = db.mem->mark_page_allocated(c.page);
    ASSERT_FALSE(r);
    // corrupted_text gives the bare text, without the "DB corrupted: " prefix that message puts in
    // front.
    EXPECT_EQ(r.error().corrupted_text(), c.text);
  }
  ASSERT_TRUE(db.mem->mark_page_allocated(PageNumber{0, 2, 0}));
  auto twice = db.mem->mark_page_allocated(PageNumber{0, 2, 0});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().corrupted_text(), "Page r0.2/0 overlaps a page that is already allocated");
}

TEST(Allocation, RollbackGrowth) {
  Db db;
  const DatabaseLayout before = db.mem->get_layout();
  // Rolling back to the current layout must succeed and change nothing, so a caller need not check
  // first whether the file grew.
  ASSERT_TRUE(db.mem->rollback_growth(before));
  EXPECT_EQ(db.mem->get_layout(), before);
  auto big = db.mem->allocate_helper(32 * P64, false);  // more than the first layout holds
  ASSERT_TRUE(big);
  PageTracker none;
  // This page was never put into a tracker, so a disabled one is passed to free_helper in place of
  // one that should contain it.
  none.disable();
  const PageNumber page = big->get_page_number();
  big = std::unexpected(StorageError::unreachable("dropped"));
  // The page must be free before the rollback, because the growth it forced is about to be cut off
  // again, from the layout and from the file.
  db.mem->free_helper(page, none);
  ASSERT_NE(db.mem->get_layout(), before);
  ASSERT_TRUE(db.mem->rollback_growth(before));
  EXPECT_EQ(db.mem->get_layout(), before);
  EXPECT_EQ(*db.disk->len(), before.len());
}

TEST(Allocation, StaleBytesOfAFreedPageNeverReachItsSuccessor) {
  Db db;
  PageTracker tracker;
  PageNumber first;
  {
    auto p = db.mem->allocate_helper(P64, true);
    ASSERT_TRUE(p);
    first = p->get_page_number();
    std::memset(p->memory_mut().data(), 0xAA, P64);
  }
  tracker.insert(first);
  // Flushing and then reading the page back puts the 0xAA bytes both on disk and in the read
  // cache. The new owner of the page must see neither copy.
  ASSERT_TRUE(db.mem->storage().flush());
  ASSERT_TRUE(db.mem->get_page(first, ReadHint::Committed));  // cached
  db.mem->free_helper(first, tracker);
  auto again = db.mem->allocate_helper(P64, true);
  ASSERT_TRUE(again);
  // The check of the contents below means something only if the allocator really hands out the
  // same page again.
  EXPECT_EQ(again->get_page_number(), first);
  EXPECT_EQ(again->memory()[0], 0);
}

// --- page allocator -----------------------------------------------------------------------------------------

TEST(PageAllocator, UncommittedAndCommittedPages) {
  Db db;
  PageAllocator alloc(db.mem, AllocationPolicy::Normal);
  PageTracker tracker;
  PageNumber committed;
  {
    auto p = alloc.allocate(P64, tracker);
    ASSERT_TRUE(p);
    committed = p->get_page_number();
  }
  EXPECT_TRUE(alloc.uncommitted(committed));
  // Taking the set of new pages is what ends their time as uncommitted; no real commit is needed
  // for this test. From here on the allocator treats the page as belonging to an earlier commit.
  EXPECT_EQ(alloc.take_allocated_since_commit().size(), 1u);
  EXPECT_FALSE(alloc.uncommitted(committed));
  const auto before = db.mem->allocators_copy();
  // Older readers or the last durable state may still refer to a committed page, so it must not go
  // back to the allocator at once. This call refuses and leaves the allocators as they were, while
  // conditional_free queues the page for later.
  EXPECT_FALSE(alloc.free_if_uncommitted(committed, tracker));
  EXPECT_EQ(db.mem->allocators_copy()->region_allocators, before->region_allocators);
  std::vector<PageNumber> later;
  alloc.conditional_free(committed, later, tracker);
  EXPECT_EQ(later, std::vector<PageNumber>{committed});
  EXPECT_EQ(db.mem->allocators_copy()->region_allocators, before->region_allocators);

  PageNumber fresh;
  {
    auto p = alloc.allocate(P64, tracker);
    ASSERT_TRUE(p);
    fresh = p->get_page_number();
  }
  // No commit refers to a page allocated in the running transaction, so free returns it to the
  // region immediately instead of queueing it.
  alloc.free(fresh, tracker);
  EXPECT_FALSE(alloc.uncommitted(fresh));
  EXPECT_TRUE(db.mem->allocators_copy()->region_allocators[0].is_page_free(fresh.page_index));
}

// A committed page that the transaction replaces goes on the freed-later list whichever way it is queued; its
// read-cache copy stays readable as it was (it is only the first to go when room is wanted), and handles on it
// keep their bytes.
TEST(PageAllocator, ReplacedCommittedPagesAreQueuedAndTheirCopiesStayReadable) {
  Db db;
  PageAllocator alloc(db.mem, AllocationPolicy::Normal);
  PageTracker tracker;
  std::vector<PageNumber> pages;
  for (uint8_t fill : {0xA1, 0xB2}) {
    auto p = alloc.allocate(P64, tracker);
    ASSERT_TRUE(p);
    std::ranges::fill(p->memory_mut(), fill);
    pages.push_back(p->get_page_number());
  }
  alloc.take_allocated_since_commit();
  // After the flush the two reads below fill the read cache, and its size is noted so that a
  // dropped copy would show.
  ASSERT_TRUE(db.mem->storage().flush());
  auto held = db.mem->get_page(pages[0], ReadHint::Committed);
  ASSERT_TRUE(held);
  ASSERT_TRUE(db.mem->get_page(pages[1], ReadHint::Committed));
  const uint64_t cached = db.mem->storage().read_cache_bytes();

  std::vector<PageNumber> later;
  alloc.conditional_free(pages[0], later, tracker);
  alloc.free_later(pages[1], later);
  EXPECT_EQ(later, pages);
  EXPECT_FALSE(alloc.uncommitted(pages[0]));
  EXPECT_EQ(db.mem->storage().read_cache_bytes(), cached);
  for (size_t i = 0; i < pages.size(); ++i) {
    auto again = db.mem->get_page(pages[i], ReadHint::Committed);
    ASSERT_TRUE(again);
    if (i == 0) {
      // The handle from before the page was queued and the new lookup share one buffer, which
      // proves that the page came from the cache and was not read again. Only the first page has
      // such a handle to compare with.
      EXPECT_EQ(again->mem.get(), held->mem.get());
    }
    EXPECT_EQ(std::vector<uint8_t>(again->memory().begin(), again->memory().end()),
              std::vector<uint8_t>(P64, i == 0 ? 0xA1 : 0xB2));
  }
}

TEST(PageAllocator, RollbackAllFreesEverything) {
  Db db;
  PageAllocator alloc(db.mem, AllocationPolicy::LowestFirst);
  PageTracker tracker;
  const uint64_t free_before = db.mem->allocators_copy()->region_allocators[0].count_free_pages();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(alloc.allocate(P64, tracker));
  EXPECT_EQ(db.mem->allocators_copy()->region_allocators[0].count_free_pages(), free_before - 3);
  alloc.rollback_all();
  EXPECT_EQ(db.mem->allocators_copy()->region_allocators[0].count_free_pages(), free_before);
  // The first rollback also empties the allocator's record of its pages, so a second one has
  // nothing to give back. Otherwise the same three pages would be freed twice.
  alloc.rollback_all();
  EXPECT_EQ(db.mem->allocators_copy()->region_allocators[0].count_free_pages(), free_before);
}

TEST(PageAllocator, ForgettingAfterACommitKeepsThePagesAllocated) {
  Db db;
  PageAllocator alloc(db.mem, AllocationPolicy::Normal);
  PageTracker tracker;
  std::vector<PageNumber> pages;
  for (int i = 0; i < 70; ++i) {  // more pages than shards, so several shards hold more than one
    auto p = alloc.allocate(P64, tracker);
    ASSERT_TRUE(p);
    pages.push_back(p->get_page_number());
  }
  // Unlike take_allocated_since_commit, this drops the record without handing it to the caller,
  // but the effect on later calls must be the same: the pages are no longer the transaction's to
  // free.
  alloc.forget_allocated_since_commit();
  for (const PageNumber& p : pages) EXPECT_FALSE(alloc.uncommitted(p));
  EXPECT_TRUE(alloc.take_allocated_since_commit().empty());
  alloc.rollback_all();  // nothing of the committed pages is given back
  const auto allocators = db.mem->allocators_copy();
  ASSERT_TRUE(allocators);
  // A region holds at most 64 pages, so the 70 pages span more than one and the region has to be
  // looked up for each page.
  for (const PageNumber& p : pages) EXPECT_FALSE(allocators->region_allocators[p.region].is_page_free(p.page_index));
  auto next = alloc.allocate(P64, tracker);  // the emptied shards take new pages again
  ASSERT_TRUE(next);
  EXPECT_TRUE(alloc.uncommitted(next->get_page_number()));
}

// A page looked up for changing says whether the running transaction wrote it: a page of its own in the write
// buffer without a lookup, a page that a non-durable commit left buffered only once it is taken over.
TEST(PageAllocator, PagesLookedUpForChangeTellWhetherTheTransactionWroteThem) {
  Db db;
  PageAllocator first(db.mem, AllocationPolicy::Normal);
  PageTracker tracker;
  PageNumber page;
  {
    auto p = first.allocate(P64, tracker);
    ASSERT_TRUE(p);
    page = p->get_page_number();
    p->memory_mut()[0] = 0x5C;
  }
  bool uncommitted = false;
  {
    auto own = first.get_page_for_change(page, uncommitted);
    ASSERT_TRUE(own);
    EXPECT_TRUE(uncommitted);
    EXPECT_EQ(own->memory()[0], 0x5C);
  }
  ASSERT_TRUE(db.mem->non_durable_commit(std::nullopt, std::nullopt, {1}, first.take_allocated_since_commit()));
  PageAllocator next(db.mem, AllocationPolicy::Normal);
  {
    // The flag starts as true so that the lookup has to write false itself; a call that left it
    // alone would fail the check.
    uncommitted = true;
    auto buffered = next.get_page_for_change(page, uncommitted);  // still buffered, but the last commit's
    ASSERT_TRUE(buffered);
    EXPECT_FALSE(uncommitted);
    EXPECT_EQ(buffered->memory()[0], 0x5C);
  }
  // Taking the page over is what gives the new transaction the right to change it in place. The
  // same lookup then reports it as uncommitted.
  ASSERT_TRUE(next.adopt_unpersisted(PageSet{page}));
  ASSERT_TRUE(next.get_page_for_change(page, uncommitted));
  EXPECT_TRUE(uncommitted);
}

TEST(PageAllocator, AdoptsPagesOfNonDurableCommits) {
  Db db;
  PageAllocator first(db.mem, AllocationPolicy::Normal);
  PageTracker tracker;
  PageNumber page;
  {
    auto p = first.allocate(P64, tracker);
    ASSERT_TRUE(p);
    page = p->get_page_number();
  }
  ASSERT_TRUE(db.mem->non_durable_commit(std::nullopt, std::nullopt, {1}, first.take_allocated_since_commit()));
  EXPECT_TRUE(db.mem->unpersisted(page));
  PageAllocator next(db.mem, AllocationPolicy::Normal);
  ASSERT_TRUE(next.adopt_unpersisted(PageSet{page}));
  EXPECT_TRUE(next.uncommitted(page));
  // Ownership moves instead of being shared: once the allocator holds the page, the memory object
  // no longer lists it as unpersisted. If both kept it, both could free it.
  EXPECT_FALSE(db.mem->unpersisted(page));
  auto reopened = next.get_page_mut(page);  // edited in place, not copied
  ASSERT_TRUE(reopened);
}

// A page the transaction holds that is freed behind its back (as a damaged free-page record would free it) and
// handed out again fails the allocation with an error; the process goes on. Taking over a page twice fails too.
TEST(PageAllocator, APageHandedOutWhileHeldIsAnErrorNotAnAbort) {
  Db db;
  // With the lowest-first policy the page freed below is the first choice for the next allocation,
  // so the clash is certain to happen.
  PageAllocator alloc(db.mem, AllocationPolicy::LowestFirst);
  PageTracker tracker;
  PageNumber page;
  {
    auto p = alloc.allocate(P64, tracker);
    ASSERT_TRUE(p);
    page = p->get_page_number();
  }
  PageTracker untracked;
  untracked.disable();
  db.mem->free_helper(page, untracked);
  auto again = alloc.allocate(P64, tracker);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StorageError::Corrupted);
  EXPECT_EQ(again.error().corrupted_text(),
            "Page " + page.to_string() + " was handed out while this transaction still holds it");
  // The failed allocation must not disturb the earlier claim: the transaction still holds the
  // page.
  EXPECT_TRUE(alloc.uncommitted(page));

  PageAllocator first(db.mem, AllocationPolicy::Normal);
  PageNumber buffered;
  {
    auto p = first.allocate(P64, tracker);
    ASSERT_TRUE(p);
    buffered = p->get_page_number();
  }
  ASSERT_TRUE(db.mem->non_durable_commit(std::nullopt, std::nullopt, {1}, first.take_allocated_since_commit()));
  PageAllocator next(db.mem, AllocationPolicy::Normal);
  ASSERT_TRUE(next.adopt_unpersisted(PageSet{buffered}));
  // The first call already removed the page from the unpersisted set, so there is nothing left to
  // claim and the second call must report it.
  auto twice = next.adopt_unpersisted(PageSet{buffered});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), StorageError::Corrupted);
}

TEST(PageAllocator, GetPageMutRefusesOrder21AndShardsByIndex) {
  Db db;
  PageAllocator alloc(db.mem, AllocationPolicy::Normal);
  auto r = alloc.get_page_mut(PageNumber{0, 0, 21});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().corrupted_text(), "Page r0.0/21 has order greater than the maximum of 20");
  // The shard comes from the page index modulo 64, whatever the region: 64 and 0 share shard 0,
  // and 65 goes to shard 1.
  EXPECT_EQ(UncommittedPages::shard_of({0, 64, 0}), 0u);
  EXPECT_EQ(UncommittedPages::shard_of({1, 0, 0}), 0u);
  EXPECT_EQ(UncommittedPages::shard_of({0, 65, 0}), 1u);
}

// --- commits ------------------------------------------------------------------------------------------------

BtreeHeader root_of(PageNumber page, uint64_t n) { return BtreeHeader{page, 0x5555, n}; }

// The roots name pages that were never allocated; commit stores them as given. A commit fills the
// slot that is not primary and then makes it primary, so after two commits the secondary slot
// still holds the first root.
TEST(Commit, TwoPhaseCommitLeavesOldRootsInTheOtherSlot) {
  Db db;
  const PageNumber p1{0, 1, 0}, p2{0, 2, 0};
  ASSERT_TRUE(db.mem->commit(root_of(p1, 1), std::nullopt, {1}, true, ShrinkPolicy::Never));
  ASSERT_TRUE(db.mem->commit(root_of(p2, 2), std::nullopt, {2}, true, ShrinkPolicy::Never));
  const DatabaseHeader h = db.disk_header();
  EXPECT_TRUE(h.two_phase_commit);
  EXPECT_EQ(h.primary().data_root, root_of(p2, 2));
  EXPECT_EQ(h.primary().transaction_id.value, 2u);
  EXPECT_EQ(h.secondary().data_root, root_of(p1, 1));
  EXPECT_EQ(db.mem->get_data_root(), root_of(p2, 2));
  EXPECT_EQ(db.mem->get_last_durable_transaction_id().value, 2u);
}

TEST(Commit, NonDurableCommitStaysInMemory) {
  Db db;
  ASSERT_TRUE(db.mem->commit(root_of({0, 1, 0}, 1), std::nullopt, {1}, true, ShrinkPolicy::Never));
  // The whole disk is copied so that the check below covers every byte: a non-durable commit may
  // not write anything, header included.
  const auto image = db.bytes(0, *db.disk->len());
  ASSERT_TRUE(db.mem->non_durable_commit(root_of({0, 3, 0}, 5), std::nullopt, {2}, PageSet{{0, 3, 0}}));
  EXPECT_TRUE(db.mem->pending_non_durable_commit());
  EXPECT_EQ(db.mem->get_data_root(), root_of({0, 3, 0}, 5));
  EXPECT_EQ(db.mem->get_last_committed_transaction_id().value, 2u);
  // The two ids now differ on purpose: 2 is visible to readers, but after a crash the database
  // would be back at 1.
  EXPECT_EQ(db.mem->get_last_durable_transaction_id().value, 1u);
  EXPECT_TRUE(db.mem->unpersisted({0, 3, 0}));
  EXPECT_EQ(db.bytes(0, image.size()), image);
  // A durable commit also makes the earlier non-durable work durable, so the pending flag and the
  // list of unpersisted pages are both cleared.
  ASSERT_TRUE(db.mem->commit(root_of({0, 4, 0}, 6), std::nullopt, {3}, false, ShrinkPolicy::Never));
  EXPECT_FALSE(db.mem->pending_non_durable_commit());
  EXPECT_FALSE(db.mem->unpersisted({0, 3, 0}));
  EXPECT_EQ(db.disk_header().primary().data_root, root_of({0, 4, 0}, 6));
}

TEST(Commit, FailedCommitKeepsThePreviousOne) {
  using vorn::testing::CrashBackend;
  using vorn::testing::FaultOp;
  struct Case {
    bool two_phase;
    FaultOp op;
    uint64_t nth;
    bool new_slot_on_disk;  // the new slot was synced as the secondary
  };
  // A two-phase commit syncs twice: first with the new slot as secondary, then with it as primary.
  // Only a failure of the second sync leaves the new slot on disk. A one-phase commit has a single
  // sync, so a failure there leaves no trace of it.
  const Case cases[] = {
      {false, FaultOp::Write, 1, false}, {false, FaultOp::Sync, 1, false}, {true, FaultOp::Write, 1, false},
      {true, FaultOp::Sync, 1, false},   {true, FaultOp::Sync, 2, true},
  };
  for (const auto& c : cases) {
    const std::string ctx = std::string(c.two_phase ? "two" : "one") + "-phase, " +
                            (c.op == FaultOp::Write ? "write " : "sync ") + std::to_string(c.nth);
    auto disk = std::make_shared<CrashBackend>();
    auto backend = std::make_unique<FaultyBackend>(disk);
    // The memory object takes ownership of the backend, so a plain pointer is kept to set the
    // fault later. It may be used only while that object is alive.
    FaultyBackend* faults = backend.get();
    auto mem = *TransactionalMemory::open(std::move(backend), true, P64, REGION, 1 << 22);
    mem->load_empty_allocator_state();
    ASSERT_TRUE(mem->begin_writable());
    ASSERT_TRUE(mem->commit(root_of({0, 1, 0}, 1), std::nullopt, {1}, c.two_phase, ShrinkPolicy::Never));
    {
      auto page = mem->allocate_helper(P64, false);
      ASSERT_TRUE(page);
      // A changed page gives the commit data to write before the header.
      std::memset(page->memory_mut().data(), 7, P64);
    }
    // The fault is set after the first commit has succeeded, so counting starts with the writes
    // and syncs of the second one.
    faults->fail_nth(c.op, c.nth);
    ASSERT_FALSE(mem->commit(root_of({0, 2, 0}, 2), std::nullopt, {2}, c.two_phase, ShrinkPolicy::Never)) << ctx;
    EXPECT_EQ(faults->injected(), 1u) << ctx;
    EXPECT_EQ(mem->get_data_root(), root_of({0, 1, 0}, 1)) << ctx;
    EXPECT_EQ(mem->get_last_durable_transaction_id().value, 1u) << ctx;
    auto again = mem->commit(root_of({0, 3, 0}, 3), std::nullopt, {3}, c.two_phase, ShrinkPolicy::Never);
    ASSERT_FALSE(again) << ctx;
    // No fault is set any more, yet the next commit fails as well: one failed write or sync blocks
    // all later commits, because what reached the disk is no longer known.
    EXPECT_EQ(again.error().kind(), StorageError::PreviousIo) << ctx;
    auto writer = mem->lock_writer();
    (void)mem->close(&writer);  // the backend has failed: the file is not marked clean

    auto image = disk->durable_image();
    auto h = UnrepairedDatabaseHeader::from_bytes(image, P64);
    ASSERT_TRUE(h) << ctx;
    EXPECT_TRUE(h->header.recovery_required) << ctx;
    // Id 0 is the slot from the creation of the file, which became secondary when commit 1 took
    // the primary place.
    EXPECT_EQ(h->header.secondary().transaction_id.value, c.new_slot_on_disk ? 2u : 0u) << ctx;
    auto reopened = TransactionalMemory::open(std::make_unique<CrashBackend>(image), false, P64, REGION, 1 << 22);
    ASSERT_TRUE(reopened) << ctx;
    // Reopening must return to commit 1 in all cases, even in the last one, where the disk also
    // holds a complete slot with the newer id 2 that was never made primary.
    EXPECT_EQ((*reopened)->get_data_root(), root_of({0, 1, 0}, 1)) << ctx;
  }
}

TEST(CommitDeathTest, TransactionIdMustGrow) {
  Db db;
  ASSERT_TRUE(db.mem->commit(std::nullopt, std::nullopt, {4}, true, ShrinkPolicy::Never));
  // An equal id is refused just like a smaller one, so ids must grow strictly. The commit runs in
  // a child process, which leaves the test itself alive.
  EXPECT_DEATH((void)db.mem->commit(std::nullopt, std::nullopt, {4}, true, ShrinkPolicy::Never), "not newer");
}

TEST(Commit, CloseMarksCleanOnlyWithUsableAllocatorState) {
  {
    Db db;
    auto writer = db.mem->lock_writer();
    // Asking for the writer a second time returns an equal one instead of blocking or failing.
    EXPECT_EQ(writer, db.mem->lock_writer());
    ASSERT_TRUE(db.mem->close(&writer));
    EXPECT_FALSE(db.disk_header().recovery_required);
  }
  {
    Db db;
    // With its allocator state invalid the file still closes without error, but the recovery flag
    // stays set, so the next open does not rely on that state.
    db.mem->invalidate_allocator_state();
    EXPECT_TRUE(db.mem->allocator_state_invalidated());
    auto writer = db.mem->lock_writer();
    ASSERT_TRUE(db.mem->close(&writer));
    EXPECT_TRUE(db.disk_header().recovery_required);
  }
}

// --- unpersisted bookkeeping and savepoint records ----------------------------------------------------------

TEST(Unpersisted, ClaimAndBookkeeping) {
  UnpersistedState u;
  const PageNumber a{0, 1, 0}, b{0, 2, 0};
  EXPECT_FALSE(u.claim(a));
  u.unpersisted_pages = {a, b};
  u.record_allocations({4}, std::vector<PageNumber>{a, b});
  // Claiming removes a page from the unpersisted set and from the record of the transaction that
  // allocated it. Transaction 4 stays listed while it still has b, and disappears with its last
  // page.
  EXPECT_TRUE(u.claim(a));
  EXPECT_EQ(u.allocations_by_txn.size(), 1u);
  EXPECT_TRUE(u.claim(b));
  EXPECT_TRUE(u.allocations_by_txn.empty());
  EXPECT_TRUE(u.allocation_txn.empty());
  for (uint64_t id = 1; id <= 9; ++id) u.record_data_freed({id}, std::vector<PageNumber>{{0, uint32_t(id), 0}});
  // The bound itself is kept: of the ids 1 to 9 only 8 and 9 are dropped, which leaves seven
  // entries with one page each.
  u.drop_data_freed_after({7});
  EXPECT_EQ(u.data_freed.size(), 7u);
  EXPECT_EQ(u.data_freed.rbegin()->first.value, 7u);
  EXPECT_EQ(u.data_freed_pages().size(), 7u);
}

TEST(Unpersisted, ProcessDataFreedFreesOnlyUnpersistedPages) {
  Db db;
  PageNumber a, b;
  {
    auto pa = db.mem->allocate_helper(P64, true);
    auto pb = db.mem->allocate_helper(P64, true);
    ASSERT_TRUE(pa && pb);
    a = pa->get_page_number();
    b = pb->get_page_number();
  }
  // Only a is passed as unpersisted. The page b is just as allocated, but counts as one that a
  // durable commit may refer to.
  ASSERT_TRUE(db.mem->non_durable_commit(std::nullopt, std::nullopt, {1}, PageSet{a}));
  db.mem->record_unpersisted_data_freed({5}, std::vector<PageNumber>{a, b});
  // The upper bound is exclusive: with {5} the entry of transaction 5 is left alone, with {6} it
  // is processed.
  EXPECT_TRUE(db.mem->process_unpersisted_data_freed({5}, {5}).empty());
  auto done = db.mem->process_unpersisted_data_freed({5}, {6});
  ASSERT_EQ(done.size(), 1u);
  // The page b stays recorded and allocated, because it cannot be given back outside a durable
  // commit; only a is freed.
  EXPECT_EQ(db.mem->unpersisted_data_freed_pages(), std::vector<PageNumber>{b});
  EXPECT_TRUE(db.mem->allocators_copy()->region_allocators[0].is_page_free(a.page_index));
  EXPECT_FALSE(db.mem->allocators_copy()->region_allocators[0].is_page_free(b.page_index));
}

TEST(SavepointRecord, ParseAndRefuse) {
  SerializedSavepoint s{7, 9, BtreeHeader{PageNumber{1, 2, 3}, 44, 5}};
  auto bytes = s.to_bytes();
  auto back = SerializedSavepoint::parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 7u);
  EXPECT_EQ(back->second, 9u);
  EXPECT_EQ(back->root, s.root);
  auto v2 = bytes;
  // The first byte is the version, and an unknown one gets its own message, so a record from
  // another format is not reported as damage.
  v2[0] = 2;
  EXPECT_EQ(SerializedSavepoint::parse(v2).error().corrupted_text(), "Unsupported savepoint version: 2");
  EXPECT_EQ(SerializedSavepoint::parse(std::span(bytes).first(49)).error().corrupted_text(),
            "Corrupted savepoint record");
  auto flag = bytes;
  // A value of 2 at this position must be refused and not read as merely non-zero; it gives the
  // same error as a record that was cut short.
  flag[17] = 2;
  EXPECT_EQ(SerializedSavepoint::parse(flag).error().corrupted_text(), "Corrupted savepoint record");
}

}  // namespace
}  // namespace vorn::tree_store::page_store
