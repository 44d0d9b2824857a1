// Store options, file names, temp names, checksummed files (on committed fixtures) and the fingerprint.
#include "pemu_blobs/store/fs/options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/store/fs/checksummed.hpp"
#include "pemu_blobs/store/fs/symbol.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace sfs = std::filesystem;
using api::proto::Bitfield;
using blobs::testing::TempDir;

// Pins the store's defaults, file names and temp names, then the behaviour of checksummed files on
// real files in a temporary directory, and last the symbol fingerprint of empty input. The
// checksummed tests rely on reading being destructive: a read empties the file whether or not it
// succeeds, so fixtures are copied before use and a second read must fail.
TEST(StoreOptions, DefaultsForARoot) {
  const Options o = Options::make("/x");
  EXPECT_EQ(o.path.data_dir, sfs::path("/x/data"));
  EXPECT_EQ(o.path.temp_dir, sfs::path("/x/temp"));
  EXPECT_EQ(o.inline_data_limit, 16384u);
  EXPECT_EQ(o.inline_outboard_limit, 16384u);
  EXPECT_EQ(o.batch.max_read_batch, 10000u);
  EXPECT_EQ(o.batch.max_read_duration, std::chrono::seconds(1));
  EXPECT_EQ(o.batch.max_write_batch, 1000u);
  EXPECT_EQ(o.batch.max_write_duration, std::chrono::milliseconds(500));
  EXPECT_FALSE(o.gc.has_value());
  EXPECT_TRUE(o.is_inlined_all(0));
  // The limit itself still counts as inlined; one byte more, below, does not.
  EXPECT_TRUE(o.is_inlined_all(16384));
  EXPECT_FALSE(o.is_inlined_all(16385));
}

TEST(StoreOptions, PerBlobFileNames) {
  const Options o = Options::make("/x");
  const Hash zero;
  // A default Hash prints as 64 zeros, so the expected names need no hashing.
  const std::string hex(64, '0');
  EXPECT_EQ(o.path.data_path(zero), sfs::path("/x/data") / (hex + ".data"));
  EXPECT_EQ(o.path.outboard_path(zero), sfs::path("/x/data") / (hex + ".oweave4"));
  EXPECT_EQ(o.path.sizes_path(zero), sfs::path("/x/data") / (hex + ".sizes4"));
  EXPECT_EQ(o.path.bitfield_path(zero), sfs::path("/x/data") / (hex + ".bitfield"));
}

TEST(StoreOptions, TempNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string n = temp_name();
    ASSERT_EQ(n.size(), 37u);
    EXPECT_TRUE(n.ends_with(".temp"));
    // Checks that the first 32 characters hold nothing but lower-case hex digits.
    EXPECT_EQ(n.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << n;
    seen.insert(n);
  }
  // The set merges equal names, so four entries mean that no name came twice.
  EXPECT_EQ(seen.size(), 4u);
  const Options o = Options::make("/x");
  EXPECT_EQ(o.path.temp_file_name().parent_path(), sfs::path("/x/temp"));
}

// Copies a committed fixture into a fresh directory: reading empties it.
sfs::path fixture(const TempDir& dir, const char* name) {
  // copy_file throws when the target exists, so a fixture can be copied only once into the same
  // TempDir.
  const sfs::path to = dir.path() / name;
  sfs::copy_file(sfs::path(DC_TESTDATA_DIR) / "checksummed" / name, to);
  return to;
}

TEST(Checksummed, BrokenFilesFailAndAreEmptiedAfterTheRead) {
  struct Case {
    const char* file;
    api::IoKind kind;
    const char* msg;  // empty: the decoder's own text
  };
  const Case cases[] = {
      {"empty.bitfield", api::IoKind::InvalidData, "File marked dirty"},
      {"short.bitfield", api::IoKind::InvalidData, "File too short"},
      {"flipped.bitfield", api::IoKind::InvalidData, "Hash mismatch"},
      {"empty_hash.bitfield", api::IoKind::Other, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const sfs::path p = fixture(dir, c.file);
    // The content is rejected, yet the file must be empty afterwards, so that a bad file is not
    // read as data again.
    auto r = read_checksummed_and_truncate<Bitfield>(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // The last case checks the error kind only, leaving the decoder free to word its message.
    if (*c.msg) {
      EXPECT_EQ(r.error().message(), c.msg);
    }
    EXPECT_EQ(sfs::file_size(p), 0u);
    // A second read finds the dirty marker.
    auto again = read_checksummed_and_truncate<Bitfield>(p);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "File marked dirty");
  }
}

TEST(Checksummed, ValidFixtureReadsAndMissingFileIsNotCreated) {
  TempDir dir;
  const sfs::path p = fixture(dir, "valid.bitfield");
  auto r = read_checksummed_and_truncate<Bitfield>(p);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // This is the blob size recorded in the bitfield, not the length of the fixture file.
  EXPECT_EQ(r->size(), 5000u);
  EXPECT_EQ(sfs::file_size(p), 0u);

  const sfs::path missing = dir.path() / "missing.bitfield";
  auto m = read_checksummed_and_truncate<Bitfield>(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), api::IoKind::NotFound);
  // A failed read must not leave an empty file behind, since the next read would then report a
  // dirty file instead of a missing one.
  EXPECT_FALSE(sfs::exists(missing));
}

TEST(Checksummed, WriteThenReadRoundTripsWithOwnerOnlyMode) {
  TempDir dir;
  const sfs::path p = dir.path() / "x.bitfield";
  const Bitfield b = Bitfield::complete(70000);
  ASSERT_TRUE(write_checksummed(p, b).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Byte for byte as the committed fixture is laid out.
  ASSERT_TRUE(write_checksummed(p, Bitfield::make(*hashweave::ChunkRanges::from_boundaries({0, 1}), 5000)).has_value());
  std::ifstream a(p, std::ios::binary), want(sfs::path(DC_TESTDATA_DIR) / "checksummed" / "valid.bitfield", std::ios::binary);
  // The braces build an end-of-stream iterator, so both files are compared as whole strings.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(want), {}));
  // The path now holds the 5000-byte blob's bitfield, so this write must replace it entirely for
  // the round trip to match.
  ASSERT_TRUE(write_checksummed(p, b).has_value());
  auto r = read_checksummed_and_truncate<Bitfield>(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, b);
  EXPECT_EQ(sfs::file_size(p), 0u);
}

TEST(SymbolString, EmptyInput) {
  const SymbolString s = symbol_string({});
  EXPECT_EQ(s.view(), "\U0001F3B2\u2665\U0001F917");
  // In UTF-8 the three symbols take 4, 3 and 4 bytes.
  EXPECT_EQ(s.view().size(), 11u);
}

}  // namespace
}  // namespace pemu::blobs::store::fs
