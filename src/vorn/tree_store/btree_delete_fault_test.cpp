// Faults injected into every page allocation, writable reopening and page read of a deletion delete_workload in turn:
// the failing removal errors, the write transaction is poisoned and refuses further work and the commit, and
// after rollback the committed tree is intact, verifies and holds exactly the pages the allocators count.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "vorn/testing/btree_check.hpp"
#include "vorn/testing/tree_db.hpp"

namespace vorn::tree_store {
namespace {

using testing::Blob;
using testing::PageOp;
using testing::TreeChecker;
using testing::TreeDb;
using DeleteFaultTree = BtreeMutOf<keys::ByteString, keys::ByteString>;

Blob delete_key_of(uint64_t i) {
  std::string s = "key-" + std::to_string(i * 7919 % 1000);
  return Blob(s.begin(), s.end());
}

struct DeleteFaultCommitted {
  std::map<Blob, Blob> pairs;
  std::optional<BtreeHeader> root;
};

testing::TreeReport checked(TreeDb& db, const std::optional<BtreeHeader>& root) {
  TreeChecker<keys::ByteString, keys::ByteString> checker(
      *db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, true);
  auto report = checker.check(root);
  EXPECT_TRUE(report) << report.error();
  return report ? *report : testing::TreeReport{};
}

// A committed tree of 400 pairs over 512-byte pages, some values several pages long.
DeleteFaultCommitted commit_delete_base(TreeDb& db) {
  DeleteFaultTree tree(std::nullopt, db.ctx(), db.freed());
  std::mt19937_64 rng(3);
  for (uint64_t i = 0; i < 400; ++i)
    EXPECT_TRUE(tree.insert(delete_key_of(i), Blob(rng() % 30 == 0 ? 900 : 8 + rng() % 40, uint8_t(i))));
  auto root = tree.finalize_dirty_checksums();
  EXPECT_TRUE(root && db.commit(*root));
  DeleteFaultCommitted c;
  c.root = *root;
  for (auto& [k, v] : checked(db, c.root).pairs) c.pairs.emplace(k, v);
  return c;
}

// Removes most keys, some twice and some absent, so committed pages are copied, this transaction's pages are
// edited in place, and every rebalancing arm runs.
std::expected<void, StorageError> delete_workload(DeleteFaultTree& tree) {
  std::mt19937_64 rng(9);
  for (uint64_t i = 0; i < 420; ++i) {
    auto r = tree.remove(delete_key_of(rng() % 460));
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

void fault_every_delete_index(PageOp op) {
  TreeDb db(512);
  const DeleteFaultCommitted base = commit_delete_base(db);
  uint64_t faults = 0;
  for (uint64_t index = 0;; ++index) {
    SCOPED_TRACE(index);
    db.faults().fail_at(op, index);
    DeleteFaultTree tree(base.root, db.ctx(), db.freed());
    auto r = delete_workload(tree);
    if (!db.faults().injected()) {
      ASSERT_TRUE(r) << r.error().to_string();
      break;
    }
    ++faults;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Io);
    EXPECT_TRUE(db.ctx()->poisoned());
    auto again = tree.remove(delete_key_of(1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), StorageError::PreviousIo);
    EXPECT_FALSE(tree.range(Bound::unbounded(), Bound::unbounded()));
    auto commit = db.commit(tree.root());
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().kind(), CommitError::TransactionPoisoned);
    db.rollback();
    ASSERT_EQ(db.committed_root(), base.root);
    EXPECT_EQ(RawBtree(base.root, std::nullopt, std::nullopt, db.mem()).verify_checksum(), true);
    auto report = checked(db, base.root);
    EXPECT_EQ(db.allocated_base_pages(), report.base_pages);
    ASSERT_EQ(report.pairs.size(), base.pairs.size());
    size_t i = 0;
    for (const auto& [k, v] : base.pairs) {
      EXPECT_EQ(report.pairs[i].first, k);
      EXPECT_EQ(report.pairs[i].second, v);
      ++i;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(faults, 5u);
  // After all those rollbacks the delete_workload still runs and commits.
  db.rollback();
  DeleteFaultTree tree(base.root, db.ctx(), db.freed());
  ASSERT_TRUE(delete_workload(tree));
  auto root = tree.finalize_dirty_checksums();
  ASSERT_TRUE(root);
  ASSERT_TRUE(db.commit(*root));
  EXPECT_EQ(RawBtree(*root, std::nullopt, std::nullopt, db.mem()).verify_checksum(), true);
}

TEST(BtreeDeleteFaults, EveryAllocation) { fault_every_delete_index(PageOp::Allocate); }
TEST(BtreeDeleteFaults, EveryWritableReopening) { fault_every_delete_index(PageOp::GetPageMut); }

TEST(BtreeDeleteFaults, EveryPageReadOfTheFirstRemovals) {
  TreeDb db(512);
  const DeleteFaultCommitted base = commit_delete_base(db);
  // Every read of a removal from a committed tree of depth three or more, including sibling reads.
  for (uint64_t index = 0; index < 40; ++index) {
    SCOPED_TRACE(index);
    db.faults().fail_at(PageOp::GetPage, index);
    DeleteFaultTree tree(base.root, db.ctx(), db.freed());
    std::expected<void, StorageError> r;
    for (uint64_t i = 0; i < 30 && r; ++i) {
      auto got = tree.remove(delete_key_of(i));
      if (!got) r = std::unexpected(got.error());
    }
    ASSERT_TRUE(db.faults().injected());
    ASSERT_FALSE(r);
    EXPECT_TRUE(db.ctx()->poisoned());
    db.rollback();
    ASSERT_EQ(db.committed_root(), base.root);
    EXPECT_EQ(db.allocated_base_pages(), checked(db, base.root).base_pages);
  }
}

}  // namespace
}  // namespace vorn::tree_store
