// The delete set on real files: removal order, protection before and after a delete, a dropped transaction,
// missing files and other removal errors.
#include "pemu_blobs/store/fs/delete_set.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "pemu_blobs/testing/log_lines.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace sfs = std::filesystem;
using K = BlobFileKind;

// Hashes are ordered by their bytes, so the first byte alone decides the order here:
// marked_hash(1) sorts before marked_hash(2).
Hash marked_hash(uint8_t first) {
  std::array<uint8_t, 32> b{};
  b[0] = first;
  b[31] = 0x5A;
  return Hash(b);
}

// Each instance works in a fresh directory of its own and removes it on destruction, so files left
// by one test or case cannot affect another.
struct DeleteSetFixture {
  sfs::path root;
  PathOptions paths;
  DeleteSetFixture() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/blobs-delete-set-XXXXXX";
    root = ::mkdtemp(tmpl);
    paths.data_dir = root / "data";
    paths.temp_dir = root / "temp";
    // An ofstream creates no directories and does not throw by default; without this step touch
    // would fail unnoticed.
    sfs::create_directories(paths.data_dir);
  }
  ~DeleteSetFixture() { sfs::remove_all(root); }
  void touch(const Hash& h, std::initializer_list<K> kinds) const {
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // the next one is written.
    for (K k : kinds) std::ofstream(file_path(paths, h, k)) << "x";
  }
  bool exists(const Hash& h, K k) const { return sfs::exists(file_path(paths, h, k)); }
};

TEST(DeleteSet, CommitRemovesInHashThenKindOrder) {
  DeleteSetFixture f;
  const Hash a = marked_hash(1), b = marked_hash(2);
  f.touch(a, {K::Outboard, K::Data, K::Sizes, K::Bitfield});
  f.touch(b, {K::Data, K::Outboard});
  auto [del, prot] = DeleteSet::pair(f.paths);
  testing::LogLines logs("pemu_blobs::store::fs");
  {
    auto tx = del.begin_write();
    // Queued against the set order on purpose, b before a and Data before Outboard, so that the
    // order in the log can only come from the set.
    tx.delete_files(b, {K::Data, K::Outboard});
    tx.delete_files(a, {K::Bitfield, K::Sizes});
    tx.delete_files(a, kAllFileKinds);  // queued twice, removed once
    std::move(tx).commit();
  }
  for (K k : kAllFileKinds) EXPECT_FALSE(f.exists(a, k)) << debug(k);
  EXPECT_FALSE(f.exists(b, K::Data));
  EXPECT_FALSE(f.exists(b, K::Outboard));
  // Eight pairs were queued, two of them twice, which leaves six lines: the four kinds of a in
  // enum order, then Outboard (0) and Data (1) of b.
  const std::vector<std::string> want = {
      "deleting Outboard for " + a.to_hex(), "deleting Data for " + a.to_hex(), "deleting Sizes for " + a.to_hex(),
      "deleting Bitfield for " + a.to_hex(), "deleting Outboard for " + b.to_hex(), "deleting Data for " + b.to_hex()};
  EXPECT_EQ(logs.at(spdlog::level::debug), want);
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
}

TEST(DeleteSet, ProtectWithdrawsOnlyWhatIsQueuedBeforeIt) {
  struct Case {
    const char* name;
    bool protect_first;  // protect, then delete: the file goes
    std::vector<K> marked;
    std::vector<K> protected_kinds;
    std::vector<K> survivors;
  };
  // In the first row Outboard is protected without being queued, which is ignored, and all four
  // files stay. In the second, four queued less two protected leaves Sizes and Bitfield to remove.
  const Case cases[] = {
      {"delete then protect the same", false, {K::Data}, {K::Data, K::Outboard}, {K::Data, K::Outboard, K::Sizes, K::Bitfield}},
      {"all four, then data and outboard protected", false, {K::Outboard, K::Data, K::Sizes, K::Bitfield},
       {K::Data, K::Outboard}, {K::Data, K::Outboard}},
      {"protect then delete", true, {K::Data}, {K::Data}, {K::Outboard, K::Sizes, K::Bitfield}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteSetFixture f;
    const Hash h = marked_hash(9);
    f.touch(h, {K::Outboard, K::Data, K::Sizes, K::Bitfield});
    auto [del, prot] = DeleteSet::pair(f.paths);
    // The transaction stays open across protect, which works because begin_write releases the
    // mutex before it returns.
    auto tx = del.begin_write();
    if (c.protect_first) prot.protect(h, c.protected_kinds);
    tx.delete_files(h, c.marked);
    if (!c.protect_first) prot.protect(h, c.protected_kinds);
    std::move(tx).commit();
    // Checks all four kinds, so that a file removed without being queued shows up too.
    for (K k : kAllFileKinds) {
      const bool survives = std::find(c.survivors.begin(), c.survivors.end(), k) != c.survivors.end();
      EXPECT_EQ(f.exists(h, k), survives) << debug(k);
    }
  }
}

TEST(DeleteSet, ADroppedTransactionRemovesNothingAndKeepsNoMark) {
  DeleteSetFixture f;
  const Hash h = marked_hash(3);
  f.touch(h, {K::Data, K::Sizes});
  auto [del, prot] = DeleteSet::pair(f.paths);
  {
    // The inner scope runs the destructor without a commit, which must empty the set.
    auto failed = del.begin_write();
    failed.delete_files(h, {K::Data, K::Sizes});
  }  // the metadata commit failed: the transaction is dropped
  EXPECT_TRUE(f.exists(h, K::Data));
  EXPECT_TRUE(f.exists(h, K::Sizes));
  testing::LogLines logs("pemu_blobs::store::fs");
  std::move(del.begin_write()).commit();  // the next batch starts empty
  EXPECT_TRUE(f.exists(h, K::Data));
  EXPECT_TRUE(f.exists(h, K::Sizes));
  EXPECT_TRUE(logs.records().empty());
  // A protect after a commit affects nothing later.
  prot.protect(h, kAllFileKinds);
  auto next = del.begin_write();
  // The protect above found an empty set and left nothing behind, so this removal is carried out.
  next.delete_files(h, {K::Data});
  std::move(next).commit();
  EXPECT_FALSE(f.exists(h, K::Data));
}

TEST(DeleteSet, MissingFilesAreSilentAndOtherErrorsWarn) {
  DeleteSetFixture f;
  const Hash gone = marked_hash(4), dir = marked_hash(5);
  // A directory where the data file should be: removing it fails with something other than not-found.
  sfs::create_directories(file_path(f.paths, dir, K::Data));
  // std::filesystem::remove deletes an empty directory, so the inner file is what makes the
  // removal fail.
  std::ofstream(file_path(f.paths, dir, K::Data) / "inner") << "x";
  auto [del, prot] = DeleteSet::pair(f.paths);
  testing::LogLines logs("pemu_blobs::store::fs");
  auto tx = del.begin_write();
  tx.delete_files(gone, {K::Sizes, K::Bitfield});
  tx.delete_files(dir, {K::Data});
  std::move(tx).commit();
  // Two pairs for gone and one for dir: the debug line comes for each queued pair, even when its
  // file is missing.
  EXPECT_EQ(logs.at(spdlog::level::debug).size(), 3u);
  const auto warns = logs.at(spdlog::level::warn);
  ASSERT_EQ(warns.size(), 1u);
  // Only the prefix is compared, since the text after it describes the system's error.
  EXPECT_TRUE(warns[0].starts_with("failed to delete Data " + file_path(f.paths, dir, K::Data).string() + ": "))
      << warns[0];
  EXPECT_TRUE(sfs::exists(file_path(f.paths, dir, K::Data)));
  // The failed pair is not retried.
  logs.clear();
  // tx is still alive here, so it was its commit, not its destructor, that emptied the set.
  std::move(del.begin_write()).commit();
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace pemu::blobs::store::fs
