// Page formats: golden leaf and branch images, checksums and their stored form, the root record, type byte.
#include "vorn/tree_store/btree_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"
#include "vorn/tree_store/btree_collection.hpp"
#include "vorn/tree_store/btree_leaf.hpp"

namespace vorn::tree_store {
namespace {

using testing::Buf;
using testing::bytes_of;

// Passed to the checks as the page being read; error texts print it as r3.7/0, which is region 3,
// index 7, order 0.
const PageNumber kPage{3, 7, 0};

// Goes through store_checksum, so the goldens pin the stored byte order and not just the integer.
Buf checksum_bytes(Checksum c) {
  Buf out(16);
  store_checksum(out.data(), c);
  return out;
}

TEST(BtreePage, VariableLeafGoldenImageAndChecksum) {
  testing::Pairs pairs{{bytes_of("a"), bytes_of("xy")}, {bytes_of("bc"), {}}};
  Buf page = testing::leaf_image(pairs, std::nullopt, std::nullopt, 64);
  // Offsets count from the page start and mark ends. The 4-byte header and two tables of two
  // 4-byte ends put the first key at 4 + 8 + 8 = 20, so "a" ends at 21, "bc" at 23 and "xy" at 25.
  // The empty second value repeats 25.
  const Buf golden{0x01, 0x00, 0x02, 0x00, 21, 0, 0, 0, 23, 0, 0, 0, 25, 0, 0, 0, 25, 0, 0, 0, 'a', 'b', 'c', 'x', 'y'};
  EXPECT_EQ(Buf(page.begin(), page.begin() + 25), golden);
  EXPECT_TRUE(std::all_of(page.begin() + 25, page.end(), [](uint8_t b) { return b == 0; }));
  LeafAccessor leaf(page, std::nullopt, std::nullopt);
  EXPECT_EQ(leaf.total_length(), 25u);
  // An empty value is a range whose start equals its end, here the end of the value before it.
  EXPECT_EQ(leaf.value_range(1), (std::pair<uint64_t, uint64_t>{25, 25}));

  auto sum = leaf_checksum(page, kPage, std::nullopt, std::nullopt);
  ASSERT_TRUE(sum);
  // XXH3-128 of the 25 used bytes, stored low 64 bits first.
  const Buf stored{0x7b, 0xc3, 0xf3, 0x47, 0x2c, 0x72, 0x62, 0x2f, 0x6d, 0xe0, 0xf9, 0x8b, 0x88, 0x9d, 0x37, 0x48};
  EXPECT_EQ(checksum_bytes(*sum), stored);
  // Bytes past the used length are not covered.
  page[40] = 0xAA;
  EXPECT_EQ(*leaf_checksum(page, kPage, std::nullopt, std::nullopt), *sum);
}

TEST(BtreePage, FixedLeafGoldenImageAndChecksum) {
  testing::Pairs pairs{{{1, 2, 3, 4, 5, 6, 7, 8}, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}}};
  Buf page = testing::leaf_image(pairs, 8, 8, 32);
  // With both widths fixed there are no offset tables: the key follows the 4-byte header directly
  // and the pair ends at 4 + 8 + 8 = 20.
  const Buf golden{1, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(Buf(page.begin(), page.begin() + 20), golden);
  auto sum = leaf_checksum(page, kPage, 8, 8);
  ASSERT_TRUE(sum);
  EXPECT_EQ(checksum_bytes(*sum), (Buf{0xf0, 0x32, 0x7c, 0x99, 0xcb, 0x61, 0xef, 0x0f, 0x63, 0x25, 0xeb, 0x04,
                                       0x46, 0x67, 0x31, 0x79}));
}

TEST(BtreePage, ZeroWidthValuesEndAtTheLastKey) {
  testing::Pairs pairs{{bytes_of("k1"), {}}, {bytes_of("k2"), {}}};
  Buf page = testing::leaf_image(pairs, std::nullopt, 0, 64);
  LeafAccessor leaf(page, std::nullopt, 0);
  // Zero-width values have neither a table nor bytes, so the used length is the header, two key
  // ends and the keys "k1" and "k2": 16 in all. The checksum below must cover just those 16 bytes
  // of the 64.
  EXPECT_EQ(leaf.total_length(), 4u + 8 + 4);
  for (uint64_t i = 0; i < 2; ++i) EXPECT_TRUE(leaf.entry(i)->value.empty());
  EXPECT_EQ(*leaf_checksum(page, kPage, std::nullopt, 0), page_store::hash128_with_seed(Bytes(page).first(16), 0));
}

// Builds a branch with predictable children: child 0 is index 100 in region 0, and the child right
// of key i is index 101 + i in region 1 with order i. Checksums run from 0x1000 upwards, so a
// swapped or shifted slot shows in the golden image.
Buf branch_image(Width fixed_key, const std::vector<Buf>& keys, size_t page_len) {
  Buf page(page_len, 0);
  RawBranchBuilder raw(page, fixed_key, keys.size(), {PageNumber{0, 100, 0}, Checksum(0x1000)});
  for (size_t i = 0; i < keys.size(); ++i)
    raw.write_nth_key(keys[i], {PageNumber{1, uint32_t(101 + i), uint8_t(i)}, Checksum(0x1001 + i)}, i);
  return page;
}

TEST(BtreePage, FixedBranchOneKeyGoldenImage) {
  Buf page = branch_image(8, {{9, 9, 9, 9, 9, 9, 9, 9}}, 80);
  // Layout for one key and two children: 8 header bytes, checksums at 8 and 24, page numbers at 40
  // and 48, then the 8-byte key at 56. That gives 64 used bytes; the other 16 of the page stay
  // outside the checksum.
  Buf golden(64, 0);
  golden[0] = 2;
  golden[2] = 1;
  store_checksum(golden.data() + 8, 0x1000);
  store_checksum(golden.data() + 24, 0x1001);
  store_u64(golden.data() + 40, PageNumber{0, 100, 0}.to_u64());
  store_u64(golden.data() + 48, PageNumber{1, 101, 0}.to_u64());
  std::fill(golden.begin() + 56, golden.begin() + 64, 9);
  EXPECT_EQ(Buf(page.begin(), page.begin() + 64), golden);
  // Page numbers as 8 bytes: index | region << 20 | order << 59.
  EXPECT_EQ(Buf(page.begin() + 48, page.begin() + 56), (Buf{101, 0, 0x10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*branch_checksum(page, kPage, 8), page_store::hash128_with_seed(Bytes(page).first(64), 0));
}

TEST(BtreePage, VariableBranchTwoKeysGoldenImage) {
  Buf page = branch_image(std::nullopt, {bytes_of("abc"), bytes_of("de")}, 128);
  // Three children take 8 + 3 * 16 = 56 bytes up to the page numbers and 56 + 3 * 8 = 80 up to the
  // key ends. Two 4-byte ends put the key bytes at 88, so "abc" ends at 91 and "de" at 93.
  Buf golden(93, 0);
  golden[0] = 2;
  golden[2] = 2;
  for (int i = 0; i < 3; ++i) store_checksum(golden.data() + 8 + 16 * i, 0x1000 + i);
  store_u64(golden.data() + 56, PageNumber{0, 100, 0}.to_u64());
  store_u64(golden.data() + 64, PageNumber{1, 101, 0}.to_u64());
  // The only child here with a non-zero order; order 1 lands in the top byte as 0x08.
  store_u64(golden.data() + 72, PageNumber{1, 102, 1}.to_u64());
  store_u32(golden.data() + 80, 91);
  store_u32(golden.data() + 84, 93);
  std::memcpy(golden.data() + 88, "abcde", 5);
  EXPECT_EQ(Buf(page.begin(), page.begin() + 93), golden);
  BranchAccessor branch(page, std::nullopt);
  EXPECT_EQ(branch.total_length(), 93u);
  EXPECT_EQ(*branch_checksum(page, kPage, std::nullopt), page_store::hash128_with_seed(Bytes(page).first(93), 0));
}

TEST(BtreePage, DeferredChecksumStoredForm) {
  Buf golden(16, 0);
  // 0x03E7 in little-endian order; the remaining 14 bytes are zero.
  golden[0] = 0xE7;
  golden[1] = 0x03;
  EXPECT_EQ(checksum_bytes(DEFERRED_CHECKSUM), golden);
  // Each byte differs, so the expected image shows both that the low half comes first and that
  // each half is little-endian.
  Checksum c = (Checksum(0x0102030405060708ull) << 64) | 0x1112131415161718ull;
  EXPECT_EQ(checksum_bytes(c), (Buf{0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(load_checksum(checksum_bytes(c).data()), c);
}

TEST(BtreePage, HeaderRoundTripsAndLayout) {
  // The second case fills the 20-bit region and index together with the checksum and length, so a
  // field that spills into its neighbour fails the round trip. In the third, 0x7FF fills the 20 -
  // 9 = 11 index bits left at order 9.
  const BtreeHeader cases[] = {
      {PageNumber{0, 0, 0}, 0, 0},
      {PageNumber{0xFFFFF, 0xFFFFF, 0}, ~Checksum(0), ~uint64_t(0)},
      {PageNumber{5, 0x7FF, 9}, DEFERRED_CHECKSUM, 42},
      {PageNumber{1, 0, 20}, 1, 1},  // an order-20 run has index 0 only
  };
  for (const auto& h : cases) {
    auto bytes = h.to_le_bytes();
    EXPECT_EQ(BtreeHeader::from_le_bytes(bytes), h);
    // Reading the fields at 0, 8 and 24 fixes the 32-byte layout itself; a round trip alone would
    // also pass if writer and reader moved a field together.
    EXPECT_EQ(load_u64(bytes.data()), h.root.to_u64());
    EXPECT_EQ(load_checksum(bytes.data() + 8), h.checksum);
    EXPECT_EQ(load_u64(bytes.data() + 24), h.length);
  }
}

TEST(BtreePage, PageTypeByte) {
  for (int b = 0; b < 256; ++b) {
    uint8_t page[4] = {uint8_t(b), 0, 1, 0};
    auto t = page_type_from(page, kPage);
    if (b == 1) EXPECT_EQ(*t, PageType::Leaf);
    else if (b == 2) EXPECT_EQ(*t, PageType::Branch);
    else {
      // Must stop here on an unexpected success, because error() below needs a failed result.
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind(), StorageError::Corrupted);
      EXPECT_EQ(t.error().corrupted_text(), fmt::format("Invalid page type byte {} for page r3.7/0", b));
    }
  }
}

// One damaged page and the exact text expected for it. An empty width means variable length, and
// `value` is not used for branches.
struct ChecksumErrorCase {
  const char* name;
  Buf page;
  bool leaf;
  Width key, value;
  std::string text;
};

TEST(BtreePage, ChecksumCorruptionTexts) {
  // Writes only the type, the pair count and the chosen 32-bit words at byte offsets; the rest
  // stays zero, so a case damages just what it names.
  auto leaf_with = [](uint16_t n, std::vector<std::pair<size_t, uint32_t>> u32s, size_t len) {
    Buf p(len, 0);
    p[0] = 1;
    store_u16(p.data() + 2, n);
    for (auto [at, v] : u32s) store_u32(p.data() + at, v);
    return p;
  };
  auto branch_with = [](uint16_t k, std::vector<std::pair<size_t, uint32_t>> u32s, size_t len) {
    Buf p(len, 0);
    p[0] = 2;
    store_u16(p.data() + 2, k);
    for (auto [at, v] : u32s) store_u32(p.data() + at, v);
    return p;
  };
  // The numbers follow from the layouts. Nine variable pairs need tables up to 4 + 9 * 8 = 76,
  // past 64, so the end of pair 8 cannot be read. Four fixed 8/8 pairs end at 4 + 4 * 16 = 68. One
  // variable branch key has its end at 8 + 2 * 24 = 56, and two fixed keys end at 8 + 3 * 24 + 2 *
  // 8 = 96.
  const ChecksumErrorCase cases[] = {
      {"leaf zero pairs", leaf_with(0, {}, 64), true, 8, 8, "Leaf page r3.7/0 corrupted. Number of pairs is zero"},
      {"leaf last value offset past page", leaf_with(1, {{4, 9}, {8, 65}}, 64), true, std::nullopt, std::nullopt,
       "Leaf page r3.7/0 corrupted. Last offset 65 beyond end of data 64"},
      {"leaf value table past page", leaf_with(9, {}, 64), true, std::nullopt, std::nullopt,
       "Leaf page r3.7/0 corrupted. Couldn't find offset for pair 8"},
      {"leaf key table past page (fixed values)", leaf_with(20, {}, 64), true, std::nullopt, 8,
       "Leaf page r3.7/0 corrupted. Couldn't find offset for pair 19"},
      {"leaf fixed sizes past page", leaf_with(4, {}, 64), true, 8, 8,
       "Leaf page r3.7/0 corrupted. Last offset 68 beyond end of data 64"},
      {"branch zero keys", branch_with(0, {}, 64), false, 8, {}, "Branch page r3.7/0 corrupted. Number of keys is zero"},
      {"branch key table past page", branch_with(3, {}, 64), false, std::nullopt, {},
       "Branch page r3.7/0 corrupted. Can't find offset for key 2"},
      {"branch last key past page", branch_with(1, {{56, 200}}, 128), false, std::nullopt, {},
       "Branch page r3.7/0 corrupted. Last offset 200 beyond end of data 128"},
      {"branch fixed past page", branch_with(2, {}, 64), false, 8, {},
       "Branch page r3.7/0 corrupted. Last offset 96 beyond end of data 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.leaf ? leaf_checksum(c.page, kPage, c.key, c.value) : branch_checksum(c.page, kPage, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
    EXPECT_EQ(r.error().corrupted_text(), c.text);
    EXPECT_EQ(r.error().message(), "DB corrupted: " + c.text);
  }
}

TEST(BtreePage, OversizedPairsAreRefusedBeforeBuilding) {
  const uint64_t P = 4096;
  // 4096 << 20 is 2^32, one more than a 32-bit offset can hold, so the limit is capped; 512 << 20
  // stays below the cap.
  EXPECT_EQ(max_node_bytes(P), 0xFFFFFFFFull);
  EXPECT_EQ(max_node_bytes(512), 512ull << 20);
  struct Case {
    uint64_t key, value;
    Width fk, fv;
    bool ok;
    uint64_t reported;
  };
  // A key must fit twice in a two-key branch, whose overhead is 8 + 3 * 24 + 2 * 4 = 88; a key
  // failing that is reported by its own length. A single variable pair costs 4 + 2 * 4 = 12 bytes
  // in a leaf, and an oversized pair is reported as key plus value, without the overhead. With a
  // fixed key and fixed value only the 4-byte header remains.
  const Case cases[] = {
      {10, 10, std::nullopt, std::nullopt, true, 0},
      {3ull << 30, 0, std::nullopt, std::nullopt, false, 3ull << 30},  // two such separators pass 32-bit offsets
      {(0xFFFFFFFFull - 88) / 2, 0, std::nullopt, std::nullopt, true, 0},
      {(0xFFFFFFFFull - 88) / 2 + 1, 0, std::nullopt, std::nullopt, false, (0xFFFFFFFFull - 88) / 2 + 1},
      {16, 0xFFFFFFFFull - 12 - 16, std::nullopt, std::nullopt, true, 0},
      {16, 0xFFFFFFFFull - 12 - 15, std::nullopt, std::nullopt, false, 0xFFFFFFFFull - 12 + 1},
      {8, 0xFFFFFFFFull - 4 - 8, 8, std::nullopt, false, 0xFFFFFFFFull - 4},  // var value entry pushes it over
      {8, 0xFFFFFFFFull - 4 - 8, 8, 0xFFFFFFFFull - 12, true, 0},
  };
  for (const auto& c : cases) {
    auto r = check_pair_fits(c.key, c.value, c.fk, c.fv, P);
    EXPECT_EQ(r.has_value(), c.ok) << c.key << " " << c.value;
    if (!r) {
      EXPECT_EQ(r.error().kind(), StorageError::ValueTooLarge);
      EXPECT_EQ(r.error().size(), c.reported);
    }
  }
}

TEST(BtreePage, CollectionEncodings) {
  // An empty collection is the tag byte alone, with no leaf image behind it.
  EXPECT_EQ(make_inline_data({}), Buf{1});
  // The page length is exact: 4 header bytes, one 4-byte key end and the key "v" make 9, and the
  // tag brings the inline form to 10.
  Buf image = testing::leaf_image({{bytes_of("v"), {}}}, std::nullopt, 0, 9);
  Buf inline_data = make_inline_data(image);
  EXPECT_EQ(inline_data.size(), 10u);
  EXPECT_EQ(inline_data[0], 1);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), inline_data.begin() + 1));
  BtreeHeader h{PageNumber{2, 3, 1}, 0xABC, 17};
  Buf sub = make_subtree_data(h);
  ASSERT_EQ(sub.size(), 33u);
  // Tag 3 marks a subtree; the 32-byte root record follows it at offset 1, hence 33 bytes.
  EXPECT_EQ(sub[0], 3);
  EXPECT_EQ(BtreeHeader::from_le_bytes(std::span<const uint8_t, 32>(sub.data() + 1, 32)), h);
}

}  // namespace
}  // namespace vorn::tree_store
