// The checked backend's failure latch and the paged cached file: caches, budget, write-out, stale pages.
#include "vorn/tree_store/page_store/cached_file.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "vorn/testing/fault_backend.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/testing/page_size.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::FaultOp;
using vorn::testing::FaultyBackend;

using vorn::testing::P64;

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// A cached file over a faulty in-memory disk of `pages` pages, each filled with its page number.
struct Fixture {
  std::shared_ptr<InMemoryBackend> disk = std::make_shared<InMemoryBackend>();
  FaultyBackend* faulty = nullptr;
  std::unique_ptr<PagedCachedFile> file;

  Fixture(uint64_t pages, uint64_t budget) {
    EXPECT_TRUE(disk->set_len(pages * P64));
    for (uint64_t i = 0; i < pages; ++i) EXPECT_TRUE(disk->write(i * P64, filled(P64, static_cast<uint8_t>(i))));
    auto f = std::make_unique<FaultyBackend>(disk);
    faulty = f.get();
    file = std::make_unique<PagedCachedFile>(std::move(f), P64, budget);
  }
  std::vector<uint8_t> on_disk(uint64_t offset, size_t len) {
    std::vector<uint8_t> out(len);
    EXPECT_TRUE(disk->read(offset, out));
    return out;
  }
};

// --- the failure latch --------------------------------------------------------------------------------------

TEST(CheckedBackend, OneFailureLatchesEveryLaterCall) {
  for (FaultOp op : {FaultOp::Read, FaultOp::Write, FaultOp::Sync, FaultOp::SetLen}) {
    auto disk = std::make_shared<InMemoryBackend>();
    ASSERT_TRUE(disk->set_len(64));
    auto faulty = std::make_unique<FaultyBackend>(disk);
    faulty->fail_nth(op, 1);
    FaultyBackend* fb = faulty.get();
    CheckedBackend b(std::move(faulty));
    std::vector<uint8_t> buf(8);
    Result<void> first;
    switch (op) {
      case FaultOp::Read: first = b.read(0, buf); break;
      case FaultOp::Write: first = b.write(0, buf); break;
      case FaultOp::Sync: first = b.sync_data(); break;
      case FaultOp::SetLen: first = b.set_len(128); break;
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), StorageError::Io);
    EXPECT_EQ(first.error().message(), "I/O error: injected I/O failure");
    EXPECT_TRUE(b.failed());
    // The disk works again, but nothing reaches it.
    const uint64_t calls_before = fb->calls(FaultOp::Read) + fb->calls(FaultOp::Write);
    EXPECT_EQ(b.read(0, buf).error().kind(), StorageError::PreviousIo);
    EXPECT_EQ(b.write(0, buf).error().kind(), StorageError::PreviousIo);
    EXPECT_EQ(b.len().error().kind(), StorageError::PreviousIo);
    EXPECT_EQ(b.sync_data().error().kind(), StorageError::PreviousIo);
    EXPECT_EQ(b.set_len(8).error().kind(), StorageError::PreviousIo);
    EXPECT_EQ(b.try_lock_range(LockRange::full()).error().kind(), StorageError::PreviousIo);
    EXPECT_EQ(b.read(0, buf).error().message(),
              "Previous I/O error occurred. Please close and re-open the database.");
    EXPECT_EQ(fb->calls(FaultOp::Read) + fb->calls(FaultOp::Write), calls_before);
    ASSERT_TRUE(b.close());
    EXPECT_EQ(b.read(0, buf).error().kind(), StorageError::DatabaseClosed);
    EXPECT_EQ(b.sync_data().error().message(), "Database has been closed");
    EXPECT_EQ(b.unlock_range(LockRange::full()).error().kind(), StorageError::DatabaseClosed);
  }
}

TEST(CheckedBackend, LockCallsDoNotLatchButUnlockDoes) {
  CheckedBackend b(std::make_unique<InMemoryBackend>());
  EXPECT_EQ(b.try_lock_range(LockRange::full()).error().kind(), StorageError::Unsupported);
  EXPECT_FALSE(b.failed());
  EXPECT_EQ(b.unlock_range(LockRange::full()).error().kind(), StorageError::Unsupported);
  EXPECT_TRUE(b.failed());
  std::vector<uint8_t> buf(0);
  EXPECT_EQ(b.read(0, buf).error().kind(), StorageError::PreviousIo);
}

TEST(PagedCachedFile, LatchAfterFailedWriteOut) {
  Fixture fx(8, 1 << 20);
  { auto w = fx.file->write(0, P64, false); ASSERT_TRUE(w); std::memset(w->mem_mut().data(), 0x77, P64); }
  fx.faulty->fail_nth(FaultOp::Write, 1);
  auto f = fx.file->flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), StorageError::Io);
  fx.faulty->heal();
  EXPECT_EQ(fx.file->flush().error().kind(), StorageError::PreviousIo);
  EXPECT_EQ(fx.file->read(P64, P64, ReadHint::Committed).error().kind(), StorageError::PreviousIo);
  EXPECT_EQ(fx.file->write(2 * P64, P64, false).error().kind(), StorageError::PreviousIo);
  EXPECT_EQ(fx.file->resize(4 * P64).error().kind(), StorageError::PreviousIo);
  // The page that failed is still buffered, not lost.
  auto again = fx.file->read(0, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(again);
  EXPECT_EQ((**again)[0], 0x77);
  ASSERT_TRUE(fx.file->close());
  EXPECT_EQ(fx.file->read(P64, P64, ReadHint::Committed).error().kind(), StorageError::DatabaseClosed);
}

// A flush writes each run of adjacent buffered pages with one call, in file order, then syncs once.
TEST(PagedCachedFile, FlushWritesEachRunOnce) {
  Fixture fx(16, 1 << 20);
  const struct {
    uint64_t page;
    size_t pages;
  } written[] = {{9, 1}, {2, 1}, {3, 2}, {5, 1}, {12, 1}, {10, 1}};  // runs: 2..5, 9..10, 12
  for (const auto& w : written) {
    auto page = fx.file->write(w.page * P64, w.pages * P64, true);
    ASSERT_TRUE(page);
    std::memset(page->mem_mut().data(), 0xA0 + static_cast<int>(w.page), w.pages * P64);
  }
  const uint64_t writes = fx.faulty->calls(FaultOp::Write);
  const uint64_t syncs = fx.faulty->calls(FaultOp::Sync);
  ASSERT_TRUE(fx.file->flush());
  EXPECT_EQ(fx.faulty->calls(FaultOp::Write) - writes, 3u);
  EXPECT_EQ(fx.faulty->calls(FaultOp::Sync) - syncs, 1u);
  for (const auto& w : written)
    EXPECT_EQ(fx.on_disk(w.page * P64, w.pages * P64), filled(w.pages * P64, 0xA0 + static_cast<int>(w.page))) << w.page;
  EXPECT_EQ(fx.on_disk(6 * P64, P64), filled(P64, 6));  // untouched between the runs
  EXPECT_EQ(fx.on_disk(11 * P64, P64), filled(P64, 11));
  EXPECT_EQ(fx.file->write_buffer_bytes(), 0u);
  const uint64_t reads = fx.faulty->calls(FaultOp::Read);
  for (const auto& w : written) {
    auto r = fx.file->read(w.page * P64, w.pages * P64, ReadHint::Committed);  // now served by the read cache
    ASSERT_TRUE(r);
    EXPECT_EQ((**r)[0], 0xA0 + static_cast<int>(w.page));
  }
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), reads);
}

// A sync with nothing written or resized since the last one does not reach the disk; anything else does.
TEST(PagedCachedFile, IdleSyncsAreSkipped) {
  Fixture fx(16, 1 << 20);
  const uint64_t syncs = fx.faulty->calls(FaultOp::Sync);
  auto synced = [&] { return fx.faulty->calls(FaultOp::Sync) - syncs; };
  ASSERT_TRUE(fx.file->flush());
  EXPECT_EQ(synced(), 1u);  // the first sync always goes to the disk
  ASSERT_TRUE(fx.file->flush());
  EXPECT_EQ(synced(), 1u);
  { auto page = fx.file->write(3 * P64, P64, true); ASSERT_TRUE(page); }
  ASSERT_TRUE(fx.file->flush());
  EXPECT_EQ(synced(), 2u);
  ASSERT_TRUE(fx.file->flush());
  EXPECT_EQ(synced(), 2u);
  ASSERT_TRUE(fx.file->resize(20 * P64));
  ASSERT_TRUE(fx.file->flush());
  EXPECT_EQ(synced(), 3u);
  // A page a reader wrote out early is synced too.
  { auto page = fx.file->write(5 * P64, P64, true); ASSERT_TRUE(page); }
  ASSERT_TRUE(fx.file->file().write_unlatched(6 * P64, filled(P64, 9)));
  ASSERT_TRUE(fx.file->flush());
  EXPECT_EQ(synced(), 4u);
  ASSERT_TRUE(fx.file->file().write_unlatched(6 * P64, filled(P64, 9)));
  ASSERT_TRUE(fx.file->file().sync_data());
  EXPECT_EQ(synced(), 5u);
}

// A failed sync is not taken for done: the data stays unsynced and the latch answers every later sync.
TEST(CheckedBackend, FailedSyncIsNotForgotten) {
  auto disk = std::make_shared<InMemoryBackend>();
  ASSERT_TRUE(disk->set_len(64));
  auto faulty = std::make_unique<FaultyBackend>(disk);
  FaultyBackend* fb = faulty.get();
  CheckedBackend b(std::move(faulty));
  std::vector<uint8_t> buf(8, 1);
  ASSERT_TRUE(b.write(0, buf));
  fb->fail_nth(FaultOp::Sync, 1);
  ASSERT_FALSE(b.sync_data());
  fb->heal();
  EXPECT_EQ(b.sync_data().error().kind(), StorageError::PreviousIo);
  EXPECT_EQ(fb->calls(FaultOp::Sync), 1u);
}

// --- reads and the budget ----------------------------------------------------------------------------------

TEST(PagedCachedFile, ZeroBudgetStillReads) {
  Fixture fx(4, 0);
  for (int round = 0; round < 2; ++round) {
    auto r = fx.file->read(3 * P64, P64, ReadHint::Committed);
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, filled(P64, 3));
    EXPECT_EQ(fx.file->read_cache_bytes(), 0u);
  }
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), 2u);
}

TEST(PagedCachedFile, HitsShareTheBufferAndSkipTheDisk) {
  Fixture fx(4, 1 << 20);
  auto a = fx.file->read(P64, P64, ReadHint::Committed);
  auto b = fx.file->read(P64, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), 1u);
  EXPECT_EQ(fx.file->read_cache_bytes(), P64);
}

// The borrowed visit sees exactly what a committed read would return from the read cache, reads nothing from
// disk, and declines (running nothing) whenever the read cache holds no copy of that length.
TEST(PagedCachedFile, VisitOfCachedCommittedPages) {
  Fixture fx(4, 1 << 20);
  struct Seen {
    int calls = 0;
    std::vector<uint8_t> bytes;
    PageBytes owner;
  };
  auto visit = [&](uint64_t offset, size_t len, Seen& seen) {
    return fx.file->visit_cached_committed(
        offset, len,
        [](void* ctx, std::span<const uint8_t> b, const PageBytes& owner) {
          auto& s = *static_cast<Seen*>(ctx);
          ++s.calls;
          s.bytes.assign(b.begin(), b.end());
          s.owner = owner;
        },
        &seen);
  };
  Seen seen;
  EXPECT_FALSE(visit(2 * P64, P64, seen));  // not cached yet
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), 0u);
  auto read = fx.file->read(2 * P64, P64, ReadHint::Committed);
  ASSERT_TRUE(read);
  EXPECT_FALSE(visit(2 * P64, 2 * P64, seen));  // a copy of another length is not this page
  EXPECT_EQ(seen.calls, 0);
  ASSERT_TRUE(visit(2 * P64, P64, seen));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.bytes, filled(P64, 2));
  EXPECT_EQ(seen.owner.get(), read->get());  // the cached buffer itself, not a copy
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), 1u);

  // Checked out for writing: no read-cache copy. Written out: the new bytes are what a visit sees.
  {
    auto w = fx.file->write(2 * P64, P64, false);
    ASSERT_TRUE(w);
    EXPECT_FALSE(visit(2 * P64, P64, seen));
    std::memset(w->mem_mut().data(), 0x42, P64);
  }
  ASSERT_TRUE(fx.file->flush());
  ASSERT_TRUE(visit(2 * P64, P64, seen));
  EXPECT_EQ(seen.bytes, filled(P64, 0x42));
  EXPECT_EQ(*read.value(), filled(P64, 2));  // the earlier handle keeps the older bytes
  fx.file->invalidate_cache(2 * P64, P64);
  EXPECT_FALSE(visit(2 * P64, P64, seen));
  EXPECT_EQ(seen.calls, 2);
}

TEST(PagedCachedFile, CacheStaysWithinBudget) {
  const uint64_t budget = 16 * P64;
  Fixture fx(400, budget);
  for (uint64_t i = 0; i < 400; ++i) {
    ASSERT_TRUE(fx.file->read(i * P64, P64, ReadHint::Committed));
    ASSERT_LE(fx.file->read_cache_bytes() + fx.file->write_buffer_bytes(), budget + P64);
  }
  for (uint64_t i = 0; i < 40; ++i) {
    auto w = fx.file->write((i * 7 % 400) * P64, P64, false);
    ASSERT_TRUE(w);
    w->mem_mut()[0] = 0xEE;
    ASSERT_LE(fx.file->write_buffer_bytes(), budget / 2 + P64);
    ASSERT_LE(fx.file->read_cache_bytes() + fx.file->write_buffer_bytes(), budget + P64);
  }
}

TEST(PagedCachedFile, NonDurableCommitIsReadFromTheWriteBuffer) {
  Fixture fx(4, 1 << 20);
  ASSERT_TRUE(fx.file->read(2 * P64, P64, ReadHint::Committed));  // old bytes cached
  {
    auto w = fx.file->write(2 * P64, P64, false);
    ASSERT_TRUE(w);
    std::memset(w->mem_mut().data(), 0xAB, P64);
  }
  fx.file->mark_committed_pages_buffered();
  ASSERT_TRUE(fx.file->has_committed_pages_buffered());
  auto r = fx.file->read(2 * P64, P64, ReadHint::Committed);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, filled(P64, 0xAB));
  EXPECT_EQ(fx.on_disk(2 * P64, P64), filled(P64, 2));  // not yet written
  ASSERT_TRUE(fx.file->flush());
  EXPECT_FALSE(fx.file->has_committed_pages_buffered());
  EXPECT_EQ(fx.on_disk(2 * P64, P64), filled(P64, 0xAB));
  const uint64_t reads = fx.faulty->calls(FaultOp::Read);
  auto again = fx.file->read(2 * P64, P64, ReadHint::Committed);
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, filled(P64, 0xAB));
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), reads);  // from the read cache
}

TEST(PagedCachedFile, CommittedReadOfCheckedOutPageSeesOlderBytes) {
  Fixture fx(4, 1 << 20);
  auto w = fx.file->write(P64, P64, false);
  ASSERT_TRUE(w);
  std::memset(w->mem_mut().data(), 0x55, P64);
  auto r = fx.file->read(P64, P64, ReadHint::Committed);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, filled(P64, 1));
}

TEST(PagedCachedFileDeathTest, MaybeDirtyReadOfCheckedOutPageIsFatal) {
  Fixture fx(4, 1 << 20);
  auto w = fx.file->write(P64, P64, false);
  ASSERT_TRUE(w);
  EXPECT_DEATH((void)fx.file->read(P64, P64, ReadHint::MaybeDirty), "checked out");
}

TEST(PagedCachedFile, WriteMovesACachedPageIntoTheWriteBuffer) {
  Fixture fx(4, 1 << 20);
  ASSERT_TRUE(fx.file->read(3 * P64, P64, ReadHint::Committed));
  EXPECT_EQ(fx.file->read_cache_bytes(), P64);
  const uint64_t reads = fx.faulty->calls(FaultOp::Read);
  auto w = fx.file->write(3 * P64, P64, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(fx.file->read_cache_bytes(), 0u);
  EXPECT_EQ(fx.file->write_buffer_bytes(), P64);
  EXPECT_EQ(std::vector<uint8_t>(w->mem().begin(), w->mem().end()), filled(P64, 3));
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), reads);
}

TEST(PagedCachedFile, OverwriteOfUncachedPageReadsNothingAndIsZero) {
  Fixture fx(4, 1 << 20);
  auto w = fx.file->write(2 * P64, 2 * P64, true);
  ASSERT_TRUE(w);
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), 0u);
  EXPECT_EQ(std::vector<uint8_t>(w->mem().begin(), w->mem().end()), filled(2 * P64, 0));
}

TEST(PagedCachedFile, EarlyWriteOutSparesCheckedOutPages) {
  const uint64_t budget = 8 * P64;  // the write buffer keeps to 4 pages
  Fixture fx(64, budget);
  auto held = fx.file->write(0, P64, false);
  ASSERT_TRUE(held);
  std::memset(held->mem_mut().data(), 0x11, P64);
  for (uint64_t i = 1; i <= 10; ++i) {
    auto w = fx.file->write(i * 131 * P64 % (64 * P64), P64, false);
    ASSERT_TRUE(w);
    std::memset(w->mem_mut().data(), 0x22, P64);
  }
  EXPECT_LE(fx.file->write_buffer_bytes(), budget / 2);
  EXPECT_GT(fx.faulty->calls(FaultOp::Write), 0u);  // written before any commit
  EXPECT_EQ(fx.on_disk(0, P64), filled(P64, 0));        // the checked-out page was not
}

TEST(PagedCachedFile, ResizeDropsPagesPastTheEnd) {
  Fixture fx(8, 1 << 20);
  ASSERT_TRUE(fx.file->read(4 * P64, 2 * P64, ReadHint::Committed));  // straddles 5.5 pages
  ASSERT_TRUE(fx.file->read(P64, P64, ReadHint::Committed));
  { auto w = fx.file->write(6 * P64, P64, false); ASSERT_TRUE(w); }
  ASSERT_TRUE(fx.file->resize(5 * P64 + P64 / 2));
  EXPECT_EQ(fx.file->read_cache_bytes(), P64);
  EXPECT_EQ(fx.file->write_buffer_bytes(), 0u);
  EXPECT_EQ(*fx.disk->len(), 5 * P64 + P64 / 2);
}

TEST(PagedCachedFileDeathTest, ShrinkWithCheckedOutPageIsFatal) {
  Fixture fx(8, 1 << 20);
  auto w = fx.file->write(P64, P64, false);
  ASSERT_TRUE(w);
  EXPECT_DEATH((void)fx.file->resize(4 * P64), "Cannot shrink with writable pages outstanding");
}

TEST(PagedCachedFile, InvalidateAndCancel) {
  Fixture fx(8, 1 << 20);
  ASSERT_TRUE(fx.file->read(P64, P64, ReadHint::Committed));
  fx.file->invalidate_cache(P64, P64);
  EXPECT_EQ(fx.file->read_cache_bytes(), 0u);
  { auto w = fx.file->write(2 * P64, P64, true); ASSERT_TRUE(w); w->mem_mut()[0] = 9; }
  EXPECT_EQ(fx.file->write_buffer_bytes(), P64);
  fx.file->cancel_pending_write(2 * P64, P64);
  EXPECT_EQ(fx.file->write_buffer_bytes(), 0u);
  ASSERT_TRUE(fx.file->flush());
  EXPECT_EQ(fx.on_disk(2 * P64, P64), filled(P64, 2));
  ASSERT_TRUE(fx.file->read(3 * P64, P64, ReadHint::Committed));
  ASSERT_TRUE(fx.file->read(4 * P64, P64, ReadHint::Committed));
  fx.file->invalidate_cache_all();
  EXPECT_EQ(fx.file->read_cache_bytes(), 0u);
}

TEST(PagedCachedFile, ReaderWriteOutNeverFailsTheRead) {
  Fixture fx(16, 4 * P64);
  { auto w = fx.file->write(0, P64, false); ASSERT_TRUE(w); }
  { auto w = fx.file->write(P64, P64, false); ASSERT_TRUE(w); }
  fx.file->mark_committed_pages_buffered();
  fx.faulty->fail_nth(FaultOp::Write, 1, true);
  for (uint64_t i = 4; i < 10; ++i) {
    auto r = fx.file->read(i * P64, P64, ReadHint::Committed);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_GT(fx.faulty->injected(), 0u);
  EXPECT_FALSE(fx.file->file().failed());
  EXPECT_EQ(fx.file->write_buffer_bytes(), 2 * P64);  // still buffered
}

// --- pages written out of the write buffer before commit -----------------------------------------------------

// Offsets 131 pages apart share a stripe, so the fifth page pushes one of the first four out of the buffer.
TEST(PagedCachedFile, WrittenOutPageIsReadBackFromMemoryWhileTheBudgetHasRoom) {
  Fixture fx(600, 8 * P64);  // the write buffer keeps to 4 pages
  for (uint64_t i = 0; i < 5; ++i) {
    auto w = fx.file->write(i * 131 * P64, P64, true);
    ASSERT_TRUE(w);
    std::memset(w->mem_mut().data(), 0x30 + static_cast<int>(i), P64);
  }
  ASSERT_GT(fx.faulty->calls(FaultOp::Write), 0u);
  EXPECT_EQ(fx.file->write_buffer_bytes(), 4 * P64);
  EXPECT_EQ(fx.file->read_cache_bytes(), P64);
  const uint64_t reads = fx.faulty->calls(FaultOp::Read);
  for (uint64_t i = 0; i < 5; ++i) {
    auto r = fx.file->read(i * 131 * P64, P64, ReadHint::MaybeDirty);
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, filled(P64, 0x30 + static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), reads);
  // Checked out again, the copy leaves the read cache for the write buffer.
  { auto w = fx.file->write(0, P64, false); ASSERT_TRUE(w); }
  EXPECT_LE(fx.file->read_cache_bytes() + fx.file->write_buffer_bytes(), 8 * P64);
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), reads);
}

TEST(PagedCachedFile, WrittenOutPageWithoutRoomDropsAnOlderCachedCopy) {
  Fixture fx(200, 2 * P64);  // the write buffer keeps to 1 page
  {
    auto w = fx.file->write(0, P64, true);
    ASSERT_TRUE(w);
    std::memset(w->mem_mut().data(), 0xAA, P64);
  }
  // A committed read of the buffered place caches the file's older bytes.
  auto old = fx.file->read(0, P64, ReadHint::Committed);
  ASSERT_TRUE(old);
  EXPECT_EQ(**old, filled(P64, 0));
  EXPECT_EQ(fx.file->read_cache_bytes(), P64);
  { auto w = fx.file->write(131 * P64, P64, true); ASSERT_TRUE(w); }  // pushes page 0 out; no room to keep it
  EXPECT_EQ(fx.on_disk(0, P64), filled(P64, 0xAA));
  EXPECT_EQ(fx.file->read_cache_bytes(), 0u);
  auto now = fx.file->read(0, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(now);
  EXPECT_EQ(**now, filled(P64, 0xAA));
}

// Buffered pages of a non-durable commit may have shared their bytes with the read cache: checking one out
// again takes that copy away.
TEST(PagedCachedFile, CheckoutAfterNonDurableCommitDropsTheSharedReadCopy) {
  Fixture fx(8, 1 << 20);
  {
    auto w = fx.file->write(0, P64, true);
    ASSERT_TRUE(w);
    std::memset(w->mem_mut().data(), 0x11, P64);
  }
  fx.file->mark_committed_pages_buffered();
  auto committed = fx.file->read(0, P64, ReadHint::Committed);
  ASSERT_TRUE(committed);
  EXPECT_EQ(fx.file->read_cache_bytes(), P64);
  {
    auto w = fx.file->write(0, P64, false);
    ASSERT_TRUE(w);
    EXPECT_EQ(fx.file->read_cache_bytes(), 0u);
    w->mem_mut()[0] = 0x22;
  }
  EXPECT_EQ((**committed)[0], 0x11);  // the reader's bytes did not change under it
  auto dirty = fx.file->read(0, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(dirty);
  EXPECT_EQ((**dirty)[0], 0x22);
}

// --- a page allocated over a freed page that is still cached -----------------------------------------------

TEST(PagedCachedFile, FreshPageOverStaleCachedPageStartsZeroed) {
  Fixture fx(8, 1 << 20);
  auto stale = fx.file->read(2 * P64, P64, ReadHint::Committed);
  ASSERT_TRUE(stale);
  // The page is freed without its cached copy being dropped, then allocated again.
  {
    auto w = fx.file->write(2 * P64, P64, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(std::vector<uint8_t>(w->mem().begin(), w->mem().end()), filled(P64, 0));
    w->mem_mut()[0] = 0x42;
  }
  EXPECT_EQ((**stale)[0], 2);  // an old reader keeps its snapshot
  auto dirty = fx.file->read(2 * P64, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(dirty);
  EXPECT_EQ((**dirty)[0], 0x42);
  EXPECT_EQ((**dirty)[1], 0);
  ASSERT_TRUE(fx.file->flush());
  auto committed = fx.file->read(2 * P64, P64, ReadHint::Committed);
  ASSERT_TRUE(committed);
  EXPECT_EQ((**committed)[0], 0x42);
  EXPECT_EQ((**committed)[1], 0);
}

TEST(PagedCachedFile, FreshPageOfAnotherOrderOverStaleCachedPages) {
  Fixture fx(8, 1 << 20);
  ASSERT_TRUE(fx.file->read(2 * P64, 2 * P64, ReadHint::Committed));  // an order-1 page, freed while cached
  ASSERT_TRUE(fx.file->read(5 * P64, P64, ReadHint::Committed));      // an order-0 page, freed while cached
  {
    auto small = fx.file->write(2 * P64, P64, true);  // order 0 over the order-1 page: no abort
    ASSERT_TRUE(small);
    EXPECT_EQ(small->mem().size(), P64);
    small->mem_mut()[0] = 0x10;
    auto big = fx.file->write(4 * P64, 2 * P64, true);  // order 1 over the order-0 page at 5
    ASSERT_TRUE(big);
    std::memset(big->mem_mut().data(), 0x20, 2 * P64);
  }
  ASSERT_TRUE(fx.file->flush());
  auto inner = fx.file->read(5 * P64, P64, ReadHint::Committed);  // the same bytes read as an order-0 page later
  ASSERT_TRUE(inner);
  EXPECT_EQ(**inner, filled(P64, 0x20));
  auto first = fx.file->read(2 * P64, P64, ReadHint::Committed);
  ASSERT_TRUE(first);
  EXPECT_EQ((**first)[0], 0x10);
}

TEST(PagedCachedFile, LengthMismatchWithBufferedPageIsCorruption) {
  Fixture fx(8, 1 << 20);
  { auto w = fx.file->write(2 * P64, P64, false); ASSERT_TRUE(w); }
  auto r = fx.file->read(2 * P64, 2 * P64, ReadHint::MaybeDirty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
  auto w = fx.file->write(2 * P64, 2 * P64, false);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), StorageError::Corrupted);
  EXPECT_TRUE(fx.file->read(2 * P64, P64, ReadHint::MaybeDirty));  // the buffered page is intact
}

TEST(PagedCachedFile, SharedWritableBufferIsCopiedNotAborted) {
  Fixture fx(4, 1 << 20);
  { auto w = fx.file->write(P64, P64, false); ASSERT_TRUE(w); w->mem_mut()[0] = 1; }
  auto reader = fx.file->read(P64, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(reader);
  auto w = fx.file->write(P64, P64, false);
  ASSERT_TRUE(w);
  w->mem_mut()[0] = 2;
  EXPECT_EQ((**reader)[0], 1);
  EXPECT_EQ(w->mem()[0], 2);
}

// A demoted copy is the first that a full read cache lets go, ahead of older ones (the pages share a stripe).
TEST(PagedCachedFile, DemotedCopyIsTheFirstToGo) {
  constexpr uint64_t S = CACHE_STRIPES * P64;  // the next page in the same stripe
  Fixture fx(3 * CACHE_STRIPES + 1, 3 * P64);
  for (uint64_t at : {0 * S, 1 * S, 2 * S}) ASSERT_TRUE(fx.file->read(at, P64, ReadHint::Committed));
  fx.file->demote_cached(1 * S);
  fx.file->demote_cached(5 * S);  // nothing there: nothing happens
  ASSERT_TRUE(fx.file->read(3 * S, P64, ReadHint::Committed));  // over budget: one copy goes
  EXPECT_EQ(fx.file->read_cache_bytes(), 3 * P64);
  const uint64_t reads = fx.faulty->calls(FaultOp::Read);
  for (uint64_t at : {0 * S, 2 * S, 3 * S}) ASSERT_TRUE(fx.file->read(at, P64, ReadHint::Committed));
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), reads);
  auto demoted = fx.file->read(1 * S, P64, ReadHint::Committed);
  ASSERT_TRUE(demoted);
  EXPECT_EQ(fx.faulty->calls(FaultOp::Read), reads + 1);
  EXPECT_EQ((**demoted)[0], static_cast<uint8_t>(CACHE_STRIPES));
}

// A buffered read goes by what the write-buffer entry keeps beside its buffer: after a checkout that continued
// on a private copy, a refused checkout of another length and a fresh page over an old one, reads see the
// buffer returned last, with its length.
TEST(PagedCachedFile, BufferedReadsSeeTheBufferReturnedLast) {
  Fixture fx(8, 1 << 20);
  { auto w = fx.file->write(P64, P64, false); ASSERT_TRUE(w); w->mem_mut()[0] = 1; }
  auto reader = fx.file->read(P64, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(reader);
  {
    auto w = fx.file->write(P64, P64, false);
    ASSERT_TRUE(w);
    w->mem_mut()[0] = 2;  // continues on a private copy: the reader holds the old buffer
  }
  auto after = fx.file->read(P64, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(after);
  EXPECT_EQ((**after)[0], 2);
  EXPECT_EQ((**after)[1], 1);
  EXPECT_NE(after->get(), reader->get());
  EXPECT_EQ((**reader)[0], 1);

  ASSERT_FALSE(fx.file->write(P64, 2 * P64, false));  // refused: the entry keeps its buffer
  auto kept = fx.file->read(P64, P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), after->get());

  { auto w = fx.file->write(P64, 2 * P64, true); ASSERT_TRUE(w); w->mem_mut()[2 * P64 - 1] = 3; }
  auto grown = fx.file->read(P64, 2 * P64, ReadHint::MaybeDirty);
  ASSERT_TRUE(grown);
  EXPECT_EQ((*grown)->size(), 2 * P64);
  EXPECT_EQ((**grown)[0], 0);
  EXPECT_EQ((**grown)[2 * P64 - 1], 3);
  auto short_read = fx.file->read(P64, P64, ReadHint::MaybeDirty);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), StorageError::Corrupted);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
