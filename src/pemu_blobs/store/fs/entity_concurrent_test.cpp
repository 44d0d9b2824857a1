// Tests of a blob entity's operations on a run time: loading, batches recorded only after their syncs and
// awaited, verified import with its batches and size checks, the verified and byte-range exports, observation.
#include "pemu_blobs/store/fs/entity_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/async/testing/async_test_util.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/fake_entries.hpp"
#include "pemu_blobs/testing/recording_fs.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace sfs = std::filesystem;
namespace async = base::async;
using blobs::testing::chunks;
using blobs::testing::FakeEntries;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;
using hashweave::EncodedItem;
using testing::FsOp;
using testing::RecordingFileSystem;

struct EntityFixture {
  TempDir dir;
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(2);
  std::shared_ptr<RecordingFileSystem> fs = std::make_shared<RecordingFileSystem>();
  std::shared_ptr<FakeEntries> meta = std::make_shared<FakeEntries>();
  std::shared_ptr<Options> options;
  std::shared_ptr<EntityContext> ctx;

  EntityFixture() {
    options = std::make_shared<Options>(Options::make(dir.path()));
    sfs::create_directories(options->path.data_dir);
    ctx = std::make_shared<EntityContext>(EntityContext{options, fs, meta, {}});
    meta->record_into(fs);
  }
  EntityState entity(const Hash& h) const { return EntityState{h, ctx, WeaveFileHandle()}; }
};

// Feeds `items` to an import of (hash, size) and gives its result.
asio::awaitable<ImportWeaveResult> run_import(EntityState e, api::proto::ImportWeaveRequest req,
                                              std::vector<ImportWeaveItem> items) {
  auto in = async::channel<ImportWeaveItem>(8);
  auto out = async::oneshot<ImportWeaveResult>();
  auto rt = async::RuntimeHandle::current();
  auto task = rt->spawn(import_weave(std::move(e), req, std::move(in.second), std::move(out.first)));
  for (auto& item : items)
    if (!co_await in.first.send(std::move(item))) break;
  in.first.reset();
  auto r = co_await out.second.recv();
  co_await task.join();
  if (!r) co_return std::unexpected(api::Error::io(IoKind::BrokenPipe, "no reply"));
  co_return std::move(*r);
}

std::vector<ImportWeaveItem> wrap(std::vector<hashweave::VerifiedItem> v) {
  std::vector<ImportWeaveItem> out;
  for (auto& i : v) out.emplace_back(std::move(i));
  return out;
}

ImportWeaveResult import_items(EntityFixture& fx, const EntityState& e, const TestBlob& blob,
                               std::vector<hashweave::VerifiedItem> items, uint64_t size) {
  return fx.rt->block_on(run_import(e, api::proto::ImportWeaveRequest{blob.hash, size}, wrap(std::move(items))));
}

template <class T>
asio::awaitable<std::vector<T>> drain(async::Receiver<T> rx) {
  std::vector<T> out;
  while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
  co_return out;
}

std::vector<EncodedItem> export_all(EntityFixture& fx, const EntityState& e, ChunkRanges ranges) {
  auto ch = async::channel<EncodedItem>(2);
  auto rx = std::move(ch.second);
  auto task = fx.rt->spawn(export_weave(e, api::proto::ExportWeaveRequest{e.id, std::move(ranges)}, std::move(ch.first)));
  auto items = fx.rt->block_on(drain(std::move(rx)));
  fx.rt->block_on(task.join());
  return items;
}

std::vector<api::proto::ExportRangesItem> export_bytes(EntityFixture& fx, const EntityState& e, std::vector<uint64_t> b) {
  auto ch = async::channel<api::proto::ExportRangesItem>(2);
  auto rx = std::move(ch.second);
  auto task = fx.rt->spawn(export_ranges(e, api::proto::ExportRangesRequest{e.id, std::move(b)}, std::move(ch.first)));
  auto items = fx.rt->block_on(drain(std::move(rx)));
  fx.rt->block_on(task.join());
  return items;
}

// Imports the whole blob and checks that it completed.
void import_whole(EntityFixture& fx, const EntityState& e, const TestBlob& blob) {
  auto r = import_items(fx, e, blob, blobs::testing::verified_items(blob, ChunkRanges::all()), blob.size());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(e.handle.read([](const WeaveFileStorage& s) { return s.is_complete(); }));
}

TEST(Entity, EmptyBlobLoadsCompleteWithoutAskingTheMetadata) {
  EntityFixture fx;
  auto e = fx.entity(Hash::empty());
  fx.rt->block_on(load(e));
  EXPECT_EQ(fx.meta->gets(), 0);
  EXPECT_EQ(entity_bitfield(e.handle).value(), Bitfield::complete(0));
  // A batch changes nothing and still wakes the observers.
  const auto before = e.handle.version();
  auto r = fx.rt->block_on(write_batch(e, 1, {}, {}));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(e.handle.version(), before + 1);
  auto items = export_all(fx, e, ChunkRanges::all());
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items.front(), EncodedItem{EncodedItem::Size{0}});
  EXPECT_EQ(items.back(), EncodedItem{EncodedItem::End{}});
  for (const auto& i : items) EXPECT_FALSE(std::holds_alternative<hashweave::EncodeError>(i.item));
}

TEST(Entity, ConcurrentLoadsOpenThePartialFilesOnce) {
  EntityFixture fx;
  const auto blob = TestBlob::make(50000);
  fx.meta->put(blob.hash, EntryState::partial(std::nullopt));
  auto e = fx.entity(blob.hash);
  auto a = fx.rt->spawn(load(e));
  auto b = fx.rt->spawn(load(e));
  fx.rt->block_on(a.join());
  fx.rt->block_on(b.join());
  EXPECT_EQ(fx.meta->gets(), 1);
  size_t opens = 0;
  for (const auto& ev : fx.fs->events())
    if ((ev.op == FsOp::Open || ev.op == FsOp::Create) && ev.path == fx.options->path.sizes_path(blob.hash)) ++opens;
  EXPECT_EQ(opens, 1u);
  EXPECT_EQ(e.handle.read([](const WeaveFileStorage& s) { return std::string(s.name()); }), "PartialFile");
}

TEST(Entity, EveryCompleteEntryFollowsTheSyncsOfItsFiles) {
  EntityFixture fx;
  const auto blob = TestBlob::make(300000);  // owned data and outboard above nothing: data owned, outboard inline
  auto e = fx.entity(blob.hash);
  import_whole(fx, e, blob);
  const auto ev = fx.fs->events();
  const auto mark = std::find_if(ev.begin(), ev.end(), [](const auto& x) { return x.op == FsOp::Mark; });
  ASSERT_NE(mark, ev.end());
  const auto data = fx.options->path.data_path(blob.hash);
  // Every write of the data file before the mark is followed by a sync before the mark; the directory was
  // synced after the file was created.
  ptrdiff_t last_write = -1, last_sync = -1, created = -1, dir_synced = -1;
  for (auto it = ev.begin(); it != mark; ++it) {
    const ptrdiff_t i = it - ev.begin();
    if (it->path == data && it->op == FsOp::Write) last_write = i;
    if (it->path == data && it->op == FsOp::Sync) last_sync = i;
    if (it->path == data && it->op == FsOp::Create && created < 0) created = i;
    if (it->op == FsOp::SyncDir && created >= 0) dir_synced = i;
  }
  EXPECT_GE(created, 0);
  EXPECT_GT(last_sync, last_write);
  EXPECT_GT(dir_synced, created);
  ASSERT_TRUE(fx.meta->entry(blob.hash).has_value());
  EXPECT_TRUE(fx.meta->entry(blob.hash)->is_complete());
}

TEST(Entity, WriteBatchAwaitsTheRecordOfItsEntryAndResetsWhenItFails) {
  EntityFixture fx;
  const auto blob = TestBlob::make(10000);
  auto e = fx.entity(blob.hash);
  fx.rt->block_on(load(e));
  auto items = blobs::testing::content_items(blob, ChunkRanges::all());
  fx.meta->hold_writes();
  auto task = fx.rt->spawn(write_batch(e, blob.size(), items, ChunkRanges::all()));
  while (fx.meta->writes() == 0) std::this_thread::yield();
  EXPECT_FALSE(task.is_finished());  // the entry is being written: no answer yet
  fx.meta->release_writes();
  auto r = fx.rt->block_on(task.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());

  // A failed record fails the write and puts the storage back to Initial.
  const auto other = TestBlob::make(9000, 3);
  auto e2 = fx.entity(other.hash);
  fx.rt->block_on(load(e2));
  fx.meta->fail_writes(IoError(IoKind::Other, "database closed"));
  auto failed = fx.rt->block_on(write_batch(e2, other.size(), blobs::testing::content_items(other, ChunkRanges::all()),
                                            ChunkRanges::all()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "send update");
  EXPECT_TRUE(e2.handle.read([](const WeaveFileStorage& s) { return s.is_initial(); }));
  auto imported = import_items(fx, fx.entity(other.hash), other,
                               blobs::testing::verified_items(other, ChunkRanges::all()), other.size());
  EXPECT_FALSE(imported.has_value());
}

TEST(Entity, FailedBatchPoisonsTheStorageAndWakesNobody) {
  EntityFixture fx;
  const auto blob = TestBlob::make(100000);
  auto e = fx.entity(blob.hash);
  fx.rt->block_on(load(e));
  fx.fs->fail(FsOp::Create, ".data", IoError(IoKind::StorageFull, "injected"));
  const auto before = e.handle.version();
  auto r = fx.rt->block_on(write_batch(e, blob.size(), blobs::testing::content_items(blob, chunks(0, 32)), chunks(0, 32)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write batch failed");
  EXPECT_EQ(e.handle.version(), before);
  EXPECT_EQ(current_size(e.handle).error().to_string(), "poisoned storage");
  EXPECT_EQ(entity_bitfield(e.handle).error().to_string(), "poisoned storage");
  // A new batch writes nothing and says so.
  auto again = fx.rt->block_on(write_batch(e, blob.size(), blobs::testing::content_items(blob, chunks(0, 16)), chunks(0, 16)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "poisoned storage");
  EXPECT_EQ(e.handle.version(), before);
  EXPECT_EQ(e.handle.read([](const WeaveFileStorage& s) { return std::string(s.name()); }), "Poisoned");
}

// A batch that reaches a storage that holds nothing it could write into (poisoned by a failed load, or put back
// to its initial state after a failed record) fails: nothing is written, recorded or announced, and the caller
// learns that its verified items were not kept.
TEST(Entity, BatchesIntoAPoisonedOrResetStorageFailAndWriteNothing) {
  const auto blob = TestBlob::make(50000, 5);
  struct Case {
    const char* name;
    std::function<void(EntityFixture&, const EntityState&)> prepare;
    std::string_view error;
  };
  const Case cases[] = {
      {"poisoned by a failed load",
       [&](EntityFixture& fx, const EntityState& e) {
         fx.meta->put(blob.hash, EntryState::complete(ExternalData{{}, blob.size()}, NotNeededOutboard{}));
         fx.rt->block_on(load(e));
       },
       "poisoned storage"},
      {"reset after a failed record",
       [](EntityFixture& fx, const EntityState& e) {
         fx.rt->block_on(load(e));
         e.handle.reset();
       },
       "initial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntityFixture fx;
    auto e = fx.entity(blob.hash);
    c.prepare(fx, e);
    const auto before = e.handle.version();
    const int writes = fx.meta->writes();
    auto r = fx.rt->block_on(write_batch(e, blob.size(), blobs::testing::content_items(blob, ChunkRanges::all()),
                                         ChunkRanges::all()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(e.handle.version(), before);
    EXPECT_EQ(fx.meta->writes(), writes);
    EXPECT_FALSE(sfs::exists(fx.options->path.data_path(blob.hash)));
  }
  // A whole verified import into a poisoned blob reports the failure instead of success.
  EntityFixture fx;
  auto e = fx.entity(blob.hash);
  cases[0].prepare(fx, e);
  auto imported = import_items(fx, e, blob, blobs::testing::verified_items(blob, ChunkRanges::all()), blob.size());
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().io_error().message(), "poisoned storage");
}

// The batches of an import, counted as the storage's changes: a run of parents then a run of leaves makes one
// batch; a batch also ends at the most items or bytes it may hold.
TEST(ImportWeave, ItemsAreWrittenInBatchesOfParentsThenLeaves) {
  using Items = std::vector<hashweave::VerifiedItem>;
  struct Case {
    const char* name;
    size_t blob_size;
    ChunkRanges ranges;
    std::function<Items(Items)> order;
    uint64_t batches;
    bool completes;
  };
  auto as_is = [](Items v) { return v; };
  auto leaves_first = [](Items v) {
    std::stable_partition(v.begin(), v.end(), [](const auto& i) { return i.item().leaf() != nullptr; });
    return v;
  };
  auto parents_first = [](Items v) {
    std::stable_partition(v.begin(), v.end(), [](const auto& i) { return i.item().parent() != nullptr; });
    return v;
  };
  auto parents_only = [](Items v) {
    Items out;
    for (auto& i : v)
      if (i.item().parent()) out.push_back(std::move(i));
    return out;
  };
  const Case cases[] = {
      {"L", 5000, ChunkRanges::all(), as_is, 1, true},
      {"P L L", 20000, ChunkRanges::all(), as_is, 1, true},
      {"P P L L, P L L", 65536, ChunkRanges::all(), as_is, 2, true},
      {"L L, P P", 65536, chunks(0, 32), leaves_first, 2, false},
      // 127 parents and 63 groups fill 1 MiB, 64 groups the next, the last group a third batch.
      {"P x127 L x63, L x64, L", 2 << 20, ChunkRanges::all(), parents_first, 3, true},
      {"P x1024, P x16", 1041 * 16384, ChunkRanges::all(), parents_only, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntityFixture fx;
    const auto blob = TestBlob::make(c.blob_size);
    auto e = fx.entity(blob.hash);
    fx.rt->block_on(load(e));
    const auto before = e.handle.version();
    auto r = import_items(fx, e, blob, c.order(blobs::testing::verified_items(blob, c.ranges)), blob.size());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(e.handle.version() - before, c.batches);
    EXPECT_EQ(entity_bitfield(e.handle).value().is_complete(), c.completes);
  }
}

TEST(ImportWeave, LeavesThatCompleteABlobBeforeItsParentsFailInsteadOfRecordingAShortOutboard) {
  EntityFixture fx;
  const auto blob = TestBlob::make(65536);
  auto e = fx.entity(blob.hash);
  auto items = blobs::testing::verified_items(blob, ChunkRanges::all());
  std::stable_partition(items.begin(), items.end(), [](const auto& i) { return i.item().leaf() != nullptr; });
  auto r = import_items(fx, e, blob, std::move(items), blob.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fx.meta->entry(blob.hash).has_value() && fx.meta->entry(blob.hash)->is_complete());
}

TEST(ImportWeave, SizeChecksAndForeignItems) {
  EntityFixture fx;
  const auto blob = TestBlob::make(20000);
  struct Case {
    const char* name;
    uint64_t announced;
    std::string_view message;
  };
  const Case cases[] = {{"a byte short", 19999, "invalid size"}, {"a byte long", 20001, "invalid size"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = fx.entity(blob.hash);
    auto r = import_items(fx, e, blob, blobs::testing::verified_items(blob, ChunkRanges::all()), c.announced);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_error().kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().io_error().message(), c.message);
    EXPECT_EQ(fx.meta->entry(blob.hash), std::nullopt);
  }
  // Items verified for another blob are refused.
  const auto other = TestBlob::make(20000, 7);
  auto r = import_items(fx, fx.entity(blob.hash), blob, blobs::testing::verified_items(other, ChunkRanges::all()), 20000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_error().kind(), IoKind::InvalidInput);
  // The leaf rule itself, on a blob of 5,000 bytes (last chunk 4).
  struct LeafCase {
    uint64_t offset;
    size_t len;
    bool ok;
  };
  const LeafCase leaves[] = {{4096, 904, true},  {4096, 903, false}, {4096, 905, false}, {0, 4096, true},
                             {6144, 1024, false}, {0, 5000, true},   {~uint64_t{0} - 2, 5, false}};
  for (const auto& l : leaves) {
    hashweave::Leaf leaf{l.offset, hashweave::Bytes::from_vector(std::vector<uint8_t>(l.len))};
    EXPECT_EQ(check_leaf(5000, leaf).has_value(), l.ok) << l.offset << "+" << l.len;
  }
  // An empty stream succeeds and writes nothing.
  auto empty = import_items(fx, fx.entity(blob.hash), blob, {}, 20000);
  EXPECT_TRUE(empty.has_value());
  EXPECT_EQ(fx.meta->writes(), 0);
}

TEST(ExportWeave, StreamsVerifiedItemsAndStopsAtACorruptGroup) {
  EntityFixture fx;
  const auto small = TestBlob::make(16384);
  auto e = fx.entity(small.hash);
  import_whole(fx, e, small);
  auto items = export_all(fx, e, ChunkRanges::all());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], EncodedItem{EncodedItem::Size{16384}});
  EXPECT_EQ(items[1], (EncodedItem{hashweave::Leaf{0, hashweave::Bytes::copy_from(small.data)}}));
  EXPECT_EQ(items[2], EncodedItem{EncodedItem::End{}});
  EXPECT_EQ(export_all(fx, e, ChunkRanges()).size(), 2u);  // empty ranges: Size and End

  const auto blob = TestBlob::make(100000);
  auto big = fx.entity(blob.hash);
  import_whole(fx, big, blob);
  auto whole = export_all(fx, big, ChunkRanges::all());
  EXPECT_EQ(whole, [&] {
    std::vector<EncodedItem> want;
    hashweave::MemReader r(blob.data);
    hashweave::traverse_ranges_validated(r, blob.outboard, ChunkRanges::all().ref(), [&](EncodedItem i) {
      want.push_back(std::move(i));
      return true;
    });
    return want;
  }());
  // Corrupt one byte of group 2 on disk: the items before it come, then LeafHashMismatch of chunk 32.
  {
    auto f = fx.fs->open(fx.options->path.data_path(blob.hash), OpenMode::ReadWrite);
    const uint8_t x[1] = {static_cast<uint8_t>(blob.data[40000] ^ 1)};
    ASSERT_TRUE((*f)->write_all_at(40000, x).has_value());
  }
  auto bad = export_all(fx, big, ChunkRanges::all());
  ASSERT_FALSE(bad.empty());
  const auto* err = std::get_if<hashweave::EncodeError>(&bad.back().item);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind(), hashweave::EncodeErrorKind::LeafHashMismatch);
  EXPECT_EQ(err->chunk(), hashweave::ChunkNum(32));
  for (size_t i = 0; i + 1 < bad.size(); ++i) EXPECT_EQ(bad[i], whole[i]);

  // An absent blob: one Error, no Size. A partial blob with nothing known of its size: an error, not silence.
  const auto absent = TestBlob::make(3000, 5);
  auto none = export_all(fx, fx.entity(absent.hash), ChunkRanges::all());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hashweave::EncodeError>(none[0].item));
  fx.meta->put(absent.hash, EntryState::partial(std::nullopt));
  auto unknown = export_all(fx, fx.entity(absent.hash), ChunkRanges::all());
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hashweave::EncodeError>(unknown[0].item));
}

std::vector<std::pair<uint64_t, size_t>> pieces_of(const std::vector<api::proto::ExportRangesItem>& items) {
  std::vector<std::pair<uint64_t, size_t>> out;
  for (const auto& i : items)
    if (auto* l = std::get_if<hashweave::Leaf>(&i.item)) out.emplace_back(l->offset, l->data.size());
  return out;
}

TEST(ExportRanges, PiecesOfCompleteAndPartialBlobs) {
  EntityFixture fx;
  const auto b5500 = TestBlob::make(5500);
  const auto b3000 = TestBlob::make(3000, 2);
  auto e5500 = fx.entity(b5500.hash);
  auto e3000 = fx.entity(b3000.hash);
  import_whole(fx, e5500, b5500);
  import_whole(fx, e3000, b3000);
  using P = std::vector<std::pair<uint64_t, size_t>>;
  struct Case {
    EntityState* e;
    std::vector<uint64_t> ranges;
    P want;
  };
  const Case cases[] = {
      {&e5500, {0, 10, 5000, 6000}, P{{0, 10}, {5000, 500}}},
      {&e3000, {0}, P{{0, 1024}, {1024, 1024}, {2048, 952}}},
      {&e5500, {10000, 20000}, P{{5500, 0}}},
      {&e5500, {}, P{}},
  };
  for (const auto& c : cases) {
    auto items = export_bytes(fx, *c.e, c.ranges);
    EXPECT_EQ(pieces_of(items), c.want);
    EXPECT_EQ(items.size(), c.want.size());  // no error item
  }
  auto bytes = export_bytes(fx, e3000, {0});
  std::vector<uint8_t> joined;
  for (const auto& i : bytes) {
    const auto& l = std::get<hashweave::Leaf>(i.item);
    joined.insert(joined.end(), l.data.data(), l.data.data() + l.data.size());
  }
  EXPECT_EQ(joined, b3000.data);

  // A partial blob: present chunks come out, a missing one is an error before any of its data; a range past
  // an unconfirmed size is missing too; a corrupted byte is caught.
  const auto blob = TestBlob::make(100000, 4);
  auto e = fx.entity(blob.hash);
  auto r = import_items(fx, e, blob, blobs::testing::verified_items(blob, chunks(0, 16)), blob.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(pieces_of(export_bytes(fx, e, {100, 2000})), (P{{100, 1024}, {1124, 876}}));
  for (std::vector<uint64_t> ranges : {std::vector<uint64_t>{0, 10, 20000, 20001}, std::vector<uint64_t>{90000}}) {
    auto items = export_bytes(fx, e, ranges);
    ASSERT_FALSE(items.empty());
    const auto* failed = std::get_if<api::proto::ExportRangesItem::Failed>(&items.back().item);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->error.io_error().message().starts_with("missing range: ")) << failed->error.io_error().message();
    EXPECT_EQ(items.size(), ranges.size() == 4 ? 2u : 1u);
  }
  {
    auto f = fx.fs->open(fx.options->path.data_path(blob.hash), OpenMode::ReadWrite);
    const uint8_t x[1] = {static_cast<uint8_t>(blob.data[500] ^ 1)};
    ASSERT_TRUE((*f)->write_all_at(500, x).has_value());
  }
  auto corrupt = export_bytes(fx, e, {0, 100});
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<api::proto::ExportRangesItem::Failed>(corrupt[0].item));
}

TEST(Observe, FromEmptyToCompleteAndEndsWhenTheObserverGoes) {
  EntityFixture fx;
  const auto blob = TestBlob::make(40000);
  auto e = fx.entity(blob.hash);
  auto ch = async::channel<Bitfield>(8);
  auto rx = std::move(ch.second);
  auto task = fx.rt->spawn(observe(e, api::proto::ObserveRequest{blob.hash}, std::move(ch.first)));
  auto first = fx.rt->block_on(rx.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Bitfield::empty());
  import_whole(fx, e, blob);
  // Batches may be seen together: read until the complete bitfield arrives.
  std::optional<Bitfield> last;
  while (!last || !last->is_complete()) {
    last = fx.rt->block_on(rx.recv());
    ASSERT_TRUE(last.has_value());
  }
  EXPECT_EQ(*last, Bitfield::complete(40000));
  rx.reset();  // the observer goes; the blob never changes again
  fx.rt->block_on(task.join());
  EXPECT_TRUE(task.is_finished());
}

// A data file whose sync ahead waits until the test lets it go, and which notes whether it was closed while a
// sync ran on it.
struct HeldSyncs {
  std::atomic<int> started{0};
  std::atomic<bool> syncing{false};
  std::atomic<bool> closed_while_syncing{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first;  // set when the first sync begins
};

class HeldSyncFile final : public File {
 public:
  explicit HeldSyncFile(HeldSyncs& h) : h_(h) {}
  ~HeldSyncFile() override {
    if (h_.syncing) h_.closed_while_syncing = true;
  }
  std::expected<size_t, IoError> read_at(uint64_t, std::span<uint8_t>) const override { return 0; }
  std::expected<void, IoError> write_all_at(uint64_t, std::span<const uint8_t>) override { return {}; }
  std::expected<void, IoError> sync_all() override { return {}; }
  void sync_data_ahead() override {
    h_.syncing = true;
    if (++h_.started == 1) h_.first.set_value();
    h_.released.wait();
    h_.syncing = false;
  }
  std::expected<uint64_t, IoError> len() const override { return 0; }
  std::expected<void, IoError> set_len(uint64_t) override { return {}; }
  const std::filesystem::path& path() const override { return path_; }

 private:
  HeldSyncs& h_;
  std::filesystem::path path_ = "held";
};

// A large blob arriving on the run time syncs its data along the way on the blocking pool, one sync at a time
// (a run that comes due while one is still going waits for the next), and the storage can be closed while a
// sync runs: the sync keeps the file open until it ends.
TEST(PartialStorage, LargeDataIsSyncedAheadOneSyncAtATime) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const hashweave::Bytes mib = hashweave::Bytes::from_vector(std::vector<uint8_t>(kMiB, 7));
  HeldSyncs held, others;
  others.release.set_value();
  {
    auto rt = async::testing::make_runtime(2);
    auto write = [&]() -> asio::awaitable<void> {
      PartialFileStorage file(Bitfield(), std::make_unique<HeldSyncFile>(held), std::make_unique<HeldSyncFile>(others),
                              std::make_unique<HeldSyncFile>(others));
      for (uint64_t at = 0; at < 100; ++at) {
        const hashweave::WeaveContentItem leaf{hashweave::Leaf{at * kMiB, mib}};
        EXPECT_TRUE(file.write_batch(128 * kMiB, std::span(&leaf, 1)).has_value());
      }
      // The sync starts on its own; the bound only keeps a broken build from hanging here.
      EXPECT_EQ(held.first.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
      co_return;  // the storage closes here, its sync still held
    };
    rt->block_on(write());
    held.release.set_value();
    // The run time's end waits for its blocking pool.
  }
  EXPECT_EQ(held.started.load(), 1);  // the runs at 64 and 96 MiB came due while the first sync was held
  EXPECT_EQ(others.started.load(), 0);
  EXPECT_FALSE(held.closed_while_syncing.load());
}

}  // namespace
}  // namespace pemu::blobs::store::fs
