// Insertion paths one by one on the real page store: first leaf, in-place edits of the transaction's own pages,
// copy-on-write of committed pages, appends, single large values, root splits, the commit-time operations and
// the dirty-checksum pass.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "vorn/testing/btree_check.hpp"
#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/testing/test_values.hpp"
#include "vorn/tree_store/btree_extract_if.hpp"
#include "vorn/testing/tree_db.hpp"

namespace vorn::tree_store {
namespace {

using testing::bytes_of;
using vorn::testing::str;
using testing::Blob;
using testing::PageOp;
using testing::TreeDb;
using Tree = BtreeMutOf<keys::ByteString, keys::ByteString>;
using U64Tree = BtreeMutOf<keys::U64, keys::FixedBytes<8>>;

Blob u64(uint64_t v) {
  auto a = keys::U64::encode(v);
  return Blob(a.begin(), a.end());
}

std::string old_of(const std::expected<std::optional<AccessGuard>, StorageError>& r) {
  EXPECT_TRUE(r);
  return r && *r ? str((**r).bytes()) : "<none>";
}

std::vector<PageNumber> freed(TreeDb& db) {
  std::lock_guard g(db.freed()->mutex);
  return db.freed()->pages;
}

Blob page_bytes(TreeDb& db, PageNumber p) {
  auto page = db.mem()->get_page(p, ReadHint::MaybeDirty);
  EXPECT_TRUE(page);
  return Blob(page->memory().begin(), page->memory().end());
}

template <class T>
BtreeHeader commit(TreeDb& db, T& tree) {
  auto root = tree.finalize_dirty_checksums();
  EXPECT_TRUE(root && *root);
  EXPECT_TRUE(db.commit(*root));
  return **root;
}

TEST(BtreeInsert, FirstLeafThenInPlaceEdits) {
  TreeDb db;
  Tree t(std::nullopt, db.ctx(), db.freed());
  EXPECT_EQ(old_of(t.insert(bytes_of("k"), bytes_of("v1"))), "<none>");
  const BtreeHeader first = *t.root();
  EXPECT_EQ(first.checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(first.length, 1u);
  EXPECT_TRUE(db.pages().uncommitted(first.root));
  // Replacing and adding in the transaction's own leaf edits it where it lies.
  EXPECT_EQ(old_of(t.insert(bytes_of("k"), bytes_of("v2"))), "v1");
  EXPECT_EQ(old_of(t.insert(bytes_of("j"), bytes_of("x"))), "<none>");
  EXPECT_EQ(old_of(t.insert(bytes_of("k"), bytes_of("longer value"))), "v2");
  EXPECT_EQ(*t.root(), (BtreeHeader{first.root, DEFERRED_CHECKSUM, 2}));
  EXPECT_EQ(db.faults().calls(PageOp::Allocate), 1u);
  EXPECT_EQ(old_of(t.get(bytes_of("k"))), "longer value");
  EXPECT_EQ(old_of(t.get(bytes_of("j"))), "x");
  EXPECT_EQ(old_of(t.get(bytes_of("a"))), "<none>");
  EXPECT_TRUE(freed(db).empty());
}

TEST(BtreeInsert, CommittedLeafIsCopiedNotEdited) {
  TreeDb db;
  Tree t(std::nullopt, db.ctx(), db.freed());
  ASSERT_TRUE(t.insert(bytes_of("a"), bytes_of("111")));
  ASSERT_TRUE(t.insert(bytes_of("b"), bytes_of("222")));
  const BtreeHeader c1 = commit(db, t);
  const Blob before = page_bytes(db, c1.root);

  // Equal length: a byte-for-byte copy of the same size, patched at the value; the old page is queued.
  Tree t2(c1, db.ctx(), db.freed());
  {
    auto old = t2.insert(bytes_of("a"), bytes_of("333"));
    EXPECT_EQ(old_of(old), "111");
    const BtreeHeader r2 = *t2.root();
    EXPECT_NE(r2.root, c1.root);
    EXPECT_EQ(r2.root.page_order, c1.root.page_order);
    EXPECT_EQ(r2.length, 2u);
    EXPECT_EQ(freed(db), std::vector<PageNumber>{c1.root});
    EXPECT_EQ(page_bytes(db, c1.root), before);
    Blob after = page_bytes(db, r2.root);
    size_t differ = 0;
    for (size_t i = 0; i < after.size(); ++i) differ += after[i] != before[i];
    EXPECT_EQ(differ, 3u);  // exactly the value's three bytes
  }
  const BtreeHeader c2 = commit(db, t2);

  // Another length: rebuilt; the old page is queued and the old value stays readable through the guard.
  Tree t3(c2, db.ctx(), db.freed());
  auto old3 = t3.insert(bytes_of("b"), bytes_of("22222"));
  EXPECT_EQ(old_of(old3), "222");
  EXPECT_NE(t3.root()->root, c2.root);
  EXPECT_EQ(freed(db), std::vector<PageNumber>{c2.root});
  EXPECT_EQ(old_of(t3.get(bytes_of("b"))), "22222");
}

TEST(BtreeInsert, RebuiltOwnLeafIsFreedAtOnceAndTheOldValueSurvives) {
  TreeDb db(512);
  Tree t(std::nullopt, db.ctx(), db.freed());
  ASSERT_TRUE(t.insert(bytes_of("a"), Blob(200, 'a')));
  ASSERT_TRUE(t.insert(bytes_of("b"), Blob(200, 'b')));
  const uint64_t allocated = db.allocated_base_pages();
  auto old = t.insert(bytes_of("a"), Blob(300, 'c'));  // no longer fits the 512-byte page: rebuilt and split
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(str((**old).bytes()), std::string(200, 'a'));
  EXPECT_EQ(page_bytes(db, t.root()->root)[0], BRANCH);  // the new root may reuse the released leaf's place
  EXPECT_EQ(db.allocated_base_pages(), allocated - 1 + 3);  // two leaves and a root branch replace the leaf
  EXPECT_TRUE(freed(db).empty());
}

// Ascending keys fill every leaf but the last and start a new one; the root splits into a branch with one key.
TEST(BtreeInsert, AscendingAppendsFillLeavesAndSplitTheRoot) {
  TreeDb db;
  U64Tree t(std::nullopt, db.ctx(), db.freed());
  auto root_is_leaf = [&] { return db.mem()->get_page(t.root()->root, ReadHint::MaybeDirty)->memory()[0] == LEAF; };
  uint64_t i = 0;
  do {
    ASSERT_TRUE(t.insert(u64(i), u64(i * 3)));
    ++i;
  } while (root_is_leaf());
  {
    auto root = db.mem()->get_page(t.root()->root, ReadHint::MaybeDirty);
    BranchAccessor branch(root->memory(), 8);
    EXPECT_EQ(branch.num_keys(), 1u);
    EXPECT_EQ(t.root()->checksum, DEFERRED_CHECKSUM);
    EXPECT_EQ(t.root()->length, i);
  }
  for (; i < 5000; ++i) ASSERT_TRUE(t.insert(u64(i), u64(i * 3)));
  const BtreeHeader root = commit(db, t);
  EXPECT_EQ(RawBtree(root, 8, 8, db.mem()).verify_checksum(), true);
  // Walk the leaves: all but the last are full, and each branch key is the last key of the leaf left of it.
  std::vector<PageNumber> leaves;
  ASSERT_TRUE(t.visit_all_pages([&](PagePath path) -> std::expected<void, StorageError> {
    auto page = db.mem()->get_page(path.back(), ReadHint::MaybeDirty);
    if (page->memory()[0] == LEAF) leaves.push_back(path.back());
    return {};
  }));
  ASSERT_GE(leaves.size(), 19u);
  for (size_t j = 0; j + 1 < leaves.size(); ++j) {
    auto page = db.mem()->get_page(leaves[j], ReadHint::MaybeDirty);
    LeafAccessor leaf(page->memory(), 8, 8);
    EXPECT_TRUE(leaf_split_required(leaf.num_pairs() + 1, leaf.length_of_pairs(0, leaf.num_pairs()) + 16, 8, 8,
                                    db.page_size()))
        << j;
  }
  testing::TreeChecker<keys::U64, keys::FixedBytes<8>> checker(
      *db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, false);
  auto report = checker.check(root);
  ASSERT_TRUE(report) << report.error();
  EXPECT_GT(double(report->used_bytes) / double(report->leaf_capacity), 0.95);
}

// Ascending keys leave every branch off the rightmost path holding all but one of the keys a page can take, on
// every level: a full rightmost branch that gains a key at its end hands only its last key on.
TEST(BtreeInsert, AscendingAppendsLeaveFullBranches) {
  TreeDb db(512);
  U64Tree t(std::nullopt, db.ctx(), db.freed());
  constexpr uint64_t n = 20000;
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(t.insert(u64(i), u64(i * 3)));
  const BtreeHeader root = commit(db, t);
  std::map<size_t, std::vector<uint64_t>> keys_by_depth;  // branch key counts per level, left to right
  ASSERT_TRUE(t.visit_all_pages([&](PagePath path) -> std::expected<void, StorageError> {
    auto page = db.mem()->get_page(path.back(), ReadHint::MaybeDirty);
    if (page->memory()[0] == BRANCH) keys_by_depth[path.size()].push_back(BranchAccessor(page->memory(), 8).num_keys());
    return {};
  }));
  ASSERT_GE(keys_by_depth.size(), 3u);  // the root and at least two levels of branches below it
  uint64_t most = 0;                    // the most 8-byte keys a branch page of 512 bytes holds
  while (branch_needed_size(most + 1, 8 * (most + 1), 8) <= db.page_size()) ++most;
  for (const auto& [depth, counts] : keys_by_depth) {
    SCOPED_TRACE(depth);
    for (size_t j = 0; j + 1 < counts.size(); ++j) EXPECT_EQ(counts[j], most - 1) << j;
  }
  testing::TreeChecker<keys::U64, keys::FixedBytes<8>> checker(
      *db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, false);
  auto report = checker.check(root);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->entries, n);
  for (uint64_t i = 0; i < n; i += 997) EXPECT_EQ(old_of(t.get(u64(i))), str(u64(i * 3)));
}

// A leaf whose one value reaches the page size is never rewritten for a neighbour key.
TEST(BtreeInsert, SingleLargeValueGetsNeighbourLeaves) {
  TreeDb db;
  Tree t(std::nullopt, db.ctx(), db.freed());
  ASSERT_TRUE(t.insert(bytes_of("m"), Blob(2 * 4096, 'm')));
  const BtreeHeader big = commit(db, t);
  ASSERT_EQ(big.root.page_order, 2);
  Tree t2(big, db.ctx(), db.freed());
  ASSERT_TRUE(t2.insert(bytes_of("a"), bytes_of("left")));
  auto root = db.mem()->get_page(t2.root()->root, ReadHint::MaybeDirty);
  ASSERT_EQ(root->memory()[0], BRANCH);
  BranchAccessor branch(root->memory(), std::nullopt);
  EXPECT_EQ(branch.child_page(1), big.root);
  EXPECT_EQ(branch.child_checksum(1), big.checksum);
  EXPECT_EQ(str(*branch.key(0)), "a");
  ASSERT_TRUE(t2.insert(bytes_of("z"), bytes_of("right")));
  EXPECT_TRUE(freed(db).empty());
  const BtreeHeader r = commit(db, t2);
  for (auto [k, v] : {std::pair{"a", "left"}, {"z", "right"}}) EXPECT_EQ(old_of(t2.get(bytes_of(k))), v);
  EXPECT_EQ(RawBtree(r, std::nullopt, std::nullopt, db.mem()).verify_checksum(), true);
  EXPECT_EQ(r.length, 3u);
}

// A key above every other goes straight into the last leaf after an earlier append left it there: no page is read
// on the way down, and only a leaf without room takes the full insertion.
TEST(BtreeInsert, RisingKeysGoStraightToTheLastLeaf) {
  TreeDb db;
  U64Tree t(std::nullopt, db.ctx(), db.freed());
  uint64_t full_insertions = 0;
  for (uint64_t i = 0; i < 3000; ++i) {
    const uint64_t reads = db.faults().calls(PageOp::GetPage);
    ASSERT_TRUE(t.insert(u64(i), u64(i * 3)));
    full_insertions += db.faults().calls(PageOp::GetPage) != reads;
  }
  // 4096-byte leaves take 255 pairs of 16 bytes: the first insertion and one per new leaf descend the tree.
  EXPECT_GE(full_insertions, 3000u / 255);
  EXPECT_LE(full_insertions, 3000u / 255 + 2);
  const BtreeHeader root = commit(db, t);
  testing::TreeChecker<keys::U64, keys::FixedBytes<8>> checker(
      *db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, false);
  auto report = checker.check(root);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->entries, 3000u);
  for (uint64_t i = 0; i < 3000; i += 101) EXPECT_EQ(old_of(t.get(u64(i))), str(u64(i * 3)));
}

// Rising keys mixed with every other change that can move, refill or replace the last leaf, checked against a
// map and the structural check after each step: a hint left by one append must never outlive such a change.
TEST(BtreeInsert, RisingKeysMixedWithOtherChangesMatchTheModel) {
  enum class Step { Append, Below, ReplaceLast, RemoveLast, RemoveBelow, LargeLast, Extract, Commit, Guard };
  const std::vector<Step> cycle = {Step::Append, Step::Append, Step::Below,      Step::Append,     Step::ReplaceLast,
                                   Step::Append, Step::RemoveLast, Step::Append, Step::RemoveBelow, Step::Append,
                                   Step::LargeLast, Step::Append, Step::Extract,  Step::Append,     Step::Guard,
                                   Step::Append, Step::Commit};
  for (const uint32_t page_size : {512u, 4096u}) {
    SCOPED_TRACE(page_size);
    TreeDb db(page_size);
    std::optional<BtreeHeader> committed;
    auto t = std::make_unique<Tree>(std::nullopt, db.ctx(), db.freed());
    std::map<std::string, std::string> model;
    std::mt19937_64 rng(7);
    uint64_t next = 1000;  // rising keys are "k" + a 6-digit counter; smaller keys reuse counters below it
    auto key_of = [](uint64_t n) { return "k" + std::to_string(100000 + n); };
    auto value_of = [&](size_t len) { return std::string(len, char('a' + rng() % 26)); };
    for (size_t s = 0; s < 40 * cycle.size(); ++s) {
      const Step step = cycle[s % cycle.size()];
      SCOPED_TRACE(s);
      switch (step) {
        case Step::Append:
          for (int j = 0; j < 30; ++j) {
            const std::string k = key_of(next++), v = value_of(1 + rng() % 40);
            ASSERT_TRUE(t->insert(bytes_of(k), bytes_of(v)));
            model[k] = v;
          }
          break;
        case Step::Below: {
          const std::string k = key_of(rng() % next) + "x", v = value_of(rng() % 20);
          ASSERT_TRUE(t->insert(bytes_of(k), bytes_of(v)));
          model[k] = v;
          break;
        }
        case Step::ReplaceLast: {
          const std::string k = model.rbegin()->first, v = value_of(60);
          ASSERT_TRUE(t->insert(bytes_of(k), bytes_of(v)));
          model[k] = v;
          break;
        }
        case Step::RemoveLast: {
          const std::string k = model.rbegin()->first;
          ASSERT_EQ(old_of(t->remove(bytes_of(k))), model[k]);
          model.erase(k);
          break;
        }
        case Step::RemoveBelow: {
          auto it = model.lower_bound(key_of(rng() % next));
          if (it == model.end()) break;
          ASSERT_EQ(old_of(t->remove(bytes_of(it->first))), it->second);
          model.erase(it);
          break;
        }
        case Step::LargeLast: {
          const std::string k = key_of(next++), v = value_of(2 * page_size);
          ASSERT_TRUE(t->insert(bytes_of(k), bytes_of(v)));
          model[k] = v;
          break;
        }
        case Step::Extract: {
          // Removes the last few keys through the tree's root record, as mutable cursors do.
          const std::string from = key_of(next - 5);
          auto extract = extract_if::extract_from_if(static_cast<BtreeMut&>(*t), Bound::included(bytes_of(from)),
                                                     Bound::unbounded(), [](Bytes, Bytes) { return true; });
          for (;;) {
            auto removed = extract.next();
            ASSERT_TRUE(removed);
            if (!*removed) break;
          }
          model.erase(model.lower_bound(from), model.end());
          break;
        }
        case Step::Guard: {
          // A reserved value written through its guard, then the next append lands in the same leaf.
          const std::string k = key_of(next++);
          {
            auto guard = t->insert_reserve(bytes_of(k), 4);
            ASSERT_TRUE(guard);
            std::memcpy(guard->bytes_mut().data(), "rsvd", 4);
          }
          model[k] = "rsvd";
          break;
        }
        case Step::Commit: {
          committed = commit(db, *t);
          t = std::make_unique<Tree>(committed, db.ctx(), db.freed());
          break;
        }
      }
      testing::TreeChecker<keys::ByteString, keys::ByteString> checker(
          *db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, true);
      auto report = checker.check(*t->root());
      ASSERT_TRUE(report) << report.error();
      ASSERT_EQ(report->pairs.size(), model.size());
      size_t j = 0;
      for (const auto& [k, v] : model) {
        ASSERT_EQ(str(report->pairs[j].first), k);
        ASSERT_EQ(str(report->pairs[j].second), v) << k;
        ++j;
      }
    }
    for (const auto& [k, v] : model) ASSERT_EQ(old_of(t->get(bytes_of(k))), v) << k;
  }
}

Tree committed_tree(TreeDb& db, BtreeHeader& root, uint64_t n) {
  Tree t(std::nullopt, db.ctx(), db.freed());
  for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(t.insert(bytes_of("key" + std::to_string(1000 + i)), bytes_of("value-" + std::to_string(i))));
  root = commit(db, t);
  return Tree(root, db.ctx(), db.freed());
}

TEST(BtreeInsert, ForceUncommittedThenInPlaceOverwriteAllocatesNothing) {
  TreeDb db(512);
  BtreeHeader c;
  Tree t = committed_tree(db, c, 400);
  auto stored = t.force_uncommitted(bytes_of("key1200"), bytes_of("ignored"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(str(*stored), "value-200");
  auto added = t.force_uncommitted(bytes_of("key9999"), bytes_of("new"));
  ASSERT_TRUE(added);
  EXPECT_EQ(str(*added), "new");
  EXPECT_EQ(t.root()->length, 401u);
  const BtreeHeader before = *t.root();
  const auto queued = freed(db);
  const uint64_t allocations = db.faults().calls(PageOp::Allocate);
  ASSERT_TRUE(t.insert_inplace(bytes_of("key1200"), bytes_of("VALUE-200")));
  ASSERT_TRUE(t.insert_inplace(bytes_of("key9999"), bytes_of("n")));
  EXPECT_EQ(db.faults().calls(PageOp::Allocate), allocations);
  EXPECT_EQ(freed(db), queued);
  EXPECT_EQ(*t.root(), (BtreeHeader{before.root, DEFERRED_CHECKSUM, 401}));
  EXPECT_EQ(old_of(t.get(bytes_of("key1200"))), "VALUE-200");
  EXPECT_EQ(old_of(t.get(bytes_of("key9999"))), "n");
  const BtreeHeader r = commit(db, t);
  EXPECT_EQ(RawBtree(r, std::nullopt, std::nullopt, db.mem()).verify_checksum(), true);
}

// Leaves are only hashed by the checksum pass: it checks out (and so rewrites) branches alone.
TEST(BtreeInsert, ChecksumPassChecksOutBranchesOnly) {
  TreeDb db(512);
  Tree t(std::nullopt, db.ctx(), db.freed());
  for (uint64_t i = 0; i < 400; ++i)
    ASSERT_TRUE(t.insert(bytes_of("key" + std::to_string(i * 7919 % 1000)), bytes_of("value-" + std::to_string(i))));
  uint64_t leaves = 0, branches = 0;
  auto tree = t.read_tree();
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->visit_all_pages([&](PagePath path) -> std::expected<void, StorageError> {
    const Blob bytes = page_bytes(db, path.back());
    ++(bytes.at(0) == LEAF ? leaves : branches);
    return {};
  }));
  ASSERT_GT(leaves, 10u);
  ASSERT_GT(branches, 1u);
  const uint64_t before = db.faults().calls(PageOp::GetPageMut);
  auto r = t.finalize_dirty_checksums();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(db.faults().calls(PageOp::GetPageMut) - before, branches);
  EXPECT_EQ(RawBtree(*r, std::nullopt, std::nullopt, db.mem()).verify_checksum(), true);
}

TEST(BtreeInsert, ChecksumPassTouchesOnlyTheTransactionsPages) {
  TreeDb db(512);
  BtreeHeader c;
  Tree t = committed_tree(db, c, 400);
  // Untouched tree: the record comes back unchanged and no page is opened.
  auto same = t.finalize_dirty_checksums();
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, c);
  EXPECT_EQ(db.faults().calls(PageOp::GetPageMut), 0u);
  Tree empty(std::nullopt, db.ctx(), db.freed());
  auto none = empty.finalize_dirty_checksums();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const Blob root_before = page_bytes(db, c.root);
  ASSERT_TRUE(t.insert(bytes_of("key1000"), bytes_of("changed")));
  ASSERT_TRUE(t.insert(bytes_of("key1399"), bytes_of("changed too")));
  std::vector<PageNumber> dirty;
  UntypedBtreeMut view(t.root(), std::nullopt, std::nullopt, t.context());
  ASSERT_TRUE(view.dirty_leaf_visitor([&](LeafPageMut& leaf) -> std::expected<void, StorageError> {
    dirty.push_back(leaf.page().get_page_number());
    return {};
  }));
  ASSERT_EQ(dirty.size(), 2u);
  auto first = db.mem()->get_page(dirty[0], ReadHint::MaybeDirty);
  EXPECT_EQ(str(LeafAccessor(first->memory(), std::nullopt, std::nullopt).entry(0)->key), "key1000");

  auto r = t.finalize_dirty_checksums();
  ASSERT_TRUE(r && *r);
  EXPECT_NE((*r)->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(RawBtree(*r, std::nullopt, std::nullopt, db.mem()).verify_checksum(), true);
  // In the copied root only the two changed children's entries differ from the committed root.
  BranchAccessor old_root(root_before, std::nullopt);
  Blob now = page_bytes(db, (*r)->root);
  BranchAccessor new_root(now, std::nullopt);
  ASSERT_EQ(old_root.num_keys(), new_root.num_keys());
  size_t changed = 0;
  for (uint64_t i = 0; i <= old_root.num_keys(); ++i) {
    if (old_root.child_page(i) != new_root.child_page(i)) {
      ++changed;
      EXPECT_NE(old_root.child_checksum(i), new_root.child_checksum(i));
    } else {
      EXPECT_EQ(old_root.child_checksum(i), new_root.child_checksum(i));
    }
  }
  EXPECT_EQ(changed, 2u);
}

// A live write guard of a reserved value could still change its page: the checksum pass waits for it.
TEST(BtreeInsert, ReservedValueIsWrittenThroughItsGuard) {
  TreeDb db;
  Tree t(std::nullopt, db.ctx(), db.freed());
  ASSERT_TRUE(t.insert(bytes_of("a"), bytes_of("1")));
  {
    auto guard = t.insert_reserve(bytes_of("list"), 16);
    ASSERT_TRUE(guard);
    EXPECT_EQ(Blob(guard->bytes().begin(), guard->bytes().end()), Blob(16, 0));
    std::memcpy(guard->bytes_mut().data(), "0123456789abcdef", 16);
    auto refused = t.finalize_dirty_checksums();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Backend);
  }
  EXPECT_FALSE(db.ctx()->poisoned());
  EXPECT_EQ(old_of(t.get(bytes_of("list"))), "0123456789abcdef");
  auto r = t.finalize_dirty_checksums();
  ASSERT_TRUE(r);
  EXPECT_TRUE(db.commit(*r));
}

}  // namespace
}  // namespace vorn::tree_store
