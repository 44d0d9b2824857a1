// Eight threads on one paged cached file: committed readers, and a writer that changes its own pages, flushes
// and commits non-durably, all under a budget small enough that every path evicts and writes out early.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "vorn/tree_store/page_store/cached_file.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"

namespace vorn::tree_store::page_store {
namespace {

// Pages are preloaded with self-describing contents, then threads hit one cache far smaller than
// the file and check the bytes they get back. The first test splits the pages into a stable range
// for seven readers and a range that one writer alone changes, so the writer knows the exact
// version to expect on each probe. The second has no writer and mixes reads with invalidations.
// Threads report through a shared flag, which is examined after they are joined.
constexpr uint64_t P = 4096;
constexpr uint64_t STABLE_PAGES = 300;  // read by everyone, never rewritten
constexpr uint64_t WRITER_PAGES = 200;  // the writer's own pages, after the stable ones

// Page contents name the page and its version, so a torn or misplaced page is caught.
void fill(std::span<uint8_t> mem, uint64_t page, uint64_t version) {
  // Needs at least 16 bytes: page number, version, then a pattern modulo 256. For page 300 at
  // version 1, byte 16 is (9300 + 7 + 16) % 256 = 107. The next version shifts each pattern byte
  // by 7, so a mix of the two shows.
  std::memcpy(mem.data(), &page, 8);
  std::memcpy(mem.data() + 8, &version, 8);
  for (size_t i = 16; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(page * 31 + version * 7 + i);
}

bool intact(std::span<const uint8_t> mem, uint64_t page, uint64_t* version_out) {
  uint64_t p, v;
  std::memcpy(&p, mem.data(), 8);
  // The version comes from the page itself, so a caller that cannot know it still gets a
  // consistency check; version_out is set only on success.
  std::memcpy(&v, mem.data() + 8, 8);
  if (p != page) return false;
  for (size_t i = 16; i < mem.size(); ++i)
    if (mem[i] != static_cast<uint8_t>(page * 31 + v * 7 + i)) return false;
  if (version_out) *version_out = v;
  return true;
}

TEST(PagedCachedFileConcurrent, ReadersAndWriterUnderTightBudget) {
  auto disk = std::make_unique<InMemoryBackend>();
  const uint64_t pages = STABLE_PAGES + WRITER_PAGES;
  ASSERT_TRUE(disk->set_len(pages * P));
  std::vector<uint8_t> buf(P);
  for (uint64_t p = 0; p < pages; ++p) {
    fill(buf, p, 0);
    ASSERT_TRUE(disk->write(p * P, buf));
  }
  const uint64_t budget = 48 * P;
  PagedCachedFile file(std::move(disk), P, budget);

  // A failure in one thread ends the loops of the others at their next iteration.
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> reads{0};
  auto reader = [&](unsigned seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 4000 && !failed; ++i) {
      const uint64_t page = rng() % STABLE_PAGES;
      auto r = file.read(page * P, P, ReadHint::Committed);
      if (!r || !intact(**r, page, nullptr)) failed = true;
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  };

  // Needs no lock: only the writer thread touches it until the join. Zero matches the preloaded
  // version.
  std::vector<uint64_t> versions(WRITER_PAGES, 0);
  auto writer = [&] {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 3000 && !failed; ++i) {
      const uint64_t k = rng() % WRITER_PAGES;
      const uint64_t page = STABLE_PAGES + k;
      {
        // About one checkout in four discards the old contents; fill rewrites the whole page
        // either way.
        auto w = file.write(page * P, P, rng() % 4 == 0);
        if (!w) {
          failed = true;
          break;
        }
        fill(w->mem_mut(), page, ++versions[k]);
      }  // the page goes back to the write buffer
      // The probe may pick the page just written, and a MaybeDirty read of a page still checked
      // out is fatal, hence the scope above.
      const uint64_t probe = STABLE_PAGES + rng() % WRITER_PAGES;
      auto r = file.read(probe * P, P, ReadHint::MaybeDirty);
      uint64_t v = 0;
      if (!r || !intact(**r, probe, &v) || v != versions[probe - STABLE_PAGES]) failed = true;
      if (i % 50 == 49) file.mark_committed_pages_buffered();  // a non-durable commit
      if (i % 200 == 199 && !file.flush()) failed = true;     // a durable one
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(writer);
  for (unsigned t = 0; t < 7; ++t) threads.emplace_back(reader, 1000 + t);
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed.load());
  // A reader that stopped early would leave the total below 28000.
  EXPECT_EQ(reads.load(), 7u * 4000u);

  ASSERT_TRUE(file.flush());
  EXPECT_LE(file.read_cache_bytes() + file.write_buffer_bytes(), budget);
  for (uint64_t k = 0; k < WRITER_PAGES; ++k) {
    // Bypasses the caches, so this proves the latest versions reached the backend.
    auto r = file.read_direct((STABLE_PAGES + k) * P, P);
    ASSERT_TRUE(r);
    uint64_t v = 0;
    ASSERT_TRUE(intact(*r, STABLE_PAGES + k, &v));
    EXPECT_EQ(v, versions[k]) << "page " << k;
  }
}

TEST(PagedCachedFileConcurrent, ReadersAcrossStripesWithInvalidation) {
  auto disk = std::make_unique<InMemoryBackend>();
  const uint64_t pages = 600;
  ASSERT_TRUE(disk->set_len(pages * P));
  std::vector<uint8_t> buf(P);
  for (uint64_t p = 0; p < pages; ++p) {
    fill(buf, p, 0);
    ASSERT_TRUE(disk->write(p * P, buf));
  }
  PagedCachedFile file(std::move(disk), P, 64 * P);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 3000 && !failed; ++i) {
        // 131 consecutive pages fall in 131 different stripes, so 600 pages put four or five in
        // each.
        const uint64_t page = rng() % pages;
        if (t == 0 && i % 10 == 0) {
          file.invalidate_cache(page * P, P);
          continue;
        }
        auto r = file.read(page * P, P, ReadHint::Committed);
        if (!r || !intact(**r, page, nullptr)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  // Allows 72 pages: the budget of 64 plus one per thread.
  EXPECT_LE(file.read_cache_bytes(), 64 * P + 8 * P);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
