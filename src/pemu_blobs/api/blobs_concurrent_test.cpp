// Tests of the blobs and tags clients and their streams: on the real store wherever the case can be made there,
// and on a small fake that answers the same commands where only a misbehaving store shows the case.
#include "pemu_blobs/api/blobs.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/channel.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/api/reader.hpp"
#include "pemu_blobs/api/tags.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/store_import.hpp"

namespace pemu::blobs::api {
namespace {

namespace async = base::async;
namespace fs = store::fs;
using blobs::testing::chunks;
using blobs::testing::import_verified;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;
using hashweave::EncodedItem;
using hashweave::Leaf;

// A real store in a temp directory with a run time for the test's coroutines.
class RealStore : public ::testing::Test {
 protected:
  // An ASSERT that fails in SetUp keeps gtest from running the test body, so the tests and helpers
  // may dereference fs_ without checking it again.
  void SetUp() override {
    auto s = fs::FsStore::load_blocking(dir_.path());
    ASSERT_TRUE(s.has_value());
    fs_.emplace(std::move(*s));
  }
  Blobs blobs() { return Blobs(fs_->store()); }
  // Imports the given chunk ranges of a test blob, by default all of it. A failed ASSERT leaves
  // this helper but not the calling test, which goes on and then fails on its own checks. Chunks
  // are 1024 bytes, so chunks(0, 16) of a 50000-byte blob brings in the first 16384 bytes and
  // leaves the blob partial.
  void add(const TestBlob& b, ChunkRanges ranges = ChunkRanges::all()) {
    ASSERT_TRUE(rt_->block_on(import_verified(fs_->store(), b, std::move(ranges))));
  }
  // Blocks until the coroutine is done. Temporaries in the argument, such as the Blobs in
  // run(blobs().has(h)), live to the end of the full expression and so outlast it. Storing the
  // awaitable first and running it later would lose that.
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }

  // Members go in reverse order: the store first, then the runtime, then the directory. Keep this
  // order, so that the store's files are still there while it shuts down.
  TempDir dir_;
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
  std::optional<fs::FsStore> fs_;
};

// A store that answers each command with a test's script, and remembers the commands' debug forms.
class FakeStore {
 public:
  using Script = std::function<asio::awaitable<void>(fs::Command)>;
  // The sending end stays in store_ and the receiving end moves into the serve coroutine on the
  // test's runtime. The log is shared with that coroutine, which may still be running when this
  // object is destroyed.
  FakeStore(async::Runtime& rt, Script script) {
    auto ends = async::channel<fs::Command>(8);
    store_.emplace(std::move(ends.first));
    rt.handle().spawn(serve(std::move(ends.second), std::move(script), log_));
  }
  Store store() const { return *store_; }
  Blobs blobs() const { return Blobs(*store_); }
  // Returns a copy taken under the lock, as the serve coroutine may be appending on a worker
  // thread. Each entry is the variant index of a command, in order of arrival.
  std::vector<size_t> kinds() const {
    std::lock_guard l(log_->mu);
    return log_->kinds;
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<size_t> kinds;  // guarded by mu
  };
  // Handles commands strictly one at a time: the next is not received before the script has
  // finished with the current one. The loop ends when recv gives nothing, which is how the channel
  // reports that the senders are gone. The parameters are taken by value so that they live in the
  // coroutine's frame.
  static asio::awaitable<void> serve(async::Receiver<fs::Command> rx, Script script, std::shared_ptr<Log> log) {
    for (;;) {
      auto c = co_await rx.recv();
      if (!c) break;
      {
        // The inner scope releases the lock before the co_await below, since a suspended coroutine
        // may resume on another thread. Logging comes before the script runs, so a caller that has
        // its answer also finds its command in kinds().
        std::lock_guard l(log->mu);
        log->kinds.push_back(c->index());
      }
      // The scripts are lambda coroutines that reach their captures through the closure object.
      // That object is the script parameter in this frame, so it outlives each coroutine it
      // starts.
      auto op = script(std::move(*c));
      co_await std::move(op);
    }
  }
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::optional<Store> store_;
};

// A script that answers every ExportWeave with `items` (and nothing else), then closes the reply.
FakeStore::Script export_weave_items(std::vector<EncodedItem> items) {
  // The items are captured by value and copied again for each request, so a second ExportWeave
  // gets the same answer. The command, with its reply sender, belongs to this coroutine's frame;
  // finishing destroys it, and that is what ends the reply stream. Other command kinds are dropped
  // unanswered in the same way.
  return [items](fs::Command c) -> asio::awaitable<void> {
    auto* e = std::get_if<fs::cmd::ExportWeave>(&c);
    if (!e) co_return;
    for (auto item : items) {
      auto sent = co_await e->tx.send(std::move(item));
      // A failed send means nobody will take the remaining items, for example when the client gave
      // up after an error item.
      if (!sent) break;
    }
  };
}

// A store that has gone: its channel's receiver is dropped.
Store gone_store() {
  auto ends = async::channel<fs::Command>(1);
  ends.second.reset();
  return Store(std::move(ends.first));
}

Leaf leaf(uint64_t offset, std::vector<uint8_t> data) { return Leaf{offset, hashweave::Bytes::from_vector(std::move(data))}; }

// ---- has, observe, get_bytes on the real store ----

TEST_F(RealStore, HasIsTrueOnlyForCompleteBlobsAndTheEmptyOne) {
  const auto whole = TestBlob::make(5000, 1);
  const auto part = TestBlob::make(50000, 2);
  add(whole);
  add(part, chunks(0, 16));
  struct Case {
    const char* name;
    Hash hash;
    bool want;
  };
  // The empty hash is asked for without having been added, so its true answer can't come from an
  // import. The partial blob holds 16384 of its 50000 bytes, which must count as not held.
  for (const auto& c : std::vector<Case>{{"empty hash", Hash::empty(), true},
                                         {"complete", whole.hash, true},
                                         {"partial", part.hash, false},
                                         {"absent", TestBlob::make(10, 3).hash, false}}) {
    SCOPED_TRACE(c.name);
    auto r = run(blobs().has(c.hash));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(RealStore, ObservingGivesTheFirstBitfieldAndTheEmptyBlobIsAnsweredHere) {
  const auto part = TestBlob::make(50000, 4);
  add(part, chunks(0, 16));
  auto first = run(blobs().observe_with_opts({part.hash}).first());
  ASSERT_TRUE(first.has_value());
  // The expected bitfield carries the full blob size of 50000 next to the ranges held, although
  // only 16 chunks were imported.
  EXPECT_EQ(*first, proto::Bitfield::make(chunks(0, 16), part.size()));

  // The empty blob: one complete bitfield of size 0, then the end; nothing reaches a store.
  FakeStore fake(*rt_, [](fs::Command) -> asio::awaitable<void> { co_return; });
  // The fake's script answers nothing, so a request that did reach it would give an empty stream
  // and fail the checks below. The empty kinds() at the end shows that no command was sent at all.
  auto rx = run(fake.blobs().observe_with_opts({Hash::empty()}).stream());
  ASSERT_TRUE(rx.has_value());
  auto one = run(rx->recv());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, proto::Bitfield::complete(0));
  EXPECT_FALSE(run(rx->recv()).has_value());
  auto awaited = run(fake.blobs().observe_with_opts({Hash::empty()}).first());
  ASSERT_TRUE(awaited.has_value());
  EXPECT_EQ(*awaited, proto::Bitfield::complete(0));
  EXPECT_TRUE(fake.kinds().empty());
}

TEST_F(RealStore, GetBytesOfOneAndOfSeveralLeaves) {
  // The sizes sit on the edges: nothing, one byte, exactly one chunk, exactly 16 chunks (16384),
  // one byte more than that, and a blob of many leaves. The empty blob is not added to the store
  // and still has to read back as zero bytes.
  for (size_t size : {0, 1, 1024, 16384, 16385, 100000}) {
    SCOPED_TRACE(size);
    const auto b = size == 0 ? TestBlob::of({}) : TestBlob::make(size, size);
    if (size > 0) add(b);
    auto got = run(blobs().get_bytes(b.hash));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), b.data.begin(), b.data.end()));
  }
  // A partial blob: the store's export fails part way.
  const auto part = TestBlob::make(50000, 9);
  add(part, chunks(0, 16));
  auto got = run(blobs().get_bytes(part.hash));
  ASSERT_FALSE(got.has_value());
  // ExportWeaveInner tells a failure inside the running export apart from Request, which stands
  // for a request that could not be sent.
  EXPECT_EQ(got.error().kind(), ExportWeaveErrorKind::ExportWeaveInner);
}

// A whole-blob read is a success only when it saw the end item and its leaves cover 0 to the size.
TEST(GetBytes, TruncatedOrGappedExportsAreErrors) {
  auto rt = async::testing::make_runtime(2);
  const Hash h = TestBlob::make(10, 1).hash;
  struct Case {
    const char* name;
    std::vector<EncodedItem> items;
    std::optional<std::string> want;  // the bytes, or none for an error
  };
  // The two fillers differ, so leaves joined in the wrong order would show up in the comparison.
  const std::vector<uint8_t> a(1024, 'a'), b(1024, 'b');
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  // Each failing case breaks one rule. Without the end item, even leaves that cover all 2048 bytes
  // are refused. In the short case the leaves stop at 2048 of the announced 3000. In the gap case
  // the first leaf starts at 1024 where 0 is due.
  const std::vector<Case> cases = {
      {"one leaf", {{EncodedItem::Size{1024}}, {leaf(0, a)}, {EncodedItem::End{}}}, std::string(a.begin(), a.end())},
      {"two leaves", {{EncodedItem::Size{2048}}, {leaf(0, a)}, {leaf(1024, b)}, {EncodedItem::End{}}},
       std::string(ab.begin(), ab.end())},
      {"no end item", {{EncodedItem::Size{2048}}, {leaf(0, a)}, {leaf(1024, b)}}, std::nullopt},
      {"short of the size", {{EncodedItem::Size{3000}}, {leaf(0, a)}, {leaf(1024, b)}, {EncodedItem::End{}}},
       std::nullopt},
      {"a gap", {{EncodedItem::Size{2048}}, {leaf(1024, b)}, {EncodedItem::End{}}}, std::nullopt},
      {"no size", {{leaf(0, a)}, {EncodedItem::End{}}}, std::nullopt},
      {"an error item", {{EncodedItem::Size{2048}}, {leaf(0, a)}, {hashweave::EncodeError::leaf_hash_mismatch(hashweave::ChunkNum(1))}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore fake(*rt, export_weave_items(c.items));
    // The fake never looks at the hash, so the outcome depends on the scripted items alone.
    auto got = rt->block_on(fake.blobs().get_bytes(h));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(std::string(got->span().begin(), got->span().end()), *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// ---- the add stream, temp tags and named tags ----

TEST(AddProgress, FailuresAndEndsOfTheAddStream) {
  auto rt = async::testing::make_runtime(2);
  // The store fails the import: one Failed item; temp_tag fails with Inner.
  FakeStore failing(*rt, [](fs::Command c) -> asio::awaitable<void> {
    // std::get throws on any other alternative, so this script is fit only for a client that sends
    // nothing but the import.
    auto& i = std::get<fs::cmd::ImportBytes>(c);
    proto::AddProgressItem size{proto::AddProgressItem::Size{3}};
    co_await i.tx.send(std::move(size));
    proto::AddProgressItem failed{proto::AddProgressItem::Failed{IoError(IoKind::StorageFull, "disk full")}};
    co_await i.tx.send(std::move(failed));
  });
  auto tag = rt->block_on(failing.blobs().add_bytes(hashweave::Bytes::copy_from(std::vector<uint8_t>{1, 2, 3})).temp_tag());
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().kind(), RequestErrorKind::Inner);
  // The message names just the kind of the inner error. The cause itself, here StorageFull, is
  // reached through to_error().io_error(), as the next check does.
  EXPECT_EQ(tag.error().message(), "inner error: Error::Io");
  EXPECT_EQ(tag.error().to_error().io_error().kind(), IoKind::StorageFull);

  // The stream ends without a final item: "unexpected end of stream", and no tag is set.
  FakeStore cut(*rt, [](fs::Command c) -> asio::awaitable<void> {
    if (auto* i = std::get_if<fs::cmd::ImportBytes>(&c)) {
      proto::AddProgressItem size{proto::AddProgressItem::Size{3}};
      co_await i->tx.send(std::move(size));
    }
  });
  auto named = rt->block_on(cut.blobs().add_bytes(hashweave::Bytes::copy_from(std::vector<uint8_t>{1, 2, 3})).with_named_tag("t"));
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().to_error().io_error().message(), "unexpected end of stream");
  // One entry means the import was the only command. The number is a position in the fs::Command
  // variant, so reordering its alternatives changes what is expected here.
  EXPECT_EQ(cut.kinds(), (std::vector<size_t>{8}));  // no SetTag

  // The store has gone: one Failed item of kind broken pipe, then the end.
  Blobs gone(gone_store());
  // Kept in a variable because next() is called twice on the same object: the second call must
  // remember that the failure was already handed out.
  auto progress = gone.add_bytes(hashweave::Bytes::copy_from(std::vector<uint8_t>{1}));
  auto first = rt->block_on(progress.next());
  ASSERT_TRUE(first.has_value());
  auto* failed = std::get_if<proto::AddProgressItem::Failed>(&first->item);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind(), IoKind::BrokenPipe);
  EXPECT_FALSE(rt->block_on(progress.next()).has_value());
}

// The named tag is in place before the temp tag is released.
TEST(AddProgress, WithNamedTagSetsTheTagBeforeTheTempTagGoes) {
  auto rt = async::testing::make_runtime(2);
  // Serves as the drop hook of the temp tag and as the log of the script, so both kinds of event
  // land in one ordered list. The lock is needed because the script runs on the runtime while the
  // tag may be released on another thread.
  struct Events : TagDrop {
    std::mutex mu;
    std::vector<std::string> seen;
    void note(std::string s) {
      std::lock_guard l(mu);
      seen.push_back(std::move(s));
    }
    void on_drop(const HashAndFormat&) override { note("released"); }
  };
  auto events = std::make_shared<Events>();
  const Hash h = TestBlob::make(3, 1).hash;
  FakeStore fake(*rt, [events, h](fs::Command c) -> asio::awaitable<void> {
    if (auto* i = std::get_if<fs::cmd::ImportBytes>(&c)) {
      // The tag carries the events object as its hook and is moved all the way to the client. The
      // single "released" expected at the end also shows that moved-from tags don't report a drop.
      proto::AddProgressItem done{proto::AddProgressItem::Finished{TempTag(HashAndFormat::raw(h), events)}};
      co_await i->tx.send(std::move(done));
    } else if (auto* s = std::get_if<fs::cmd::SetTag>(&c)) {
      // Noted before the reply goes out. The client can't learn that the tag was set until this
      // entry exists, so a release that waits for the reply has to come second in the list.
      events->note("set " + std::string(s->request.name.to_string()));
      s->tx.send(fs::cmd::ApiResult<void>{});
    }
  });
  auto named = rt->block_on(fake.blobs().add_bytes(hashweave::Bytes::copy_from(std::vector<uint8_t>{1, 2, 3})).with_named_tag("dc/file/x"));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, HashAndFormat::raw(h));
  std::lock_guard l(events->mu);
  EXPECT_EQ(events->seen, (std::vector<std::string>{"set \"dc/file/x\"", "released"}));
}

// ---- tags and deletion on the real store ----

TEST_F(RealStore, TagsAndDeletion) {
  const auto b = TestBlob::make(100, 5);
  const auto c = TestBlob::make(100, 6);
  add(b);
  add(c);
  Tags tags(fs_->store());
  ASSERT_TRUE(run(tags.set("name", b.hash)).has_value());
  ASSERT_TRUE(run(tags.set("name", HashAndFormat::hash_seq(c.hash))).has_value());  // the second value stays
  // Both formats are asked for, so a leftover raw entry from the first set would show up as a
  // second result. With default options, as in the later call, neither format is selected and the
  // listing is empty.
  auto listed = run(tags.list_with_opts({.hash_seq = true, .raw = true}));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].has_value());
  EXPECT_EQ((*listed)[0]->name, Tag("name"));
  EXPECT_EQ((*listed)[0]->value, HashAndFormat::hash_seq(c.hash));
  auto none = run(tags.list_with_opts({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto temps = run(tags.list_temp_tags());
  ASSERT_TRUE(temps.has_value());
  // Deleting nothing succeeds; deleting a blob written since the last ClearProtected leaves it in place.
  EXPECT_TRUE(run(blobs().delete_blobs({})).has_value());
  // The name was moved to the other blob above, so no named tag covers this one. Success here
  // doesn't mean the blob was removed, hence the has() check that follows.
  EXPECT_TRUE(run(blobs().delete_blobs({b.hash})).has_value());
  EXPECT_TRUE(*run(blobs().has(b.hash)));
}

TEST(Clients, EveryOperationOnAGoneStoreIsAnRpcError) {
  auto rt = async::testing::make_runtime(2);
  Blobs blobs(gone_store());
  Tags tags(gone_store());
  const Hash h = TestBlob::make(10, 1).hash;
  auto has = rt->block_on(blobs.has(h));
  ASSERT_FALSE(has.has_value());
  // Rpc means the command never reached a store; Inner would mean that a store answered with an
  // error.
  EXPECT_EQ(has.error().kind(), RequestErrorKind::Rpc);
  auto del = rt->block_on(blobs.delete_blobs({h}));
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().kind(), RequestErrorKind::Rpc);
  auto set = rt->block_on(tags.set("a", h));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), RequestErrorKind::Rpc);
  auto list = rt->block_on(blobs.list().stream());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), RequestErrorKind::Rpc);
  auto observe = rt->block_on(blobs.observe_with_opts({h}).first());
  ASSERT_FALSE(observe.has_value());
  EXPECT_EQ(observe.error().kind(), RequestErrorKind::Rpc);
  // An export that cannot be sent: exactly one error item, then the end.
  auto exp = blobs.export_weave_with_opts({h, ChunkRanges::all()}, 32);
  // The export streams have no outer result to carry a send failure, so it arrives as an item. The
  // second next() checks that the stream then ends rather than repeating the error.
  auto one = rt->block_on(exp.next());
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(std::holds_alternative<hashweave::EncodeError>(one->item));
  EXPECT_FALSE(rt->block_on(exp.next()).has_value());
  auto ranges = blobs.export_ranges_with_opts({h, {0, 10}});
  auto failed = rt->block_on(ranges.next());
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<proto::ExportRangesItem::Failed>(failed->item));
  EXPECT_FALSE(rt->block_on(ranges.next()).has_value());
  auto bytes = rt->block_on(blobs.get_bytes(h));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ExportWeaveErrorKind::Request);
}

// ---- the streams ----

TEST(Streams, HashSequenceIndicesRaggedLeavesAndErrorsInTheMiddle) {
  auto rt = async::testing::make_runtime(2);
  // A hash is 32 bytes, so this leaf holds two of them. At offset 64 they get the indices 64 / 32
  // = 2 and 3. Ascending byte values make the two hashes differ.
  std::vector<uint8_t> two(64);
  for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> one(32, 7);
  FakeStore fake(*rt, export_weave_items({{EncodedItem::Size{2048}},
                                          {leaf(64, two)},
                                          {leaf(1024, std::vector<uint8_t>(33, 1))},
                                          {hashweave::EncodeError::leaf_hash_mismatch(hashweave::ChunkNum(3))},
                                          {leaf(2048, one)},
                                          {EncodedItem::End{}}}));
  auto progress = fake.blobs().export_weave_with_opts({TestBlob::make(1, 1).hash, ChunkRanges::all()}, 32);
  std::vector<std::string> seen;
  // The outer optional is empty at the end of the stream, while the inner expected is either a
  // hash or an error. An error therefore must not stop this loop.
  for (;;) {
    auto next = rt->block_on(progress.next_hash_with_index());
    if (!next) break;
    if (*next) seen.push_back(std::to_string((*next)->first) + " " + (*next)->second.fmt_short());
    else seen.push_back("error " + next->error().message);
  }
  const auto h = [](const std::vector<uint8_t>& d, size_t at) {
    return Hash::from_bytes(std::span<const uint8_t>(d).subspan(at).first<32>()).fmt_short();
  };
  // The size item yields nothing. The 33-byte leaf gives one error and no hash, not even for its
  // first 32 bytes. The leaf after the error item still counts from its own offset: 2048 / 32 =
  // 64.
  EXPECT_EQ(seen, (std::vector<std::string>{"2 " + h(two, 0), "3 " + h(two, 32), "error invalid hash sequence",
                                            "error LeafHashMismatch(3)", "64 " + h(one, 0)}));
  EXPECT_TRUE(progress.saw_end());
}

TEST(Streams, ObserveAndListPassOnWhatTheStoreSends) {
  auto rt = async::testing::make_runtime(2);
  const Hash h = TestBlob::make(1, 1).hash;
  const auto bf = proto::Bitfield::make(chunks(0, 1), 5000);
  FakeStore fake(*rt, [bf, h](fs::Command c) -> asio::awaitable<void> {
    if (auto* o = std::get_if<fs::cmd::Observe>(&c)) {
      // The same bitfield is sent twice and has to arrive twice: the client passes updates on
      // without merging equal ones.
      for (int i = 0; i < 2; ++i) {
        proto::Bitfield copy = bf;
        co_await o->tx.send(std::move(copy));
      }
    } else if (auto* l = std::get_if<fs::cmd::List>(&c)) {
      // The error sits between two good rows to show that a bad row is passed on as an item and
      // doesn't end the listing.
      fs::cmd::ApiResult<Hash> a = h, err = std::unexpected(Error::io(IoKind::Other, "bad row")), b = Hash::empty();
      co_await l->tx.send(std::move(a));
      co_await l->tx.send(std::move(err));
      co_await l->tx.send(std::move(b));
    }
  });
  auto rx = rt->block_on(fake.blobs().observe_with_opts({h}).stream());
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rt->block_on(rx->recv()), bf);
  EXPECT_EQ(rt->block_on(rx->recv()), bf);
  EXPECT_FALSE(rt->block_on(rx->recv()).has_value());
  auto list = rt->block_on(fake.blobs().list().stream());
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> got;
  for (;;) {
    auto item = rt->block_on(list->recv());
    if (!item) break;
    got.push_back(*item ? (*item)->fmt_short() : std::string(item->error().io_error().message()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{h.fmt_short(), "bad row", Hash::empty().fmt_short()}));
}

// ---- the reader ----

std::vector<uint8_t> read_all(async::Runtime& rt, BlobReader& reader, size_t step) {
  // Collects a whole blob in reads of at most `step` bytes. Each round uses a fresh ReadBuf, so
  // `filled` counts that read alone, and 0 means the end. `step` must be above 0, or the first
  // read already looks like the end.
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(step);
  for (;;) {
    ReadBuf rb{buf, 0};
    auto r = rt.block_on(reader.read(rb));
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The break
    // below stops the loop after an error.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r || rb.filled == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + rb.filled);
  }
  return out;
}

TEST_F(RealStore, ReaderCases) {
  const auto b = TestBlob::make(70000, 11);
  add(b);
  // A buffer larger than the blob: all of it (a read returns what the export has ready, so several reads may
  // fill it), then the end.
  {
    auto reader = blobs().reader_with_opts({b.hash});
    std::vector<uint8_t> buf(100000);
    ReadBuf rb{buf, 0};
    for (;;) {
      // Here one ReadBuf is kept across reads and each read appends after `filled`. The end shows
      // as a read that adds nothing while there is still room, as there is with 100000 bytes for a
      // blob of 70000.
      const size_t before = rb.filled;
      ASSERT_TRUE(run(reader.read(rb)).has_value());
      if (rb.filled == before) break;
    }
    EXPECT_EQ(rb.filled, b.size());
    EXPECT_TRUE(std::equal(b.data.begin(), b.data.end(), buf.begin()));
    ReadBuf again{buf, 0};
    ASSERT_TRUE(run(reader.read(again)).has_value());
    EXPECT_EQ(again.filled, 0u);
    ASSERT_TRUE(run(reader.read(again)).has_value());  // and again: still the end
    EXPECT_EQ(again.filled, 0u);
  }
  // In segment-sized reads, the whole blob.
  {
    auto reader = blobs().reader_with_opts({b.hash});
    // 65552 is less than 70000, so this takes at least two reads and checks that the position
    // carries over between them.
    EXPECT_EQ(read_all(*rt_, reader, 65552), b.data);
  }
  // No room: success with nothing appended, the position unchanged.
  {
    auto reader = blobs().reader_with_opts({b.hash});
    std::vector<uint8_t> buf(10);
    ReadBuf full{buf, 10};
    ASSERT_TRUE(run(reader.read(full)).has_value());
    EXPECT_EQ(full.filled, 10u);
    EXPECT_EQ(reader.position(), 0u);
  }
  // A partial blob over a missing range: the error, the buffer as it was, and a retry at the same position.
  const auto part = TestBlob::make(50000, 12);
  add(part, chunks(0, 16));
  {
    auto reader = blobs().reader_with_opts({part.hash});
    std::vector<uint8_t> buf(16384);
    ReadBuf rb{buf, 0};
    // A read may return less than the room, so this repeats until all 16384 bytes held are
    // consumed. The ASSERT_GT keeps a read without progress from looping forever.
    while (rb.filled < 16384) {
      const size_t before = rb.filled;
      ASSERT_TRUE(run(reader.read(rb)).has_value());
      ASSERT_GT(rb.filled, before);
    }
    ASSERT_EQ(reader.position(), 16384u);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Starting at 100 rather than 0 shows that a failed read restores the count it was given
      // instead of clearing it. The second attempt must fail the same way, which proves that the
      // first left the reader usable.
      ReadBuf next{buf, 100};
      auto r = run(reader.read(next));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Error reading data: Error::Io");
      EXPECT_EQ(r.error().kind(), IoKind::Other);
      EXPECT_EQ(next.filled, 100u);
      EXPECT_EQ(reader.position(), 16384u);
      EXPECT_FALSE(reader.poisoned());
    }
  }
}

// Misbehaving exports that only a fake can produce.
TEST(BlobReader, StallsPoisonAndRollBack) {
  auto rt = async::testing::make_runtime(1);
  const Hash h = TestBlob::make(1, 1).hash;
  struct Case {
    const char* name;
    std::vector<proto::ExportRangesItem> items;
    bool hold_open;           // the export stalls after its items instead of ending
    std::optional<std::string> error;
    size_t filled;            // after the first read (from 0)
    bool poisoned;
  };
  using Item = proto::ExportRangesItem;
  // The first item starts at 0, where a new reader stands. The second starts at 100, so sending it
  // first is data at the wrong offset.
  const Item data0{leaf(0, std::vector<uint8_t>(100, 1))};
  const Item data100{leaf(100, std::vector<uint8_t>(50, 2))};
  // A failed read reports 0 bytes even when 100 had arrived before the failure. Answers that break
  // the protocol, by a wrong offset or by 300 bytes for a room of 200, also poison the reader,
  // whereas a reported failure or an empty answer doesn't. The stall case lists no items because
  // the script builds its leaf from the request.
  const std::vector<Case> cases = {
      {"stall after some bytes", {}, true, std::nullopt, 100, false},
      {"data at another offset", {data100}, false, "Data offset does not match expected position", 0, true},
      {"bytes then a failure", {data0, Item{Item::Failed{Error::io(IoKind::NotFound, "missing range")}}}, false,
       "Error reading data: Error::Io", 0, false},
      {"more than the room", {Item{leaf(0, std::vector<uint8_t>(300, 1))}}, false, "Data item is longer than the room",
       0, true},
      {"an in-bounds range answered with nothing", {}, false, "Error reading data: the export ended without data", 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the script, which runs on the worker. `holds` keeps reply senders alive after
    // the script returns; without it the channel would close and the stall would turn into an
    // ordinary end.
    auto requests = std::make_shared<std::vector<std::vector<uint64_t>>>();
    auto holds = std::make_shared<std::vector<async::Sender<Item>>>();
    FakeStore fake(*rt, [c, requests, holds](fs::Command cmd) -> asio::awaitable<void> {
      auto* e = std::get_if<fs::cmd::ExportRanges>(&cmd);
      if (!e) co_return;
      // Recorded before any item is sent, so the entry is there by the time the read has returned
      // with data.
      requests->push_back(e->request.ranges);
      // Every item goes in without a suspension, so the reader (on the one worker) sees them together.
      if (c.hold_open) {
        (void)e->tx.try_send(Item{leaf(e->request.ranges.at(0), std::vector<uint8_t>(100, 1))});
        holds->push_back(std::move(e->tx));
        co_return;
      }
      for (auto item : c.items) (void)e->tx.try_send(std::move(item));
    });
    auto reader = fake.blobs().reader_with_opts({h});
    std::vector<uint8_t> buf(200);
    ReadBuf rb{buf, 0};
    // In the stall case the reply channel stays open and silent after 100 bytes. The read has to
    // return with those instead of waiting for the other 100 that fit, or this call would never
    // finish.
    auto r = rt->block_on(reader.read(rb));
    EXPECT_EQ(rb.filled, c.filled);
    EXPECT_EQ(reader.poisoned(), c.poisoned);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
    }
    // Poisoning lasts: a later read with a fresh buffer is refused with its own message instead of
    // trying the export again.
    if (c.poisoned) {
      ReadBuf later{buf, 0};
      auto again = rt->block_on(reader.read(later));
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message(), "Reader is poisoned");
    }
    if (c.hold_open) {
      // The next read starts a new export at the new position.
      ReadBuf next{buf, 0};
      auto second = rt->block_on(reader.read(next));
      ASSERT_TRUE(second.has_value());
      ASSERT_EQ(requests->size(), 2u);
      // Ranges are given as start and end, not start and length. After 100 bytes the position is
      // 100, and a room of 200 makes the end 300.
      EXPECT_EQ((*requests)[1], (std::vector<uint64_t>{100, 300}));
    }
  }
}

}  // namespace
}  // namespace pemu::blobs::api
