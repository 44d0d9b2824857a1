// Tests of the import tasks' parts without a store: progress per kind of import, where the data lies while it
// is hashed, the outboard computation at every size boundary (against b3sum), and files by path.
#include "pemu_blobs/store/fs/import_tasks.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/async/testing/async_test_util.hpp"
#include "base/crypto/blake3.hpp"
#include "hashweave/outboard.hpp"
#include "pemu_blobs/store/fs/copy.hpp"
#include "pemu_blobs/store/fs/entry_state.hpp"
#include "pemu_blobs/store/fs/outboard_compute.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/progress_items.hpp"
#include "pemu_blobs/testing/recording_fs.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace sfs = std::filesystem;
namespace async = base::async;
namespace proto = api::proto;
using blobs::testing::briefs;
using blobs::testing::files_in;
using blobs::testing::hash_of;
using blobs::testing::read_file;
using blobs::testing::TempDir;
using blobs::testing::test_bytes;
using blobs::testing::write_file;
using proto::AddProgressItem;
using testing::FsOp;
using testing::RecordingFileSystem;
using Strings = std::vector<std::string>;

struct Fx {
  TempDir dir;
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(1);
  std::shared_ptr<RecordingFileSystem> fs = std::make_shared<RecordingFileSystem>();
  std::shared_ptr<Options> options;
  ImportContext ctx;

  Fx() {
    options = std::make_shared<Options>(Options::make(dir.path()));
    sfs::create_directories(options->path.temp_dir);
    ctx = ImportContext{options, fs, {}, {}};
  }
  // The progress items a run left in the channel.
  static Strings items(async::Receiver<AddProgressItem>& rx) {
    std::vector<AddProgressItem> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return briefs(out);
  }
};

enum class Kind { Bytes, Stream };
enum class Where { Memory, TempFile };

// Progress and the data's place for each kind of import, as the caller sees them.
TEST(ImportProgress, BytesAndStreamsFollowTheTable) {
  struct Row {
    const char* name;
    Kind kind;
    std::vector<size_t> chunks;
    Strings progress;
    Where where;
    size_t outboard;
  };
  const std::vector<Row> rows = {
      {"empty bytes", Kind::Bytes, {0}, {"Size(0)", "CopyDone"}, Where::Memory, 0},
      {"bytes at the limit", Kind::Bytes, {16384}, {"Size(16384)", "CopyDone"}, Where::Memory, 0},
      {"bytes past the limit", Kind::Bytes, {16385}, {"Size(16385)", "CopyDone", "Outboard(0)", "Outboard(16384)"},
       Where::TempFile, 64},
      {"stream ended at once", Kind::Stream, {}, {"Size(0)", "CopyDone", "Outboard(0)"}, Where::Memory, 0},
      {"stream of one chunk at the limit", Kind::Stream, {16384}, {"Size(16384)", "CopyDone", "Outboard(0)"},
       Where::Memory, 0},
      {"stream of 10,000 + 6,384", Kind::Stream, {10000, 6384},
       {"Copied(10000)", "Copied(16384)", "Size(16384)", "CopyDone", "Outboard(0)"}, Where::Memory, 0},
      {"stream of 10,000 + 7,000 + 5,000", Kind::Stream, {10000, 7000, 5000},
       {"Copied(10000)", "Copied(22000)", "Size(22000)", "CopyDone", "Outboard(0)", "Outboard(16384)"},
       Where::TempFile, 64},
      {"stream of one chunk past the limit", Kind::Stream, {20000},
       {"Size(20000)", "CopyDone", "Outboard(0)", "Outboard(16384)"}, Where::TempFile, 64},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fx fx;
    std::vector<hashweave::Bytes> chunks;
    std::vector<uint8_t> all;
    uint64_t seed = 1;
    for (size_t n : row.chunks) {
      auto c = test_bytes(n, ++seed);
      all.insert(all.end(), c.begin(), c.end());
      chunks.push_back(hashweave::Bytes::from_vector(std::move(c)));
    }
    auto progress = async::channel<AddProgressItem>(64);
    std::expected<ImportEntry, IoError> entry;
    if (row.kind == Kind::Bytes) {
      proto::ImportBytesRequest req{chunks.at(0), BlobFormat::HashSeq, proto::Scope{3}};
      entry = fx.rt->block_on(import_bytes_impl(fx.ctx, req, progress.first));
    } else {
      auto updates = async::channel<proto::ImportByteStreamUpdate>(16);
      for (const auto& c : chunks)
        ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Bytes{c}}));
      ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Done{}}));
      proto::ImportByteStreamRequest req{BlobFormat::HashSeq, proto::Scope{3}};
      entry = fx.rt->block_on(import_byte_stream_impl(fx.ctx, req, updates.second, progress.first));
    }
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    EXPECT_EQ(Fx::items(progress.second), row.progress);
    EXPECT_EQ(entry->hash, hash_of(all));
    EXPECT_EQ(entry->format, BlobFormat::HashSeq);
    EXPECT_EQ(entry->scope, proto::Scope{3});
    ASSERT_TRUE(std::holds_alternative<hashweave::Bytes>(entry->outboard));
    EXPECT_EQ(std::get<hashweave::Bytes>(entry->outboard).size(), row.outboard);
    if (row.where == Where::Memory) {
      ASSERT_TRUE(std::holds_alternative<MemorySource>(entry->source));
      const auto& m = std::get<MemorySource>(entry->source).data;
      EXPECT_EQ(std::vector<uint8_t>(m.span().begin(), m.span().end()), all);
      // Bytes of one chunk pass through without a copy.
      if (chunks.size() == 1) {
        EXPECT_EQ(m.data(), chunks[0].data());
      }
      EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
    } else {
      ASSERT_TRUE(std::holds_alternative<TempFileSource>(entry->source));
      const auto& t = std::get<TempFileSource>(entry->source);
      EXPECT_EQ(t.size, all.size());
      EXPECT_EQ(read_file(t.temp.path()), all);
    }
    // The entry owns its temp files: dropped, they are gone.
    entry = std::unexpected(IoError(IoKind::Other));
    EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
  }
}

TEST(ImportProgress, AStreamWithoutItsEndOrAProgressReceiverFailsAndLeavesNoTempFile) {
  {
    Fx fx;
    auto progress = async::channel<AddProgressItem>(64);
    auto updates = async::channel<proto::ImportByteStreamUpdate>(16);
    for (size_t n : {10000, 7000})
      ASSERT_TRUE(updates.first.try_send(
          proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Bytes{hashweave::Bytes::from_vector(test_bytes(n, n))}}));
    updates.first.reset();  // dropped before Done
    auto entry = fx.rt->block_on(import_byte_stream_impl(fx.ctx, {}, updates.second, progress.first));
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
  }
  {
    Fx fx;
    auto progress = async::channel<AddProgressItem>(64);
    progress.second.reset();
    proto::ImportBytesRequest req{hashweave::Bytes::from_vector(test_bytes(16385, 1)), BlobFormat::Raw, {}};
    auto entry = fx.rt->block_on(import_bytes_impl(fx.ctx, req, progress.first));
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind(), IoKind::BrokenPipe);
    EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
  }
}

// Bytes of several write-back runs are written whole to the temp file while they are hashed; the progress
// keeps its order (the copy's end before the outboard's items).
TEST(ImportProgress, LargeBytesAreWrittenWholeWhileTheyAreHashed) {
  Fx fx;
  const auto data = test_bytes((size_t{8} << 20) + 16385, 9);  // one whole write-back run and a part
  auto progress = async::channel<AddProgressItem>(8);  // full after eight items: the rest are dropped
  proto::ImportBytesRequest req{hashweave::Bytes::copy_from(data), BlobFormat::Raw, {}};
  auto entry = fx.rt->block_on(import_bytes_impl(fx.ctx, req, progress.first));
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_EQ(entry->hash, hash_of(data));
  const Strings items = Fx::items(progress.second);
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(Strings(items.begin(), items.begin() + 4),
            (Strings{"Size(8404993)", "CopyDone", "Outboard(0)", "Outboard(16384)"}));
  ASSERT_TRUE(std::holds_alternative<TempFileSource>(entry->source));
  const auto& t = std::get<TempFileSource>(entry->source);
  EXPECT_EQ(t.size, data.size());
  std::vector<uint8_t> stored(data.size() + 1);
  std::ifstream in(t.temp.path(), std::ios::binary);
  in.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
  EXPECT_EQ(static_cast<size_t>(in.gcount()), data.size());
  stored.resize(data.size());
  EXPECT_TRUE(stored == data);
  ASSERT_TRUE(std::holds_alternative<TempOutboard>(entry->outboard));
  entry = std::unexpected(IoError(IoKind::Other));
  EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
}

// A failed write of the temp file fails the import with its error, and leaves no temp file and no progress.
TEST(ImportProgress, AFailedTempFileWriteFailsTheBytesImport) {
  Fx fx;
  fx.fs->fail(FsOp::Write, fx.options->path.temp_dir.string(), IoError(IoKind::StorageFull, "injected"));
  auto progress = async::channel<AddProgressItem>(64);
  proto::ImportBytesRequest req{hashweave::Bytes::from_vector(test_bytes(3 << 20, 10)), BlobFormat::Raw, {}};
  auto entry = fx.rt->block_on(import_bytes_impl(fx.ctx, req, progress.first));
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().kind(), IoKind::StorageFull);
  EXPECT_EQ(Fx::items(progress.second), Strings{});
  EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
}

std::optional<std::string> b3sum_of(const sfs::path& p) {
  std::string cmd = "b3sum --no-names '" + p.string() + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  const int rc = ::pclose(f);
  if (rc != 0 || n < 64) return std::nullopt;
  return std::string(buf, 64);
}

// The root of every size boundary equals b3sum's hash of the same bytes; the outboard lies where its size says.
TEST(ComputeOutboard, RootEqualsB3sumAtEverySizeBoundary) {
  Fx fx;
  const bool have_b3sum = b3sum_of("/dev/null").has_value();
  std::vector<uint64_t> sizes = {0, 1, 1023, 1024, 1025, 16383, 16384, 16385, 32768, 32769, 49152, 65537};
  for (uint64_t groups : {256, 257}) {
    sizes.push_back(groups * 16384 - 1);
    sizes.push_back(groups * 16384);
    sizes.push_back(groups * 16384 + 1);
  }
  const auto big = test_bytes(4'210'689, 77);
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    std::span<const uint8_t> data(big.data(), size);
    auto progress = async::channel<AddProgressItem>(1);  // full after the first item: the rest are dropped
    MemorySource src{hashweave::Bytes::copy_from(data)};
    auto entry = fx.rt->block_on(compute_outboard(src, BlobFormat::Raw, {}, *fx.options, fx.fs, progress.first));
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    EXPECT_EQ(entry->hash, hash_of(data));
    if (have_b3sum) {
      const auto file = fx.dir.path() / "sample";
      write_file(file, data);
      EXPECT_EQ(b3sum_of(file), entry->hash.to_hex());
    }
    const auto reference = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
    const uint64_t ob_size = raw_outboard_size(size);
    EXPECT_EQ(reference.data.size(), ob_size);
    if (ob_size <= 16384) {
      ASSERT_TRUE(std::holds_alternative<hashweave::Bytes>(entry->outboard));
      const auto& ob = std::get<hashweave::Bytes>(entry->outboard);
      EXPECT_EQ(std::vector<uint8_t>(ob.span().begin(), ob.span().end()), reference.data);
    } else {
      ASSERT_TRUE(std::holds_alternative<TempOutboard>(entry->outboard));
      const auto& path = std::get<TempOutboard>(entry->outboard).temp.path();
      EXPECT_EQ(path.parent_path(), fx.options->path.temp_dir);
      EXPECT_EQ(sfs::file_size(path), 16448u);
      EXPECT_EQ(read_file(path), reference.data);
    }
  }
}

TEST(ComputeOutboard, ProgressShortSourcesAndGoneReceivers) {
  Fx fx;
  const auto data = test_bytes(16385, 5);
  {
    auto progress = async::channel<AddProgressItem>(8);
    MemorySource src{hashweave::Bytes::copy_from(data)};
    auto entry = fx.rt->block_on(compute_outboard(src, BlobFormat::Raw, {}, *fx.options, fx.fs, progress.first));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(Fx::items(progress.second), (Strings{"Outboard(0)", "Outboard(16384)"}));
  }
  {
    // A temp source shorter than its recorded size.
    const auto path = fx.options->path.temp_file_name();
    write_file(path, std::span(data).first(16000));
    auto file = fx.fs->open(path, OpenMode::Read);
    ASSERT_TRUE(file.has_value());
    TempFileSource src{TempPath(fx.fs, path), std::move(*file), data.size()};
    auto progress = async::channel<AddProgressItem>(8);
    auto entry = fx.rt->block_on(compute_outboard(std::move(src), BlobFormat::Raw, {}, *fx.options, fx.fs, progress.first));
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().to_string(), "unexpected end of file");
    EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
  }
  {
    auto progress = async::channel<AddProgressItem>(8);
    progress.second.reset();
    MemorySource src{hashweave::Bytes::copy_from(data)};
    auto entry = fx.rt->block_on(compute_outboard(src, BlobFormat::Raw, {}, *fx.options, fx.fs, progress.first));
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind(), IoKind::BrokenPipe);
  }
}

// Files by path: the checks, where the data goes, and the copy's progress.
// Chaining values of whole groups, however the data is cut into pieces, are those of the whole data's groups.
TEST(GroupHasher, PiecesOfAnySizeGiveTheValuesOfTheWholeGroups) {
  const auto data = test_bytes(5 * 16384 + 100, 31);
  std::vector<hashweave::Hash> expected(5);
  ASSERT_TRUE(base::crypto::blake3::hash_subtrees_non_root(std::span(data).first(5 * 16384), 16, 0, expected));
  for (size_t piece : {size_t{1}, size_t{1000}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{65552},
                       data.size()}) {
    SCOPED_TRACE(piece);
    GroupHasher hasher;
    for (size_t at = 0; at < data.size(); at += piece)
      hasher.add(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    EXPECT_EQ(std::move(hasher).take(), expected);
  }
}

// Reads of a source, noted by offset.
class NotingReader final : public hashweave::ReadAt {
 public:
  explicit NotingReader(std::span<const uint8_t> data) : inner_(data) {}
  std::expected<size_t, hashweave::IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    lowest_ = std::min(lowest_, offset);
    return inner_.read_at(offset, buf);
  }
  uint64_t lowest() const { return lowest_; }

 private:
  hashweave::MemReader inner_;
  mutable uint64_t lowest_ = UINT64_MAX;
};

class NoProgress final : public Sink<hashweave::ChunkNum> {
 public:
  asio::awaitable<std::expected<void, IoError>> send(hashweave::ChunkNum) override {
    co_return std::expected<void, IoError>{};
  }
};

// Known groups are taken as they are: nothing before the first unknown group is read, the root and outboard
// are those of the data, and a wrong known value changes the root (so it was used, not read again).
TEST(ComputeOutboard, KnownGroupsAreTakenWithoutReadingThem) {
  Fx fx;
  const auto data = test_bytes(5 * 16384 + 100, 32);
  const auto reference = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
  GroupHasher hasher;
  hasher.add(data);
  const auto all_known = std::move(hasher).take();
  ASSERT_EQ(all_known.size(), 5u);
  for (size_t known : {size_t{0}, size_t{1}, size_t{3}, size_t{5}}) {
    SCOPED_TRACE(known);
    const std::span<const hashweave::Hash> given(all_known.data(), known);
    NotingReader reader(data);
    MemOutboardTarget target(reference.data.size());
    NoProgress progress;
    auto root = fx.rt->block_on(init_outboard(reader, data.size(), target, progress, given));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, hash_of(data));
    EXPECT_EQ(target.take(), reference.data);
    EXPECT_GE(reader.lowest(), known * 16384);
    if (known == 0) continue;
    auto wrong = all_known;
    wrong[0][0] ^= 1;
    NotingReader again(data);
    MemOutboardTarget other(reference.data.size());
    auto changed = fx.rt->block_on(
        init_outboard(again, data.size(), other, progress, std::span<const hashweave::Hash>(wrong.data(), known)));
    ASSERT_TRUE(changed.has_value());
    EXPECT_NE(*changed, hash_of(data));
  }
}

// A stream cut into pieces of any size (large ones are hashed beside their write) that spills to a temp file
// gives the root and outboard of its bytes, in memory or in a temp outboard file, and the file holds them all.
TEST(ImportProgress, StreamsInPiecesOfAnySizeGiveTheirBytesRootAndOutboard) {
  const auto big = test_bytes((size_t{4} << 20) + 16385, 33);
  for (size_t size : {size_t{16385}, size_t{32768}, size_t{5 * 16384 + 7}, big.size()}) {
    const std::span<const uint8_t> all(big.data(), size);
    const auto reference = hashweave::PreOrderMemOutboard::create(all, hashweave::BlockSize::standard());
    for (size_t piece : {size_t{1000}, size_t{16384}, size_t{16385}, size_t{65552}, size_t{300000}, size}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes in pieces of " << piece);
      Fx fx;
      auto updates = async::channel<proto::ImportByteStreamUpdate>(size / piece + 2);
      for (size_t at = 0; at < size; at += piece) {
        auto c = hashweave::Bytes::copy_from(all.subspan(at, std::min(piece, size - at)));
        ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Bytes{c}}));
      }
      ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Done{}}));
      auto progress = async::channel<AddProgressItem>(size / piece + 8);
      auto entry = fx.rt->block_on(import_byte_stream_impl(fx.ctx, {}, updates.second, progress.first));
      ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
      EXPECT_EQ(entry->hash, hash_of(all));
      ASSERT_TRUE(std::holds_alternative<TempFileSource>(entry->source));
      const auto stored = read_file(std::get<TempFileSource>(entry->source).temp.path());
      EXPECT_TRUE(std::equal(all.begin(), all.end(), stored.begin(), stored.end()));
      if (const auto* ob = std::get_if<hashweave::Bytes>(&entry->outboard)) {
        EXPECT_EQ(std::vector<uint8_t>(ob->span().begin(), ob->span().end()), reference.data);
      } else {
        EXPECT_EQ(read_file(std::get<TempOutboard>(entry->outboard).temp.path()), reference.data);
      }
    }
  }
}

// A stream spooled to a temp file has its data synced ahead once every kSyncAheadRun bytes while it is written
// (a hint, never recorded as the sync its entry needs before the commit); a shorter stream never is. A stream
// that fails after a sync ahead began still leaves no temp file, and its bytes stay whole when it succeeds.
TEST(ImportProgress, ALongStreamIsSyncedAheadWhileItIsWritten) {
  struct Case {
    size_t size;
    bool done;   // the stream ends with Done; otherwise its sender is dropped before it
    bool ahead;  // at least one sync ahead (checked once the stream succeeded)
  };
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr auto kRun = static_cast<size_t>(kSyncAheadRun);
  for (const Case c : {Case{kRun - 1, true, false}, Case{2 * kRun + 12345, true, true},
                       Case{kRun + kPiece, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, done " << c.done);
    const auto all = test_bytes(c.size, 41);
    Fx fx;
    auto updates = async::channel<proto::ImportByteStreamUpdate>(c.size / kPiece + 2);
    for (size_t at = 0; at < c.size; at += kPiece) {
      auto piece = hashweave::Bytes::copy_from(std::span(all).subspan(at, std::min(kPiece, c.size - at)));
      ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Bytes{piece}}));
    }
    if (c.done) ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Done{}}));
    else updates.first.reset();
    auto progress = async::channel<AddProgressItem>(c.size / kPiece + 8);
    auto entry = fx.rt->block_on(import_byte_stream_impl(fx.ctx, {}, updates.second, progress.first));
    for (const auto& e : fx.fs->events()) EXPECT_NE(e.op, FsOp::Sync) << e.path;
    if (!c.done) {  // the sync ahead that began may still run: it holds the file, whose name is gone
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().kind(), IoKind::UnexpectedEof);
      EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    // A whole stream's last sync ahead has ended before its entry is handed over.
    EXPECT_EQ(fx.fs->syncs_ahead() > 0, c.ahead) << fx.fs->syncs_ahead();
    EXPECT_EQ(entry->hash, hash_of(all));
    ASSERT_TRUE(std::holds_alternative<TempFileSource>(entry->source));
    EXPECT_EQ(read_file(std::get<TempFileSource>(entry->source).temp.path()), all);
  }
}

TEST(ImportPathProgress, FilesFollowTheTable) {
  enum class Setup { Relative, Directory, File };
  struct Row {
    const char* name;
    Setup setup;
    size_t size;
    proto::ExportMode mode;
    bool clone;
    Strings progress;  // without OutboardProgress items
    std::optional<size_t> source;  // the variant index of the source, none on failure
  };
  const auto copy = proto::ExportMode::Copy;
  const auto ref = proto::ExportMode::TryReference;
  const std::vector<Row> rows = {
      {"relative path", Setup::Relative, 10, copy, false, {}, std::nullopt},
      {"directory", Setup::Directory, 0, copy, false, {}, std::nullopt},
      {"empty file", Setup::File, 0, copy, false, {"Size(0)", "CopyDone"}, 2},
      {"file at the limit", Setup::File, 16384, ref, false, {"Size(16384)", "CopyDone"}, 2},
      {"file past the limit, referenced", Setup::File, 16385, ref, false, {"Size(16385)"}, 1},
      {"clone", Setup::File, 2'621'440, copy, true, {"Size(2621440)", "CopyDone"}, 0},
      {"plain copy of 2.5 MiB", Setup::File, 2'621'440, copy, false,
       {"Size(2621440)", "Copied(0)", "Copied(1048576)", "Copied(2097152)", "CopyDone"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fx fx;
    fx.fs->set_clone_emulated(row.clone);
    fx.fs->set_clone_unsupported(!row.clone);
    const auto data = test_bytes(row.size, 4);
    sfs::path path = fx.dir.path() / "input";
    if (row.setup == Setup::Relative) path = "relative/input";
    if (row.setup == Setup::Directory) sfs::create_directories(path);
    if (row.setup == Setup::File) write_file(path, data);
    auto progress = async::channel<AddProgressItem>(4096);
    proto::ImportPathRequest req{path, row.mode, BlobFormat::Raw, {}};
    auto entry = fx.rt->block_on(import_path_impl(fx.ctx, req, progress.first));
    Strings got = Fx::items(progress.second);
    std::erase_if(got, [](const std::string& s) { return s.starts_with("Outboard("); });
    EXPECT_EQ(got, row.progress);
    if (!row.source) {
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().kind(), IoKind::InvalidInput);
      EXPECT_EQ(entry.error().message(),
                row.setup == Setup::Relative ? "path must be absolute" : "path is not a file or symlink");
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    EXPECT_EQ(entry->source.index(), *row.source);
    EXPECT_EQ(entry->hash, hash_of(data));
    if (const auto* e = std::get_if<ExternalSource>(&entry->source)) {
      EXPECT_EQ(e->path, path);
    }
    if (const auto* t = std::get_if<TempFileSource>(&entry->source)) {
      EXPECT_EQ(read_file(t->temp.path()), data);
    }
  }
}

TEST(CopyWithProgress, AShortSourceFailsWithUnexpectedEnd) {
  Fx fx;
  const auto src = fx.dir.path() / "short";
  write_file(src, test_bytes(1000, 1));
  auto in = fx.fs->open(src, OpenMode::Read);
  auto out = fx.fs->open(fx.dir.path() / "copy", OpenMode::WriteCreateTruncate);
  ASSERT_TRUE(in && out);
  auto r = fx.rt->block_on(copy_with_progress(**in, **out, 2000, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoKind::UnexpectedEof);
}

// An entry the store no longer takes ends the caller's stream with Failed, and its temp files go with it.
TEST(ImportHandOver, AnUndeliverableEntryFailsTheImportAndRemovesItsTempFiles) {
  Fx fx;
  auto internal = async::channel<FsInternalCommand>(4);
  internal.second.reset();
  fx.ctx.internal = internal.first;
  auto progress = async::channel<AddProgressItem>(4096);  // room for every item: nothing reads meanwhile
  cmd::ImportBytes c{{hashweave::Bytes::from_vector(test_bytes(5'000'000, 2)), BlobFormat::Raw, {}},
                     std::move(progress.first), {}};
  fx.rt->block_on(import_bytes(fx.ctx, std::move(c)));
  Strings got = Fx::items(progress.second);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "Failed(other error)");
  EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
}

}  // namespace
}  // namespace pemu::blobs::store::fs
