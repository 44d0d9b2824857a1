// Tests of one blob's storage: the partial layouts and their offsets, the transitions from absent through
// partial to complete with the entry states they yield, syncs before completion, and the bitfield rebuild.
#include "pemu_blobs/store/fs/weave_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/endian.hpp"
#include "pemu_blobs/store/fs/checksummed.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/recording_fs.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace sfs = std::filesystem;
using blobs::testing::chunks;
using blobs::testing::content_items;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using testing::FsOp;
using testing::RecordingFileSystem;
using hashweave::ChunkRanges;

struct Fixture {
  TempDir dir;
  std::shared_ptr<RecordingFileSystem> fs = std::make_shared<RecordingFileSystem>();
  std::shared_ptr<Options> options;

  Fixture() {
    options = std::make_shared<Options>(Options::make(dir.path()));
    sfs::create_directories(options->path.data_dir);
  }
  BlobContext ctx(const Hash& h) const { return BlobContext::make(h, options, fs); }
  size_t files_in_data_dir() const {
    return static_cast<size_t>(std::distance(sfs::directory_iterator(options->path.data_dir), sfs::directory_iterator()));
  }
};

std::vector<uint8_t> file_bytes(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t slot_at(const sfs::path& sizes, size_t offset) {
  auto b = file_bytes(sizes);
  EXPECT_GE(b.size(), offset + 8);
  return base::endian::load_le<uint64_t>(b.data() + offset);
}

// Applies the items of `ranges` of the blob as one batch.
std::expected<AppliedBatch, IoError> apply(WeaveFileStorage s, const BlobContext& ctx, const TestBlob& blob,
                                           const ChunkRanges& ranges) {
  auto items = content_items(blob, ranges);
  return apply_batch(std::move(s), ctx, blobs::testing::batch_bitfield(blob.size(), items), items);
}

WeaveFileStorage absent() { return WeaveFileStorage{WeaveFileStorage::Absent{}}; }

TEST(SparseMemFile, MergesWritesReadsGapsAsZeroAndKeepsFarWritesSmall) {
  SparseMemFile f;
  const uint8_t a[3] = {1, 2, 3}, b[2] = {9, 9};
  ASSERT_TRUE(f.write_at(10, a).has_value());
  ASSERT_TRUE(f.write_at(13, b).has_value());  // adjacent: merges
  ASSERT_TRUE(f.write_at(0, b).has_value());
  EXPECT_EQ(f.segments().size(), 2u);
  uint8_t out[16] = {};
  EXPECT_EQ(f.read_at(0, out), 15u);
  const uint8_t want[15] = {9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 9, 9};
  EXPECT_TRUE(std::equal(want, want + 15, out));
  ASSERT_TRUE(f.write_at(uint64_t{1} << 40, a).has_value());  // a pair deep in a large tree
  EXPECT_EQ(f.segments().size(), 3u);
  EXPECT_EQ(f.len(), (uint64_t{1} << 40) + 3);
  EXPECT_FALSE(f.write_at(~uint64_t{0} - 1, a).has_value());
}

TEST(PartialStorage, SizesSlotsAndSkippedParentsLandWhereTheLayoutSays) {
  Fixture fx;
  const auto blob = TestBlob::make(100000);
  auto ctx = fx.ctx(blob.hash);
  // The first group only (it ends within the inline limit): written in memory, then persisted.
  auto first = apply(absent(), ctx, blob, chunks(0, 16));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(std::holds_alternative<PartialFileStorage>(first->storage.state));
  EXPECT_EQ(slot_at(ctx.paths.sizes, 0), 100000u);
  // A leaf at 40,960 with a claimed size of 100,000: the slot of group 2 at offset 16.
  auto third = apply(std::move(first->storage), ctx, blob, chunks(40, 48));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(slot_at(ctx.paths.sizes, 16), 100000u);

  // Persisting memory whose highest leaf starts at 16,384 writes the claimed size at offset 8.
  Fixture fx2;
  const auto blob2 = TestBlob::make(40000, 2);
  auto ctx2 = fx2.ctx(blob2.hash);
  PartialMemStorage mem;
  auto items = content_items(blob2, chunks(16, 17));
  ASSERT_TRUE(mem.write_batch(blob2.size(), items).has_value());
  EXPECT_EQ(mem.size.offset, 16384u);
  auto file = PartialMemStorage::persist(std::move(mem), *fx2.fs, ctx2.paths);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(sfs::file_size(ctx2.paths.sizes), 16u);
  EXPECT_EQ(slot_at(ctx2.paths.sizes, 8), 40000u);

  // A parent outside the tree of the claimed size is skipped in memory and in files.
  hashweave::WeaveContentItem far{hashweave::ParentItem{hashweave::TreeNode(1u << 20), {}}};
  PartialMemStorage m2;
  ASSERT_TRUE(m2.write_batch(20000, std::span(&far, 1)).has_value());
  EXPECT_EQ(m2.outboard.len(), 0u);
  const auto before = sfs::file_size(ctx2.paths.outboard);
  ASSERT_TRUE(file->write_batch(40000, std::span(&far, 1)).has_value());
  EXPECT_EQ(sfs::file_size(ctx2.paths.outboard), before);
}

TEST(PartialStorage, LastSizeSlotOfShortAndOddFiles) {
  Fixture fx;
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t want;
  };
  std::vector<uint8_t> twenty(20, 0);
  base::endian::store_le<uint64_t>(twenty.data() + 8, 777);
  const Case cases[] = {{{}, 0}, {std::vector<uint8_t>(7, 0xff), 0}, {twenty, 777}};
  for (const auto& c : cases) {
    auto f = fx.fs->open(fx.dir.path() / "s", OpenMode::WriteCreateTruncate);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->write_all_at(0, c.bytes).has_value());
    auto r = fx.fs->open(fx.dir.path() / "s", OpenMode::Read);
    EXPECT_EQ(read_last_size(**r).value(), c.want);
  }
}

// A file that keeps nothing and notes the write-back hints it is given.
class HintedFile final : public File {
 public:
  explicit HintedFile(std::vector<std::pair<uint64_t, uint64_t>>& hints) : hints_(hints) {}
  std::expected<size_t, IoError> read_at(uint64_t, std::span<uint8_t>) const override { return 0; }
  std::expected<void, IoError> write_all_at(uint64_t, std::span<const uint8_t>) override { return {}; }
  std::expected<void, IoError> sync_all() override { return {}; }
  void start_writeback(uint64_t offset, uint64_t len) override { hints_.emplace_back(offset, len); }
  std::expected<uint64_t, IoError> len() const override { return 0; }
  std::expected<void, IoError> set_len(uint64_t) override { return {}; }
  const std::filesystem::path& path() const override { return path_; }

 private:
  std::vector<std::pair<uint64_t, uint64_t>>& hints_;
  std::filesystem::path path_ = "hinted";
};

// Written data goes to the disk in runs of about 8 MiB while a blob arrives, covering what was written since the
// last run, whatever the order of the leaves; less than a run is left to the sync that completes the blob.
TEST(PartialStorage, WrittenDataIsHandedToTheDiskInRuns) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const hashweave::Bytes mib = hashweave::Bytes::from_vector(std::vector<uint8_t>(kMiB, 7));
  using Hints = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    std::vector<uint64_t> leaf_mib;  // each leaf's offset in MiB, one batch per leaf
    Hints want;
  };
  const Case cases[] = {
      {"less than a run", {0, 1, 2, 3, 4, 5, 6}, {}},
      {"in order",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
       {{0, 8 * kMiB}, {8 * kMiB, 8 * kMiB}}},
      {"out of order", {20, 21, 22, 23, 0, 1, 2, 3}, {{0, 24 * kMiB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hints hints;
    std::vector<std::pair<uint64_t, uint64_t>> ignored;
    PartialFileStorage file(Bitfield(), std::make_unique<HintedFile>(hints), std::make_unique<HintedFile>(ignored),
                            std::make_unique<HintedFile>(ignored));
    for (uint64_t at : c.leaf_mib) {
      const hashweave::WeaveContentItem leaf{hashweave::Leaf{at * kMiB, mib}};
      ASSERT_TRUE(file.write_batch(64 * kMiB, std::span(&leaf, 1)).has_value());
    }
    EXPECT_EQ(hints, c.want);
    EXPECT_TRUE(ignored.empty());
  }
}

// The edge list of the transitions: what each first or later batch leaves behind.
TEST(WeaveFile, TransitionsFromAbsentThroughPartialToComplete) {
  using InlineB = InlineData<hashweave::Bytes>;
  using InlineO = InlineOutboard<hashweave::Bytes>;
  {  // A 10,000-byte blob whole in one batch: no file, inline data, no outboard.
    Fixture fx;
    const auto blob = TestBlob::make(10000);
    auto r = apply(absent(), fx.ctx(blob.hash), blob, ChunkRanges::all());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->storage.is_complete());
    ASSERT_TRUE(r->entry.has_value());
    auto* c = r->entry->as_complete();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(std::holds_alternative<InlineB>(c->data_location));
    EXPECT_EQ(std::get<InlineB>(c->data_location).data, hashweave::Bytes::copy_from(blob.data));
    EXPECT_TRUE(std::holds_alternative<NotNeededOutboard>(c->outboard_location));
    EXPECT_EQ(fx.files_in_data_dir(), 0u);
  }
  {  // A 20,000-byte blob whole in one batch reaching past 16,384: persisted first, then completed.
    Fixture fx;
    const auto blob = TestBlob::make(20000);
    auto ctx = fx.ctx(blob.hash);
    auto r = apply(absent(), ctx, blob, ChunkRanges::all());
    ASSERT_TRUE(r.has_value());
    auto* c = r->entry->as_complete();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::get<OwnedData>(c->data_location).size, 20000u);
    ASSERT_TRUE(std::holds_alternative<InlineO>(c->outboard_location));
    EXPECT_EQ(std::get<InlineO>(c->outboard_location).data.size(), 64u);
    EXPECT_TRUE(sfs::exists(ctx.paths.data));
    EXPECT_TRUE(sfs::exists(ctx.paths.sizes));
    EXPECT_EQ(file_bytes(ctx.paths.data), blob.data);
  }
  {  // A 100,000-byte blob in steps: partial without size, partial with size once, then nothing, then complete.
    Fixture fx;
    const auto blob = TestBlob::make(100000);
    auto ctx = fx.ctx(blob.hash);
    auto r1 = apply(absent(), ctx, blob, chunks(0, 16));
    ASSERT_TRUE(r1.has_value());
    EXPECT_EQ(r1->storage.name(), "PartialFile");
    ASSERT_TRUE(r1->entry.has_value());
    EXPECT_EQ(*r1->entry, EntryState::partial(std::nullopt));
    for (auto* p : {&ctx.paths.data, &ctx.paths.outboard, &ctx.paths.sizes}) EXPECT_TRUE(sfs::exists(*p));
    EXPECT_FALSE(sfs::exists(ctx.paths.bitfield));

    auto r2 = apply(std::move(r1->storage), ctx, blob, chunks(97, 98));  // the last chunk
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(*r2->entry, EntryState::partial(100000));
    auto r3 = apply(std::move(r2->storage), ctx, blob, chunks(16, 32));
    ASSERT_TRUE(r3.has_value());
    EXPECT_FALSE(r3->entry.has_value());
    auto r4 = apply(std::move(r3->storage), ctx, blob, chunks(32, 97));
    ASSERT_TRUE(r4.has_value());
    ASSERT_TRUE(r4->storage.is_complete());
    auto* c = r4->entry->as_complete();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::get<OwnedData>(c->data_location).size, 100000u);
    EXPECT_EQ(std::get<InlineO>(c->outboard_location).data.size(), 6u * 64u);
    // The data file stays open in the complete storage, and reads back the blob.
    auto& cs = std::get<CompleteStorage>(r4->storage.state);
    ASSERT_TRUE(std::holds_alternative<MemFile>(cs.data));
    EXPECT_EQ(read_to_end(*std::get<MemFile>(cs.data).file, 100000).value(), blob.data);

    // A batch for a complete blob changes nothing and yields no entry.
    fx.fs->clear();
    auto r5 = apply(std::move(r4->storage), ctx, blob, chunks(0, 16));
    ASSERT_TRUE(r5.has_value());
    EXPECT_TRUE(r5->storage.is_complete());
    EXPECT_FALSE(r5->entry.has_value());
    EXPECT_TRUE(fx.fs->events().empty());
  }
  {  // Completing from files at the inline edge: 16,384 bytes inline with no outboard, 16,385 owned with 64.
    Fixture fx;
    for (uint64_t size : {uint64_t{16384}, uint64_t{16385}}) {
      const auto blob = TestBlob::make(size);
      auto ctx = fx.ctx(blob.hash);
      auto r1 = apply(absent(), ctx, blob, chunks(0, 1));
      ASSERT_TRUE(r1.has_value());
      auto r2 = apply(std::move(r1->storage), ctx, blob, ChunkRanges::all());
      ASSERT_TRUE(r2.has_value());
      auto* c = r2->entry->as_complete();
      ASSERT_NE(c, nullptr);
      if (size == 16384) {
        EXPECT_TRUE(std::holds_alternative<InlineB>(c->data_location));
        EXPECT_TRUE(std::holds_alternative<NotNeededOutboard>(c->outboard_location));
      } else {
        EXPECT_TRUE(std::holds_alternative<OwnedData>(c->data_location));
        EXPECT_EQ(std::get<InlineO>(c->outboard_location).data.size(), 64u);
      }
    }
  }
}

TEST(WeaveFile, CompleteFollowsTheSyncsOfItsFilesAndDirectory) {
  Fixture fx;
  const auto blob = TestBlob::make(20000u * 16);  // owned data and an owned outboard? no: inline outboard
  auto ctx = fx.ctx(blob.hash);
  auto r1 = apply(absent(), ctx, blob, chunks(0, 16));
  ASSERT_TRUE(r1.has_value());
  auto r2 = apply(std::move(r1->storage), ctx, blob, ChunkRanges::all());
  ASSERT_TRUE(r2.has_value());
  ASSERT_TRUE(r2->entry && r2->entry->is_complete());
  fx.fs->mark("complete");
  const auto ev = fx.fs->events();
  const size_t mark = ev.size() - 1;
  // After the last write of the data file comes its sync, and the directory's sync follows its creation.
  size_t last_write = 0, last_sync = 0, create = ev.size(), dir_sync = 0;
  for (size_t i = 0; i < mark; ++i) {
    if (ev[i].path == ctx.paths.data && ev[i].op == FsOp::Write) last_write = i;
    if (ev[i].path == ctx.paths.data && ev[i].op == FsOp::Sync) last_sync = i;
    if (ev[i].path == ctx.paths.data && ev[i].op == FsOp::Create) create = std::min(create, i);
    if (ev[i].op == FsOp::SyncDir && ev[i].path == fx.options->path.data_dir) dir_sync = i;
  }
  EXPECT_GT(last_sync, last_write);
  EXPECT_GT(dir_sync, create);
  EXPECT_LT(create, ev.size());

  // A failing sync fails the batch: no complete entry is produced.
  Fixture fx2;
  auto ctx2 = fx2.ctx(blob.hash);
  auto p1 = apply(absent(), ctx2, blob, chunks(0, 16));
  ASSERT_TRUE(p1.has_value());
  fx2.fs->fail(FsOp::Sync, ".data", IoError(IoKind::StorageFull, "injected"));
  auto p2 = apply(std::move(p1->storage), ctx2, blob, ChunkRanges::all());
  ASSERT_FALSE(p2.has_value());
  EXPECT_EQ(p2.error().kind(), IoKind::StorageFull);
}

TEST(WeaveFile, OpeningFromEntries) {
  Fixture fx;
  const auto blob = TestBlob::make(50000);
  auto ctx = fx.ctx(blob.hash);
  // No entry: absent.
  auto none = open_storage(ctx, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->storage.name(), "Absent");
  EXPECT_EQ(none->storage.bitfield(), Bitfield::empty());
  // External with no path: an error (the caller poisons the storage).
  auto ext = open_storage(ctx, EntryState::complete(ExternalData{{}, 5}, NotNeededOutboard{}));
  ASSERT_FALSE(ext.has_value());
  EXPECT_EQ(ext.error().message(), "no external data path");
  // A partial entry whose files already hold every chunk (a crash before the complete entry): complete, with
  // the complete entry to record.
  auto r1 = apply(absent(), ctx, blob, ChunkRanges::all());
  ASSERT_TRUE(r1.has_value());
  r1->storage = absent();  // closes the files without writing a bitfield
  auto reopened = open_storage(ctx, EntryState::partial(std::nullopt));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_TRUE(reopened->storage.is_complete());
  ASSERT_TRUE(reopened->reconstructed.has_value());
  EXPECT_EQ(*reopened->reconstructed, r1->entry);
  // The owned complete entry opens read-only files that read back the blob.
  auto owned = open_storage(ctx, *r1->entry);
  ASSERT_TRUE(owned.has_value());
  auto& cs = std::get<CompleteStorage>(owned->storage.state);
  EXPECT_EQ(cs.size(), 50000u);
  EXPECT_EQ(read_to_end(*std::get<MemFile>(cs.data).file, 50000).value(), blob.data);
  // Missing partial files are created empty, with a bitfield of size 0.
  const auto other = TestBlob::make(30000, 9);
  auto octx = fx.ctx(other.hash);
  auto fresh = open_storage(octx, EntryState::partial(std::nullopt));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->storage.name(), "PartialFile");
  EXPECT_EQ(*fresh->storage.bitfield(), Bitfield::empty());
  for (auto* p : {&octx.paths.data, &octx.paths.outboard, &octx.paths.sizes}) EXPECT_EQ(sfs::file_size(*p), 0u);
}

// A partial blob's bitfield file after a clean close, then spoilt in several ways: each load gives exactly the
// verified ranges, and the file is left empty until the next close.
TEST(WeaveFile, BitfieldFileIsTrustedOnlyWhenIntactAndRebuiltOtherwise) {
  const auto blob = TestBlob::make(100000);
  const ChunkRanges have = chunks(0, 16) | chunks(32, 48) | chunks(96, 98);
  const Bitfield want = Bitfield::make(have, 100000);
  enum class Spoil { None, Empty, Short, Flipped, Missing, CorruptData };
  for (Spoil spoil : {Spoil::None, Spoil::Empty, Spoil::Short, Spoil::Flipped, Spoil::Missing, Spoil::CorruptData}) {
    SCOPED_TRACE(static_cast<int>(spoil));
    Fixture fx;
    auto ctx = fx.ctx(blob.hash);
    auto r = apply(absent(), ctx, blob, chunks(0, 16));
    ASSERT_TRUE(r.has_value());
    r = apply(std::move(r->storage), ctx, blob, chunks(32, 48) | chunks(96, 98));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r->storage.bitfield(), want);
    close_storage(std::move(r->storage), ctx);
    ASSERT_GT(sfs::file_size(ctx.paths.bitfield), 32u);
    auto bytes = file_bytes(ctx.paths.bitfield);
    Bitfield expect = want;
    switch (spoil) {
      case Spoil::None: break;
      case Spoil::Empty: bytes.clear(); break;
      case Spoil::Short: bytes.resize(31); break;
      case Spoil::Flipped: bytes.back() ^= 1; break;
      case Spoil::Missing: sfs::remove(ctx.paths.bitfield); break;
      case Spoil::CorruptData: {  // the file's claim is stale: it says group 2 is there, the data says no
        bytes.clear();
        auto f = fx.fs->open(ctx.paths.data, OpenMode::ReadWrite);
        const uint8_t x[1] = {static_cast<uint8_t>(blob.data[32 * 1024 + 5] ^ 0xff)};
        ASSERT_TRUE((*f)->write_all_at(32 * 1024 + 5, x).has_value());
        expect = Bitfield::make(chunks(0, 16) | chunks(96, 98), 100000);
        break;
      }
    }
    if (spoil != Spoil::None && spoil != Spoil::Missing) {
      std::ofstream out(ctx.paths.bitfield, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto opened = open_storage(ctx, EntryState::partial(100000));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(*opened->storage.bitfield(), expect) << opened->storage.bitfield()->debug() << " vs " << expect.debug();
    if (spoil != Spoil::Missing) {
      EXPECT_EQ(sfs::file_size(ctx.paths.bitfield), 0u);
    }
  }
}

TEST(WeaveFile, QueriesAndReadersFollowTheState) {
  WeaveFileHandle h;
  struct Case {
    WeaveFileStorage::State state;
    std::string_view message;
    IoKind kind;
  };
  Case cases[] = {{WeaveFileStorage::Initial{}, "initial", IoKind::Other},
                  {WeaveFileStorage::Loading{}, "loading", IoKind::Other},
                  {WeaveFileStorage::Absent{}, "", IoKind::NotFound},
                  {WeaveFileStorage::Poisoned{}, "poisoned storage", IoKind::Other}};
  for (auto& c : cases) {
    h.replace(WeaveFileStorage{std::move(c.state)});
    auto size = current_size(h);
    auto bits = entity_bitfield(h);
    ASSERT_FALSE(size.has_value());
    ASSERT_FALSE(bits.has_value());
    EXPECT_EQ(size.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(size.error().message(), c.message);
    }
    uint8_t buf[4];
    EXPECT_FALSE(DataReader(h).read_at(0, buf).has_value());
    EXPECT_FALSE(OutboardReader(h).read_at(0, buf).has_value());
  }
  const auto blob = TestBlob::make(3000);
  h.replace(WeaveFileStorage{CompleteStorage{hashweave::Bytes::copy_from(blob.data), hashweave::Bytes()}});
  EXPECT_EQ(current_size(h).value(), 3000u);
  EXPECT_EQ(entity_bitfield(h).value(), Bitfield::complete(3000));
  auto ob = entity_outboard(blob.hash, h);
  ASSERT_TRUE(ob.has_value());
  EXPECT_EQ(ob->tree.size, 3000u);
  uint8_t buf[10];
  EXPECT_EQ(DataReader(h).read_at(2995, buf).value(), 5u);
}

}  // namespace
}  // namespace pemu::blobs::store::fs
