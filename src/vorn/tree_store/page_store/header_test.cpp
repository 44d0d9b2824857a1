// The database header: byte format, refused headers, layout checks and the choice of the primary slot.
#include "vorn/tree_store/page_store/header.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/log_capture.hpp"
#include "vorn/testing/page_size.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::P;
constexpr uint32_t kHeaderRegionPages = 64;

// The index and length tell the roots apart in comparisons; the checksum value is arbitrary.
BtreeHeader root(uint32_t index, uint64_t len) { return BtreeHeader{PageNumber{0, index, 0}, 0x1234, len}; }

// Slot 0 has transaction 7 and slot 1 has 6, so slot 0 stays primary unless a test changes the ids
// or damages it. The defaults give two full regions of 64 data pages and a trailing one of 5.
DatabaseHeader sample(uint32_t full_regions = 2, uint32_t trailing = 5) {
  DatabaseLayout layout =
      DatabaseLayout::calculate((uint64_t{full_regions} * kHeaderRegionPages + trailing) * P, kHeaderRegionPages, 0, P);
  DatabaseHeader h = DatabaseHeader::create(layout, TransactionHeader::create(root(1, 10), std::nullopt, {7}));
  h.transaction_slots[1] = TransactionHeader::create(root(2, 11), root(3, 4), {6});
  return h;
}

// The length at which finalize accepts the stored layout as it is. It is computed from the
// header's fields, so call it before putting nonsense into them.
uint64_t file_len_of(const DatabaseHeader& h) { return h.layout().len(); }

std::string corrupted_text(const DatabaseError& e) {
  return e.storage() ? e.storage()->corrupted_text() : std::string(e.message());
}

TEST(DatabaseHeader, RoundTrip) {
  DatabaseHeader h = sample();
  h.two_phase_commit = true;
  const auto bytes = h.to_bytes(true);
  auto read = UnrepairedDatabaseHeader::from_bytes(bytes, P);
  ASSERT_TRUE(read);
  auto fin = std::move(*read).finalize(file_len_of(h));
  ASSERT_TRUE(fin);
  // Comparing the bytes covers the geometry, the flags and both slots with their checksums in one
  // go.
  EXPECT_EQ(fin->to_bytes(true), bytes);
  EXPECT_EQ(fin->primary().data_root, root(1, 10));
  EXPECT_FALSE(fin->primary().system_root);
  EXPECT_EQ(fin->secondary().system_root, root(3, 4));
  EXPECT_EQ(fin->layout(), h.layout());
  EXPECT_EQ(bytes[9], 4);
}

TEST(DatabaseHeader, WithoutMagicIsRefused) {
  const auto bytes = sample().to_bytes(false);
  EXPECT_EQ(bytes[0], 0);
  auto r = UnrepairedDatabaseHeader::from_bytes(bytes, P);
  ASSERT_FALSE(r);
  EXPECT_EQ(corrupted_text(r.error()), "Invalid magic number");
}

TEST(DatabaseHeader, CorruptedSlotIsPreservedByteForByte) {
  DatabaseHeader h = sample();
  auto bytes = h.to_bytes(true);
  // Byte 50 lies inside the system root, within the checksummed part. The version byte is
  // untouched, so the slot still decodes and is marked corrupted.
  bytes[192 + 50] ^= 0xFF;  // slot 1, not primary
  auto read = UnrepairedDatabaseHeader::from_bytes(bytes, P);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->secondary_corrupted);
  auto fin = std::move(*read).finalize(file_len_of(h));
  ASSERT_TRUE(fin);
  // Changes a byte outside the slots, which shows that a rewritten header still carries the
  // damaged slot as it was read.
  fin->recovery_required = true;  // a new flag byte
  const auto again = fin->to_bytes(true);
  EXPECT_TRUE(std::equal(again.begin() + 192, again.end(), bytes.begin() + 192));
  EXPECT_EQ(again[9], 2);
}

TEST(DatabaseHeader, RefusedHeaders) {
  const auto good = sample().to_bytes(true);
  // Each case overwrites bytes at one offset. Values are little-endian: {0, 0x20, 0, 0} is 8192
  // and {1, 0, 0x10, 0} is 1048577, one past the limit. An empty text means the message is not
  // compared.
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> value;
    std::string text;
  };
  const Case cases[] = {
      {"page size", 12, {0, 0x20, 0, 0}, "Database page size 8192 does not match expected 4096"},
      {"no data pages", 20, {0, 0, 0, 0}, "Invalid region data page count: 0"},
      {"too many data pages", 20, {1, 0, 0x10, 0}, "Invalid region data page count: 1048577"},
      {"too many header pages", 16, {1, 0, 0x10, 0}, "Invalid region header page count: 1048577"},
      {"trailing past max", 28, {65, 0, 0, 0}, "Trailing region data pages 65 exceed region max 64"},
      {"no regions", 24, {0, 0, 0, 0}, ""},
      {"slot version 0", 64, {0}, "Expected file format version <= 3, found 0"},
      {"slot version 4", 192, {4}, "Expected file format version <= 3, found 4"},
  };
  for (const auto& c : cases) {
    // A fresh copy for every case, so that an earlier change cannot cause a later refusal.
    auto bytes = good;
    std::copy(c.value.begin(), c.value.end(), bytes.begin() + c.at);
    // A trailing region counts as a region too, so its page count has to go to zero as well. Its
    // value of 5 fits in the low byte, so clearing that one is enough.
    if (std::string(c.what) == "no regions") bytes[28] = 0;
    auto r = UnrepairedDatabaseHeader::from_bytes(bytes, P);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), DatabaseError::Storage) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(corrupted_text(r.error()), c.text) << c.what;
    }
  }
  // One byte short of the 320-byte header.
  EXPECT_FALSE(UnrepairedDatabaseHeader::from_bytes(std::span(good).first(319), P));
}

TEST(DatabaseHeader, OldVersionsNeedAnUpgrade) {
  for (uint8_t v : {1, 2}) {
    auto bytes = sample().to_bytes(true);
    // The checksum is not recomputed. The version is tested first, so the result is an upgrade
    // request and not a corrupted slot.
    bytes[64] = v;
    auto r = UnrepairedDatabaseHeader::from_bytes(bytes, P);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DatabaseError::UpgradeRequired);
    EXPECT_EQ(r.error().file_version(), v);
  }
}

TEST(DatabaseHeader, RecoveryRequiredRecomputesTheLayout) {
  DatabaseHeader h = sample(2, 5);
  // Taken before the trailing count is spoiled below, as the length is derived from that field.
  const uint64_t len = file_len_of(h);
  h.recovery_required = true;
  // 1000 exceeds the region maximum of 64 and would be refused if the recovery flag were clear.
  h.trailing_region_data_pages = 1000;  // nonsense, skipped while recovery is required
  auto read = UnrepairedDatabaseHeader::from_bytes(h.to_bytes(true), P);
  ASSERT_TRUE(read);
  auto fin = std::move(*read).finalize(len);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->trailing_region_data_pages, 5u);
  EXPECT_EQ(fin->full_region_count, 2u);
}

TEST(DatabaseHeader, FileLengthAgainstStoredLayout) {
  const DatabaseHeader h = sample(2, 5);
  const uint64_t len = file_len_of(h);
  {
    auto r = UnrepairedDatabaseHeader::from_bytes(h.to_bytes(true), P);
    // One page too short: the stored layout no longer fits, and without the recovery flag finalize
    // does not shrink it.
    auto fin = std::move(*r).finalize(len - P);
    ASSERT_FALSE(fin);
    EXPECT_EQ(corrupted_text(fin.error()),
              "File truncated below stored layout: file_len=" + std::to_string(len - P) +
                  ", layout_len=" + std::to_string(len));
  }
  {
    auto r = UnrepairedDatabaseHeader::from_bytes(h.to_bytes(true), P);
    // The three extra pages join the trailing region, 5 + 3 = 8, which is still below the 64 that
    // would fill it.
    auto fin = std::move(*r).finalize(len + 3 * P);  // the file grew: re-laid out from its length
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->trailing_region_data_pages, 8u);
  }
  {
    auto r = UnrepairedDatabaseHeader::from_bytes(h.to_bytes(true), P);
    auto fin = std::move(*r).finalize(len + 100);  // no layout has this length
    ASSERT_FALSE(fin);
    EXPECT_EQ(corrupted_text(fin.error()),
              "File length does not correspond to a valid region layout: file_len=" + std::to_string(len + 100));
  }
}

TEST(DatabaseHeader, HugeGeometryDoesNotOverflow) {
  DatabaseHeader h = sample();
  // Both per-region fields sit exactly on their inclusive limit, so from_bytes accepts them and
  // the arithmetic in finalize is what gets tested. The page count alone is about 2^41, far beyond
  // 32 bits.
  h.region_header_pages = MAX_REGION_FIELD;
  h.region_max_data_pages = MAX_REGION_FIELD;
  h.full_region_count = MAX_REGION_FIELD - 1;
  h.trailing_region_data_pages = 0;
  auto r = UnrepairedDatabaseHeader::from_bytes(h.to_bytes(true), P);
  ASSERT_TRUE(r);
  auto fin = std::move(*r).finalize(1 << 20);
  ASSERT_FALSE(fin);
  // 4096 * (1 + 2^20 + 2^20 + (2^20 - 2) * 2^21)
  EXPECT_EQ(corrupted_text(fin.error()),
            "File truncated below stored layout: file_len=1048576, layout_len=9007190664810496");
  UnrepairedDatabaseHeader recovering = *UnrepairedDatabaseHeader::from_bytes(h.to_bytes(true), P);
  // Calls the length check directly to reach both of its bounds: the largest 64-bit length needs
  // too many regions, and a single page is below the minimum layout.
  EXPECT_FALSE(recovering.layout_from_file_len(UINT64_MAX));
  EXPECT_FALSE(recovering.layout_from_file_len(P));
}

TEST(DatabaseHeader, PrimarySlotChoice) {
  struct Case {
    bool two_phase;
    uint64_t primary_id, secondary_id;
    bool corrupt_primary, corrupt_secondary;
    std::optional<uint8_t> want_primary;  // none: refused
    std::string error;
  };
  // The rows cover a newer, equal and older secondary, then a newer but corrupted one, then a
  // corrupted primary with and without an intact fallback. The last two show that two-phase commit
  // ignores a newer secondary and refuses a corrupted primary.
  const Case cases[] = {
      {false, 7, 8, false, false, 1, ""},
      {false, 7, 7, false, false, 0, ""},
      {false, 9, 8, false, false, 0, ""},
      {false, 7, 8, false, true, 0, ""},
      {false, 9, 8, true, false, 1, ""},
      {false, 9, 8, true, true, std::nullopt, "Both commit slots are corrupted"},
      {true, 7, 8, false, false, 0, ""},
      {true, 7, 8, true, false, std::nullopt, "Primary is corrupted despite 2-phase commit"},
  };
  for (const auto& c : cases) {
    DatabaseHeader h = sample();
    h.two_phase_commit = c.two_phase;
    // The ids are set before serialising so that the slot checksums match them.
    h.transaction_slots[0].transaction_id = {c.primary_id};
    h.transaction_slots[1].transaction_id = {c.secondary_id};
    auto bytes = h.to_bytes(true);
    // Byte 100 of a slot belongs to no field but is covered by the checksum, so the slot turns
    // corrupted while its transaction id still reads correctly.
    if (c.corrupt_primary) bytes[64 + 100] ^= 1;
    if (c.corrupt_secondary) bytes[192 + 100] ^= 1;
    auto read = UnrepairedDatabaseHeader::from_bytes(bytes, P);
    ASSERT_TRUE(read);
    // Capture has to be running before finalize, since that is where the slot choice is made and
    // the fallback logged.
    vorn::testing::LogCapture log("vorn::tree_store::page_store");
    auto fin = std::move(*read).finalize(file_len_of(h));
    // Only the fall-back from a damaged primary to the older slot is logged, at error level.
    const bool fell_back = !c.two_phase && c.corrupt_primary && !c.corrupt_secondary;
    EXPECT_EQ(log.count(spdlog::level::err, "falling back to slot"), fell_back ? 1u : 0u) << c.primary_id;
    EXPECT_EQ(log.total(), fell_back ? 1u : 0u);
    if (!c.want_primary) {
      ASSERT_FALSE(fin);
      EXPECT_EQ(corrupted_text(fin.error()), c.error);
      continue;
    }
    ASSERT_TRUE(fin) << fin.error().message();
    EXPECT_EQ(fin->primary_slot, *c.want_primary) << c.primary_id << " " << c.secondary_id;
  }
}

TEST(TransactionHeader, AbsentRootIgnoresItsBytes) {
  TransactionHeader t = TransactionHeader::create(std::nullopt, root(4, 2), {3});
  auto bytes = t.to_bytes();
  EXPECT_TRUE(std::all_of(bytes.begin() + 8, bytes.begin() + 40, [](uint8_t b) { return b == 0; }));
  // The presence byte stays 0, so the filler must not be decoded as a root.
  std::fill(bytes.begin() + 8, bytes.begin() + 40, 0xAB);
  auto read = TransactionHeader::from_bytes(bytes);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->data_root);
  EXPECT_EQ(read->system_root, root(4, 2));
  EXPECT_TRUE(read->corrupted);  // the checksum covers those bytes
  // The filler survives because the slot is written from its preserved bytes. Encoding it from the
  // fields would give zeros there.
  EXPECT_EQ(read->to_bytes(), bytes);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
