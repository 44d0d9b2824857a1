// Plain reads check committed pages read from the file against the checksums their parents record: a damaged
// leaf is an error of the read (also inside a multimap set's subtree), a page that failed its check is not cached,
// and a page already in the read cache is not read or checked again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "vorn/db.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/table.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/marked_values.hpp"

namespace vorn {
namespace {

using testing::CrashBackend;
using testing::SharedCrashDisk;
using testing::offset_of;
using testing::value_of;
using U64 = Integer<uint64_t>;

constexpr uint64_t ROWS = 3000;
constexpr uint64_t PROBE = 1234;

db::OpenOptions options() {
  db::OpenOptions o;
  o.region_size = uint64_t{1} << 20;
  o.read_cache_size_bytes = uint64_t{1} << 22;
  return o;
}

// A cleanly closed database with a table of ROWS rows (several levels of pages).
std::vector<uint8_t> build_image() {
  auto disk = std::make_shared<CrashBackend>();
  {
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), options());
    EXPECT_TRUE(d.has_value());
    auto w = (*d)->begin_write();
    EXPECT_TRUE(w.has_value());
    {
      auto t = open_table<U64, ByteString>(**w, "t");
      EXPECT_TRUE(t.has_value());
      for (uint64_t k = 0; k < ROWS; ++k) EXPECT_TRUE(t->insert(k, Bytes(value_of(k))).has_value());
    }
    EXPECT_TRUE((*w)->commit().has_value());
  }
  return disk->durable_image();
}

// The value under PROBE as a fresh read transaction sees it.
std::expected<std::vector<uint8_t>, StorageError> read_probe(db::Database& d) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto t = open_table<U64, ByteString>(**r, "t");
  EXPECT_TRUE(t.has_value());
  auto got = t->get(PROBE);
  if (!got) return std::unexpected(got.error());
  EXPECT_TRUE(got->has_value());
  if (!*got) return std::vector<uint8_t>{};
  const Bytes b = (**got).bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

void poke(CrashBackend& disk, uint64_t offset, uint8_t byte) {
  ASSERT_TRUE(disk.write(offset, std::span<const uint8_t>(&byte, 1)).has_value());
}

TEST(ReadCheck, ADamagedLeafIsAnErrorAndIsNotCached) {
  std::vector<uint8_t> image = build_image();
  const uint64_t at = offset_of(image, value_of(PROBE)) + 20;
  const uint8_t good = image[at];
  image[at] ^= 0x5A;
  auto disk = std::make_shared<CrashBackend>(image);
  auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), options());
  ASSERT_TRUE(d.has_value());

  auto damaged = read_probe(**d);
  ASSERT_FALSE(damaged.has_value()) << "a flipped value byte was read back as data";
  EXPECT_EQ(damaged.error().kind(), StorageError::Corrupted);
  EXPECT_NE(damaged.error().to_string().find("does not match the checksum its parent records"), std::string::npos)
      << damaged.error().to_string();

  // The failed page was not cached: once the file is mended the same read succeeds.
  poke(*disk, at, good);
  auto mended = read_probe(**d);
  ASSERT_TRUE(mended.has_value()) << mended.error().to_string();
  EXPECT_EQ(*mended, value_of(PROBE));

  // Now the page is cached and trusted: damage under it is not read again.
  poke(*disk, at, good ^ 0x5A);
  auto cached = read_probe(**d);
  ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
  EXPECT_EQ(*cached, value_of(PROBE));
}

TEST(ReadCheck, ADamagedPageOfAMultimapSubtreeIsAnError) {
  auto disk = std::make_shared<CrashBackend>();
  {
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), options());
    ASSERT_TRUE(d.has_value());
    auto w = (*d)->begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto m = open_multimap_table<U64, U64>(**w, "m");
      ASSERT_TRUE(m.has_value());
      for (uint64_t v = 0; v < 2000; ++v) ASSERT_TRUE(m->insert(7, 0xC0FFEE0000000000ull + v).has_value());
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  std::vector<uint8_t> image = disk->durable_image();
  std::array<uint8_t, 8> needle{};
  const uint64_t marked = 0xC0FFEE0000000000ull + 1500;
  for (size_t i = 0; i < 8; ++i) needle[i] = static_cast<uint8_t>(marked >> (8 * i));
  const uint64_t at = offset_of(image, std::vector<uint8_t>(needle.begin(), needle.end()));
  image[at] ^= 0x01;  // now reads as marked - 1 or + 1: a plausible, wrong value
  auto damaged = std::make_shared<CrashBackend>(image);
  auto d = db::Database::open(std::make_unique<SharedCrashDisk>(damaged), options());
  ASSERT_TRUE(d.has_value());
  auto r = (*d)->begin_read();
  ASSERT_TRUE(r.has_value());
  auto m = open_multimap_table<U64, U64>(**r, "m");
  ASSERT_TRUE(m.has_value());
  auto values = m->get(7);
  std::expected<void, StorageError> outcome;
  uint64_t seen = 0;
  if (!values) {
    outcome = std::unexpected(values.error());
  } else {
    for (;;) {
      auto v = values->next();
      if (!v) {
        outcome = std::unexpected(v.error());
        break;
      }
      if (!*v) break;
      ++seen;
    }
  }
  ASSERT_FALSE(outcome.has_value()) << "the damaged subtree leaf was read back as " << seen << " values";
  EXPECT_EQ(outcome.error().kind(), StorageError::Corrupted);
}

}  // namespace
}  // namespace vorn
