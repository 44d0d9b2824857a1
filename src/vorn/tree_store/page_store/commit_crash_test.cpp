// Power cuts at every write of a run of commits: after reopening what was synced, the newest commit that
// reported success is there, nothing newer than the last attempt is, and the root page matches its checksum.
#include <cstring>

#include <gtest/gtest.h>

#include "vorn/testing/fault_backend.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::CrashBackend;
using vorn::testing::FaultyBackend;

constexpr uint64_t P = 4096;
constexpr uint64_t REGION = 64 * P;
constexpr uint64_t COMMITS = 8;

struct Outcome {
  uint64_t committed = 0;  // newest id whose commit returned success
  uint64_t attempted = 0;  // newest id a commit was started for
};

// Runs the workload on `disk`; writes after the cut fail, and so does everything after them.
Outcome run_workload(const std::shared_ptr<CrashBackend>& disk, std::optional<uint64_t> cut) {
  Outcome out;
  auto opened = TransactionalMemory::open(std::make_unique<FaultyBackend>(disk), true, P, REGION, 1 << 20);
  if (!opened) return out;
  auto mem = *opened;
  mem->load_empty_allocator_state();
  if (!mem->begin_writable()) return out;
  if (cut) disk->cut_after_writes(*cut);
  for (uint64_t id = 1; id <= COMMITS; ++id) {
    PageAllocator alloc(mem, AllocationPolicy::Normal);
    PageTracker tracker;
    auto page = alloc.allocate(P * (id % 3 == 0 ? 2 : 1), tracker);
    if (!page) return out;
    auto mem_bytes = page->memory_mut();
    std::memset(mem_bytes.data(), static_cast<int>(id), mem_bytes.size());
    std::memcpy(mem_bytes.data(), &id, sizeof id);
    const BtreeHeader root{page->get_page_number(), hash128_with_seed(mem_bytes, 0), id};
    page = std::unexpected(StorageError::unreachable("returned"));
    out.attempted = id;
    if (!mem->commit(root, std::nullopt, TransactionId{id}, id % 2 == 1, ShrinkPolicy::Never)) return out;
    out.committed = id;
  }
  return out;
}

TEST(CommitCrash, EveryCutKeepsTheNewestSuccessfulCommit) {
  auto probe = std::make_shared<CrashBackend>();
  const Outcome full = run_workload(probe, std::nullopt);
  ASSERT_EQ(full.committed, COMMITS);
  // Every write of the run, setup included: cuts past the workload's own writes simply let it finish.
  const uint64_t total_writes = probe->writes();
  ASSERT_GT(total_writes, COMMITS * 2);

  size_t cuts = 0;
  for (uint64_t cut = 0; cut <= total_writes; ++cut) {
    auto disk = std::make_shared<CrashBackend>();
    const Outcome o = run_workload(disk, cut);
    auto reopened = TransactionalMemory::open(std::make_unique<CrashBackend>(disk->durable_image()), false, P, REGION,
                                              1 << 20);
    ASSERT_TRUE(reopened) << "cut " << cut << ": " << reopened.error().message();
    auto mem = *reopened;
    const auto root = mem->get_data_root();
    const uint64_t visible = root ? root->length : 0;
    EXPECT_GE(visible, o.committed) << "cut " << cut << " lost a committed transaction";
    EXPECT_LE(visible, o.attempted) << "cut " << cut;
    EXPECT_EQ(mem->get_last_durable_transaction_id().value, visible) << "cut " << cut;
    if (root) {
      auto page = mem->get_page(root->root, ReadHint::Committed);
      ASSERT_TRUE(page) << "cut " << cut;
      EXPECT_EQ(hash128_with_seed(page->memory(), 0), root->checksum) << "cut " << cut << ": torn root page";
      uint64_t stamped = 0;
      std::memcpy(&stamped, page->memory().data(), sizeof stamped);
      EXPECT_EQ(stamped, visible) << "cut " << cut;
    }
    ++cuts;
  }
  EXPECT_EQ(cuts, total_writes + 1);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
