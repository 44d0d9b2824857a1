// Byte layouts, orders and refusals of the system tables' key and value types.
#include "vorn/system_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn {
namespace {

using Kind = AllocatorStateKind;

// Pins the byte layout, ordering and rejection of malformed input for the key and value types of
// the system tables. The layout tests encode known values, compare the exact bytes and decode them
// again. The order tests keep a list in ascending order and compare every pair of indexes with the
// matching pair of encoded keys, which covers both directions and equality. The page list and
// savepoint tests compare full error texts, so changing a message in a decoder also breaks a test.
TEST(AllocatorStateKey, LayoutOfEveryKind) {
  struct Case {
    Kind kind;
    uint32_t region;
    std::array<uint8_t, 5> bytes;
  };
  const Case cases[] = {
      {Kind::Region, 0, {3, 0, 0, 0, 0}},
      {Kind::Region, 0x04030201, {3, 1, 2, 3, 4}},
      {Kind::RegionTracker, 0, {4, 0, 0, 0, 0}},
      {Kind::TransactionId, 0, {5, 0, 0, 0, 0}},
      {Kind::RegionTracker, 77, {4, 0, 0, 0, 0}},  // the region is written only for region keys
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllocatorStateKey::as_bytes({c.kind, c.region}), c.bytes);
    auto back = AllocatorStateKey::from_bytes(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, c.kind);
    // The tracker case with region 77 comes back as 0, since the number was never written.
    EXPECT_EQ(back->region, c.kind == Kind::Region ? c.region : 0u);
  }
  EXPECT_EQ(AllocatorStateKey::type_name().name, "vorn::AllocatorStateKey");
  EXPECT_EQ(AllocatorStateKey::fixed_width(), Width{5});
}

// Region 256, stored as {3, 0, 1, 0, 0}, has to follow region 2, stored as {3, 2, 0, 0, 0}; a
// bytewise comparison would swap them. The legacy key carries bytes of 9 to show that a payload
// does not lift it above a region key.
TEST(AllocatorStateKey, OrderIsLegacyThenRegionsThenTrackerThenId) {
  // Ascending; legacy kinds 0..2 are equal to one another.
  const std::vector<std::array<uint8_t, 5>> ascending = {
      {1, 9, 9, 9, 9}, {3, 0, 0, 0, 0}, {3, 1, 0, 0, 0}, {3, 2, 0, 0, 0}, {3, 0, 1, 0, 0},
      {4, 0, 0, 0, 0}, {5, 0, 0, 0, 0}, {6, 0, 0, 0, 0},  // a damaged tag sorts last, never asserts
  };
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(AllocatorStateKey::compare(ascending[i], ascending[j]), i <=> j) << i << " " << j;
  const std::array<uint8_t, 5> legacy0{0, 0, 0, 0, 0}, legacy2{2, 5, 0, 0, 0};
  EXPECT_EQ(AllocatorStateKey::compare(legacy0, legacy2), std::strong_ordering::equal);
}

// The first three cases have a wrong length, 0, 4 and 6 bytes, and the last two have the right
// length with a tag above 5.
TEST(AllocatorStateKey, MalformedKeysAreCorruption) {
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {3, 0, 0, 0}, {3, 0, 0, 0, 0, 0}, {6, 0, 0, 0, 0}, {255, 0, 0, 0, 0}};
  for (const auto& b : bad) {
    auto r = AllocatorStateKey::from_bytes(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
  }
}

TEST(TransactionIdWithPagination, SixteenBytesOrderedByIdThenChunk) {
  const auto k = TransactionIdWithPagination::as_bytes({0x0102030405060708, 9});
  const std::array<uint8_t, 16> want{8, 7, 6, 5, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(k, want);
  // {0, 256} after {0, 1} and {256, 0} after {255, 7} would fail under a bytewise comparison; the
  // latter also shows that a larger chunk number cannot outweigh a smaller id.
  const std::vector<TransactionIdWithPagination::Parts> ascending = {
      {0, 0}, {0, 1}, {0, 256}, {1, 0}, {255, 7}, {256, 0}, {UINT64_MAX, UINT64_MAX}};
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(TransactionIdWithPagination::compare(TransactionIdWithPagination::as_bytes(ascending[i]),
                                                     TransactionIdWithPagination::as_bytes(ascending[j])),
                i <=> j);
  EXPECT_FALSE(TransactionIdWithPagination::from_bytes(std::vector<uint8_t>(15)).has_value());
}

TEST(PageList, RoundTripAndReservedTail) {
  const std::vector<PageNumber> pages = {{0, 1, 0}, {3, 0xFFFFF, 0}, {0xFFFFF, 5, 2}, {1, 0, 20}};
  auto bytes = PageList::as_bytes(pages);
  ASSERT_EQ(bytes.size(), 2 + 8 * pages.size());
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[1], 0);
  // The tail is filled with 0xEE instead of zeros so that a decoder reading past the count of 4
  // would return extra pages or an error.
  bytes.resize(PageList::value_len(PageList::DATA_CHUNK), 0xEE);  // bytes after the count carry nothing
  auto back = PageList::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pages);
  EXPECT_EQ(PageList::value_len(PageList::DATA_CHUNK), 3202u);
  EXPECT_EQ(PageList::value_len(PageList::SYSTEM_CHUNK), 1602u);
}

TEST(PageList, MalformedValuesAreCorruption) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Builds a list of one page in 10 bytes, exactly value_len(1), so the length check passes and
  // only the page number can cause a refusal.
  auto with_page = [](uint64_t raw) {
    std::vector<uint8_t> v = {1, 0};
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(raw >> (8 * i)));
    return v;
  };
  const Case cases[] = {
      {{}, "DB corrupted: Truncated free page list"},
      {{1}, "DB corrupted: Truncated free page list"},
      {{1, 0, 1, 2, 3, 4, 5, 6, 7}, "DB corrupted: Truncated free page list"},
      {{0, 1}, "DB corrupted: Truncated free page list"},  // 256 pages announced, none present
      {with_page(uint64_t{21} << 59), "DB corrupted: Malformed page number in free page list"},
      {with_page(uint64_t{1} << 45), "DB corrupted: Malformed page number in free page list"},
      {with_page((uint64_t{1} << 59) | 0xFFFFF), "DB corrupted: Malformed page number in free page list"},
  };
  for (const Case& c : cases) {
    auto r = PageList::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // A count of zero is valid and needs only its two bytes.
  auto empty = PageList::from_bytes(std::vector<uint8_t>{0, 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(SerializedSavepoint, MalformedRecordsAreCorruption) {
  tree_store::page_store::SerializedSavepoint s;
  s.first = 4;
  s.second = 9;
  auto good = s.to_bytes();
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Each altered copy differs from the good record in a single byte, so the error belongs to that
  // byte alone.
  std::vector<uint8_t> flag = {good.begin(), good.end()};
  flag[17] = 2;
  std::vector<uint8_t> version = {good.begin(), good.end()};
  version[0] = 2;
  const Case cases[] = {
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "DB corrupted: Corrupted savepoint record"},
      {flag, "DB corrupted: Corrupted savepoint record"},
      {version, "DB corrupted: Unsupported savepoint version: 2"},
  };
  for (const Case& c : cases) {
    auto r = SerializedSavepointValue::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // The unaltered record must still parse, or the refusals above would prove nothing.
  auto back = SerializedSavepointValue::from_bytes(good);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, 4u);
  EXPECT_EQ(back->second, 9u);
}

TEST(SystemTypes, TypeNamesAndWidths) {
  struct Case {
    TypeName name;
    Width width;
    std::string text;
  };
  // AllocatorStateKey is not listed because its name and width are checked in its own layout test.
  const Case cases[] = {
      {TransactionIdWithPagination::type_name(), TransactionIdWithPagination::fixed_width(),
       "vorn::TransactionIdWithPagination"},
      {PageList::type_name(), PageList::fixed_width(), "vorn::PageList"},
      {SavepointIdValue::type_name(), SavepointIdValue::fixed_width(), "vorn::SavepointId"},
      {SerializedSavepointValue::type_name(), SerializedSavepointValue::fixed_width(), "vorn::SerializedSavepoint"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name.name, c.text);
    EXPECT_EQ(c.name.classification, TypeClassification::Internal);
  }
  EXPECT_EQ(TransactionIdWithPagination::fixed_width(), Width{16});
  EXPECT_EQ(PageList::fixed_width(), std::nullopt);
}

}  // namespace
}  // namespace vorn
