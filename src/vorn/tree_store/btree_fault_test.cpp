// Faults injected into every page allocation (and every writable reopening) of an insertion workload in turn:
// the failing operation errors, the transaction is poisoned and refuses further work and the commit, and after
// rollback the last committed tree is intact, verifies, and holds exactly the pages the allocators count.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "vorn/testing/btree_check.hpp"
#include "vorn/testing/tree_db.hpp"

namespace vorn::tree_store {
namespace {

using testing::Blob;
using testing::FaultingPageAllocator;
using testing::PageOp;
using testing::TreeChecker;
using testing::TreeDb;
using Tree = BtreeMutOf<keys::ByteString, keys::ByteString>;

Blob key_of(uint64_t i) {
  std::string s = "key-" + std::to_string(i * 7919 % 1000);
  return Blob(s.begin(), s.end());
}
Blob value_of(uint64_t i, size_t len) { return Blob(len, uint8_t(i)); }

// New keys, replacements of equal and of other lengths, and values large enough for multi-page leaves.
std::expected<void, StorageError> workload(Tree& tree, uint64_t round) {
  std::mt19937_64 rng(round);
  for (uint64_t i = 0; i < 120; ++i) {
    const uint64_t k = rng() % 300;
    const size_t len = rng() % 25 == 0 ? 700 : 10 + rng() % 3 * 10;
    if (auto r = tree.insert(key_of(k), value_of(i, len)); !r) return std::unexpected(r.error());
  }
  return {};
}

struct Committed {
  std::map<Blob, Blob> pairs;
  std::optional<BtreeHeader> root;
};

void expect_committed_intact(TreeDb& db, const Committed& c) {
  ASSERT_EQ(db.committed_root(), c.root);
  EXPECT_EQ(RawBtree(c.root, std::nullopt, std::nullopt, db.mem()).verify_checksum(), true);
  TreeChecker<keys::ByteString, keys::ByteString> checker(
      *db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, true);
  auto report = checker.check(c.root);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->deferred, 0u);
  EXPECT_EQ(db.allocated_base_pages(), report->base_pages);
  ASSERT_EQ(report->pairs.size(), c.pairs.size());
  size_t i = 0;
  for (const auto& [k, v] : c.pairs) {
    EXPECT_EQ(report->pairs[i].first, k);
    EXPECT_EQ(report->pairs[i].second, v);
    ++i;
  }
}

// Builds and commits a first tree of a few hundred pairs over a small page size, so the workload copies
// committed pages, edits its own in place, splits leaves and branches and grows new roots.
Committed commit_base(TreeDb& db) {
  Committed c;
  Tree tree(std::nullopt, db.ctx(), db.freed());
  EXPECT_TRUE(workload(tree, 1000));
  auto root = tree.finalize_dirty_checksums();
  EXPECT_TRUE(root);
  EXPECT_TRUE(db.commit(*root));
  c.root = *root;
  TreeChecker<keys::ByteString, keys::ByteString> checker(
      *db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, true);
  auto report = checker.check(c.root);
  EXPECT_TRUE(report);
  for (auto& [k, v] : report->pairs) c.pairs.emplace(k, v);
  return c;
}

void fault_every_index(PageOp op) {
  TreeDb db(512);
  const Committed base = commit_base(db);
  uint64_t faults = 0;
  for (uint64_t index = 0;; ++index) {
    SCOPED_TRACE(index);
    db.faults().fail_at(op, index);
    Tree tree(base.root, db.ctx(), db.freed());
    auto r = workload(tree, 7);
    if (!db.faults().injected()) {
      ASSERT_TRUE(r) << r.error().to_string();
      break;  // the workload needs fewer calls than this index
    }
    ++faults;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Io);
    EXPECT_TRUE(db.ctx()->poisoned());
    // Refused from now on: further mutation, reads, the checksum pass and the commit.
    auto again = tree.insert(key_of(1), value_of(1, 5));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), StorageError::PreviousIo);
    EXPECT_FALSE(tree.get(key_of(1)));
    auto fin = tree.finalize_dirty_checksums();
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().kind(), StorageError::PreviousIo);
    auto commit = db.commit(tree.root());
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().kind(), CommitError::TransactionPoisoned);
    db.rollback();
    expect_committed_intact(db, base);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(faults, 10u);
  // A transaction after all those rollbacks still works and commits.
  db.rollback();
  Tree tree(base.root, db.ctx(), db.freed());
  auto done = workload(tree, 7);
  ASSERT_TRUE(done) << done.error().to_string();
  auto root = tree.finalize_dirty_checksums();
  ASSERT_TRUE(root);
  ASSERT_TRUE(db.commit(*root));
  EXPECT_EQ(RawBtree(*root, std::nullopt, std::nullopt, db.mem()).verify_checksum(), true);
}

TEST(BtreeFaults, EveryAllocation) { fault_every_index(PageOp::Allocate); }
TEST(BtreeFaults, EveryWritableReopening) { fault_every_index(PageOp::GetPageMut); }
TEST(BtreeFaults, EveryPageRead) { fault_every_index(PageOp::GetPage); }

// The first failure of the checksum pass poisons too; the committed tree survives the rollback.
TEST(BtreeFaults, FailedChecksumPassPoisons) {
  TreeDb db(512);
  const Committed base = commit_base(db);
  Tree tree(base.root, db.ctx(), db.freed());
  ASSERT_TRUE(workload(tree, 3));
  db.faults().fail_at(PageOp::GetPageMut, 2);
  auto fin = tree.finalize_dirty_checksums();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().kind(), StorageError::Io);
  EXPECT_FALSE(db.commit(tree.root()));
  db.rollback();
  expect_committed_intact(db, base);
}

// Refusing an oversized pair touches nothing, so it leaves the transaction usable.
TEST(BtreeFaults, ValueTooLargeDoesNotPoison) {
  TreeDb db(512);
  Tree tree(std::nullopt, db.ctx(), db.freed());
  ASSERT_TRUE(tree.insert(key_of(1), value_of(1, 10)));
  const auto before = tree.root();
  const uint64_t huge = max_node_bytes(512);
  auto r = tree.insert(key_of(2), Blob(huge, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::ValueTooLarge);
  EXPECT_EQ(tree.root(), before);
  EXPECT_FALSE(db.ctx()->poisoned());
  ASSERT_TRUE(tree.insert(key_of(2), value_of(2, 10)));
  auto root = tree.finalize_dirty_checksums();
  ASSERT_TRUE(root);
  EXPECT_TRUE(db.commit(*root));
}

}  // namespace
}  // namespace vorn::tree_store
