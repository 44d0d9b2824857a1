// Tests of the store's file layer: modes under any umask, positioned I/O, read_to_end, the recording and
// fault-injecting wrapper, cross-device renames and clones.
#include "pemu_blobs/store/fs/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/recording_fs.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace sfs = std::filesystem;
using blobs::testing::TempDir;
using testing::FsOp;
using testing::RecordingFileSystem;

// A failed stat is reported but does not stop the test: st is zero-initialised, so the result is
// then 0. The mask keeps the set-id and sticky bits as well as the permissions, so a comparison
// with 0600 is exact.
unsigned mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileIo, GatheredWritesLandAsTheirPartsInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // the parts' sizes; parts hold consecutive byte values
    uint64_t offset;
  };
  // The second case writes 12 bytes from offset 3, so the file must be 15 long: three zeros, then
  // the values 1 to 12, with the empty parts leaving no trace. The last case must leave a file of
  // length 0.
  const Case cases[] = {
      {"one part", {100}, 0},
      {"empty parts among others", {0, 5, 0, 0, 7, 0}, 3},
      {"more parts than one call takes", std::vector<size_t>(150, 33), 10},
      {"large and small", {70000, 1, 16384, 2}, 4096},
      {"nothing at all", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Both file systems must give the same bytes, so a wrapper that forwards gathered writes
    // differently would show up here. Each gets its own file name, since the directory is shared.
    for (bool recording : {false, true}) {
      SCOPED_TRACE(recording ? "through the recording wrapper" : "the system's file");
      std::shared_ptr<FileSystem> fs = real_file_system();
      if (recording) fs = std::make_shared<RecordingFileSystem>(fs);
      const auto path = dir.path() / (recording ? "r" : "p");
      auto file = fs->open(path, OpenMode::ReadWriteCreate);
      ASSERT_TRUE(file.has_value());
      std::vector<std::vector<uint8_t>> parts;
      std::vector<uint8_t> want(c.offset, 0);
      // The value wraps after 255. In the case of 150 parts of 33 bytes, two parts would start
      // with the same value only if 256 parts lay between them, so a swapped or repeated part is
      // noticed.
      uint8_t next = 1;
      for (size_t n : c.sizes) {
        auto& p = parts.emplace_back(n);
        for (auto& b : p) b = next++;
        want.insert(want.end(), p.begin(), p.end());
      }
      std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
      ASSERT_TRUE((*file)->write_all_at_v(c.offset, spans).has_value());
      auto len = (*file)->len();
      ASSERT_TRUE(len.has_value());
      EXPECT_EQ(*len, want.size());
      auto got = read_to_end(**file, want.size());
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  }
}

// A mask of 0277 would turn a plain 0600 into 0400 and 0700 into 0500, and 0777 would leave
// nothing. The modes must therefore be put right after creation or made independent of the mask.
TEST(FileIo, ModesAreExactWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    // The umask belongs to the whole process. It is restored before the first ASSERT, because a
    // failing ASSERT returns from the test and would leave the mask in force for later ones.
    const mode_t old = ::umask(mask);
    auto fs = real_file_system();
    auto made = fs->create_dir_all(dir.path() / "a" / "b");
    auto file = fs->open(dir.path() / "a" / "b" / "f", OpenMode::ReadWriteCreate);
    auto trunc = fs->open(dir.path() / "a" / "t", OpenMode::WriteCreateTruncate);
    ::umask(old);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    ASSERT_TRUE(trunc.has_value()) << trunc.error().to_string();
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "f"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "t"), 0600u);
  }
}

TEST(FileIo, PositionedWritesLeaveZeroGapsAndReadToEndStopsAtTheEnd) {
  TempDir dir;
  auto fs = real_file_system();
  auto f = fs->open(dir.path() / "x", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(f.has_value());
  std::vector<uint8_t> tail(5000);
  std::iota(tail.begin(), tail.end(), uint8_t{1});
  ASSERT_TRUE((*f)->write_all_at(10000, tail).has_value());
  EXPECT_EQ(*(*f)->len(), 15000u);
  // The pieces are 4,096 three times, then 2,712, then a read of 0 that ends the loop with 15,000
  // bytes. Running short of the requested size is not an error.
  auto all = read_to_end(**f, 20000);  // asks for more than there is
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 15000u);
  EXPECT_TRUE(std::all_of(all->begin(), all->begin() + 10000, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all->begin() + 10000));
  // One byte more than a piece: the second read must be cut to a single byte although the file has
  // more.
  auto part = read_to_end(**f, 4097);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->size(), 4097u);
  // Opening without create: a missing file is NotFound and nothing is made.
  auto missing = fs->open(dir.path() / "none", OpenMode::ReadWrite);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
  EXPECT_FALSE(sfs::exists(dir.path() / "none"));
}

TEST(FileIo, RecordingKeepsTheOrderAndInjectsFaults) {
  TempDir dir;
  RecordingFileSystem fs;
  const auto p = dir.path() / "blob.data";
  auto f = fs.open(p, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(f.has_value());
  const uint8_t one[1] = {7};
  ASSERT_TRUE((*f)->write_all_at(0, one).has_value());
  // The fault is chosen by operation and by a piece of the path, and it is used up by the first
  // sync it meets.
  fs.fail(FsOp::Sync, ".data", IoError(IoKind::StorageFull, "injected"));
  auto failed = (*f)->sync_all();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), IoKind::StorageFull);
  ASSERT_TRUE((*f)->sync_all().has_value());  // only once
  fs.mark("recorded");
  ASSERT_TRUE(fs.sync_dir(dir.path()).has_value());
  auto again = fs.open(p, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(again.has_value());

  auto ev = fs.events();
  // The two opens of the same path count separately, as Create and then Open, because the file
  // exists by the second.
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].op, FsOp::Create);
  EXPECT_EQ(ev[1].op, FsOp::Write);
  EXPECT_EQ(ev[2].op, FsOp::Sync);  // the failed sync is not recorded
  EXPECT_EQ(ev[3].op, FsOp::Mark);
  EXPECT_EQ(ev[3].note, "recorded");
  EXPECT_EQ(ev[4].op, FsOp::SyncDir);
  EXPECT_EQ(ev[5].op, FsOp::Open);  // existing file
  // The result is an index into the events, so tests can compare positions to check that one
  // operation came before another.
  EXPECT_EQ(testing::find_event(ev, FsOp::Sync, p), 2u);
}

TEST(FileIo, RenameAcrossDevicesIsToldApart) {
  TempDir dir;
  RecordingFileSystem fs;
  ASSERT_TRUE(fs.open(dir.path() / "a", OpenMode::ReadWriteCreate).has_value());
  // Everything in one temporary directory is on one device, so the error has to be simulated. The
  // real errno mapping is checked on its own at the end.
  fs.set_rename_crosses_devices(true);
  auto r = fs.rename(dir.path() / "a", dir.path() / "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoKind::CrossesDevices);
  // The refused rename must leave the source where it was, so that a caller can still fall back to
  // copying.
  EXPECT_TRUE(sfs::exists(dir.path() / "a"));
  fs.set_rename_crosses_devices(false);
  ASSERT_TRUE(fs.rename(dir.path() / "a", dir.path() / "b").has_value());
  EXPECT_TRUE(sfs::exists(dir.path() / "b"));
  EXPECT_EQ(io_error_from_errno(EXDEV, "rename").kind(), IoKind::CrossesDevices);
}

TEST(FileIo, CloneCopiesOrIsUnsupportedLeavingNothing) {
  TempDir dir;
  auto fs = real_file_system();
  {
    // The inner block closes the source before it is cloned.
    auto f = fs->open(dir.path() / "src", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(f.has_value());
    const uint8_t bytes[3] = {1, 2, 3};
    ASSERT_TRUE((*f)->write_all_at(0, bytes).has_value());
  }
  auto c = fs->clone_file(dir.path() / "src", dir.path() / "dst");
  // Whether cloning works depends on the file system under the temporary directory, so either
  // outcome passes, but a refusal must not leave a half-made target.
  if (c) {
    EXPECT_EQ(sfs::file_size(dir.path() / "dst"), 3u);
    EXPECT_EQ(mode_of(dir.path() / "dst"), 0600u);
  } else {
    EXPECT_EQ(c.error().kind(), IoKind::Unsupported) << c.error().to_string();
    EXPECT_FALSE(sfs::exists(dir.path() / "dst"));
  }
  RecordingFileSystem rec;
  // Forces the refusal, so that this branch is tested even where the real file system can clone.
  rec.set_clone_unsupported(true);
  auto r = rec.clone_file(dir.path() / "src", dir.path() / "dst2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoKind::Unsupported);
  EXPECT_FALSE(sfs::exists(dir.path() / "dst2"));
}

}  // namespace
}  // namespace pemu::blobs::store::fs
