// Multimap collections: the inline/subtree transitions at the half-page boundary (51 values of 40 bytes inline,
// the 52nd makes a subtree, and back), a page walk that covers subtree pages, verification after commit, and
// damaged collection values reported as corruption.
#include <gtest/gtest.h>

#include <set>

#include "vorn/testing/btree_bulk_model.hpp"
#include "vorn/tree_store/btree_multimap.hpp"

namespace vorn::tree_store {
namespace {

using testing::Blob;
using Val = keys::FixedBytes<40>;
using Table = MultimapTable;

// Drives the set operations through a harness tree and compares results with expected sets, stored
// type bytes and page counts. Test values carry their number in big-endian order in the first
// eight bytes, so byte order equals numeric order and results can be checked by index. After a
// batch, `commit_and_check` finalizes, commits, reopens the tree and walks it. Because this
// replaces the tree object, the tests take a new table after a commit before they go on.
Blob value40(uint64_t i) {
  Blob v(40, 0);
  for (int j = 0; j < 8; ++j) v[j] = uint8_t(i >> (56 - 8 * j));
  v[39] = uint8_t(i * 7);
  return v;
}

struct Multimap {
  Multimap() : h(4096) {}
  // The table keeps a reference to the current `h.tree`, so it must not be used once
  // `commit_and_check` has replaced that tree.
  Table table() { return Table(*h.tree, multimap_value_types<Val>(), h.db.ctx(), h.db.freed()); }
  // Looks at the stored value directly in the outer tree, past the table. An absent key gives no
  // value; a present one must not be empty, since its first byte is read.
  std::optional<uint8_t> type_byte(uint64_t key) {
    auto got = h.tree->get(testing::encoded_key(key));
    EXPECT_TRUE(got);
    if (!*got) return std::nullopt;
    return (*got)->bytes()[0];
  }
  // Commits with the subtree checksum pass; every allocated page must be reachable through the walk.
  void commit_and_check() {
    // Must come before the commit, which takes the root record that this pass returns with its
    // final checksum.
    auto root = finalize_tree_and_subtree_checksums(h.tree->root(), keys::U64::fixed_width(), Val::fixed_width(),
                                                    *h.db.ctx());
    ASSERT_TRUE(root) << root.error().to_string();
    ASSERT_TRUE(h.db.commit(*root));
    h.tree = std::make_unique<BtreeMutOf<keys::U64, keys::ByteString>>(*root, h.db.ctx(), h.db.freed());
    UntypedMultiBtree multi(*root, keys::U64::fixed_width(), Val::fixed_width(), h.db.mem(), ReadHint::Committed);
    std::set<uint64_t> pages;
    uint64_t base = 0;
    ASSERT_TRUE(multi.visit_all_pages([&](PagePath p) -> std::expected<void, StorageError> {
      EXPECT_TRUE(pages.insert(p.back().to_u64()).second) << "page visited twice";
      // A page of order k covers 2^k base pages, so order 2 counts as 4. With no page visited
      // twice, an equal sum shows that the walk missed none.
      base += uint64_t{1} << p.back().page_order;
      return {};
    }));
    EXPECT_EQ(base, h.db.allocated_base_pages()) << "the walk must reach every page, subtree pages included";
    auto ok = multi.verify_checksum();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
  testing::BulkHarness<keys::U64, keys::ByteString> h;
};

TEST(Multimap, InlineUpToFiftyOneValuesThenSubtreeAndBack) {
  Multimap m;
  auto t = m.table();
  const Blob key = testing::encoded_key(5);
  // The values run from 50 down to 0, so each one after the first is spliced in at the front of
  // the image.
  for (uint64_t i = 0; i < 51; ++i) ASSERT_TRUE(*t.insert(key, value40(50 - i)));  // descending: sorted on insert
  EXPECT_EQ(m.type_byte(5), INLINE_COLLECTION);
  EXPECT_FALSE(*t.insert(key, value40(7))) << "a value already in the set";
  // The image would grow from 2044 to 2084 bytes, past the limit of 2048. The value 1000 sorts
  // after the others, so the first 51 results stay 0 to 50.
  ASSERT_TRUE(*t.insert(key, value40(1000)));
  EXPECT_EQ(m.type_byte(5), SUBTREE_COLLECTION);
  EXPECT_EQ((*m.h.tree->get(key))->bytes().size(), 33u);
  auto values = t.values(key);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 52u);
  for (uint64_t i = 0; i < 51; ++i) EXPECT_EQ((*values)[i], value40(i));
  m.commit_and_check();

  auto t2 = m.table();
  ASSERT_TRUE(*t2.remove(key, value40(1000)));
  EXPECT_EQ(m.type_byte(5), INLINE_COLLECTION) << "a 2044-byte root leaf goes back inline";
  EXPECT_FALSE(*t2.remove(key, value40(1000)));
  values = t2.values(key);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 51u);
  m.commit_and_check();
  auto t3 = m.table();
  // These removals stay inline; the last one empties the set and takes the key out of the outer
  // tree.
  for (uint64_t i = 0; i < 51; ++i) ASSERT_TRUE(*t3.remove(key, value40(i)));
  EXPECT_FALSE(m.type_byte(5)) << "an emptied set removes its key";
  m.commit_and_check();
}

TEST(Multimap, WalkCoversSubtreePagesAndVerificationPassesAfterCommit) {
  Multimap m;
  std::map<uint64_t, std::set<uint64_t>> model;
  std::mt19937_64 rng(3);
  for (int round = 0; round < 3; ++round) {
    auto t = m.table();
    for (int n = 0; n < 3000; ++n) {
      // Keys 0 to 7 draw from 2000 values and outgrow the inline form. The others draw from 30, at
      // most 4 + 30 * 40 = 1204 image bytes, and stay inline.
      const uint64_t k = rng() % 40, v = rng() % (k < 8 ? 2000 : 30);
      const bool fresh = model[k].insert(v).second;
      auto r = t.insert(testing::encoded_key(k), value40(v));
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, fresh);
    }
    for (int n = 0; n < 800; ++n) {
      const uint64_t k = rng() % 40, v = rng() % (k < 8 ? 2000 : 30);
      // Many draws name a value that is not in the set, so removals returning false are tested as
      // well. The lookup may also leave an empty set in the model.
      const bool present = model[k].erase(v) > 0;
      auto r = t.remove(testing::encoded_key(k), value40(v));
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, present);
    }
    m.commit_and_check();
  }
  auto t2 = m.table();
  uint64_t subtrees = 0;
  // A key whose model set is empty still passes, because `values` returns an empty list for an
  // absent key.
  for (const auto& [k, vs] : model) {
    auto values = t2.values(testing::encoded_key(k));
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), vs.size());
    size_t i = 0;
    for (uint64_t v : vs) EXPECT_EQ((*values)[i++], value40(v));
    if (m.type_byte(k) == SUBTREE_COLLECTION) ++subtrees;
  }
  // Eight keys have the wide value range: about 75 insertions a round for each, against about 20
  // removal attempts, keep them above 51 values.
  EXPECT_GE(subtrees, 8u);
}

TEST(Multimap, DamagedCollectionValuesAreCorruption) {
  // The first byte is the collection type and the rest its content. In the last case the image is
  // 1, 0, 9, 0: a leaf header that claims nine values with no bytes after it.
  const std::vector<std::pair<const char*, Blob>> cases = {
      {"type byte 0", Blob{0, 1, 2}},
      {"type byte 2", Blob{2, 1, 2}},
      {"empty", Blob{}},
      {"short subtree record", Blob{3, 1, 2, 3}},
      {"inline image that is not a leaf", Blob{1, 2, 0, 0, 0}},
      {"inline image with a count beyond its bytes", Blob{1, 1, 0, 9, 0}},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    Multimap m;
    // Written straight into the outer tree, since the table would not produce such values itself.
    ASSERT_TRUE(m.h.tree->insert(testing::encoded_key(1), value));
    auto t = m.table();
    auto r = t.values(testing::encoded_key(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
  }
  // A branch page names no subtrees.
  Multimap m;
  auto t = m.table();
  // 400 pairs of an 8-byte key and a 45-byte collection take over 21000 bytes, far more than one
  // 4096-byte page, so the root must be a branch.
  for (uint64_t k = 0; k < 400; ++k) ASSERT_TRUE(t.insert(testing::encoded_key(k), value40(k)));
  // Nothing has been committed here, so the root is read with the MaybeDirty hint.
  auto root = m.h.db.ctx()->allocator().get_page(m.h.tree->root()->root, ReadHint::MaybeDirty);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->memory()[0], BRANCH);
  auto roots = parse_subtree_roots(*root, keys::U64::fixed_width(), std::nullopt);
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->empty());
}

}  // namespace
}  // namespace vorn::tree_store
