// Read-only trees over hand-built pages: lookups, the last entry, the page walk and checksum verification, with
// the depth limits at their boundaries, cycles, wrong checksums, unknown page types and failed reads.
#include <gtest/gtest.h>

#include "vorn/testing/tree_db.hpp"
#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/testing/test_values.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"
#include "vorn/tree_store/btree_leaf_builder.hpp"
#include "vorn/tree_store/btree_mut.hpp"
#include "vorn/tree_store/btree_tree.hpp"

namespace vorn::tree_store {
namespace {

using testing::bytes_of;
using vorn::testing::str;
using Blob = std::vector<uint8_t>;
using PlainTree = Btree;


// Writes pages straight into the transaction's buffer (unchecked), as a damaged file could hold them.
struct Pages {
  testing::TreeDb db{512};
  PageTracker tracker;

  PageMut fresh() {
    auto p = db.pages().allocate(db.page_size(), tracker);
    EXPECT_TRUE(p);
    return std::move(*p);
  }
  ChildRef leaf(std::vector<std::pair<Blob, Blob>> pairs) {
    PageMut page = fresh();
    uint64_t key_bytes = 0;
    for (auto& [k, v] : pairs) key_bytes += k.size();
    {
      RawLeafBuilder builder(page.memory_mut(), pairs.size(), std::nullopt, std::nullopt, key_bytes);
      for (auto& [k, v] : pairs) builder.append(k, v);
    }
    return ChildRef{page.get_page_number(), *leaf_checksum(page, std::nullopt, std::nullopt)};
  }
  // A branch with one key; `at` may name the page itself (its number is known before it is written).
  ChildRef branch(ChildRef left, Blob key, ChildRef right, std::optional<PageMut> page = std::nullopt) {
    PageMut p = page ? std::move(*page) : fresh();
    {
      RawBranchBuilder builder(p.memory_mut(), std::nullopt, 1, left);
      builder.write_nth_key(key, right, 0);
    }
    return ChildRef{p.get_page_number(), *branch_checksum(p, std::nullopt)};
  }
  // `pages` pages on the path: branches whose chain child (left or right) leads down to a leaf holding "a" (left
  // chains) or "z" (right chains); the other child of every branch is a leaf of its own.
  BtreeHeader chain(uint64_t pages, bool right) {
    ChildRef top = leaf({{bytes_of(right ? "z" : "a"), bytes_of("bottom")}});
    for (uint64_t i = 1; i < pages; ++i) {
      ChildRef other = leaf({{bytes_of(right ? "a" : "z"), bytes_of("other")}});
      top = right ? branch(other, bytes_of("m"), top) : branch(top, bytes_of("m"), other);
    }
    return BtreeHeader{top.page, top.checksum, 2};
  }
  PlainTree open(std::optional<BtreeHeader> root) {
    auto t = BtreeOf<keys::ByteString, keys::ByteString>::open(root, ReadHint::MaybeDirty, nullptr, db.mem());
    EXPECT_TRUE(t);
    return std::move(*t);
  }
  std::expected<bool, StorageError> verify(std::optional<BtreeHeader> root) {
    return RawBtree(root, std::nullopt, std::nullopt, db.mem()).verify_checksum();
  }
};

TEST(ReadOnlyTree, EmptyTree) {
  Pages p;
  PlainTree t = p.open(std::nullopt);
  EXPECT_FALSE(*t.get(bytes_of("a")));
  EXPECT_FALSE(*t.last());
  int visits = 0;
  EXPECT_TRUE(t.visit_all_pages([&](PagePath) -> std::expected<void, StorageError> {
    ++visits;
    return {};
  }));
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(p.verify(std::nullopt), true);
}

TEST(ReadOnlyTree, SingleLeafAndTwoLevels) {
  Pages p;
  ChildRef l = p.leaf({{bytes_of("a"), bytes_of("1")}, {bytes_of("c"), bytes_of("3")}});
  ChildRef r = p.leaf({{bytes_of("k"), bytes_of("11")}, {bytes_of("q"), bytes_of("17")}});
  ChildRef root = p.branch(l, bytes_of("c"), r);
  PlainTree single = p.open(BtreeHeader{l.page, l.checksum, 2});
  std::vector<std::vector<PageNumber>> paths;
  auto record = [&](PagePath path) -> std::expected<void, StorageError> {
    paths.emplace_back(path.begin(), path.end());
    return {};
  };
  ASSERT_TRUE(single.visit_all_pages(record));
  EXPECT_EQ(paths, (std::vector<std::vector<PageNumber>>{{l.page}}));

  PlainTree t = p.open(BtreeHeader{root.page, root.checksum, 4});
  for (auto [key, want] : {std::pair{"a", "1"}, {"c", "3"}, {"k", "11"}, {"q", "17"}, {"b", ""}, {"z", ""}}) {
    auto got = t.get(bytes_of(key));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value() ? str((*got)->bytes()) : "", want) << key;
  }
  auto last = t.last();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(str((*last)->first.bytes()), "q");
  EXPECT_EQ(str((*last)->second.bytes()), "17");
  paths.clear();
  ASSERT_TRUE(t.visit_all_pages(record));
  EXPECT_EQ(paths, (std::vector<std::vector<PageNumber>>{{root.page}, {root.page, l.page}, {root.page, r.page}}));
  EXPECT_EQ(p.verify(BtreeHeader{root.page, root.checksum, 4}), true);
  // A visitor's error ends the walk.
  int seen = 0;
  auto stop = t.visit_all_pages([&](PagePath) -> std::expected<void, StorageError> {
    if (++seen == 2) return std::unexpected(StorageError::corrupted("stop"));
    return {};
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(seen, 2);
}

// Lookups, walks and verification read paths of 128 pages and refuse 129; the last-entry descent goes one further.
TEST(ReadOnlyTree, DepthLimitBoundaries) {
  Pages p;
  for (uint64_t pages : {128u, 129u}) {
    SCOPED_TRACE(pages);
    const BtreeHeader root = p.chain(pages, false);
    PlainTree t = p.open(root);
    auto got = t.get(bytes_of("a"));
    uint64_t chain_paths = 0;
    auto walk = t.visit_all_pages([&](PagePath path) -> std::expected<void, StorageError> {
      if (path.size() == chain_paths + 1) ++chain_paths;
      return {};
    });
    if (pages == 128) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(str((*got)->bytes()), "bottom");
      EXPECT_TRUE(walk);
      auto v = p.verify(root);
      ASSERT_TRUE(v) << v.error().to_string();
      EXPECT_TRUE(*v);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "DB corrupted: Btree exceeded maximum depth");
      ASSERT_FALSE(walk);
      EXPECT_EQ(walk.error().corrupted_text(), "Btree exceeded maximum depth");
      EXPECT_EQ(chain_paths, 128u);
      EXPECT_EQ(p.verify(root), false);
    }
    auto ctx = std::make_shared<WriteContext>(
        std::make_shared<TransactionPageAllocator>(std::shared_ptr<page_store::PageAllocator>(&p.db.pages(), [](auto*) {})),
        p.db.mem());
    BtreeMutOf<keys::ByteString, keys::ByteString> writable(root, ctx, std::make_shared<FreedPageList>());
    auto inserted = writable.insert(bytes_of("a"), bytes_of("new"));
    EXPECT_EQ(inserted.has_value(), pages == 128);
  }
  for (uint64_t pages : {129u, 130u}) {
    SCOPED_TRACE(pages);
    PlainTree t = p.open(p.chain(pages, true));
    auto last = t.last();
    if (pages == 129) {
      ASSERT_TRUE(last && *last);
      EXPECT_EQ(str((*last)->first.bytes()), "z");
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().corrupted_text(), "Btree exceeded maximum depth");
    }
  }
}

// A branch listing itself or an ancestor as a child: the walk stops with an error, verification says false, and
// a lookup down the loop ends at the depth limit.
TEST(ReadOnlyTree, CyclesEndWalksAndVerification) {
  Pages p;
  ChildRef leaf = p.leaf({{bytes_of("z"), bytes_of("1")}});
  struct Case {
    const char* name;
    bool through_ancestor;
  };
  for (Case c : {Case{"self", false}, Case{"ancestor", true}}) {
    SCOPED_TRACE(c.name);
    PageMut top_page = p.fresh();
    const PageNumber top = top_page.get_page_number();
    ChildRef loop{top, 0};
    if (c.through_ancestor) loop = p.branch(ChildRef{top, 0}, bytes_of("m"), leaf);
    ChildRef root = p.branch(loop, bytes_of("m"), leaf, std::move(top_page));
    PlainTree t = p.open(BtreeHeader{root.page, root.checksum, 1});
    uint64_t visits = 0;
    auto walk = t.visit_all_pages([&](PagePath) -> std::expected<void, StorageError> {
      ++visits;
      return {};
    });
    ASSERT_FALSE(walk);
    EXPECT_EQ(walk.error().to_string(), "DB corrupted: Cycle detected in Btree pages");
    EXPECT_EQ(visits, c.through_ancestor ? 2u : 1u);
    EXPECT_EQ(p.verify(BtreeHeader{root.page, root.checksum, 1}), false);
    auto got = t.get(bytes_of("a"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().corrupted_text(), "Btree exceeded maximum depth");
    // An insertion down the loop ends at the depth limit too, and poisons its transaction.
    auto ctx = std::make_shared<WriteContext>(
        std::make_shared<TransactionPageAllocator>(std::shared_ptr<page_store::PageAllocator>(&p.db.pages(), [](auto*) {})),
        p.db.mem());
    BtreeMutOf<keys::ByteString, keys::ByteString> writable(BtreeHeader{root.page, root.checksum, 1}, ctx,
                                                          std::make_shared<FreedPageList>());
    auto inserted = writable.insert(bytes_of("a"), bytes_of("v"));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().corrupted_text(), "Btree exceeded maximum depth");
    EXPECT_TRUE(ctx->poisoned());
  }
}

TEST(ReadOnlyTree, DamageSeenByVerification) {
  Pages p;
  ChildRef l = p.leaf({{bytes_of("a"), bytes_of("1")}});
  ChildRef r = p.leaf({{bytes_of("x"), bytes_of("2")}});
  // A stored checksum that does not match the child: false; lookups do not look at checksums.
  ChildRef wrong = p.branch(ChildRef{l.page, l.checksum + 1}, bytes_of("a"), r);
  EXPECT_EQ(p.verify(BtreeHeader{wrong.page, wrong.checksum, 2}), false);
  EXPECT_EQ(p.verify(BtreeHeader{wrong.page, wrong.checksum + 1, 2}), false);
  auto got = p.open(BtreeHeader{wrong.page, wrong.checksum, 2}).get(bytes_of("a"));
  ASSERT_TRUE(got && *got);

  // A child of an unknown page type: false for verification, corruption for the walk and the lookup.
  PageNumber odd;
  {
    PageMut page = p.fresh();
    page.memory_mut()[0] = 9;
    odd = page.get_page_number();
  }
  ChildRef unknown = p.branch(ChildRef{odd, 0}, bytes_of("a"), r);
  const BtreeHeader with_unknown{unknown.page, unknown.checksum, 2};
  EXPECT_EQ(p.verify(with_unknown), false);
  PlainTree t = p.open(with_unknown);
  auto walk = t.visit_all_pages([](PagePath) -> std::expected<void, StorageError> { return {}; });
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().kind(), StorageError::Corrupted);
  auto lookup = t.get(bytes_of("a"));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().kind(), StorageError::Corrupted);

  // A child that cannot be read at all: the read's error, not false.
  ChildRef far = p.branch(ChildRef{PageNumber{7, 0, 0}, 0}, bytes_of("a"), r);
  auto failed = p.verify(BtreeHeader{far.page, far.checksum, 2});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StorageError::Corrupted);
}

TEST(ReadOnlyTree, BudgetIsTheLayoutsDataPages) {
  page_store::DatabaseLayout layout;
  layout.full_region_layout = page_store::RegionLayout{64, 1, 512};
  layout.num_full_regions = 2;
  layout.trailing_region = page_store::RegionLayout{5, 1, 512};
  EXPECT_EQ(data_page_budget(layout, 512), 133u);
}

}  // namespace
}  // namespace vorn::tree_store
