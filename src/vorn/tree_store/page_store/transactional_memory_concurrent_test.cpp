// Readers take snapshots and read their root pages while one writer allocates, writes and commits.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"
#include "vorn/testing/page_size.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::P64;

TEST(TransactionalMemoryConcurrent, SnapshotsStayReadableDuringCommits) {
  auto opened = TransactionalMemory::open(std::make_unique<InMemoryBackend>(), true, P64, 64 * P64, 32 * P64);
  ASSERT_TRUE(opened);
  auto mem = *opened;
  mem->load_empty_allocator_state();
  ASSERT_TRUE(mem->begin_writable());

  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> checked{0};
  std::thread writer([&] {
    for (uint64_t id = 1; id <= 300 && !failed; ++id) {
      PageAllocator alloc(mem, AllocationPolicy::Normal);
      PageTracker tracker;
      auto page = alloc.allocate(P64, tracker);
      if (!page) {
        failed = true;
        break;
      }
      auto bytes = page->memory_mut();
      std::memset(bytes.data(), static_cast<int>(id), bytes.size());
      std::memcpy(bytes.data(), &id, sizeof id);
      const BtreeHeader root{page->get_page_number(), hash128_with_seed(bytes, 0), id};
      page = std::unexpected(StorageError::unreachable("returned"));
      auto committed = id % 3 == 0 ? mem->non_durable_commit(root, std::nullopt, {id}, alloc.take_allocated_since_commit())
                                   : mem->commit(root, std::nullopt, {id}, id % 2 == 0, ShrinkPolicy::Never);
      if (!committed) failed = true;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 7; ++t) {
    readers.emplace_back([&] {
      while (!done && !failed) {
        const Snapshot s = mem->latest_committed_snapshot();
        if (!s.data_root) continue;
        auto page = mem->get_page(s.data_root->root, ReadHint::Committed);
        if (!page || hash128_with_seed(page->memory(), 0) != s.data_root->checksum) failed = true;
        checked.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(mem->get_last_committed_transaction_id().value, 300u);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
