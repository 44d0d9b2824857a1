// Tests of the garbage collector on a real store: what the mark keeps, how the sweep deletes, runs that must end
// before deleting anything, the collector loop's log lines and verdicts, and a store that collects only when
// told to.
#include "pemu_blobs/store/fs/gc.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/log_lines.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace async = base::async;
namespace proto = api::proto;
using blobs::testing::LogLines;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;

// Takes the store and the command by value, so the coroutine frame owns both for as long as the
// send is suspended.
asio::awaitable<void> send_to(FsStore store, Command c) { co_await store.send(std::move(c)); }

// Streams the chosen ranges of a blob into the store and returns the store's verdict; a reply
// channel that closes without an answer becomes a BrokenPipe error.
asio::awaitable<ImportWeaveResult> import(FsStore store, TestBlob blob, ChunkRanges ranges) {
  auto in = async::channel<ImportWeaveItem>(8);
  auto out = async::oneshot<ImportWeaveResult>();
  Command c{cmd::ImportWeave{{blob.hash, blob.size()}, std::move(in.second), std::move(out.first), {}}};
  // The command goes first because the item channel holds only 8 items: with more than that, the
  // loop below would wait for a reader that the store had not yet been given.
  co_await store.send(std::move(c));
  for (auto& i : blobs::testing::verified_items(blob, ranges)) {
    ImportWeaveItem item(std::move(i));
    auto sent = co_await in.first.send(std::move(item));
    // A refused item means the receiving end is gone. The loop stops, and the outcome is taken
    // from the reply instead.
    if (!sent) break;
  }
  // Dropping the sender closes the item channel, which marks the end of the data; the reply is
  // awaited only after that.
  in.first.reset();
  auto r = co_await out.second.recv();
  if (!r) co_return std::unexpected(api::Error::io(IoKind::BrokenPipe, "no answer"));
  co_return std::move(*r);
}

// Imports every blob at once, so their entries share write batches.
asio::awaitable<bool> import_all(FsStore store, std::vector<TestBlob> blobs) {
  // All imports are spawned before the first join; awaiting each one inside the first loop would
  // run them one after another.
  std::vector<async::JoinHandle<ImportWeaveResult>> running;
  auto rt = async::RuntimeHandle::current();
  for (auto& b : blobs) running.push_back(rt->spawn(import(store, b, ChunkRanges::all())));
  bool ok = true;
  for (auto& h : running) {
    auto r = co_await h.join();
    // The join comes before this test, so a failed import does not stop the remaining tasks from
    // being waited for.
    ok = ok && r.has_value() && r->has_value();
  }
  co_return ok;
}

// Sends one command and waits for its single reply. `make` receives the reply sender and builds
// the command around it; T has to be an expected with api::Error, since a reply channel closed
// without an answer is turned into a BrokenPipe error.
template <class T, class Make>
asio::awaitable<T> ask(FsStore store, Make make) {
  auto ends = async::oneshot<T>();
  Command c = make(std::move(ends.first));
  co_await store.send(std::move(c));
  auto r = co_await ends.second.recv();
  if (!r) co_return T(std::unexpected(api::Error::io(IoKind::BrokenPipe, "no answer")));
  co_return std::move(*r);
}

// A test's blobs: content derived from a seed, so each one is distinct.
std::vector<TestBlob> make_blobs(size_t n, uint64_t first_seed, size_t size = 40) {
  std::vector<TestBlob> out;
  for (size_t i = 0; i < n; ++i) out.push_back(TestBlob::make(size, first_seed + i));
  return out;
}

// Builds a hash sequence as the collector reads it: the hashes' raw bytes one after another,
// without header or separator, so two hashes give 64 bytes.
TestBlob hash_seq_of(std::initializer_list<Hash> hashes) {
  std::vector<uint8_t> data;
  for (const auto& h : hashes) data.insert(data.end(), h.bytes().begin(), h.bytes().end());
  return TestBlob::of(std::move(data));
}

// What a client saw of the collector's requests, and the failures it injects into them.
struct Recorder {
  // Requests are noted from coroutines on the runtime while a test reads from its own thread. The
  // two settings, `fail_delete` and `strip_end`, are read without the lock and so must be set
  // before the run starts.
  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  int fail_delete = 0;                // the deletion request (counted from 1) answered with an error; 0: none
  bool strip_end = false;             // export replies lose their end item
  int deletes = 0;                    // guarded by mu

  void note(std::string s) {
    std::lock_guard l(mu);
    requests.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can compare it while further requests come
  // in.
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return requests;
  }
};

// Copies an export from `from` to `to` but leaves out the End item. When it returns, both channel
// ends are destroyed, so the reader sees its stream close just as if the export had broken off.
asio::awaitable<void> pump_without_end(async::Receiver<hashweave::EncodedItem> from,
                                       async::Sender<hashweave::EncodedItem> to) {
  for (;;) {
    auto item = co_await from.recv();
    if (!item) break;
    if (std::holds_alternative<hashweave::EncodedItem::End>(item->item)) continue;
    auto sent = co_await to.send(std::move(*item));
    // The collector has stopped reading; returning drops `from` as well, which lets the exporting
    // side notice.
    if (!sent) break;
  }
}

// Passes every command on to `store`, noting it; fails the chosen deletion and cuts exports as told.
asio::awaitable<void> recorded_send(FsStore store, std::shared_ptr<Recorder> rec, Command c) {
  // The case numbers are positions of the alternatives in Command. They must follow that order: a
  // command inserted in the middle would shift the later ones and record them under wrong names.
  switch (c.index()) {
    case 0: rec->note("List"); break;
    case 4: rec->note("ExportWeave"); break;
    case 12: rec->note("ListTags"); break;
    case 17: rec->note("ListTempTags"); break;
    case 19: rec->note("SyncDb"); break;
    case 22: rec->note("ClearProtected"); break;
    // Noted before the failure is decided, so a refused deletion still appears among the requests,
    // with its number of hashes.
    case 2: {
      auto& d = std::get<cmd::BlobDelete>(c);
      rec->note("Delete " + std::to_string(d.request.hashes.size()));
      int n = 0;
      {
        // The lock gets its own block because this function suspends further down, and a mutex
        // must not stay locked across a suspension that may resume on another thread.
        std::lock_guard l(rec->mu);
        n = ++rec->deletes;
      }
      // `n` counts from 1, so a `fail_delete` of 0 matches nothing. With 2, the first deletion
      // passes, and the second is answered here and never reaches the store.
      if (n == rec->fail_delete) {
        d.tx.send(std::unexpected(api::Error::io(IoKind::PermissionDenied, "refused")));
        co_return;
      }
      break;
    }
    default: rec->note("other"); break;
  }
  // Puts a second channel between store and collector: the store writes its export to `inner`, and
  // the pump carries it over to the sender that the collector is listening on.
  if (auto* e = std::get_if<cmd::ExportWeave>(&c); e && rec->strip_end) {
    auto inner = async::channel<hashweave::EncodedItem>(kGcStreamCapacity);
    auto outer = std::move(e->tx);
    e->tx = std::move(inner.first);
    co_await store.send(std::move(c));
    auto rt = async::RuntimeHandle::current();
    // Spawned rather than awaited: waiting for the pump here would keep this send from returning
    // until the collector had drained the outer channel.
    rt->spawn(pump_without_end(std::move(inner.second), std::move(outer)));
    co_return;
  }
  co_await store.send(std::move(c));
}

// Gives each test its own store in a fresh directory, plus blocking helpers that run one coroutine
// on the runtime and wait for its result.
class GcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded without a GcConfig, so nothing is collected except by the runs that a test starts
    // itself.
    auto s = FsStore::load_blocking(dir_.path());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    store_.emplace(std::move(*s));
  }

  // The lambda is no coroutine itself; it hands a copy of the store to send_to. A lambda written
  // as a coroutine would reach its capture through the lambda object, which may be gone when the
  // coroutine resumes.
  GcClient client() {
    return [s = *store_](Command c) { return send_to(s, std::move(c)); };
  }
  // The Recorder is shared with the client, so a test can set its failures beforehand and read the
  // requests after the run.
  GcClient recorded(std::shared_ptr<Recorder> rec) {
    return [s = *store_, rec](Command c) { return recorded_send(s, rec, std::move(c)); };
  }

  // An ASSERT in a helper returns from the helper only: the test is marked as failed but goes on
  // with its next line. The same holds for tag and temp_tag.
  void add(const std::vector<TestBlob>& blobs) { ASSERT_TRUE(rt_->block_on(import_all(*store_, blobs))); }
  void tag(std::string_view name, HashAndFormat value) {
    auto r = rt_->block_on(ask<cmd::ApiResult<void>>(*store_, [&](auto tx) {
      return Command{cmd::SetTag{{Tag(name), value}, std::move(tx), {}}};
    }));
    ASSERT_TRUE(r.has_value());
  }
  void temp_tag(HashAndFormat value) {
    auto r = rt_->block_on(ask<cmd::ApiResult<HashAndFormat>>(*store_, [&](auto tx) {
      return Command{cmd::CreateTempTag{{proto::Scope::global(), value}, std::move(tx), {}}};
    }));
    ASSERT_TRUE(r.has_value());
  }
  // Counts a partly stored blob as present, since only NotFound gives false. A failed request also
  // gives false, but the EXPECT reports it, so it can't pass for a deleted blob.
  bool present(const Hash& h) {
    auto r = rt_->block_on(ask<cmd::ApiResult<proto::BlobStatus>>(*store_, [&](auto tx) {
      return Command{cmd::BlobStatus{{h}, std::move(tx), {}}};
    }));
    EXPECT_TRUE(r.has_value());
    return r && !std::holds_alternative<proto::BlobStatus::NotFound>(r->status);
  }

  // Pulls a phase to its end.
  std::vector<GcEvent> drain(GcStream stream) {
    // The stream is passed as a parameter, not captured, so it lives in the coroutine frame until
    // the phase has ended.
    auto run = [](GcStream s) -> asio::awaitable<std::vector<GcEvent>> {
      std::vector<GcEvent> out;
      for (;;) {
        auto e = co_await s.next();
        if (!e) break;
        out.push_back(std::move(*e));
      }
      co_return out;
    };
    return rt_->block_on(run(std::move(stream)));
  }
  // `live` is only borrowed by the run; block_on returns after the run has ended, so a local of
  // the test is good enough.
  std::expected<void, api::Error> run_once(GcClient c, LiveSet& live) { return rt_->block_on(gc_run_once(c, live)); }

  TempDir dir_;
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
  std::optional<FsStore> store_;
};

// Turns the events into plain strings with a prefix for errors and warnings, so that a test can
// compare a whole phase, order included, in one step.
std::vector<std::string> texts(const std::vector<GcEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* t = std::get_if<GcEvent::DebugText>(&e.event)) out.push_back(t->text);
    else if (auto* f = std::get_if<GcEvent::Error>(&e.event))
      out.push_back("Error: " + std::string(f->error.io_error().message()));
    else out.push_back("Warning: " + std::get<GcEvent::Warning>(e.event).text);
  }
  return out;
}

// Five hashes end up live: the raw root, the temp root, the sequence, and its two entries blobs[1]
// and inner_seq. blobs[3] is missing because a sequence found inside another is kept as a blob but
// not read.
TEST_F(GcTest, MarkListsTagsThenTempTagsAndReadsEachHashSequenceOnce) {
  const auto blobs = make_blobs(5, 100);
  const auto inner_seq = hash_seq_of({blobs[3].hash});        // listed by the root sequence, not followed
  const auto seq = hash_seq_of({blobs[1].hash, inner_seq.hash});
  add(blobs);
  add({seq, inner_seq});
  tag("raw", HashAndFormat::raw(blobs[0].hash));
  tag("seq", HashAndFormat::hash_seq(seq.hash));
  // A second tag on the same sequence: it gets its own "adding root" line below, yet the requests
  // show one ExportWeave.
  tag("seq again", HashAndFormat::hash_seq(seq.hash));
  temp_tag(HashAndFormat::raw(blobs[2].hash));

  LiveSet live;
  auto rec = std::make_shared<Recorder>();
  const auto events = texts(drain(gc_mark(recorded(rec), live)));
  const std::vector<std::string> want = {
      "traversing tags",
      "adding root " + Tag("raw").debug() + " " + HashAndFormat::raw(blobs[0].hash).debug(),
      "adding root " + Tag("seq").debug() + " " + HashAndFormat::hash_seq(seq.hash).debug(),
      "adding root " + Tag("seq again").debug() + " " + HashAndFormat::hash_seq(seq.hash).debug(),
      "traversing temp roots",
      "adding temp root " + HashAndFormat::raw(blobs[2].hash).debug(),
      "gc mark done. found 5 live blobs",
  };
  EXPECT_EQ(events, want);
  EXPECT_EQ(live, (LiveSet{blobs[0].hash, blobs[1].hash, blobs[2].hash, seq.hash, inner_seq.hash}));
  // The export comes after both listings, so the roots are gathered completely before a sequence
  // is read.
  EXPECT_EQ(rec->seen(), (std::vector<std::string>{"ListTags", "ListTempTags", "ExportWeave"}));
}

// The 250 untagged blobs split into requests of 100, 100 and 50. The tagged blob is listed too but
// is in the live set, so it takes no place in a batch.
TEST_F(GcTest, SweepDeletesInBatchesOfAHundredInListingOrderThenSyncsOnce) {
  const auto garbage = make_blobs(250, 1000, 8);
  const auto kept = TestBlob::make(3000, 7);
  add(garbage);
  add({kept});
  tag("kept", HashAndFormat::raw(kept.hash));

  LiveSet live;
  auto rec = std::make_shared<Recorder>();
  ASSERT_TRUE(run_once(recorded(rec), live).has_value());
  // No ExportWeave appears, because a raw root lists nothing further that would have to be read.
  EXPECT_EQ(rec->seen(), (std::vector<std::string>{"ClearProtected", "ListTags", "ListTempTags", "List", "Delete 100",
                                                   "Delete 100", "Delete 50", "SyncDb"}));
  for (const auto& b : garbage) EXPECT_FALSE(present(b.hash));
  EXPECT_TRUE(present(kept.hash));
  // The count is of hashes handed to deletion: blobs written since the last ClearProtected are counted but kept.
  const auto fresh = make_blobs(3, 5000);
  add(fresh);
  // A named variable, since the sweep stream borrows the live set until it has been drained.
  LiveSet nothing;
  // Four are handed over: `kept` and the three fresh blobs. `kept` goes although its tag still
  // exists, because the sweep looks at the live set alone; the fresh ones are spared by the
  // store's protection.
  EXPECT_EQ(texts(drain(gc_sweep(client(), nothing))), (std::vector<std::string>{"deleted 4 blobs"}));
  EXPECT_FALSE(present(kept.hash));
  for (const auto& b : fresh) EXPECT_TRUE(present(b.hash));
}

// Checks the outcome in the store rather than the requests: each way of being a root keeps its
// blobs, and the one blob that no root reaches is deleted.
TEST_F(GcTest, RootsKeepTheirBlobsAndUntaggedOnesGo) {
  const auto blobs = make_blobs(4, 200);
  const auto seq = hash_seq_of({blobs[1].hash});
  add(blobs);
  add({seq});
  tag("raw", HashAndFormat::raw(blobs[0].hash));
  tag("seq", HashAndFormat::hash_seq(seq.hash));
  temp_tag(HashAndFormat::raw(blobs[2].hash));
  LiveSet live;
  ASSERT_TRUE(run_once(client(), live).has_value());
  EXPECT_TRUE(present(blobs[0].hash));  // Raw root
  EXPECT_TRUE(present(blobs[1].hash));  // listed by a HashSeq root
  EXPECT_TRUE(present(blobs[2].hash));  // temp root
  EXPECT_TRUE(present(seq.hash));       // the HashSeq root itself
  // A recent import does not save this blob: the run begins by clearing the protected set, which
  // ends the protection its import gave it.
  EXPECT_FALSE(present(blobs[3].hash));
}

// With no tags at all the mark still succeeds, and its empty live set is a valid result: the sweep
// then deletes every blob. Only a failed mark holds the sweep back.
TEST_F(GcTest, NoRootsMeansAnEmptyLiveSetAndEverythingGoes) {
  const auto blobs = make_blobs(3, 300);
  add(blobs);
  LiveSet live;
  const auto mark = texts(drain(gc_mark(client(), live)));
  EXPECT_EQ(mark.back(), "gc mark done. found 0 live blobs");
  EXPECT_TRUE(live.empty());
  LogLines logs("pemu_blobs::store::gc");
  ASSERT_TRUE(run_once(client(), live).has_value());
  const auto debug = logs.at(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "deleted 3 blobs"), debug.end());
  for (const auto& b : blobs) EXPECT_FALSE(present(b.hash));
}

// A hash sequence that cannot be read whole ends the run before the sweep: the blobs it lists would otherwise
// be deleted although they are live.
struct BrokenSeqCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // Four ways to fall short of a whole sequence: only its first chunk group is stored, nothing of
  // it is stored, its length is no multiple of a hash, or the export reply lacks its End item.
  enum Kind { FirstChunkOnly, NotStored, RaggedLeaf, NoEndItem } kind;
  // Null where the test checks only that the run fails, not with which text.
  const char* error;  // the run's I/O error text, where it is ours
};

class GcBrokenSeqTest : public GcTest, public ::testing::WithParamInterface<BrokenSeqCase> {};

TEST_P(GcBrokenSeqTest, DeletesNothing) {
  const auto& c = GetParam();
  const auto garbage = make_blobs(3, 400);
  const auto listed = make_blobs(40, 500);
  // 520 hashes of blobs nobody stores fill the first chunk group; the live blobs are listed in the second.
  std::vector<uint8_t> seq_bytes;
  // A hash takes 32 bytes, so the 16,384-byte first group holds 512 of them. The 520 fillers reach
  // 8 hashes into the second group, and a reader that stops after the first group meets none of
  // the 40 live ones.
  for (uint64_t i = 0; i < 520; ++i) {
    const auto h = TestBlob::make(4, 100000 + i).hash;
    seq_bytes.insert(seq_bytes.end(), h.bytes().begin(), h.bytes().end());
  }
  for (const auto& b : listed) seq_bytes.insert(seq_bytes.end(), b.hash.bytes().begin(), b.hash.bytes().end());
  const auto seq = TestBlob::of(seq_bytes);  // 17,920 bytes: two chunk groups
  // 33 bytes: one whole hash and a single byte left over, which cannot be split into hashes.
  const auto ragged = TestBlob::of(std::vector<uint8_t>(seq_bytes.begin(), seq_bytes.begin() + 33));
  add(garbage);
  add(listed);
  switch (c.kind) {
    case BrokenSeqCase::FirstChunkOnly:
      // Chunks 0 to 16 are exactly the first group, so the import succeeds and yet the stored
      // sequence is incomplete.
      ASSERT_TRUE(rt_->block_on(import(*store_, seq, blobs::testing::chunks(0, 16))).has_value());
      tag("seq", HashAndFormat::hash_seq(seq.hash));
      break;
    case BrokenSeqCase::NotStored:
      // The tag is accepted although no blob with this hash is stored; the gap shows only when the
      // mark tries to read the sequence.
      tag("seq", HashAndFormat::hash_seq(seq.hash));
      break;
    case BrokenSeqCase::RaggedLeaf:
      add({ragged});
      tag("seq", HashAndFormat::hash_seq(ragged.hash));
      break;
    case BrokenSeqCase::NoEndItem:
      add({seq});
      tag("seq", HashAndFormat::hash_seq(seq.hash));
      break;
  }
  LiveSet live;
  auto rec = std::make_shared<Recorder>();
  rec->strip_end = c.kind == BrokenSeqCase::NoEndItem;
  auto run = run_once(recorded(rec), live);
  ASSERT_FALSE(run.has_value());
  if (c.error) {
    EXPECT_EQ(run.error().io_error().message(), c.error);
  }
  const auto seen = rec->seen();
  // The sweep starts with List, so its absence shows that the sweep never began.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "List"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "SyncDb"), 0);
  // The unlisted blobs have to survive as well: a failed mark must delete nothing, not merely
  // spare what it had already found.
  for (const auto& b : garbage) EXPECT_TRUE(present(b.hash));
  for (const auto& b : listed) EXPECT_TRUE(present(b.hash));
}

// Each case runs as its own test under its name, for instance
// Cases/GcBrokenSeqTest.DeletesNothing/NotStored.
INSTANTIATE_TEST_SUITE_P(
    Cases, GcBrokenSeqTest,
    ::testing::Values(BrokenSeqCase{"FirstChunkOnly", BrokenSeqCase::FirstChunkOnly, nullptr},
                      BrokenSeqCase{"NotStored", BrokenSeqCase::NotStored, "entity not found"},
                      BrokenSeqCase{"RaggedLeaf", BrokenSeqCase::RaggedLeaf, "invalid hash sequence"},
                      BrokenSeqCase{"NoEndItem", BrokenSeqCase::NoEndItem, "hash sequence export ended early"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GcTest, AHashSequenceRootAlreadyLiveIsStillRead) {
  const auto listed = make_blobs(2, 600);
  const auto seq = hash_seq_of({listed[0].hash, listed[1].hash});
  add(listed);
  add({seq});
  tag("seq", HashAndFormat::hash_seq(seq.hash));
  // The sequence's own hash is live before the mark starts. Were that taken as a sign that it had
  // been read, its two entries would be missing from the live set and deleted.
  LiveSet live{seq.hash};  // as a protect callback would have added it
  ASSERT_TRUE(run_once(client(), live).has_value());
  EXPECT_TRUE(present(listed[0].hash));
  EXPECT_TRUE(present(listed[1].hash));
}

// The second of three batches is refused, so the third batch and the SyncDb must not appear, and
// the loop has to end by itself.
TEST_F(GcTest, AFailingDeletionStopsTheSweepAndTheCollector) {
  add(make_blobs(250, 700, 8));
  auto rec = std::make_shared<Recorder>();
  rec->fail_delete = 2;
  LogLines logs("pemu_blobs::store::gc");
  async::ManualClock clock;
  GcConfig config;
  config.interval = std::chrono::seconds(1);
  auto done = rt_->handle().spawn(run_gc(recorded(rec), config, clock, async::CancellationToken()));
  // The loop must already be sleeping on the clock before time moves; an advance made earlier
  // would not count towards its pause.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(1));
  // The token passed in is never cancelled, so this join can return only because the failed run
  // ended the loop.
  rt_->block_on(done.join());  // the loop ends after the failed run: no further run
  EXPECT_EQ(rec->seen(), (std::vector<std::string>{"ClearProtected", "ListTags", "ListTempTags", "List", "Delete 100",
                                                   "Delete 100"}));
  const auto errors = logs.at(spdlog::level::err);
  // One failure gives two lines: the phase reports it first, then the loop reports the error that
  // the run returned.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("error during gc sweep: Error::Io")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("error during gc run: Error::Io")) << errors[1];
  EXPECT_NE(errors[1].find("refused"), std::string::npos);
}

// The hashes and the counter are taken by value so that the coroutine owns them; `live` is the
// loop's own set, and what is inserted here counts as live for the run that follows.
asio::awaitable<ProtectResult> protect_three(std::vector<Hash> hashes, std::shared_ptr<std::atomic<int>> calls,
                                             LiveSet& live) {
  calls->fetch_add(1);
  for (const auto& h : hashes) live.insert(h);
  co_return ProtectResult::Proceed;
}

// No tag exists here, so the three guarded blobs survive through the callback alone, and the total
// stays at 3 before and after the mark.
TEST_F(GcTest, TheLoopLogsEachRunAndKeepsWhatTheCallbackProtects) {
  const auto guarded = make_blobs(3, 800);
  const auto garbage = make_blobs(2, 900);
  add(guarded);
  add(garbage);
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::vector<Hash> hashes{guarded[0].hash, guarded[1].hash, guarded[2].hash};
  GcConfig config;
  config.interval = std::chrono::seconds(1);
  config.add_protected = std::make_shared<const ProtectCallback>(
      [hashes, calls](LiveSet& live) { return protect_three(hashes, calls, live); });
  LogLines logs("pemu_blobs::store::gc");
  async::ManualClock clock;
  async::CancellationToken stop;
  auto done = rt_->handle().spawn(run_gc(client(), config, clock, stop));
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(1));
  clock.wait_for_sleepers(1);  // the first run has ended; the loop pauses again
  EXPECT_EQ(calls->load(), 1);
  // Cancelled during the second pause, so the loop returns without another callback or run; the
  // exact comparison of debug lines below would show one.
  stop.cancel();
  rt_->block_on(done.join());
  const std::vector<std::string> want = {
      "gc enabled with interval 1s", "gc: start externally_protected=3", "traversing tags", "traversing temp roots",
      "gc mark done. found 3 live blobs", "gc: sweep total_protected=3", "deleted 2 blobs", "gc: done"};
  EXPECT_EQ(logs.at(spdlog::level::debug), want);
  for (const auto& b : guarded) EXPECT_TRUE(present(b.hash));
  for (const auto& b : garbage) EXPECT_FALSE(present(b.hash));
}

asio::awaitable<ProtectResult> abort_run(LiveSet&) { co_return ProtectResult::Abort; }

// Abort skips one run but does not end the loop: the callback is asked again after the next
// interval, hence two info lines for two rounds.
TEST_F(GcTest, AnAbortVerdictSkipsTheRunWithoutARequest) {
  const auto garbage = make_blobs(2, 950);
  add(garbage);
  auto rec = std::make_shared<Recorder>();
  GcConfig config;
  config.interval = std::chrono::milliseconds(1500);
  config.add_protected = std::make_shared<const ProtectCallback>(abort_run);
  LogLines logs("pemu_blobs::store::gc");
  async::ManualClock clock;
  async::CancellationToken stop;
  auto done = rt_->handle().spawn(run_gc(recorded(rec), config, clock, stop));
  for (int run = 0; run < 2; ++run) {
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::milliseconds(1500));
  }
  // Waits for the third pause, which shows that the second verdict has been dealt with; cancelling
  // sooner could end the loop before its second log line.
  clock.wait_for_sleepers(1);
  stop.cancel();
  rt_->block_on(done.join());
  // Not even ClearProtected was sent, so an aborted run leaves the store's protection as it was.
  EXPECT_TRUE(rec->seen().empty());
  EXPECT_EQ(logs.at(spdlog::level::info), (std::vector<std::string>{"abort gc run: protect callback indicated abort",
                                                                    "abort gc run: protect callback indicated abort"}));
  EXPECT_EQ(logs.at(spdlog::level::debug), (std::vector<std::string>{"gc enabled with interval 1.5s"}));
  for (const auto& b : garbage) EXPECT_TRUE(present(b.hash));
}

TEST(GcDuration, DebugForms) {
  using namespace std::chrono;
  // Covers the units, a fraction whose trailing zeros are dropped (1500 ms gives "1.5s"), and
  // zero, which falls through to nanoseconds.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {seconds(5), "5s"}, {milliseconds(1500), "1.5s"}, {milliseconds(500), "500ms"},
      {microseconds(250), "250µs"}, {nanoseconds(10), "10ns"}, {nanoseconds(0), "0ns"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(debug_duration(d), text);
}

asio::awaitable<ProtectResult> signal_second_call(std::shared_ptr<std::promise<void>> second,
                                                  std::shared_ptr<std::atomic<int>> calls, LiveSet&) {
  // fetch_add returns the count before the call, so 1 means the second call. Later calls must not
  // get here, because setting a promise twice throws.
  if (calls->fetch_add(1) == 1) second->set_value();
  co_return ProtectResult::Proceed;
}

// Opens the same directory twice: first without a GcConfig to fill it, then with one, where the
// store runs the collector by itself on real time.
TEST(GcStore, TheStoreCollectsOnlyWithAGcConfig) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto garbage = TestBlob::make(100, 1);
  const auto kept = TestBlob::make(100, 2);
  {
    auto plain = FsStore::load_blocking(dir.path());
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->collects_garbage());
    ASSERT_TRUE(rt->block_on(import_all(*plain, {garbage, kept})));
    auto set = rt->block_on(ask<cmd::ApiResult<void>>(*plain, [&](auto tx) {
      return Command{cmd::SetTag{{Tag("kept"), HashAndFormat::raw(kept.hash)}, std::move(tx), {}}};
    }));
    ASSERT_TRUE(set.has_value());
    // The first store is shut down before the second one opens the same database file.
    ASSERT_TRUE(rt->block_on(plain->shutdown()).has_value());
  }
  auto options = Options::make(dir.path());
  auto second = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  GcConfig gc;
  gc.interval = std::chrono::milliseconds(1);
  gc.add_protected = std::make_shared<const ProtectCallback>(
      [second, calls](LiveSet& live) { return signal_second_call(second, calls, live); });
  options.gc = gc;
  auto store = FsStore::load_with_opts_blocking(dir.path() / kDbFileName, options);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->collects_garbage());
  // The second callback comes after the first run has ended. (A bound against a hang, not a timing check.)
  ASSERT_EQ(second->get_future().wait_for(std::chrono::minutes(5)), std::future_status::ready);
  // Returns the full status instead of present()'s yes or no, so that `kept` can be checked to be
  // Complete.
  auto status = [&](const Hash& h) {
    return rt->block_on(ask<cmd::ApiResult<proto::BlobStatus>>(*store, [&](auto tx) {
      return Command{cmd::BlobStatus{{h}, std::move(tx), {}}};
    }));
  };
  auto g = status(garbage.hash);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(std::holds_alternative<proto::BlobStatus::NotFound>(g->status));
  auto k = status(kept.hash);
  ASSERT_TRUE(k.has_value());
  // The collector goes on with a run about every millisecond while these requests are made, so the
  // tag has to hold through repeated runs, not just the first.
  EXPECT_TRUE(std::holds_alternative<proto::BlobStatus::Complete>(k->status));
  // Closing the store ends the collector's pause; the store shuts down in order.
  EXPECT_TRUE(rt->block_on(store->shutdown()).has_value());
}

}  // namespace
}  // namespace pemu::blobs::store::fs
