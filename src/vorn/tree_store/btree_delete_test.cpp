// Single-key deletion: a named fixture for every rebalancing arm (leaf merge and redistribution, a sibling with a
// single large value, a dropped leaf, branch merge and redistribution in the worked example, a collapsed child,
// root collapse), the under-fill boundary at 4096-byte pages, the in-place guard, and model runs down to the
// empty tree with the structural check after every operation.
#include <cstring>

#include <gtest/gtest.h>

#include "vorn/testing/btree_check.hpp"
#include "vorn/testing/btree_delete_model.hpp"
#include "vorn/testing/test_values.hpp"
#include "vorn/testing/tree_db.hpp"

namespace vorn::tree_store {
namespace {

using vorn::testing::random_bytes;
using testing::Blob;
using testing::TreeChecker;
using testing::TreeDb;

Blob k64(uint64_t v) {
  auto a = keys::U64::encode(v);
  return Blob(a.begin(), a.end());
}

template <class K, class V>
testing::TreeReport check(TreeDb& db, const BtreeMutOf<K, V>& tree) {
  TreeChecker<K, V> checker(*db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, true);
  auto report = checker.check(tree.root());
  EXPECT_TRUE(report) << report.error();
  return report ? *report : testing::TreeReport{};
}

// Counts taken by one call.
template <class F>
DeletionArmCounts arms_of(F&& f) {
  const DeletionArmCounts before = deletion_arm_counts();
  f();
  const DeletionArmCounts& a = deletion_arm_counts();
  return DeletionArmCounts{a.removed_leaf - before.removed_leaf,
                           a.leaf_merge - before.leaf_merge,
                           a.leaf_redistribute - before.leaf_redistribute,
                           a.leaf_beside_large - before.leaf_beside_large,
                           a.branch_merge - before.branch_merge,
                           a.branch_redistribute - before.branch_redistribute,
                           a.collapsed_merge - before.collapsed_merge,
                           a.collapsed_redistribute - before.collapsed_redistribute,
                           a.branch_underfilled - before.branch_underfilled,
                           a.root_collapse - before.root_collapse,
                           a.leaf_merge_in_place - before.leaf_merge_in_place,
                           a.parent_shrunk_in_place - before.parent_shrunk_in_place};
}

// u64 keys with 56-byte values at 4096-byte pages: a leaf of n pairs needs 4 + 64n bytes, so 63 fit, 21 are
// under-filled (1348 < 1365) and 22 are not (1412). Keys 0..n-1 appended in order give one full leaf of 0..62
// and a second leaf with the rest.
struct TwoLeaves {
  using Tree = BtreeMutOf<keys::U64, keys::FixedBytes<56>>;
  explicit TwoLeaves(uint64_t n) {
    Tree t(std::nullopt, db.ctx(), db.freed());
    for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(t.insert(k64(i), Blob(56, uint8_t(i))));
    auto root = t.finalize_dirty_checksums();
    EXPECT_TRUE(root && db.commit(*root));
    tree = std::make_unique<Tree>(*root, db.ctx(), db.freed());
    auto report = check(db, *tree);
    EXPECT_EQ(report.leaves, 2u);
    for (uint64_t i = 0; i < n; ++i) model.push_back(i);
  }
  void remove(uint64_t k) {
    auto r = tree->remove(k64(k));
    ASSERT_TRUE(r && *r) << k;
    EXPECT_EQ((*r)->bytes()[0], uint8_t(k));
    std::erase(model, k);
  }
  void expect_content() {
    auto report = check(db, *tree);
    ASSERT_EQ(report.pairs.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(report.pairs[i].first, k64(model[i]));
      EXPECT_EQ(report.pairs[i].second, Blob(56, uint8_t(model[i])));
    }
  }
  // Commits the tree as it stands and goes on in a new transaction.
  void commit() {
    auto root = tree->finalize_dirty_checksums();
    ASSERT_TRUE(root && db.commit(*root));
    tree = std::make_unique<Tree>(*root, db.ctx(), db.freed());
  }
  // Every byte of the page past its used length is zero.
  void expect_zero_tail(PageNumber number) {
    auto page = db.mem()->get_page(number, ReadHint::MaybeDirty);
    ASSERT_TRUE(page);
    const Bytes bytes = page->memory();
    const uint64_t used = LeafAccessor(bytes, tree->types().key_width, tree->types().value_width).total_length();
    ASSERT_LE(used, bytes.size());
    for (uint64_t i = used; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << used;
  }
  TreeDb db{4096};
  std::unique_ptr<Tree> tree;
  std::vector<uint64_t> model;
};

TEST(BtreeDeleteArms, UnderfilledLastLeafRedistributesWithItsLeftSibling) {
  TwoLeaves t(100);
  for (uint64_t k = 99; k >= 85; --k) t.remove(k);  // the second leaf keeps 22 pairs: still filled enough
  auto arms = arms_of([&] { t.remove(84); });       // 21 left: under-filled; 63 + 21 do not fit one leaf
  EXPECT_EQ(arms.leaf_redistribute, 1u);
  EXPECT_EQ(arms.leaf_merge, 0u);
  EXPECT_EQ(arms.root_collapse, 0u);
  EXPECT_EQ(check(t.db, *t.tree).leaves, 2u);
  t.expect_content();
}

TEST(BtreeDeleteArms, UnderfilledLeafMergesAndTheRootCollapses) {
  TwoLeaves t(100);
  for (uint64_t k = 0; k <= 40; ++k) t.remove(k);   // first leaf: 22 pairs
  for (uint64_t k = 99; k >= 85; --k) t.remove(k);  // second leaf: 22 pairs
  auto arms = arms_of([&] { t.remove(84); });
  EXPECT_EQ(arms.leaf_merge, 1u);
  EXPECT_EQ(arms.root_collapse, 1u);
  auto report = check(t.db, *t.tree);
  EXPECT_EQ(report.depth, 1u);
  EXPECT_EQ(report.entries, 43u);
  EXPECT_EQ(t.tree->root()->checksum, DEFERRED_CHECKSUM);
  t.expect_content();
}

TEST(BtreeDeleteArms, UnderfilledFirstChildMergesWithItsRightSibling) {
  TwoLeaves t(100);
  for (uint64_t k = 99; k >= 85; --k) t.remove(k);
  for (uint64_t k = 0; k < 41; ++k) t.remove(k);
  auto arms = arms_of([&] { t.remove(41); });  // first leaf: 21 left, merged in front of the second's 22
  EXPECT_EQ(arms.leaf_merge, 1u);
  EXPECT_EQ(arms.root_collapse, 1u);
  t.expect_content();
}

// A merge whose surviving sibling this transaction already wrote is written over the sibling's page, which then
// stands for both; a committed sibling is never written over. Both leaves hold 22 pairs before the last removal
// leaves one of them with 21 (under-filled), and 43 fit one leaf.
TEST(BtreeDeleteArms, MergeIntoASiblingOfThisTransactionKeepsItsPage) {
  struct Case {
    const char* name;
    bool underfilled_is_first;  // else the second leaf comes back under-filled and merges into the first
    bool commit_sibling;        // commit after the sibling was thinned: it is committed when the merge comes
  };
  for (const Case& c : {Case{"into the left sibling", false, false}, Case{"into the right sibling", true, false},
                        Case{"left sibling committed", false, true}, Case{"right sibling committed", true, true}}) {
    SCOPED_TRACE(c.name);
    TwoLeaves t(100);
    auto thin_first = [&] {
      for (uint64_t k = 0; k <= 40; ++k) t.remove(k);  // 22 pairs left
    };
    auto thin_second = [&] {
      for (uint64_t k = 99; k >= 85; --k) t.remove(k);  // 22 pairs left
    };
    if (c.underfilled_is_first) thin_second();
    else thin_first();
    if (c.commit_sibling) t.commit();
    if (c.underfilled_is_first) thin_first();
    else thin_second();
    const auto before = check(t.db, *t.tree);
    ASSERT_EQ(before.pages.size(), 3u);
    const PageNumber sibling = before.pages[c.underfilled_is_first ? 2 : 1];
    auto arms = arms_of([&] { t.remove(c.underfilled_is_first ? 41 : 84); });
    EXPECT_EQ(arms.leaf_merge, 1u);
    EXPECT_EQ(arms.leaf_merge_in_place, c.commit_sibling ? 0u : 1u);
    EXPECT_EQ(arms.root_collapse, 1u);
    const auto after = check(t.db, *t.tree);
    EXPECT_EQ(after.depth, 1u);
    EXPECT_EQ(after.entries, 43u);
    EXPECT_EQ(t.tree->root()->root == sibling, !c.commit_sibling);
    t.expect_zero_tail(t.tree->root()->root);
    t.expect_content();
    t.commit();
    t.expect_content();
    // The merged leaf goes on losing pairs in place and can be emptied.
    while (!t.model.empty()) t.remove(t.model.back());
    EXPECT_FALSE(t.tree->root());
  }
}

// The first removal from a committed leaf writes a copy without the pair: what the builder would write, with the
// rest of the page zero; the committed page is left as it was for the last commit's readers.
TEST(BtreeDeleteArms, FirstRemovalFromACommittedLeafCopiesIt) {
  for (uint64_t k : {uint64_t{0}, uint64_t{30}, uint64_t{62}}) {
    SCOPED_TRACE(k);
    TwoLeaves t(100);
    const auto before = check(t.db, *t.tree);
    const PageNumber committed = before.pages[1];
    t.remove(k);
    const auto after = check(t.db, *t.tree);
    EXPECT_NE(after.pages[1], committed);
    EXPECT_EQ(after.used_bytes, before.used_bytes - 64);
    t.expect_zero_tail(after.pages[1]);
    t.expect_content();
    auto old = Btree::open(t.tree->types(), t.db.committed_root(), ReadHint::Committed, nullptr, t.db.mem());
    ASSERT_TRUE(old);
    auto still = old->get(k64(k));
    ASSERT_TRUE(still && *still);
    EXPECT_EQ((*still)->bytes()[0], uint8_t(k));
    t.commit();
    t.expect_content();
  }
}

// A merge under a parent branch of this transaction that stays filled enough shrinks the parent where it lies:
// same page, one child and one key less. 64 full leaves of 63 pairs under the root (a branch of 2048 bytes);
// leaf i holds keys 63i .. 63i + 62.
TEST(BtreeDeleteArms, MergeShrinksAParentOfThisTransactionInPlace) {
  for (uint64_t pair : {uint64_t{0}, uint64_t{31}, uint64_t{62}}) {  // leaf pair + 1 merges into leaf `pair`
    SCOPED_TRACE(pair);
    TreeDb db(4096);
    using Tree = BtreeMutOf<keys::U64, keys::FixedBytes<56>>;
    const uint64_t n = 64 * 63;
    std::vector<uint64_t> model;
    {
      Tree t(std::nullopt, db.ctx(), db.freed());
      for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(t.insert(k64(i), Blob(56, uint8_t(i))));
      auto root = t.finalize_dirty_checksums();
      ASSERT_TRUE(root && db.commit(*root));
    }
    Tree tree(db.committed_root(), db.ctx(), db.freed());
    ASSERT_EQ(check(db, tree).leaves, 64u);
    auto remove = [&](uint64_t k) {
      auto r = tree.remove(k64(k));
      ASSERT_TRUE(r && *r) << k;
    };
    // An under-filled leaf merges with its left neighbour (the first leaf with its right one).
    const uint64_t left = 63 * pair, right = 63 * (pair + 1);
    for (uint64_t k = left; k < left + 41; ++k) remove(k);     // the left leaf keeps 22 pairs
    for (uint64_t k = right; k < right + 41; ++k) remove(k);  // the right leaf keeps 22 pairs
    const PageNumber root = tree.root()->root;                // a copy made by the first removal
    EXPECT_TRUE(db.pages().uncommitted(root));
    auto arms = arms_of([&] { remove(right + 41); });  // 21 left: merged into the left leaf
    EXPECT_EQ(arms.leaf_merge_in_place, 1u);
    EXPECT_EQ(arms.parent_shrunk_in_place, 1u);
    EXPECT_EQ(tree.root()->root, root);
    auto report = check(db, tree);
    EXPECT_EQ(report.leaves, 63u);
    EXPECT_EQ(report.entries, n - 83);
    for (uint64_t i = 0; i < n; ++i) {
      const bool removed = (i >= left && i < left + 41) || (i >= right && i <= right + 41);
      auto got = tree.get(k64(i));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->has_value(), !removed) << i;
    }
    auto final_root = tree.finalize_dirty_checksums();
    ASSERT_TRUE(final_root && db.commit(*final_root));
    Tree reopened(db.committed_root(), db.ctx(), db.freed());
    EXPECT_EQ(check(db, reopened).entries, n - 83);
  }
}

TEST(BtreeDeleteArms, LeafLosingItsOnlyPairIsDropped) {
  TwoLeaves t(64);  // the second leaf holds key 63 alone
  auto arms = arms_of([&] { t.remove(63); });
  EXPECT_EQ(arms.removed_leaf, 1u);
  EXPECT_EQ(arms.root_collapse, 1u);
  EXPECT_EQ(check(t.db, *t.tree).depth, 1u);
  t.expect_content();
  // Down to the last entry, then the tree is empty.
  while (!t.model.empty()) t.remove(t.model.back());
  EXPECT_FALSE(t.tree->root());
}

TEST(BtreeDeleteArms, SiblingHoldingOneLargeValueIsLeftAlone) {
  TreeDb db(4096);
  BtreeMutOf<keys::U64, keys::ByteString> tree(std::nullopt, db.ctx(), db.freed());
  ASSERT_TRUE(tree.insert(k64(0), Blob(5000, 7)));  // a leaf of its own, two pages long
  // Small pairs need 4 + 112n bytes: 13 are filled enough (1460), 12 are not (1348).
  for (uint64_t k = 1; k <= 20; ++k) ASSERT_TRUE(tree.insert(k64(k), Blob(100, uint8_t(k))));
  ASSERT_EQ(check(db, tree).leaves, 2u);
  const PageNumber large = check(db, tree).pages[1];
  for (uint64_t k = 20; k >= 14; --k) ASSERT_TRUE(tree.remove(k64(k)));
  auto arms = arms_of([&] { ASSERT_TRUE(tree.remove(k64(13))); });
  EXPECT_EQ(arms.leaf_beside_large, 1u);
  EXPECT_EQ(arms.leaf_merge + arms.leaf_redistribute, 0u);
  auto report = check(db, tree);
  EXPECT_EQ(report.leaves, 2u);
  EXPECT_EQ(report.pages[1], large);
  EXPECT_EQ(report.entries, 13u);
}

// The under-fill boundary: a root leaf of this transaction keeps its page (the pair leaves in place when the
// guard is released) at 1365 bytes, and is rewritten as a new page at 1364.
TEST(BtreeDeleteBoundary, LeafAt1364IsUnderfilledAnd1365IsNot) {
  for (auto [second, underfilled] : {std::pair<size_t, bool>{668, true}, {669, false}}) {
    SCOPED_TRACE(second);
    TreeDb db(4096);
    BtreeMutOf<keys::U64, keys::ByteString> tree(std::nullopt, db.ctx(), db.freed());
    ASSERT_TRUE(tree.insert(k64(1), Blob(668, 1)));
    ASSERT_TRUE(tree.insert(k64(2), Blob(second, 2)));
    ASSERT_TRUE(tree.insert(k64(3), Blob(10, 3)));
    const PageNumber before = tree.root()->root;
    // Left: 4 + 2 * (4 + 8) + 668 + second bytes.
    auto removed = tree.remove(k64(3));
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ(Blob((*removed)->bytes().begin(), (*removed)->bytes().end()), Blob(10, 3));
    EXPECT_EQ((*removed)->removes_on_release(), !underfilled);
    if (!underfilled) {
      EXPECT_EQ(tree.root()->root, before);
    }
    removed->reset();
    auto report = check(db, tree);
    EXPECT_EQ(report.entries, 2u);
    EXPECT_EQ(report.used_bytes, 1364u + !underfilled);
  }
}

struct Helper {
  explicit Helper(uint32_t page_size) : db(page_size) {}
  DeleteHelper helper() {
    return DeleteHelper(tree_types<keys::ByteString, keys::ByteString>(), root, db.ctx()->allocator(), freed,
                                                            db.ctx()->tracker(), db.ctx()->edits());
  }
  BranchBuilder builder(size_t children) {
    return BranchBuilder(db.ctx()->allocator(), db.ctx()->tracker(), children, std::nullopt);
  }
  // A branch page of this transaction with the given children and keys.
  PageNumber branch(const std::vector<PageNumber>& children, const std::vector<Blob>& keys) {
    BranchBuilder b = builder(children.size());
    for (const PageNumber& c : children) b.push_child(c, 5);
    for (const Blob& k : keys) b.push_key(Bytes(k));
    auto built = std::move(b).build();
    EXPECT_TRUE(built);
    return built->get_page_number();
  }
  struct Read {
    std::vector<PageNumber> children;
    std::vector<Blob> keys;
  };
  Read read(PageNumber p) {
    auto page = db.mem()->get_page(p, ReadHint::MaybeDirty);
    EXPECT_TRUE(page);
    BranchAccessor acc(page->memory(), std::nullopt);
    Read r;
    for (uint64_t i = 0; i <= acc.num_keys(); ++i) r.children.push_back(*acc.child_page(i));
    for (uint64_t i = 0; i < acc.num_keys(); ++i) r.keys.emplace_back(acc.key(i)->begin(), acc.key(i)->end());
    return r;
  }
  std::expected<DeletionResult, StorageError> apply(PageNumber parent, uint64_t c, DeletionResult child) {
    auto page = db.ctx()->allocator().get_page(parent, ReadHint::MaybeDirty);
    EXPECT_TRUE(page);
    BranchAccessor acc(page->memory(), std::nullopt);
    return helper().apply_child_deletion_result(std::move(*page), acc, c, std::move(child));
  }
  TreeDb db;
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> freed;
};

TEST(BtreeDeleteBoundary, BranchAt1364IsUnderfilledAnd1365IsNot) {
  Helper h(4096);
  // One variable-width key: 32 + 28 + key bytes.
  for (auto [len, underfilled] : {std::pair<size_t, bool>{1304, true}, {1305, false}}) {
    BranchBuilder b = h.builder(2);
    Blob key(len, 'k');
    b.push_child(PageNumber{0, 40, 0}, 1);
    b.push_key(Bytes(key));
    b.push_child(PageNumber{0, 41, 0}, 2);
    auto r = h.helper().finalize_branch_builder(std::move(b));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::holds_alternative<deletion::UnderfilledBranch>(*r), underfilled) << len;
    EXPECT_EQ(std::holds_alternative<deletion::KeptPage>(*r), !underfilled) << len;
  }
  BranchBuilder one = h.builder(1);
  one.push_child(PageNumber{0, 42, 0}, 77);
  auto r = h.helper().finalize_branch_builder(std::move(one));
  ASSERT_TRUE(r);
  auto* c = std::get_if<deletion::CollapsedBranch>(&*r);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->page_number, (PageNumber{0, 42, 0}));
  EXPECT_EQ(c->checksum, 77u);
}

// The worked example: parent C0 | 10 | C1 | 20 | C2; C0 comes back under-filled with children a, b and key 5;
// C1 holds x, y, z with keys 12, 15. Keys are two digits padded to `pad` bytes.
struct WorkedExample {
  explicit WorkedExample(size_t pad) : pad(pad), h(512) {
    for (uint32_t i = 0; i < 8; ++i) leaf.push_back(PageNumber{0, 900 + i, 0});
    c1 = h.branch({x(), y(), z()}, {key(12), key(15)});
    c0 = PageNumber{0, 950, 0};
    c2 = PageNumber{0, 951, 0};
    parent = h.branch({c0, c1, c2}, {key(10), key(20)});
  }
  Blob key(int n) const {
    Blob k(pad, 'x');
    k[0] = uint8_t('0' + n / 10);
    k[1] = uint8_t('0' + n % 10);
    return k;
  }
  PageNumber a() const { return leaf[0]; }
  PageNumber b() const { return leaf[1]; }
  PageNumber x() const { return leaf[2]; }
  PageNumber y() const { return leaf[3]; }
  PageNumber z() const { return leaf[4]; }
  size_t pad;
  Helper h;
  std::vector<PageNumber> leaf;
  PageNumber c0, c1, c2, parent;
};

TEST(BtreeDeleteArms, WorkedExampleMergesIntoOneBranch) {
  WorkedExample ex(2);
  deletion::UnderfilledBranch under{{ChildRef{ex.a(), 1}, ChildRef{ex.b(), 2}}, {ex.key(5)}};
  DeletionArmCounts arms;
  std::expected<DeletionResult, StorageError> r;
  arms = arms_of([&] { r = ex.h.apply(ex.parent, 0, std::move(under)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(arms.branch_merge, 1u);
  // Parent: combined | 20 | C2, far under a third of a page: handed up unwritten.
  auto* up = std::get_if<deletion::UnderfilledBranch>(&*r);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->children.size(), 2u);
  EXPECT_EQ(up->children[1], (ChildRef{ex.c2, 5}));
  EXPECT_EQ(up->children[0].checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(up->keys, (std::vector<Blob>{ex.key(20)}));
  auto combined = ex.h.read(up->children[0].page);
  EXPECT_EQ(combined.children, (std::vector<PageNumber>{ex.a(), ex.b(), ex.x(), ex.y(), ex.z()}));
  EXPECT_EQ(combined.keys, (std::vector<Blob>{ex.key(5), ex.key(10), ex.key(12), ex.key(15)}));
  // The sibling and the parent were this transaction's pages: freed at once, nothing queued.
  EXPECT_TRUE(ex.h.freed.empty());
  EXPECT_FALSE(ex.h.db.pages().uncommitted(ex.c1));
  EXPECT_FALSE(ex.h.db.pages().uncommitted(ex.parent));
}

TEST(BtreeDeleteArms, WorkedExampleSplitsTheCombinedBranch) {
  WorkedExample ex(152);  // 32 + 28 * 4 + 4 * 152 = 752 bytes do not fit a 512-byte page
  deletion::UnderfilledBranch under{{ChildRef{ex.a(), 1}, ChildRef{ex.b(), 2}}, {ex.key(5)}};
  std::expected<DeletionResult, StorageError> r;
  auto arms = arms_of([&] { r = ex.h.apply(ex.parent, 0, std::move(under)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(arms.branch_redistribute, 1u);
  auto* kept = std::get_if<deletion::KeptPage>(&*r);
  ASSERT_TRUE(kept);
  auto parent = ex.h.read(kept->page_number);
  ASSERT_EQ(parent.children.size(), 3u);
  EXPECT_EQ(parent.children[2], ex.c2);
  EXPECT_EQ(parent.keys, (std::vector<Blob>{ex.key(12), ex.key(20)}));
  auto left = ex.h.read(parent.children[0]);
  auto right = ex.h.read(parent.children[1]);
  EXPECT_EQ(left.children, (std::vector<PageNumber>{ex.a(), ex.b(), ex.x()}));
  EXPECT_EQ(left.keys, (std::vector<Blob>{ex.key(5), ex.key(10)}));
  EXPECT_EQ(right.children, (std::vector<PageNumber>{ex.y(), ex.z()}));
  EXPECT_EQ(right.keys, (std::vector<Blob>{ex.key(15)}));
}

TEST(BtreeDeleteArms, WorkedExampleLastChildJoinsItsLeftSibling) {
  WorkedExample ex(2);
  const PageNumber p{0, 960, 0}, q{0, 961, 0};
  deletion::UnderfilledBranch under{{ChildRef{p, 1}, ChildRef{q, 2}}, {ex.key(25)}};
  auto r = ex.h.apply(ex.parent, 2, std::move(under));
  ASSERT_TRUE(r);
  auto* up = std::get_if<deletion::UnderfilledBranch>(&*r);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->children.size(), 2u);
  EXPECT_EQ(up->children[0], (ChildRef{ex.c0, 5}));
  EXPECT_EQ(up->keys, (std::vector<Blob>{ex.key(10)}));  // no key after the combined node
  auto combined = ex.h.read(up->children[1].page);
  EXPECT_EQ(combined.children, (std::vector<PageNumber>{ex.x(), ex.y(), ex.z(), p, q}));
  EXPECT_EQ(combined.keys, (std::vector<Blob>{ex.key(12), ex.key(15), ex.key(20), ex.key(25)}));
}

TEST(BtreeDeleteArms, CollapsedChildFoldsIntoItsSiblingAndThePairCollapses) {
  Helper h(512);
  auto k = [](const char* s) { return Blob(s, s + std::strlen(s)); };
  const PageNumber a{0, 900, 0}, x{0, 901, 0}, y{0, 902, 0};
  const PageNumber c1 = h.branch({x, y}, {k("30")});
  const PageNumber parent = h.branch({PageNumber{0, 950, 0}, c1}, {k("20")});
  std::expected<DeletionResult, StorageError> r;
  auto arms = arms_of([&] { r = h.apply(parent, 0, deletion::CollapsedBranch{a, 44}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(arms.collapsed_merge, 1u);
  auto* collapsed = std::get_if<deletion::CollapsedBranch>(&*r);
  ASSERT_TRUE(collapsed);
  EXPECT_EQ(collapsed->checksum, DEFERRED_CHECKSUM);
  auto combined = h.read(collapsed->page_number);
  EXPECT_EQ(combined.children, (std::vector<PageNumber>{a, x, y}));
  EXPECT_EQ(combined.keys, (std::vector<Blob>{k("20"), k("30")}));
}

TEST(BtreeDelete, AbsentKeysEmptyTreesAndRewritesWithoutInPlace) {
  TreeDb db(512);
  BtreeMutOf<keys::U64, keys::ByteString> tree(std::nullopt, db.ctx(), db.freed());
  auto none = tree.remove(k64(1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (uint64_t i = 0; i < 200; i += 2) ASSERT_TRUE(tree.insert(k64(i), Blob(20, uint8_t(i))));
  const auto before = tree.root();
  auto absent = tree.remove(k64(51));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(tree.root(), before);
  // Forbidding in-place edits rewrites even this transaction's leaf; the guard then removes nothing.
  auto gone = tree.delete_key(k64(50), false);
  ASSERT_TRUE(gone && *gone);
  EXPECT_FALSE((*gone)->removes_on_release());
  EXPECT_EQ((*gone)->bytes()[0], 50u);
  gone->reset();
  auto report = check(db, tree);
  EXPECT_EQ(report.entries, 99u);
}

struct ModelCase {
  const char* name;
  std::string (*run)(const testing::DeleteModelConfig&, uint64_t&);
  std::function<Blob(std::mt19937_64&)> key;
  std::function<Blob(std::mt19937_64&)> value;
};

TEST(BtreeDeleteModel, MixedRunsDownToEmptyHitEveryArm) {
  const ModelCase cases[] = {
      {"u64 -> fixed 8", &testing::run_delete_model<keys::U64, keys::FixedBytes<8>>,
       [](std::mt19937_64& rng) { return k64(rng() % 5000); },
       [](std::mt19937_64& rng) { return random_bytes(rng, 8); }},
      {"bytes -> bytes", &testing::run_delete_model<keys::ByteString, keys::ByteString>,
       [](std::mt19937_64& rng) { return random_bytes(rng, 1 + rng() % 40, 4); },
       [](std::mt19937_64& rng) { return random_bytes(rng, rng() % 30 == 0 ? 700 : rng() % 50); }},
      {"fixed 120 -> unit", &testing::run_delete_model<keys::FixedBytes<120>, keys::Unit>,
       // Separators as long as the keys: branches of two to four children, and a branch of one key is not
       // under-filled (176 bytes), so children collapse below the root.
       [](std::mt19937_64& rng) { return random_bytes(rng, 120, 3); },
       [](std::mt19937_64&) { return Blob{}; }},
  };
  const DeletionArmCounts before = deletion_arm_counts();
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DeleteModelConfig cfg;
    cfg.page_size = 512;
    cfg.seed = 21;
    cfg.grow = 600;
    cfg.mixed = 600;
    cfg.commit_every = 250;
    cfg.key = c.key;
    cfg.value = c.value;
    uint64_t depth = 0;
    EXPECT_EQ(c.run(cfg, depth), "");
    EXPECT_GE(depth, 3u);
  }
  const DeletionArmCounts& a = deletion_arm_counts();
  EXPECT_GT(a.removed_leaf, before.removed_leaf);
  EXPECT_GT(a.leaf_merge, before.leaf_merge);
  EXPECT_GT(a.leaf_redistribute, before.leaf_redistribute);
  EXPECT_GT(a.leaf_beside_large, before.leaf_beside_large);
  EXPECT_GT(a.branch_merge, before.branch_merge);
  EXPECT_GT(a.branch_redistribute, before.branch_redistribute);
  EXPECT_GT(a.collapsed_merge + a.collapsed_redistribute, before.collapsed_merge + before.collapsed_redistribute);
  EXPECT_GT(a.branch_underfilled, before.branch_underfilled);
  EXPECT_GT(a.root_collapse, before.root_collapse);
  EXPECT_GT(a.leaf_merge_in_place, before.leaf_merge_in_place);
  EXPECT_GT(a.parent_shrunk_in_place, before.parent_shrunk_in_place);
}

}  // namespace
}  // namespace vorn::tree_store
