// Tests of finishing imports and exporting to paths on a blob's entity: the entry-to-location table, the durable
// order of finishing, a failed record, and every export case with the faults injected at each of its steps.
#include "pemu_blobs/store/fs/local_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/testing/async_test_util.hpp"
#include "hashweave/outboard.hpp"
#include "pemu_blobs/store/fs/entry_state.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/fake_entries.hpp"
#include "pemu_blobs/testing/progress_items.hpp"
#include "pemu_blobs/testing/recording_fs.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace sfs = std::filesystem;
namespace async = base::async;
namespace proto = api::proto;
using blobs::testing::briefs;
using blobs::testing::FakeEntries;
using blobs::testing::files_in;
using blobs::testing::hash_of;
using blobs::testing::read_file;
using blobs::testing::TempDir;
using blobs::testing::test_bytes;
using blobs::testing::write_file;
using proto::AddProgressItem;
using proto::ExportProgressItem;
using testing::FsOp;
using testing::RecordingFileSystem;
using Strings = std::vector<std::string>;

// Runs finish_import_impl and export_path directly on a blob's entity, with no store or command
// dispatch around them. The entry table is a fake and the file system records its calls, so a test
// can make either of them fail, read back what was recorded, and compare the order of file steps
// with the commit. The temp directory holds both the store's directories and the files outside it
// that tests import from or export to.
struct Fixture {
  TempDir dir;
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(2);
  std::shared_ptr<RecordingFileSystem> fs = std::make_shared<RecordingFileSystem>();
  std::shared_ptr<FakeEntries> meta = std::make_shared<FakeEntries>();
  std::shared_ptr<Options> options;
  std::shared_ptr<EntityContext> ctx;

  // The options come first because the data and temp paths derive from them, and both directories
  // must exist before a temp file is written or renamed. record_into puts commits into the same
  // event list as the file calls, as Mark events, which is what lets a test compare their
  // positions. Clones are switched off so that a copy goes piece by piece and reports its
  // progress; a test that wants clones turns them on itself.
  Fixture() {
    options = std::make_shared<Options>(Options::make(dir.path()));
    sfs::create_directories(options->path.data_dir);
    sfs::create_directories(options->path.temp_dir);
    ctx = std::make_shared<EntityContext>(EntityContext{options, fs, meta, {}});
    meta->record_into(fs);
    fs->set_clone_unsupported(true);
  }
  // Each call pairs the hash with a new, default handle. Nothing loaded through one result is
  // carried into the next, so a test that looks at the storage after an operation must keep the
  // EntityState it passed in.
  EntityState entity(const Hash& h) const { return EntityState{h, ctx, WeaveFileHandle()}; }

  // A temp file holding `bytes`, owned by the returned TempPath.
  std::pair<TempPath, std::unique_ptr<File>> temp_file(std::span<const uint8_t> bytes) {
    TempPath p(fs, options->path.temp_file_name());
    write_file(p.path(), bytes);
    auto f = fs->open(p.path(), OpenMode::Read);
    EXPECT_TRUE(f.has_value());
    return {std::move(p), std::move(*f)};
  }

  // The coroutine holds both references while it runs, which is sound because block_on returns
  // only when it has finished. The entry stays with the caller, so temp files still in it live
  // until the caller resets or drops it.
  std::expected<void, IoError> finish(const EntityState& e, ImportEntry& entry) {
    return rt->block_on(finish_import_impl(e, entry));
  }

  // Reads until recv yields no value, so it returns only once the stream has ended; the sender
  // must have been given away before this is awaited.
  template <class T>
  static asio::awaitable<std::vector<T>> drain(async::Receiver<T> rx) {
    std::vector<T> out;
    while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
    co_return out;
  }
  // The export runs to its end before the first item is read, so the channel must have room for
  // everything it sends. The longest stream here is five items (Size, three CopyProgress, Done),
  // well below 64. The entity is a fresh one, so the export has to find the blob through the
  // metadata and not through storage left by an import.
  std::vector<ExportProgressItem> run_export(const Hash& h, const sfs::path& target, proto::ExportMode mode) {
    auto ch = async::channel<ExportProgressItem>(64);
    // The lambda captures nothing and takes everything by value: parameters are moved into the
    // coroutine frame, while captures would stay in the lambda object and have to outlive each
    // suspension.
    auto run = [](EntityState e, proto::ExportPathRequest req, async::Sender<ExportProgressItem> tx,
                  async::Receiver<ExportProgressItem> rx) -> asio::awaitable<std::vector<ExportProgressItem>> {
      // The sender is moved into export_path and is gone when that returns; keeping a copy here
      // would leave the drain below waiting.
      co_await export_path(std::move(e), std::move(req), std::move(tx));
      co_return co_await drain(std::move(rx));
    };
    return rt->block_on(run(entity(h), proto::ExportPathRequest{h, mode, target}, std::move(ch.first), std::move(ch.second)));
  }
};

// Gives the error text of the last item, or an empty string when there are no items or the last is
// not Failed. A test that expects an error thus also fails when the export succeeds.
std::string failure(const std::vector<ExportProgressItem>& items) {
  if (items.empty()) return "";
  const auto* f = std::get_if<ExportProgressItem::Failed>(&items.back().item);
  return f ? f->error.to_string() : "";
}

// Where the data and outboard of each kind of entry end up, and what is recorded.
TEST(FinishImport, EntriesMapToTheirLocations) {
  enum class Src { Temp, External, Memory };
  enum class Ob { None, Mem, Temp };
  // One kind of entry and the place its parts must reach. The two indexes are positions in the
  // location variants, so the order of the alternatives there is part of what this table relies
  // on.
  struct Row {
    const char* name;
    size_t size;
    Src src;
    Ob ob;
    size_t data_index;      // Inline 0, Owned 1, External 2
    size_t outboard_index;  // Inline 0, Owned 1, NotNeeded 2
  };
  // The kind of source decides the location, not the size: 40,000 bytes held in memory are
  // recorded inline, while 100,000 bytes in a temp file become an owned file. The data and the
  // outboard are judged separately, so owned data can have an inline outboard.
  const std::vector<Row> rows = {
      {"temp data and temp outboard", 5'000'000, Src::Temp, Ob::Temp, 1, 1},
      {"temp data and outboard bytes", 100'000, Src::Temp, Ob::Mem, 1, 0},
      {"external data", 100'000, Src::External, Ob::Mem, 2, 0},
      {"memory data, no outboard", 1000, Src::Memory, Ob::None, 0, 2},
      {"memory data of any size", 40'000, Src::Memory, Ob::Mem, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fx;
    // The size also serves as the seed.
    const auto data = test_bytes(row.size, row.size);
    const auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
    const Hash h = hash_of(data);
    ImportEntry entry;
    entry.hash = h;
    const auto external = fx.dir.path() / "external.bin";
    if (row.src == Src::Temp) {
      auto [p, f] = fx.temp_file(data);
      entry.source = TempFileSource{std::move(p), std::move(f), data.size()};
    } else if (row.src == Src::External) {
      write_file(external, data);
      auto f = fx.fs->open(external, OpenMode::Read);
      entry.source = ExternalSource{external, std::move(*f), data.size()};
    } else {
      entry.source = MemorySource{hashweave::Bytes::copy_from(data)};
    }
    // With Ob::None neither branch runs and the outboard keeps the value of a default ImportEntry,
    // which must be recorded as NotNeeded.
    if (row.ob == Ob::Temp) {
      auto [p, f] = fx.temp_file(ob.data);
      entry.outboard = TempOutboard{std::move(p), std::move(f)};
    } else if (row.ob == Ob::Mem) {
      entry.outboard = hashweave::Bytes::copy_from(ob.data);
    }
    // Kept in a variable because the storage is read back through this same handle after the
    // finish.
    const auto e = fx.entity(h);
    auto r = fx.finish(e, entry);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto recorded = fx.meta->entry(h);
    ASSERT_TRUE(recorded && recorded->as_complete());
    EXPECT_EQ(recorded->as_complete()->data_location.index(), row.data_index);
    EXPECT_EQ(recorded->as_complete()->outboard_location.index(), row.outboard_index);
    if (row.src == Src::External) {
      // The recorded path is the file's own: external data is referred to where it lies and not
      // moved.
      EXPECT_EQ(std::get<ExternalData>(recorded->as_complete()->data_location).paths, std::vector<sfs::path>{external});
    }
    if (row.data_index == 1) {
      EXPECT_EQ(read_file(fx.options->path.data_path(h)), data);
    } else {
      // Inline and external data must not leave a file at the owned path.
      EXPECT_FALSE(sfs::exists(fx.options->path.data_path(h)));
    }
    if (row.outboard_index == 1) {
      EXPECT_EQ(read_file(fx.options->path.outboard_path(h)), ob.data);
    }
    EXPECT_TRUE(e.handle.read([](const WeaveFileStorage& s) { return s.is_complete(); }));
    // Assigning an empty entry drops any temp path the finished one still held, so the count below
    // shows what remains once the entry has gone.
    entry = ImportEntry{};
    EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
  }
}

// Fixes the full order of the durable steps. The contents are synced under their temp names, then
// renamed, then the directory is synced so that the new names last, and only then is the entry
// recorded. With that order a crash at any point cannot leave a complete entry whose files are
// missing or half written.
TEST(FinishImport, FilesAreSyncedRenamedAndTheirDirectorySyncedBeforeTheEntryIsRecorded) {
  Fixture fx;
  const auto data = test_bytes(5'000'000, 3);
  const auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
  const Hash h = hash_of(data);
  auto [dp, df] = fx.temp_file(data);
  auto [op, of] = fx.temp_file(ob.data);
  // Both names are copied here because the TempPaths are moved into the entry below.
  const auto temp_data = dp.path();
  const auto temp_ob = op.path();
  ImportEntry entry{h, BlobFormat::Raw, {}, TempFileSource{std::move(dp), std::move(df), data.size()},
                    TempOutboard{std::move(op), std::move(of)}};
  // Forgets the events of the setup, so the list holds only what finishing does.
  fx.fs->clear();
  ASSERT_TRUE(fx.finish(fx.entity(h), entry).has_value());
  Strings got;
  for (const auto& ev : fx.fs->events()) {
    // Opening a file makes nothing durable, so opens are left out and may come anywhere.
    if (ev.op == FsOp::Open) continue;
    // A Mark has a note instead of a path. For a rename, path is the source, which is why the
    // expected list shows temp names there.
    got.push_back(std::string(testing::describe(ev.op)) + " " + (ev.op == FsOp::Mark ? ev.note : ev.path.filename().string()));
  }
  const Strings want = {"sync " + temp_data.filename().string(),
                        "sync " + temp_ob.filename().string(),
                        "rename " + temp_data.filename().string(),
                        "rename " + temp_ob.filename().string(),
                        "sync_dir " + fx.options->path.data_dir.filename().string(),
                        "mark complete " + h.to_hex()};
  EXPECT_EQ(got, want);
}

// The commit comes after the renames, so when it fails the files have already been moved. The
// storage must still not claim to be complete, because the metadata has no entry for the blob.
TEST(FinishImport, AFailedRecordLeavesTheStorageAsTheMetadataSays) {
  Fixture fx;
  const auto data = test_bytes(100'000, 4);
  const auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
  const Hash h = hash_of(data);
  auto [dp, df] = fx.temp_file(data);
  ImportEntry entry{h, BlobFormat::Raw, {}, TempFileSource{std::move(dp), std::move(df), data.size()},
                    hashweave::Bytes::copy_from(ob.data)};
  fx.meta->fail_writes(IoError(IoKind::Other, "commit failed"));
  const auto e = fx.entity(h);
  auto r = fx.finish(e, entry);
  ASSERT_FALSE(r.has_value());
  // The metadata's own error reaches the caller with its message unchanged.
  EXPECT_EQ(r.error().message(), "commit failed");
  EXPECT_FALSE(fx.meta->entry(h).has_value());
  EXPECT_FALSE(e.handle.read([](const WeaveFileStorage& s) { return s.is_complete(); }));
}

// A partial blob whose files an import replaced is read again from the metadata when the record fails.
TEST(FinishImport, AFailedRecordOverAPartialBlobDropsTheStaleStorage) {
  Fixture fx;
  const auto data = test_bytes(100'000, 5);
  const auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
  const Hash h = hash_of(data);
  // Put straight into the table, before write failures are switched on.
  fx.meta->put(h, EntryState::partial(std::nullopt));
  const auto e = fx.entity(h);
  // Brings the partial entry into the handle, so that there is storage for the import to make
  // stale.
  fx.rt->block_on(load(e));
  // Without this precondition the check for initial storage at the end would prove nothing, since
  // a handle that was never loaded would pass it too.
  ASSERT_TRUE(e.handle.read([](const WeaveFileStorage& s) { return std::holds_alternative<PartialFileStorage>(s.state); }));
  auto [dp, df] = fx.temp_file(data);
  ImportEntry entry{h, BlobFormat::Raw, {}, TempFileSource{std::move(dp), std::move(df), data.size()},
                    hashweave::Bytes::copy_from(ob.data)};
  fx.meta->fail_writes(IoError(IoKind::Other, "commit failed"));
  ASSERT_FALSE(fx.finish(e, entry).has_value());
  // Back to initial, not partial: the import's rename put another file under the data path, so the
  // loaded storage no longer matches it and the next use has to load again.
  EXPECT_TRUE(e.handle.read([](const WeaveFileStorage& s) { return s.is_initial(); }));
  // The failed commit left the old partial entry as it was.
  EXPECT_TRUE(fx.meta->entry(h)->as_partial());
}

// Two cases where the usual work is not needed. The empty hash succeeds without a metadata write,
// and a second finish of a complete blob records the entry again and keeps the handle complete.
TEST(FinishImport, TheEmptyBlobMovesNothingAndAnAlreadyCompleteBlobKeepsItsStorage) {
  Fixture fx;
  {
    ImportEntry entry{Hash::empty(), BlobFormat::Raw, {}, MemorySource{}, hashweave::Bytes()};
    ASSERT_TRUE(fx.finish(fx.entity(Hash::empty()), entry).has_value());
    EXPECT_EQ(fx.meta->writes(), 0);
  }
  const auto data = test_bytes(1000, 5);
  const Hash h = hash_of(data);
  const auto e = fx.entity(h);
  ImportEntry first{h, BlobFormat::Raw, {}, MemorySource{hashweave::Bytes::copy_from(data)}, hashweave::Bytes()};
  ASSERT_TRUE(fx.finish(e, first).has_value());
  // Taken between the two finishes, so the later comparison sees only what the second one did.
  const uint64_t version = e.handle.version();
  ImportEntry again{h, BlobFormat::Raw, {}, MemorySource{hashweave::Bytes::copy_from(data)}, hashweave::Bytes()};
  ASSERT_TRUE(fx.finish(e, again).has_value());
  // One write for each finish: being complete already does not skip the commit.
  EXPECT_EQ(fx.meta->writes(), 2);
  EXPECT_GT(e.handle.version(), version);  // observers are woken
  EXPECT_TRUE(e.handle.read([](const WeaveFileStorage& s) { return s.is_complete(); }));
}

TEST(FinishImport, RefusedEntriesAnswerTheirErrorAndLeaveNoTempFile) {
  Fixture fx;
  // Each error gets its own temp file and channel, so the second round cannot pass on what the
  // first left behind.
  for (const IoError& error : {busy_error(), dead_error()}) {
    auto [p, f] = fx.temp_file(test_bytes(20000, 1));
    auto ch = async::channel<AddProgressItem>(4);
    // The entry's hash does not match its bytes; a refusal is judged only by its answer and by the
    // temp file going away.
    FinishImport c{ImportEntry{Hash::empty(), BlobFormat::Raw, {}, TempFileSource{std::move(p), std::move(f), 20000},
                               hashweave::Bytes()},
                   std::move(ch.first), {}};
    finish_import_refused(std::move(c), error);
    // finish_import_refused is a plain function, so its answer must be in the channel when it
    // returns and no runtime is needed to read it.
    auto item = ch.second.try_recv();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(std::get<AddProgressItem::Failed>(item->item).error.to_string(), error.to_string());
    EXPECT_EQ(files_in(fx.options->path.temp_dir), 0u);
  }
}

// The cut comes after the sort, so a new path may itself be the one dropped: adding /0 to /1
// through /8 pushes out /8, while adding /9 leaves the list as it was. The /a/b row tells path
// order from string order: as strings /a-b would come first, since '-' sorts before '/', but by
// component "a" comes before "a-b".
TEST(ExternalPaths, AreSortedByComponentWithoutDuplicatesAndAtMostEight) {
  struct Row {
    std::vector<sfs::path> paths;
    sfs::path add;
    std::vector<sfs::path> want;
  };
  const std::vector<Row> rows = {
      {{}, "/a", {"/a"}},
      {{"/b"}, "/a", {"/a", "/b"}},
      {{"/a"}, "/a", {"/a"}},
      {{"/a/b"}, "/a-b", {"/a/b", "/a-b"}},  // component order: "a" before "a-b"
      {{"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}, "/0", {"/0", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}},
      {{"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}, "/9", {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}},
  };
  for (const auto& row : rows) EXPECT_EQ(add_external_path(row.paths, row.add), row.want) << row.add;
}

// The export cases that end before any file is written, and the empty blob.
TEST(ExportPath, RefusalsAndTheEmptyBlob) {
  Fixture fx;
  const auto partial = test_bytes(50000, 6);
  // Only the partial blob has an entry; the empty hash is exported without one.
  fx.meta->put(hash_of(partial), EntryState::partial(std::nullopt));
  const auto out = fx.dir.path() / "out";
  struct Row {
    const char* name;
    Hash hash;
    sfs::path target;
    Strings items;
    // Empty for the row that succeeds, which also skips the checks on the error and the missing
    // target.
    std::string error;
  };
  // The relative target is paired with the empty hash on purpose: that blob would otherwise
  // succeed, so the failure shows that the target is checked first.
  const std::vector<Row> rows = {
      {"empty hash", Hash::empty(), out / "empty", {"Size(0)", "Done"}, ""},
      {"relative target", Hash::empty(), "relative/x", {"Failed(invalid input parameter)"}, "path is not absolute"},
      {"no entry", hash_of(test_bytes(10, 1)), out / "none", {"Failed(entity not found)"}, "no entry found"},
      {"partial", hash_of(partial), out / "partial", {"Failed(invalid input parameter)"}, "cannot export partial entry"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto items = fx.run_export(row.hash, row.target, proto::ExportMode::Copy);
    EXPECT_EQ(briefs(items), row.items);
    if (!row.error.empty()) {
      EXPECT_EQ(std::get<ExportProgressItem::Failed>(items.back().item).error.message(), row.error);
      EXPECT_FALSE(sfs::exists(row.target));
    }
  }
  EXPECT_TRUE(sfs::exists(out / "empty"));
  EXPECT_EQ(sfs::file_size(out / "empty"), 0u);
  // The relative target must not have been resolved against the test's directory either; the check
  // in the loop covers the working directory.
  EXPECT_FALSE(sfs::exists(fx.dir.path() / "relative"));
}

// Keeps the bytes beside the hash so that an exported file can be compared with them.
struct Imported {
  std::vector<uint8_t> data;
  Hash hash;
};

// A blob finished into the store: inline (small) or owned.
Imported import_blob(Fixture& fx, size_t size, uint64_t seed) {
  // Finishes through a throwaway entity, so a later export meets the blob only as an entry in the
  // table. The entry starts with a memory source, which is recorded inline.
  Imported b{test_bytes(size, seed), {}};
  b.hash = hash_of(b.data);
  const auto ob = hashweave::PreOrderMemOutboard::create(b.data, hashweave::BlockSize::standard());
  ImportEntry entry{b.hash, BlobFormat::Raw, {}, MemorySource{hashweave::Bytes::copy_from(b.data)},
                    hashweave::Bytes::copy_from(ob.data)};
  // Above 16,384 bytes the source is replaced by a temp file, which makes the data owned: 1,000
  // bytes stay inline, 100,000 become a file at the data path. The choice has to be made here
  // because finishing goes by the kind of source. The outboard stays in memory in both cases.
  if (size > 16384) {
    auto [p, f] = fx.temp_file(b.data);
    entry.source = TempFileSource{std::move(p), std::move(f), size};
  }
  EXPECT_TRUE(fx.finish(fx.entity(b.hash), entry).has_value());
  return b;
}

// Inline bytes live in the metadata, so there is no file to hand over; even TryReference writes
// them out and leaves the entry as it was.
TEST(ExportPath, InlineBlobsAreWrittenInEitherModeAndStayInline) {
  Fixture fx;
  const auto b = import_blob(fx, 1000, 1);
  const auto target = fx.dir.path() / "a" / "b" / "inline";
  EXPECT_EQ(briefs(fx.run_export(b.hash, target, proto::ExportMode::TryReference)), (Strings{"Size(1000)", "Done"}));
  EXPECT_EQ(read_file(target), b.data);
  EXPECT_EQ(fx.meta->entry(b.hash)->as_complete()->data_location.index(), 0u);
  // Directories the export creates are open to their owner only.
  EXPECT_EQ(sfs::status(target.parent_path()).permissions() & sfs::perms::all, sfs::perms::owner_all);
}

// 3 << 20 is 3,145,728 bytes, copied in pieces of 1,048,576. CopyProgress gives the offset at
// which a piece starts, so three pieces report 0, 1,048,576 and 2,097,152, and the end is told by
// Done alone.
TEST(ExportPath, CopyOfThreeMebibytesReportsEachStep) {
  Fixture fx;
  const auto b = import_blob(fx, 3 << 20, 2);
  const auto target = fx.dir.path() / "copy";
  EXPECT_EQ(briefs(fx.run_export(b.hash, target, proto::ExportMode::Copy)),
            (Strings{"Size(3145728)", "CopyProgress(0)", "CopyProgress(1048576)", "CopyProgress(2097152)", "Done"}));
  EXPECT_EQ(read_file(target), b.data);
  // With clones allowed the same export has no pieces to report, so Size is followed directly by
  // Done.
  fx.fs->set_clone_unsupported(false);
  fx.fs->set_clone_emulated(true);
  const auto cloned = fx.dir.path() / "clone";
  EXPECT_EQ(briefs(fx.run_export(b.hash, cloned, proto::ExportMode::Copy)), (Strings{"Size(3145728)", "Done"}));
  EXPECT_EQ(read_file(cloned), b.data);
}

// An owned blob exported by reference ends with the data at the target and recorded there, on one file system
// (a hard link) and across two (a copy); the store's own file goes only after the new row is committed.
TEST(ExportPath, OwnedBlobsByReferenceMoveTheirDataToTheTarget) {
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "across file systems" : "same file system");
    Fixture fx;
    // Makes hard links fail as they would between devices, so the second round has to reach the
    // same end by copying.
    fx.fs->set_link_crosses_devices(cross);
    const auto b = import_blob(fx, 100000, 3);
    const auto target = fx.dir.path() / "moved";
    // Drops the import's events, its own commit mark among them, so that the mark found below
    // belongs to the export.
    fx.fs->clear();
    auto items = fx.run_export(b.hash, target, proto::ExportMode::TryReference);
    // Only the last item is compared, as the progress before it may differ between linking and
    // copying.
    EXPECT_EQ(briefs(items).back(), "Done");
    EXPECT_EQ(read_file(target), b.data);
    EXPECT_FALSE(sfs::exists(fx.options->path.data_path(b.hash)));
    const auto row = fx.meta->entry(b.hash);
    ASSERT_TRUE(row && row->as_complete());
    const auto* ext = std::get_if<ExternalData>(&row->as_complete()->data_location);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->paths, std::vector<sfs::path>{target});
    EXPECT_EQ(ext->size, 100000u);
    const auto events = fx.fs->events();
    auto recorded = testing::find_event(events, FsOp::Mark, {});
    auto removed = testing::find_event(events, FsOp::Remove, fx.options->path.data_path(b.hash));
    ASSERT_TRUE(recorded && removed);
    // Were the file removed first, a crash in between would leave an owned entry with no data; in
    // this order the worst left over is a spare file.
    EXPECT_LT(*recorded, *removed);
  }
}

TEST(ExportPath, AFailedRecordKeepsTheOwnedFile) {
  Fixture fx;
  const auto b = import_blob(fx, 100000, 4);
  // Switched on after import_blob, whose own commit has to succeed.
  fx.meta->fail_writes(IoError(IoKind::Other, "commit failed"));
  auto items = fx.run_export(b.hash, fx.dir.path() / "t", proto::ExportMode::TryReference);
  EXPECT_EQ(failure(items), "commit failed");
  EXPECT_EQ(read_file(fx.options->path.data_path(b.hash)), b.data);
  // Index 1 is Owned: the entry still names the store's file, which the line above found intact.
  EXPECT_EQ(fx.meta->entry(b.hash)->as_complete()->data_location.index(), 1u);
}

TEST(ExportPath, ExternalBlobsKeepTheEightTargetsThatSortFirst) {
  Fixture fx;
  const auto data = test_bytes(100000, 5);
  const Hash h = hash_of(data);
  const auto source = fx.dir.path() / "source";
  write_file(source, data);
  // The entry is put in place directly, with the source file as its only path.
  fx.meta->put(h, EntryState::complete(ExternalData{{source}, data.size()}, InlineOutboard<hashweave::Bytes>{}));
  std::vector<sfs::path> targets;
  // Runs from target8 down to target0, so each new path sorts before the earlier targets. The
  // source and seven targets fill the eight places; then target1 pushes out target8 and target0
  // pushes out target7.
  for (int i = 8; i >= 0; --i) targets.push_back(fx.dir.path() / "t" / ("target" + std::to_string(i)));
  for (const auto& t : targets) {
    EXPECT_EQ(briefs(fx.run_export(h, t, proto::ExportMode::TryReference)).back(), "Done");
    // Each target gets the data, including the two whose paths are later dropped from the entry.
    EXPECT_EQ(read_file(t), data);
  }
  std::vector<sfs::path> want = {targets.begin(), targets.end()};
  want.push_back(source);
  std::sort(want.begin(), want.end());
  // Cutting once at the end gives the same list as cutting after each export: a dropped path
  // already had eight smaller ones before it and could never come back.
  want.resize(8);
  EXPECT_EQ(std::get<ExternalData>(fx.meta->entry(h)->as_complete()->data_location).paths, want);
}

// An external file that changed under its hash is not exported as that blob.
TEST(ExportPath, AChangedExternalFileFailsTheExport) {
  Fixture fx;
  const auto data = test_bytes(100000, 6);
  const Hash h = hash_of(data);
  const auto source = fx.dir.path() / "source";
  auto changed = data;
  // One flipped bit leaves the size equal, so only a check of the contents can notice the change.
  changed[500] ^= 1;
  write_file(source, changed);
  fx.meta->put(h, EntryState::complete(ExternalData{{source}, data.size()}, InlineOutboard<hashweave::Bytes>{}));
  const auto target = fx.dir.path() / "target";
  auto items = fx.run_export(h, target, proto::ExportMode::Copy);
  EXPECT_EQ(briefs(items).back(), "Failed(invalid data)");
  EXPECT_FALSE(sfs::exists(target));
  // The temp file is made beside the target under a name starting with ".target", so this
  // directory is the one to search.
  for (const auto& e : sfs::directory_iterator(fx.dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".target")) << "temp file left beside the target";
}

// A failure at any step of an export leaves neither a partial target nor a temp file beside it.
TEST(ExportPath, AFailureAtEveryStepLeavesNoPartialTarget) {
  // The fault hits the given operation on a path that contains the needle. The size picks the way
  // through the export: 1,000 bytes are written from the metadata, 3 MiB are copied from the owned
  // file.
  struct Row {
    const char* name;
    FsOp op;
    std::string needle;
    size_t size;
  };
  const std::vector<Row> rows = {
      {"create the directory", FsOp::CreateDir, "out", 1000},
      {"create the inline target's temp file", FsOp::Create, ".target", 1000},
      {"write the inline target", FsOp::Write, ".target", 1000},
      {"sync the inline target", FsOp::Sync, ".target", 1000},
      {"rename the inline target", FsOp::Rename, ".target", 1000},
      {"create the copy", FsOp::Create, ".target", 3 << 20},
      {"write the copy", FsOp::Write, ".target", 3 << 20},
      {"sync the copy", FsOp::Sync, ".target", 3 << 20},
      {"rename the copy", FsOp::Rename, ".target", 3 << 20},
      {"sync the target's directory", FsOp::SyncDir, "out", 3 << 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fx;
    // The import comes before the fault is set, since its own syncs and renames must succeed.
    const auto b = import_blob(fx, row.size, 7);
    const auto out = fx.dir.path() / "out";
    const auto target = out / "target";
    fx.fs->fail(row.op, row.needle, IoError(IoKind::StorageFull, "injected"));
    auto items = fx.run_export(b.hash, target, proto::ExportMode::Copy);
    EXPECT_EQ(briefs(items).back(), "Failed(no storage space)");
    // The directory is synced after the rename, so by then the target may already stand under its
    // name, whole; in the other rows it must not exist.
    if (row.op != FsOp::SyncDir) {
      EXPECT_FALSE(sfs::exists(target));
    }
    // When creating the directory is what failed, there is nothing to list, and directory_iterator
    // would throw.
    if (sfs::exists(out)) {
      for (const auto& e : sfs::directory_iterator(out)) EXPECT_EQ(e.path(), target) << "left behind";
    }
  }
}

}  // namespace
}  // namespace pemu::blobs::store::fs
