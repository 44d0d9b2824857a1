// Leaf and branch readers: positions, searches, absent results, and the structural check of damaged pages.
#include <gtest/gtest.h>

#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/tree_store/btree_branch.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"
#include "vorn/tree_store/btree_leaf.hpp"

namespace vorn::tree_store {
namespace {

using testing::Buf;
using testing::bytes_of;
using testing::u64_key;

// Builds small leaf and branch pages in memory and reads them back through the accessors, against
// results worked out by hand or taken from the pairs that went in. The widths given to the
// accessor must match those the page was built with. The last test writes a few bytes over good
// pages and expects an exact error from the checked open and in-page reads from the unchecked
// view. The tests share only constants, so their order does not matter.
const PageNumber kReaderPage{0, 9, 0};

TEST(LeafReader, PositionOverU64Keys) {
  Buf page = testing::leaf_image({{u64_key(10), {}}, {u64_key(20), {}}, {u64_key(30), {}}}, 8, 0, 64);
  LeafAccessor leaf(page, 8, 0);
  struct Case {
    uint64_t query, index;
    bool found;
  };
  // A miss gives the index where the key would go: 25 falls between 20 and 30 and gives 2, and 35
  // gives 3, the pair count, which is not a readable entry.
  for (auto c : {Case{20, 1, true}, Case{5, 0, false}, Case{25, 2, false}, Case{35, 3, false}, Case{10, 0, true},
                 Case{30, 2, true}}) {
    auto q = u64_key(c.query);
    EXPECT_EQ(leaf.position<keys::U64>(q), (std::pair<uint64_t, bool>{c.index, c.found})) << c.query;
  }
}

TEST(LeafReader, EmptyLeaf) {
  Buf page(64, 0);
  // Only the type byte is set, so the count stays 0. The checked open refuses such a page, which
  // is why the accessor is constructed directly.
  page[0] = 1;
  LeafAccessor leaf(page, std::nullopt, std::nullopt);
  EXPECT_EQ(leaf.position<keys::ByteString>(bytes_of("x")), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_FALSE(leaf.entry(0));
  EXPECT_FALSE(leaf.value_range(0));
  EXPECT_FALSE(leaf.offset_of_value(0));
  EXPECT_EQ(leaf.length_of_keys(0, 0), 0u);
}

struct ReaderWidthCase {
  const char* name;
  Width key, value;
};
const ReaderWidthCase kReaderWidths[] = {
    {"var/var", std::nullopt, std::nullopt}, {"var/fixed", std::nullopt, 8}, {"fixed/var", 8, std::nullopt},
    {"fixed/fixed", 8, 8}, {"var/zero", std::nullopt, 0}};

TEST(LeafReader, PositionalIdentitiesForEveryWidth) {
  std::mt19937_64 rng(7);
  for (const auto& w : kReaderWidths) {
    SCOPED_TRACE(w.name);
    auto pairs = testing::random_pairs(rng, 12, w.key, w.value, 9);
    Buf page = testing::leaf_image(pairs, w.key, w.value, 1024);
    LeafAccessor leaf(page, w.key, w.value);
    const uint64_t n = leaf.num_pairs();
    ASSERT_EQ(n, pairs.size());
    ASSERT_TRUE(leaf.validate(kReaderPage));
    EXPECT_EQ(leaf.total_length(), testing::leaf_used(pairs, w.key, w.value));
    // Index n is allowed for an offset, as the end of the last value, but names no entry; n + 1 is
    // refused even as an offset.
    EXPECT_EQ(leaf.offset_of_value(n), leaf.total_length());
    EXPECT_EQ(leaf.offset_of_value(0), leaf.offset_of_first_value());
    EXPECT_FALSE(leaf.offset_of_value(n + 1));
    EXPECT_FALSE(leaf.value_range(n));
    EXPECT_FALSE(leaf.entry(n));
    // The length of pairs counts key and value bytes only, so the header and offset tables before
    // the key section are subtracted.
    EXPECT_EQ(leaf.length_of_pairs(0, n), leaf.total_length() - leaf.key_section_start());
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(leaf.length_of_keys(i, i), 0u);
      EXPECT_EQ(leaf.length_of_pairs(i, i), 0u);
      auto e = leaf.entry(i);
      ASSERT_TRUE(e);
      EXPECT_EQ(Buf(e->key.begin(), e->key.end()), pairs[i].key);
      EXPECT_EQ(Buf(e->value.begin(), e->value.end()), pairs[i].value);
      EXPECT_EQ(leaf.length_of_pairs(i, i + 1), pairs[i].key.size() + pairs[i].value.size());
      EXPECT_EQ(leaf.position<keys::ByteString>(pairs[i].key), (std::pair<uint64_t, bool>{i, true}));
    }
    EXPECT_EQ(Buf(leaf.last_entry().key.begin(), leaf.last_entry().key.end()), pairs.back().key);
  }
}

TEST(LeafReader, ZeroWidthValuesAreEmptyRangesAtTheValueStart) {
  Buf page = testing::leaf_image({{bytes_of("a"), {}}, {bytes_of("b"), {}}}, std::nullopt, 0, 64);
  LeafAccessor leaf(page, std::nullopt, 0);
  // A width of 0 is still a fixed width, so there is no value table. 4 header bytes, 8 bytes of
  // key offsets and 2 key bytes put the value start at 14, and both ranges are 14 to 14.
  const uint64_t v = leaf.offset_of_first_value();
  for (uint64_t i = 0; i < 2; ++i) EXPECT_EQ(leaf.value_range(i), (std::pair<uint64_t, uint64_t>{v, v}));
}

// Child 0 is page 100, and separator i is written together with child i + 1, page 101 + i. The 256
// bytes hold at most seven separators: 32 + 24 * 7 = 200 bytes come before the keys, and the keys
// take the other 56.
Buf u64_branch(std::vector<uint64_t> seps) {
  Buf page(256, 0);
  RawBranchBuilder raw(page, 8, seps.size(), {PageNumber{0, 100, 0}, 0});
  for (size_t i = 0; i < seps.size(); ++i) raw.write_nth_key(u64_key(seps[i]), {PageNumber{0, uint32_t(101 + i), 0}, 0}, i);
  return page;
}

TEST(BranchReader, ChildForKey) {
  Buf page = u64_branch({10, 20});
  BranchAccessor branch(page, 8);
  EXPECT_EQ(branch.count_children(), 3u);
  struct Case {
    uint64_t query, child;
  };
  // Child i takes the keys up to and including separator i: 10 goes to child 0 and 11 to child 1.
  // Keys above the last separator go to the last child, which has no upper bound.
  for (auto c : {Case{5, 0}, Case{10, 0}, Case{11, 1}, Case{20, 1}, Case{21, 2}, Case{~0ull, 2}}) {
    auto [index, pn] = branch.child_for_key<keys::U64>(u64_key(c.query));
    EXPECT_EQ(index, c.child) << c.query;
    EXPECT_EQ(pn, (PageNumber{0, uint32_t(100 + c.child), 0}));
  }
  EXPECT_EQ(branch.child_page(2), (PageNumber{0, 102, 0}));
  EXPECT_FALSE(branch.key(2));
  EXPECT_FALSE(branch.child_page(3));

  Buf one = u64_branch({7});
  BranchAccessor b1(one, 8);
  EXPECT_EQ(b1.child_for_key<keys::U64>(u64_key(7)).first, 0u);
  EXPECT_EQ(b1.child_for_key<keys::U64>(u64_key(8)).first, 1u);
}

TEST(BranchReader, ByteStringSeparatorsWithTies) {
  Buf page(256, 0);
  {
    RawBranchBuilder raw(page, std::nullopt, 3, {PageNumber{0, 1, 0}, 1});
    const char* seps[] = {"b", "d", "f"};
    for (size_t i = 0; i < 3; ++i) raw.write_nth_key(bytes_of(seps[i]), {PageNumber{0, uint32_t(2 + i), 0}, Checksum(2 + i)}, i);
  }
  BranchAccessor branch(page, std::nullopt);
  ASSERT_TRUE(branch.validate(kReaderPage));
  struct Case {
    const char* q;
    uint64_t child;
  };
  // The empty key sorts before the separators, and a key that extends a separator sorts after it:
  // ba goes to child 1 although b stays in child 0.
  for (auto c : {Case{"", 0}, Case{"a", 0}, Case{"b", 0}, Case{"ba", 1}, Case{"d", 1}, Case{"e", 2}, Case{"f", 2},
                 Case{"g", 3}}) {
    EXPECT_EQ(branch.child_for_key<keys::ByteString>(bytes_of(c.q)).first, c.child) << c.q;
  }
  EXPECT_EQ(branch.child_checksum(3), Checksum(4));
}

// Damaged pages: `open` reports the corruption; nothing reads outside the page.
TEST(Readers, StructuralCheckOfDamagedPages) {
  // Two variable pairs place the key ends at bytes 4 and 8 (22 and 24), the value ends at 12 and
  // 16 (25 and 27), the keys at 20 and the values at 24. The patches below aim at these positions.
  auto good_leaf = testing::leaf_image({{bytes_of("aa"), bytes_of("1")}, {bytes_of("bb"), bytes_of("22")}},
                                       std::nullopt, std::nullopt, 64);
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> put;
    std::string text;
  };
  // Offsets are little-endian, so 0, 0, 1, 0 is 65536. An offset is held against the end before
  // it: key 1 may not end before 22, where key 0 ends. A count of 200 needs 1604 bytes of header
  // and tables, more than the 64 present.
  const Case leaf_cases[] = {
      {"type byte", 0, {7}, "Invalid page type byte 7 for page r0.9/0"},
      {"branch type on a leaf path", 0, {2}, "Invalid page type byte 2 for page r0.9/0"},
      {"zero pairs", 2, {0, 0}, "Leaf page r0.9/0 corrupted. Number of pairs is zero"},
      {"count past the tables", 2, {200, 0}, "Leaf page r0.9/0 corrupted. Couldn't find offset for pair 199"},
      {"key offset backwards", 8, {10, 0, 0, 0}, "Leaf page r0.9/0 corrupted. Key offset 10 of pair 1 outside 22..64"},
      {"key offset past page", 4, {0xFF, 0, 0, 0}, "Leaf page r0.9/0 corrupted. Key offset 255 of pair 0 outside 20..64"},
      {"value offset below the values", 12, {1, 0, 0, 0}, "Leaf page r0.9/0 corrupted. Value offset 1 of pair 0 outside 24..64"},
      {"last value past page", 16, {0, 0, 1, 0}, "Leaf page r0.9/0 corrupted. Last offset 65536 beyond end of data 64"},
  };
  for (const auto& c : leaf_cases) {
    SCOPED_TRACE(c.name);
    Buf page = good_leaf;
    std::copy(c.put.begin(), c.put.end(), page.begin() + c.at);
    auto r = LeafAccessor::open(page, kReaderPage, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
    EXPECT_EQ(r.error().corrupted_text(), c.text);
    // The unchecked view stays inside the page.
    LeafAccessor leaf(page, std::nullopt, std::nullopt);
    // The count may itself be damaged: with 200 claimed pairs the loop asks for entries whose
    // tables lie past the buffer, and also for the index one past the count.
    for (uint64_t i = 0; i <= leaf.num_pairs() && i < 300; ++i) {
      if (auto e = leaf.entry(i)) {
        EXPECT_GE(e->key.data(), page.data());
        EXPECT_LE(e->value.data() + e->value.size(), page.data() + page.size());
      }
    }
    (void)leaf.position<keys::ByteString>(bytes_of("bb"));
  }
  EXPECT_TRUE(LeafAccessor::open(good_leaf, kReaderPage, std::nullopt, std::nullopt));
  auto short_page = Buf{1, 0};
  EXPECT_FALSE(LeafAccessor::open(short_page, kReaderPage, std::nullopt, std::nullopt));

  Buf branch(128, 0);
  {
    RawBranchBuilder raw(branch, std::nullopt, 2, {PageNumber{0, 1, 0}, 1});
    raw.write_nth_key(bytes_of("b"), {PageNumber{0, 2, 0}, 2}, 0);
    raw.write_nth_key(bytes_of("d"), {PageNumber{0, 3, 0}, 3}, 1);
  }
  // With two keys the key ends sit at 80 and 84 and the key bytes at 88, so b ends at 89 and d at
  // 90. Byte 84 holds the last key's end: 5 falls below 89, and 512 lies past the 128 bytes.
  const Case branch_cases[] = {
      {"type byte", 0, {1}, "Invalid page type byte 1 for page r0.9/0"},
      {"zero keys", 2, {0, 0}, "Branch page r0.9/0 corrupted. Number of keys is zero"},
      {"count past the tables", 2, {9, 0}, "Branch page r0.9/0 corrupted. Can't find offset for key 8"},
      {"key offset backwards", 84, {5, 0, 0, 0}, "Branch page r0.9/0 corrupted. Key offset 5 of key 1 outside 89..128"},
      {"last key past page", 84, {0, 2, 0, 0}, "Branch page r0.9/0 corrupted. Last offset 512 beyond end of data 128"},
  };
  EXPECT_TRUE(BranchAccessor::open(branch, kReaderPage, std::nullopt));
  for (const auto& c : branch_cases) {
    SCOPED_TRACE(c.name);
    Buf page = branch;
    std::copy(c.put.begin(), c.put.end(), page.begin() + c.at);
    auto r = BranchAccessor::open(page, kReaderPage, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().corrupted_text(), c.text);
    BranchAccessor view(page, std::nullopt);
    (void)view.child_for_key<keys::ByteString>(bytes_of("c"));
    // Keys stop one index before children do, so num_keys() + 1 is the first index past both.
    for (uint64_t i = 0; i <= view.num_keys() + 1; ++i) (void)view.key(i), (void)view.child_page(i), (void)view.child_checksum(i);
  }
}

}  // namespace
}  // namespace vorn::tree_store
