// Tests of local imports and exports through the whole store: progress as the caller sees it, the temp tag,
// the durable order of finishing, faults injected at every file step, exports in both modes, and temp/ emptied
// at start-up.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/store/fs/import_tasks.hpp"
#include "pemu_blobs/store/fs/local_ops.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/progress_items.hpp"
#include "pemu_blobs/testing/recording_fs.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace sfs = std::filesystem;
namespace async = base::async;
namespace proto = api::proto;
using blobs::testing::brief;
using blobs::testing::briefs;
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

// Drives a whole store by sending it the commands a caller would send and reading the answers from
// channels. The store sits in a subdirectory, which leaves the rest of the temp directory for
// sources and targets outside it. Members depend on their order: options is built from dir, and
// store comes last so that it is destroyed before the file system and directory it uses.
struct StoreFx {
  TempDir dir;
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(2);
  std::shared_ptr<RecordingFileSystem> fs = std::make_shared<RecordingFileSystem>();
  Options options = Options::make(dir.path() / "store");
  std::optional<FsStore> store;

  StoreFx() { open(); }
  // Serves both the first start and a reopening. The database path, options and file system object
  // are the same each time, so recorded events and injected faults carry over a restart.
  void open() {
    auto s = FsStore::load_with_opts_blocking(dir.path() / "store" / kDbFileName, options, fs);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    store.emplace(std::move(*s));
  }
  // Waits for the shutdown to be answered before destroying the store, so that the database can be
  // opened again. Until open() is called the optional is empty and the other helpers must not be
  // used.
  void close() {
    auto r = rt->block_on(store->shutdown());
    EXPECT_TRUE(r.has_value());
    store.reset();
  }

  // Ends when recv yields nothing, which needs the sender inside the command to be gone; the store
  // drops it when it has finished with the request.
  template <class T>
  static asio::awaitable<std::vector<T>> drain(async::Receiver<T> rx) {
    std::vector<T> out;
    while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
    co_return out;
  }
  // Items are read only after the send has returned, so what the store produces in the meantime
  // waits in the channel.
  std::vector<AddProgressItem> send_import(Command c, async::Receiver<AddProgressItem> rx) {
    rt->block_on(store->send(std::move(c)));
    return rt->block_on(drain(std::move(rx)));
  }
  std::vector<AddProgressItem> import_bytes(std::vector<uint8_t> data, proto::Scope scope = {}) {
    auto ch = async::channel<AddProgressItem>(64);
    Command c{cmd::ImportBytes{{hashweave::Bytes::from_vector(std::move(data)), BlobFormat::Raw, scope},
                               std::move(ch.first), {}}};
    return send_import(std::move(c), std::move(ch.second));
  }
  // An import takes the same mode type as an export: Copy brings the bytes into the store,
  // TryReference leaves them in the caller's file.
  std::vector<AddProgressItem> import_path(const sfs::path& p, proto::ExportMode mode) {
    auto ch = async::channel<AddProgressItem>(64);
    Command c{cmd::ImportPath{{p, mode, BlobFormat::Raw, {}}, std::move(ch.first), {}}};
    return send_import(std::move(c), std::move(ch.second));
  }
  std::vector<ExportProgressItem> export_path(const Hash& h, const sfs::path& target, proto::ExportMode mode) {
    auto ch = async::channel<ExportProgressItem>(64);
    Command c{cmd::ExportPath{{h, mode, target}, std::move(ch.first), {}}};
    rt->block_on(store->send(std::move(c)));
    return rt->block_on(drain(std::move(ch.second)));
  }
  // The answer has two layers: whether a reply came at all, and whether it holds a status or an
  // error. If either is missing the expectation fails, and a default status is returned so that
  // the test can go on.
  proto::BlobStatus status(const Hash& h) {
    auto ends = async::oneshot<cmd::ApiResult<proto::BlobStatus>>();
    Command c{cmd::BlobStatus{{h}, std::move(ends.first), {}}};
    rt->block_on(store->send(std::move(c)));
    auto r = rt->block_on(ends.second.recv());
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? **r : proto::BlobStatus{};
  }
  // No reply or an error reads as an empty list here.
  std::vector<HashAndFormat> temp_tags() {
    auto ends = async::oneshot<cmd::ApiResult<std::vector<HashAndFormat>>>();
    Command c{cmd::ListTempTags{{}, std::move(ends.first), {}}};
    rt->block_on(store->send(std::move(c)));
    auto r = rt->block_on(ends.second.recv());
    return r && *r ? **r : std::vector<HashAndFormat>{};
  }
  sfs::path temp_dir() const { return options.path.temp_dir; }
};

// Points into items, so it is valid only while they live, and the items go on owning the tag and
// thereby holding the blob. Null when there are no items or the last one is not Finished.
const TempTag* finished_tag(const std::vector<AddProgressItem>& items) {
  if (items.empty()) return nullptr;
  const auto* f = std::get_if<AddProgressItem::Finished>(&items.back().item);
  return f ? &f->tag : nullptr;
}

proto::BlobStatus complete(uint64_t size) { return proto::BlobStatus{proto::BlobStatus::Complete{size}}; }

TEST(LocalStore, ImportedBytesAreFinishedWithATagAndExportBackEqual) {
  struct Row {
    size_t size;
    Strings progress;  // before the final item
  };
  // Outboard items give the offset of each 16,384-byte block, and data that fits in one block has
  // none. So 16,384 bytes report nothing more after CopyDone, one byte more gives two items, and
  // 100,000 bytes give seven, the last at 6 * 16,384 = 98,304.
  const std::vector<Row> rows = {
      {0, {"Size(0)", "CopyDone"}},
      {16384, {"Size(16384)", "CopyDone"}},
      {16385, {"Size(16385)", "CopyDone", "Outboard(0)", "Outboard(16384)"}},
      {100000, {"Size(100000)", "CopyDone", "Outboard(0)", "Outboard(16384)", "Outboard(32768)", "Outboard(49152)",
                "Outboard(65536)", "Outboard(81920)", "Outboard(98304)"}},
  };
  StoreFx fx;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const auto data = test_bytes(row.size, row.size + 1);
    auto items = fx.import_bytes(data);
    ASSERT_FALSE(items.empty());
    Strings got = briefs(items);
    // This also guards the tag below, which is null unless the last item is Finished.
    ASSERT_EQ(got.back(), "Finished") << ::testing::PrintToString(got);
    got.pop_back();
    EXPECT_EQ(got, row.progress);
    const TempTag* tag = finished_tag(items);
    EXPECT_EQ(tag->hash(), hash_of(data));
    // The empty blob gets no row, so its status would be NotFound; it can be exported all the
    // same.
    if (row.size > 0) {
      EXPECT_EQ(fx.status(tag->hash()), complete(row.size));
    }
    // Neither directory exists on the first round, so the export has to create both.
    const auto target = fx.dir.path() / "out" / "deeper" / ("blob" + std::to_string(row.size));
    EXPECT_EQ(briefs(fx.export_path(tag->hash(), target, proto::ExportMode::Copy)).back(), "Done");
    EXPECT_EQ(read_file(target), data);
    EXPECT_EQ(sfs::status(target).permissions() & sfs::perms::all,
              sfs::perms::owner_read | sfs::perms::owner_write);
  }
  EXPECT_EQ(files_in(fx.temp_dir()), 0u);
}

TEST(LocalStore, TheEmptyBlobIsAnsweredWithoutARowAndItsTagIsInNoScope) {
  StoreFx fx;
  // The items keep the tag alive to the end of the test, so the empty list below is not the result
  // of a dropped tag.
  auto items = fx.import_bytes({}, proto::Scope{5});
  EXPECT_EQ(briefs(items), (Strings{"Size(0)", "CopyDone", "Finished"}));
  EXPECT_EQ(finished_tag(items)->hash(), Hash::empty());
  EXPECT_TRUE(fx.temp_tags().empty());
  EXPECT_EQ(fx.status(Hash::empty()), proto::BlobStatus{proto::BlobStatus::NotFound{}});
}

TEST(LocalStore, TheTagHoldsTheBlobInItsScopeUntilTheCallerDropsIt) {
  StoreFx fx;
  const auto data = test_bytes(20000, 3);
  // Declared outside the block so that the tag outlives the items it came with.
  std::optional<TempTag> kept;
  {
    auto items = fx.import_bytes(data, proto::Scope{7});
    ASSERT_NE(finished_tag(items), nullptr);
    // Moves the tag out of the items; a tag left in them would be released at the end of the
    // block.
    kept.emplace(std::move(std::get<AddProgressItem::Finished>(items.back().item).tag));
  }
  EXPECT_EQ(fx.temp_tags(), (std::vector<HashAndFormat>{HashAndFormat::raw(hash_of(data))}));
  kept.reset();
  // Dropping the last tag must show in the very next listing.
  EXPECT_TRUE(fx.temp_tags().empty());
}

// Every file step of finishing an import comes before the entry is recorded, in the order sync, rename, sync.
TEST(LocalStore, FinishingSyncsRenamesAndSyncsTheDirectoryBeforeTheEntryIsCommitted) {
  StoreFx fx;
  const auto data = test_bytes(5'000'000, 9);  // owned data and an owned outboard
  // Forgets what start-up did, so the positions below belong to this import.
  fx.fs->clear();
  auto items = fx.import_bytes(data);
  ASSERT_EQ(briefs(items).back(), "Finished");
  const Hash h = hash_of(data);
  const auto events = fx.fs->events();
  const auto data_path = fx.options.path.data_path(h);
  const auto ob_path = fx.options.path.outboard_path(h);
  auto rename_data = testing::find_event(events, FsOp::Rename, sfs::path());
  // Positions in the event list: the rename of the data, the rename of the outboard, and the first
  // sync of the data directory after both.
  std::optional<size_t> rd, ro, sd;
  std::vector<size_t> syncs;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.op == FsOp::Rename && e.to == data_path) rd = i;
    if (e.op == FsOp::Rename && e.to == ob_path) ro = i;
    // A sync of the directory counts only once both renames have been seen, because an earlier one
    // would not make the new names durable.
    if (e.op == FsOp::SyncDir && e.path == fx.options.path.data_dir && rd && ro && !sd) sd = i;
    // Matching on the temp directory shows that the contents were synced under their temp names,
    // before any move.
    if (e.op == FsOp::Sync && e.path.parent_path() == fx.temp_dir()) syncs.push_back(i);
  }
  (void)rename_data;
  ASSERT_TRUE(rd && ro && sd);
  ASSERT_EQ(syncs.size(), 2u);  // the temp data and the temp outboard
  // Events are collected in order, so syncs[1] is the later of the two; being before the earlier
  // rename puts both syncs before both renames.
  EXPECT_LT(syncs[1], std::min(*rd, *ro));
  EXPECT_LT(std::max(*rd, *ro), *sd);
  // Answered Finished: complete, and equal after reopening.
  fx.close();
  // A new store has nothing in memory, so the status below comes from what was committed to disk.
  fx.open();
  EXPECT_EQ(fx.status(h), complete(data.size()));
  EXPECT_EQ(read_file(data_path), data);
  for (const auto& p : {data_path, ob_path})
    EXPECT_EQ(sfs::status(p).permissions() & sfs::perms::all, sfs::perms::owner_read | sfs::perms::owner_write);
  EXPECT_EQ(sfs::status(fx.options.path.data_dir).permissions() & sfs::perms::all, sfs::perms::owner_all);
  EXPECT_EQ(files_in(fx.temp_dir()), 0u);
}

TEST(LocalStore, AByteStreamThatSpillsIsFinishedAndComplete) {
  StoreFx fx;
  auto progress = async::channel<AddProgressItem>(64);
  auto updates = async::channel<proto::ImportByteStreamUpdate>(8);
  std::vector<uint8_t> all;
  // The total passes 16,384 at the second piece (10,000 + 7,000 = 17,000), so the stream can no
  // longer be kept as a small blob and moves to a temp file.
  for (size_t n : {10000, 7000, 5000}) {
    auto c = test_bytes(n, n);
    // Copied before the piece is moved into its update, as the whole is needed for the hash and
    // the comparison.
    all.insert(all.end(), c.begin(), c.end());
    ASSERT_TRUE(updates.first.try_send(
        proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Bytes{hashweave::Bytes::from_vector(std::move(c))}}));
  }
  // The three pieces and this end mark fit in the channel's eight places, so the whole stream is
  // queued before the store sees the command.
  ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Done{}}));
  Command c{cmd::ImportByteStream{{}, std::move(updates.second), std::move(progress.first), {}}};
  auto items = fx.send_import(std::move(c), std::move(progress.second));
  // No Copied item is expected at 17,000, the total at which the stream spills; the next one gives
  // the full 22,000. That is two blocks, hence two Outboard items.
  EXPECT_EQ(briefs(items), (Strings{"Copied(10000)", "Copied(22000)", "Size(22000)", "CopyDone", "Outboard(0)",
                                    "Outboard(16384)", "Finished"}));
  EXPECT_EQ(fx.status(hash_of(all)), complete(22000));
  EXPECT_EQ(read_file(fx.options.path.data_path(hash_of(all))), all);
  EXPECT_EQ(files_in(fx.temp_dir()), 0u);
}

// A byte stream of several sync-ahead runs has its data synced ahead while it is written, on the blocking pool
// beside the writes, and is still synced before its temp file is renamed into place; it ends complete and whole.
TEST(LocalStore, ALongByteStreamIsSyncedAheadAndStillSyncedBeforeItsRename) {
  StoreFx fx;
  constexpr size_t kPiece = size_t{1} << 20;
  // Two full runs and a remainder, so there is at least one run to sync ahead and a tail that is
  // left for the final sync.
  const auto all = test_bytes(2 * static_cast<size_t>(kSyncAheadRun) + 4321, 17);
  // Both channels are sized from the number of pieces. The updates need one place for each whole
  // piece, one for the shorter last piece and one for Done, because try_send does not wait for
  // room.
  auto progress = async::channel<AddProgressItem>(all.size() / kPiece + 16);
  auto updates = async::channel<proto::ImportByteStreamUpdate>(all.size() / kPiece + 2);
  for (size_t at = 0; at < all.size(); at += kPiece) {
    auto piece = hashweave::Bytes::copy_from(std::span(all).subspan(at, std::min(kPiece, all.size() - at)));
    ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Bytes{piece}}));
  }
  ASSERT_TRUE(updates.first.try_send(proto::ImportByteStreamUpdate{proto::ImportByteStreamUpdate::Done{}}));
  fx.fs->clear();
  Command c{cmd::ImportByteStream{{}, std::move(updates.second), std::move(progress.first), {}}};
  auto items = fx.send_import(std::move(c), std::move(progress.second));
  ASSERT_EQ(briefs(items).back(), "Finished");
  EXPECT_GE(fx.fs->syncs_ahead(), 1u);
  const Hash h = hash_of(all);
  const auto events = fx.fs->events();
  std::optional<size_t> renamed;
  std::optional<sfs::path> temp_data;
  // The temp file's name is not known beforehand, so it is taken from the source of the first
  // rename that ends at the data path.
  for (size_t i = 0; i < events.size() && !renamed; ++i)
    if (events[i].op == FsOp::Rename && events[i].to == fx.options.path.data_path(h)) {
      renamed = i;
      temp_data = events[i].path;
    }
  ASSERT_TRUE(renamed.has_value());
  const auto synced = testing::find_event(events, FsOp::Sync, *temp_data);
  ASSERT_TRUE(synced.has_value());
  // Syncing ahead does not replace the full sync: the temp file still needs one of its own before
  // it takes its final name.
  EXPECT_LT(*synced, *renamed);
  EXPECT_EQ(fx.status(h), complete(all.size()));
  EXPECT_EQ(read_file(fx.options.path.data_path(h)), all);
  EXPECT_EQ(files_in(fx.temp_dir()), 0u);
}

// A failure at any file step of an import ends it with Failed and leaves no temp file behind.
TEST(LocalStore, AFailureAtEveryStepOfAnImportLeavesNoTempFile) {
  struct Row {
    const char* name;
    FsOp op;
    std::string needle;
  };
  // One store serves all the rows, so each round also shows that the failure before it did not
  // stop the store from taking imports.
  StoreFx fx;
  const std::string temp = fx.temp_dir().string();
  const std::string data_dir = fx.options.path.data_dir.string();
  // A needle picks the files a fault applies to: the temp directory's path covers temp files,
  // including the source of a rename, and ".data" matches the owned file under its final name.
  // That last row fails after the rename, and the blob must still be NotFound, so the file is
  // opened before the entry is committed.
  const std::vector<Row> rows = {
      {"create the spill file", FsOp::Create, temp},
      {"write the spill file", FsOp::Write, temp},
      {"sync the temp data", FsOp::Sync, temp},
      {"rename the data", FsOp::Rename, temp},
      {"sync the data directory", FsOp::SyncDir, data_dir},
      {"open the owned data", FsOp::Open, ".data"},
  };
  uint64_t seed = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new seed gives each round a hash the store has not seen, so the status checked below
    // cannot come from an earlier row. At 200,000 bytes the data goes through a temp file.
    const auto data = test_bytes(200000, ++seed);
    fx.fs->fail(row.op, row.needle, IoError(IoKind::StorageFull, "injected"));
    auto items = fx.import_bytes(data);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(brief(items.back()), "Failed(no storage space)");
    EXPECT_EQ(files_in(fx.temp_dir()), 0u);
    EXPECT_EQ(fx.status(hash_of(data)), proto::BlobStatus{proto::BlobStatus::NotFound{}});
  }
}

// A stale file at the data path is never taken for an import whose own file could not be moved there.
TEST(LocalStore, ARenameFailureOverAStaleDataFileFailsTheImport) {
  StoreFx fx;
  const auto data = test_bytes(50000, 4);
  const Hash h = hash_of(data);
  // The same length but other bytes, so a check of the size alone would take it for the right
  // data.
  const auto stale = test_bytes(50000, 5);
  write_file(fx.options.path.data_path(h), stale);
  // The needle matches the source of the rename, which lies in the temp directory.
  fx.fs->fail(FsOp::Rename, fx.temp_dir().string(), IoError(IoKind::PermissionDenied, "injected"));
  auto items = fx.import_bytes(data);
  EXPECT_EQ(brief(items.back()), "Failed(permission denied)");
  // The file at the data path must not be recorded as this blob merely because it is there.
  EXPECT_EQ(fx.status(h), proto::BlobStatus{proto::BlobStatus::NotFound{}});
  EXPECT_EQ(files_in(fx.temp_dir()), 0u);
  // The next import puts the right data in place.
  EXPECT_EQ(brief(fx.import_bytes(data).back()), "Finished");
  // The second rename replaces the stale file, which the failed import had left in place.
  EXPECT_EQ(read_file(fx.options.path.data_path(h)), data);
}

TEST(LocalStore, StartUpEmptiesTheTempDirectory) {
  StoreFx fx;
  // The stray file is written while the store is closed, so only the next start can be what
  // removes it.
  fx.close();
  write_file(fx.temp_dir() / "0123456789abcdef0123456789abcdef.temp", test_bytes(100, 1));
  fx.open();
  EXPECT_EQ(files_in(fx.temp_dir()), 0u);
}

TEST(LocalStore, ImportPathFinishesInBothModes) {
  StoreFx fx;
  const auto data = test_bytes(300000, 8);
  const auto src = fx.dir.path() / "source.bin";
  write_file(src, data);
  const Hash h = hash_of(data);
  auto copied = fx.import_path(src, proto::ExportMode::Copy);
  ASSERT_EQ(briefs(copied).back(), "Finished");
  EXPECT_EQ(read_file(fx.options.path.data_path(h)), data);
  // Other bytes than the first import, since the same ones would belong to a blob that is already
  // complete in the store.
  const auto other = test_bytes(300000, 18);
  const auto src2 = fx.dir.path() / "in place.bin";
  write_file(src2, other);
  auto referenced = fx.import_path(src2, proto::ExportMode::TryReference);
  Strings got = briefs(referenced);
  ASSERT_EQ(got.back(), "Finished");
  // A referenced file is not copied, so the stream must lack the item that ends a copy.
  EXPECT_EQ(std::count(got.begin(), got.end(), "CopyDone"), 0);
  // The blob is complete without a file of its own in the store; its data stays in the caller's
  // file.
  EXPECT_FALSE(sfs::exists(fx.options.path.data_path(hash_of(other))));
  EXPECT_EQ(fx.status(hash_of(other)), complete(other.size()));
  EXPECT_EQ(files_in(fx.temp_dir()), 0u);
}

}  // namespace
}  // namespace pemu::blobs::store::fs
