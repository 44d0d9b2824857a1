// Tests of the store client: typed requests against a real store, the channel failures and store errors as
// request errors, the caller's span on every command, copies used from several run times and threads at once,
// and the last copy closing the store.
#include "pemu_blobs/api/store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::api {
namespace {

namespace async = base::async;
namespace cmd = store::fs::cmd;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;
using hashweave::EncodedItem;
using store::fs::Command;
using store::fs::FsStore;

// Takes the store by value, so the coroutine's frame keeps its own copy, but holds the blob by
// reference: the caller must keep the blob alive until the import has finished, as block_on does
// here.
asio::awaitable<Store::Result<void>> import_all(Store store, const TestBlob& blob) {
  proto::ImportWeaveRequest request{blob.hash, blob.size()};
  auto import = co_await store.import_weave(request, 8);
  if (!import) co_return std::unexpected(import.error());
  for (auto& i : blobs::testing::verified_items(blob, ChunkRanges::all())) {
    store::fs::ImportWeaveItem item(std::move(i));
    // A refused send means nobody takes items any more. The loop stops there without an error of
    // its own, and finish() below gives the import's real result.
    if (!co_await import->items.send(std::move(item))) break;
  }
  co_return co_await import->finish();
}

// A refused request gives an empty list rather than an error, so a caller that compares with a
// non-empty expected stream still fails.
asio::awaitable<std::vector<EncodedItem>> export_all(Store store, Hash hash) {
  proto::ExportWeaveRequest request{hash, ChunkRanges::all()};
  auto rx = co_await store.export_weave(request);
  std::vector<EncodedItem> out;
  if (!rx) co_return out;
  while (auto item = co_await rx->recv()) out.push_back(std::move(*item));
  co_return out;
}

// Owns the receiver for the length of the coroutine and reads until recv() gives nothing, which is
// the end of the stream and not an item.
template <class T>
asio::awaitable<std::vector<T>> drain(Store::Receiver<T> rx) {
  std::vector<T> out;
  while (auto item = co_await rx.recv()) out.push_back(std::move(*item));
  co_return out;
}

// Builds the reference stream from the fixture's data and outboard alone, without the store, so
// comparing it with an export checks the content and the order of the items.
std::vector<EncodedItem> expected_stream(const TestBlob& blob) {
  std::vector<EncodedItem> want;
  hashweave::MemReader r(blob.data);
  hashweave::traverse_ranges_validated(r, blob.outboard, ChunkRanges::all().ref(), [&](EncodedItem i) {
    want.push_back(std::move(i));
    return true;
  });
  return want;
}

// The steps build on each other: the blob must be imported before its status and export are
// checked, the persistent tags are counted and then removed, and the shutdown comes last because
// requests after it can only fail.
TEST(Store, TypedRequestsAgainstAStore) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(50000, 11);
  auto fs = FsStore::load_blocking(dir.path());
  ASSERT_TRUE(fs.has_value()) << fs.error().to_string();
  const Store store = fs->store();
  EXPECT_EQ(store.debug(), "Store { client: Sender { capacity: 100 } }");

  proto::BlobStatusRequest status_req{blob.hash};
  auto st = rt->block_on(store.blob_status(status_req));
  ASSERT_TRUE(st.has_value());
  // An unknown hash is an ordinary answer, NotFound, and not a request error.
  EXPECT_EQ(*st, proto::BlobStatus{proto::BlobStatus::NotFound{}});

  auto imported = rt->block_on(import_all(store, blob));
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  st = rt->block_on(store.blob_status(status_req));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, proto::BlobStatus{proto::BlobStatus::Complete{blob.size()}});
  EXPECT_EQ(rt->block_on(export_all(store, blob.hash)), expected_stream(blob));

  auto listed = rt->block_on(store.list());
  ASSERT_TRUE(listed.has_value());
  auto hashes = rt->block_on(drain(std::move(*listed)));
  ASSERT_EQ(hashes.size(), 1u);
  ASSERT_TRUE(hashes[0].has_value());
  EXPECT_EQ(*hashes[0], blob.hash);

  // Tags: set, list, rename, create, delete.
  const HashAndFormat value{blob.hash, BlobFormat::Raw};
  proto::SetTagRequest set{Tag("a"), value};
  ASSERT_TRUE(rt->block_on(store.set_tag(set)).has_value());
  proto::RenameTagRequest rename{Tag("a"), Tag("b")};
  ASSERT_TRUE(rt->block_on(store.rename_tag(rename)).has_value());
  proto::CreateTagRequest create{value};
  auto made = rt->block_on(store.create_tag(create));
  ASSERT_TRUE(made.has_value());
  proto::ListTagsRequest list_req{.hash_seq = true, .raw = true};
  auto tags = rt->block_on(store.list_tags(list_req));
  ASSERT_TRUE(tags.has_value());
  // Two tags and not three: the rename turned "a" into "b", and create_tag added one under a name
  // the store chose and returned in `made`. A leftover "a" would fail the name check in the loop.
  ASSERT_EQ(tags->size(), 2u);
  for (const auto& t : *tags) {
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->name == Tag("b") || t->name == *made);
    EXPECT_EQ(t->value, value);
  }
  // Built without any bounds, the request matches both remaining tags, and the answer is the
  // number removed.
  proto::DeleteTagsRequest del{};
  auto deleted = rt->block_on(store.delete_tags(del));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 2u);

  // A temp tag in the global scope stays listed.
  proto::CreateTempTagRequest temp{proto::Scope::global(), value};
  auto held = rt->block_on(store.create_temp_tag(temp));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, value);
  auto temps = rt->block_on(store.list_temp_tags());
  ASSERT_TRUE(temps.has_value());
  EXPECT_EQ(*temps, std::vector<HashAndFormat>{value});

  // A batch's scope lasts while its update sender does.
  auto batch = rt->block_on(store.batch());
  ASSERT_TRUE(batch.has_value());
  EXPECT_NE(batch->scope, proto::Scope::global());

  EXPECT_TRUE(rt->block_on(store.sync_db()).has_value());
  EXPECT_TRUE(rt->block_on(store.clear_protected()).has_value());
  // The temp tag made above names this same blob. The delete is still expected to take effect, as
  // the NotFound status at the end shows.
  proto::BlobDeleteRequest gone{{blob.hash}, true};
  EXPECT_TRUE(rt->block_on(store.blob_delete(gone)).has_value());
  // Dropping the update sender ends the batch's scope, so it is over before the store is asked to
  // become idle.
  batch->updates.reset();
  EXPECT_TRUE(rt->block_on(store.wait_idle()).has_value());
  st = rt->block_on(store.blob_status(status_req));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, proto::BlobStatus{proto::BlobStatus::NotFound{}});

  ASSERT_TRUE(rt->block_on(store.shutdown()).has_value());
  // A closed store answers with its error: Inner.
  auto late = rt->block_on(store.blob_status(status_req));
  // The handle outlives the shutdown. A request through it must come back with the store's own
  // error instead of waiting for an answer.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), RequestErrorKind::Inner);
  EXPECT_EQ(late.error().to_error().io_error().message(), "store is shutting down");
}

// A store served by a task of the test: it answers each command as `serve` says.
TEST(Store, ChannelFailuresAndStoreErrorsBecomeRequestErrors) {
  auto rt = async::testing::make_runtime(2);
  auto ends = async::channel<Command>(4);
  // The test keeps the receiving end, so it sees each command the client sends and decides how, or
  // whether, it is answered.
  const Store store(std::move(ends.first));
  proto::BlobStatusRequest req{Hash::empty()};
  proto::SetTagRequest set{Tag("x"), HashAndFormat{Hash::empty(), BlobFormat::Raw}};

  // The store answers with an error: Inner, the error unchanged.
  auto answer_error = [](async::Receiver<Command>& rx) -> asio::awaitable<void> {
    auto c = co_await rx.recv();
    // std::get throws for another kind of command, so this also checks that blob_status sends a
    // BlobStatus command.
    auto& status = std::get<cmd::BlobStatus>(*c);
    status.tx.send(std::unexpected(Error::io(IoKind::NotFound, "no such blob")));
  };
  // Spawned, not blocked on: the request waits for an answer that the test gives only in the next
  // statement, so block_on here would never return.
  auto asked = rt->spawn(store.blob_status(req));
  rt->block_on(answer_error(ends.second));
  auto r = rt->block_on(asked.join());
  // There are two layers: the outer result says whether the task could be joined, the inner one is
  // the request's own.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), RequestErrorKind::Inner);
  EXPECT_EQ(r->error().to_error().io_error().kind(), IoKind::NotFound);
  EXPECT_EQ(r->error().to_error().io_error().message(), "no such blob");

  // The store drops the command unanswered: Rpc.
  auto drop = [](async::Receiver<Command>& rx) -> asio::awaitable<void> { (void)co_await rx.recv(); };
  // The helper destroys the command, and with it the answer's sender, as soon as it has received
  // it. The waiting request sees that as a broken pipe.
  auto dropped = rt->spawn(store.set_tag(set));
  rt->block_on(drop(ends.second));
  auto unanswered = rt->block_on(dropped.join());
  ASSERT_TRUE(unanswered.has_value());
  ASSERT_FALSE(unanswered->has_value());
  EXPECT_EQ(unanswered->error().kind(), RequestErrorKind::Rpc);
  EXPECT_EQ(unanswered->error().to_error().io_error().kind(), IoKind::BrokenPipe);

  // The store is gone: Rpc for one-shot and streamed requests alike.
  ends.second.reset();
  // With the receiver gone the request fails by itself, so block_on needs no task on the other
  // side.
  auto late = rt->block_on(store.blob_status(req));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), RequestErrorKind::Rpc);
  proto::ObserveRequest obs{Hash::empty()};
  auto stream = rt->block_on(store.observe(obs));
  // A streamed request reports the missing store in the call's own result, not as a first item of
  // the stream.
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), RequestErrorKind::Rpc);
}

// Nobody answers in this test. export_weave and list return a receiver once their command is
// queued, so they can be blocked on, and the channel's capacity of 8 holds all three commands.
TEST(Store, EveryCommandCarriesTheHandlesSpan) {
  auto rt = async::testing::make_runtime(1);
  auto ends = async::channel<Command>(8);
  const Store plain(std::move(ends.first));
  const auto span = store::fs::meta::Span::make("request", "id=7");
  const Store traced = plain.in_span(span);
  EXPECT_TRUE(plain.span().empty());

  proto::ExportWeaveRequest weave{Hash::empty(), ChunkRanges::all()};
  proto::ListTagsRequest tags{};
  auto a = rt->block_on(traced.export_weave(weave));
  ASSERT_TRUE(a.has_value());
  // list_tags waits for its whole answer, so it has to run as a task while the test goes on to
  // read the commands.
  auto b = rt->spawn(traced.list_tags(tags));
  auto c = rt->block_on(plain.list());
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto got = rt->block_on(ends.second.recv());
    ASSERT_TRUE(got.has_value());
    // The generic lambda reads the span of whichever command arrived, so the check doesn't depend
    // on the command's type.
    std::visit([&](auto& command) { paths.push_back(command.span.path()); }, *got);
  }
  // The spawned list_tags may be queued before or after list, so the arrival order isn't fixed.
  // Sorting puts the empty path of `plain` first and the two traced ones after it.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"", "request{id=7}", "request{id=7}"}));
  // Each command was dropped unanswered at the end of its loop round, so list_tags ends with an
  // error and the join below returns. Its result doesn't matter here.
  ends.second.reset();
  (void)rt->block_on(b.join());
}

TEST(Store, CopiesServeTasksOnSeveralRunTimesAndThreadsAtOnce) {
  TempDir dir;
  auto rt1 = async::testing::make_runtime(2);
  auto rt2 = async::testing::make_runtime(2);
  auto fs = FsStore::load_blocking(dir.path());
  ASSERT_TRUE(fs.has_value());
  const Store store = fs->store();
  constexpr int kPerWorker = 20;
  // Captures nothing: the store copy and the worker number are parameters and so live in the
  // coroutine's frame, and no running task points back to the lambda.
  auto work = [](Store s, int worker) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kPerWorker; ++i) {
      // The names run from "w1-0" to "w3-19", so no worker replaces another's tag and the final
      // list must hold 3 * 20 = 60.
      const auto name = "w" + std::to_string(worker) + "-" + std::to_string(i);
      proto::SetTagRequest set{Tag(name), HashAndFormat{Hash::empty(), BlobFormat::Raw}};
      if (co_await s.set_tag(set)) ++ok;
    }
    co_return ok;
  };
  auto j1 = rt1->spawn(work(store, 1));
  auto j2 = rt2->spawn(work(store, 2));
  int from_thread = 0;
  std::thread t([&] {
    // This run time is made, used and destroyed on the thread itself, while the other two serve
    // their tasks.
    auto rt3 = async::testing::make_runtime(1);
    from_thread = rt3->block_on(work(store, 3));
  });
  auto r1 = rt1->block_on(j1.join());
  auto r2 = rt2->block_on(j2.join());
  // from_thread is a plain int written by the thread. The join orders that write before the read
  // below, so the sum must stay after it.
  t.join();
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(*r1 + *r2 + from_thread, 3 * kPerWorker);
  proto::ListTagsRequest list{.hash_seq = true, .raw = true};
  auto tags = rt1->block_on(store.list_tags(list));
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->size(), 3u * kPerWorker);
}

TEST(Store, TheLastCopyClosesTheStore) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(3000, 12);
  // Optional, so that the last copy can be destroyed at a chosen point in the test instead of at
  // its end.
  std::optional<Store> last;
  {
    auto fs = FsStore::load_blocking(dir.path());
    ASSERT_TRUE(fs.has_value());
    last.emplace(fs->store());
  }
  // The FsStore is gone; the client still reaches an open store.
  auto imported = rt->block_on(import_all(*last, blob));
  ASSERT_TRUE(imported.has_value());
  last.reset();  // closes the store in order and frees its database
  // Opens the same directory again at once, which works only if the reset has already released the
  // database.
  auto again = FsStore::load_blocking(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  proto::BlobStatusRequest req{blob.hash};
  auto st = rt->block_on(again->store().blob_status(req));
  ASSERT_TRUE(st.has_value());
  // Complete after the reopening shows that closing through the last copy kept the imported blob
  // on disk.
  EXPECT_EQ(*st, proto::BlobStatus{proto::BlobStatus::Complete{blob.size()}});
}

}  // namespace
}  // namespace pemu::blobs::api
