// The loop of the document store thread: the idle flush on a manual clock, reply tasks that fail, lost replies,
// the ordered shutdown with its store, the tick count, a failed store said once, and the handle's drop.
#include <gtest/gtest.h>

#include "pemu_docs/actor/action.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/gate.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "vorn/testing/fault_backend.hpp"

namespace pemu::docs::actor {
namespace {

using testing::bytes;
using testing::hash_of;
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::trace;
using spdlog::level::warn;
using testing::ActorHarness;
using testing::HarnessOptions;

struct LoopDoc {
  NamespaceSecret ns = testing::namespace_from_seed(1);
  Author author = testing::author_from_seed(1);
  NamespaceId id() const { return ns.id(); }
  // Imports the author and the write capability; opens the replica when `open`.
  void setup(ActorHarness& h, bool open, OpenOpts opts = {}) const {
    ASSERT_TRUE(h.run(h.handle().import_author(Author::from_bytes(author.to_bytes().bytes()))));
    ASSERT_TRUE(h.run(h.handle().import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes())))));
    if (open) {
      ASSERT_TRUE(h.run(h.handle().open(id(), std::move(opts))));
    }
  }
};

TEST(ActorLoop, OneIdleFlushAfterQuietNoneUnderASteadyStream) {
  ActorHarness h(HarnessOptions{.manual_clock = true});
  auto& clock = *h.clock;
  // Quiet: nothing at 499 ms, one flush at 500 ms, and the next only 500 ms later.
  clock.wait_for_sleepers(1);
  clock.advance(499ms);
  EXPECT_EQ(h.idle_flushes(), 0u);
  clock.advance(1ms);
  h.wait_idle_flushes(1);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(h.idle_flushes(), 1u);
  // A steady stream: an action every 400 ms re-arms the timer each time; 4 s pass without an idle flush.
  for (int i = 0; i < 10; ++i) {
    clock.wait_for_sleepers(1);
    clock.advance(400ms);
    ASSERT_TRUE(h.run(h.handle().flush_store()));
  }
  EXPECT_EQ(h.idle_flushes(), 1u);
  clock.wait_for_sleepers(1);
  clock.advance(500ms);
  h.wait_idle_flushes(2);
  EXPECT_EQ(h.idle_flushes(), 2u);
}

TEST(ActorLoop, ReplyTaskEndingAbnormallyGivesOneWarnEvent) {
  std::atomic<int> items{0};
  ActorHarness h(HarnessOptions{.before_stream_item = [&] {
    if (items.fetch_add(1) == 0) throw std::runtime_error("reader broke");
  }});
  LoopDoc doc;
  doc.setup(h, false);
  // The first stream's task throws before its first item: the stream ends, the loop warns once and goes on.
  auto [tx, rx] = base::async::channel<Result<ListResponse>>(4);
  ASSERT_TRUE(h.run(h.handle().list_replicas(std::move(tx))));
  EXPECT_FALSE(h.run(rx.recv()).has_value());
  h.sink->wait_for(warn, "actor reply-streamer task panicked err=reader broke");
  // A task that ends normally says nothing.
  auto [tx2, rx2] = base::async::channel<Result<ListResponse>>(4);
  ASSERT_TRUE(h.run(h.handle().list_replicas(std::move(tx2))));
  auto item = h.run(rx2.recv());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->id, doc.id());
  EXPECT_FALSE(h.run(rx2.recv()).has_value());
  ASSERT_TRUE(h.run(h.handle().flush_store()));
  ASSERT_TRUE(h.run(h.handle().shutdown()));
  EXPECT_EQ(h.sink->count(warn, "actor reply-streamer task panicked"), 1u);
  EXPECT_EQ(h.sink->count(warn, ""), 1u);
}

TEST(ActorLoop, DroppedReplyIsWarnedAndTheEffectKept) {
  ActorHarness h;
  Author author = testing::author_from_seed(5);
  auto ends = base::async::oneshot<Result<AuthorId>>();
  ends.second.reset();
  ASSERT_TRUE(h.run(h.handle().send(Action(action::NewAuthor{Author::from_bytes(author.to_bytes().bytes()), std::move(ends.first)}))));
  auto back = h.run(h.handle().export_author(author.id()));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->id(), author.id());
  EXPECT_EQ(h.sink->count(warn, "failed to send reply: receiver dropped"), 1u);
}

TEST(ActorLoop, ShutdownHandsBackTheFlushedStoreWithReplicasClosedAndStreamsEnded) {
  ActorHarness h;
  LoopDoc doc;
  auto [ev_tx, ev_rx] = base::async::channel<sync::Event>(8);
  doc.setup(h, true, OpenOpts{}.with_subscribe(std::move(ev_tx)));
  for (const char* k : {"a", "b", "c"})
    ASSERT_TRUE(h.run(h.handle().insert_local(doc.id(), doc.author.id(), bytes(k), hash_of(k), 1)));
  // A long query into a channel of one: its task waits for room when the shutdown comes.
  auto [q_tx, q_rx] = base::async::channel<Result<SignedEntry>>(1);
  ASSERT_TRUE(h.run(h.handle().get_many(doc.id(), store::Query::all(), std::move(q_tx))));
  auto out = h.run(h.handle().shutdown());
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(out->store);
  EXPECT_TRUE(out->flushed);
  EXPECT_FALSE(out->store->is_open(doc.id()));
  EXPECT_EQ(h.sink->count(debug, "docs actor shutdown"), 1u);
  // The stream ended without an error item.
  size_t items = 0;
  while (auto item = h.run(q_rx.recv())) {
    ASSERT_TRUE(*item);
    ++items;
  }
  EXPECT_LE(items, 3u);
  // The replica's subscribers were dropped with it: the events end after the three inserts.
  size_t events = 0;
  while (h.run(ev_rx.recv())) ++events;
  EXPECT_EQ(events, 3u);
  // The store holds what was written, committed.
  auto got = out->store->get_exact(doc.id(), doc.author.id(), bytes("b"), false);
  ASSERT_TRUE(got && *got);
  // Every later operation fails at the send.
  auto later = h.run(h.handle().flush_store());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), kSendFailed);
}

TEST(ActorLoop, EveryActionTicksOnceShutdownIncluded) {
  ActorHarness h;
  const NamespaceId ns = testing::namespace_from_seed(3).id();
  for (int i = 0; i < 3; ++i) (void)h.run(h.handle().get_download_policy(ns));
  ASSERT_TRUE(h.run(h.handle().flush_store()));
  auto metrics = h.handle().metrics();
  ASSERT_TRUE(h.run(h.handle().shutdown()));
  EXPECT_EQ(Metrics::get(metrics->actor_tick_main), 5u);
  EXPECT_EQ(h.sink->count(trace, "tick action=Replica(" + ns.fmt_short() + ", GetDownloadPolicy)"), 3u);
  EXPECT_EQ(h.sink->count(trace, "tick action=FlushStore"), 1u);
  EXPECT_EQ(h.sink->count(trace, "tick action=Shutdown"), 1u);
}

// A lost commit leaves the store failed: flush_store and later writes say so, and the idle flush logs it once.
TEST(ActorLoop, FailedStoreIsReportedByFlushAndWritesAndLoggedOnce) {
  auto disk = std::make_shared<vorn::testing::CrashBackend>();
  store::fs::AtRestKey key;
  auto store = store::fs::Store::open_backend(std::make_unique<vorn::testing::SharedCrashDisk>(disk), key);
  ASSERT_TRUE(store) << store.error().to_string();
  ActorHarness h(HarnessOptions{.manual_clock = true, .store = std::move(*store)});
  LoopDoc doc;
  doc.setup(h, true);
  ASSERT_TRUE(h.run(h.handle().flush_store()));
  ASSERT_TRUE(h.run(h.handle().insert_local(doc.id(), doc.author.id(), bytes("a"), hash_of("a"), 1)));
  disk->cut_after_ops(0);  // the disk is gone from the next write or sync on
  // The commit of the pending write meets the dead disk: the flush fails, and the store is failed from then on.
  auto flushed = h.run(h.handle().flush_store());
  ASSERT_FALSE(flushed);
  auto write = h.run(h.handle().insert_local(doc.id(), doc.author.id(), bytes("b"), hash_of("b"), 1));
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().to_string().find("document store failed"), std::string::npos) << write.error().to_string();
  auto again = h.run(h.handle().flush_store());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("document store failed"), std::string::npos);
  for (size_t i = 1; i <= 3; ++i) {
    h.clock->wait_for_sleepers(1);
    h.clock->advance(500ms);
    h.wait_idle_flushes(i);
  }
  EXPECT_EQ(h.sink->count(err, "failed to flush store cause="), 1u);
  auto out = h.run(h.handle().shutdown());
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->flushed);
  EXPECT_EQ(h.sink->count(warn, "failed to flush store cause="), 1u);
}

// Dropping the last handle waits for nothing, even while the thread is busy; the thread then stops by itself.
TEST(ActorLoop, DroppingTheLastHandleReleasesItAndTheThreadStopsByItself) {
  auto gate = std::make_shared<testing::Gate>();
  ActorHarness h(HarnessOptions{.content_status = testing::Gate::status_callback(gate)});
  LoopDoc doc;
  doc.setup(h, true, OpenOpts{.sync = true});
  ASSERT_TRUE(h.run(h.handle().insert_local(doc.id(), doc.author.id(), bytes("a"), hash_of("a"), 1)));
  // A message whose answer needs a content status: the thread waits at the gate.
  ranger::Message m;
  auto all = RecordIdentifier::make(doc.id(), AuthorId{}, {});
  m.parts.emplace_back(ranger::RangeItem{ranger::Range{all, all}, {}, false});
  auto copy = *h.h;
  auto pending = h.rt->spawn(copy.sync_process_message(doc.id(), std::move(m), {}, {}));
  gate->wait_arrival();
  copy = *h.h;  // a second copy goes and comes: nothing happens
  h.h.reset();
  { auto last = std::move(copy); }  // the last handle: released at once while the thread is busy
  EXPECT_EQ(h.sink->count(debug, "action channel disconnected"), 0u);
  gate->open();
  auto answer = h.rt->block_on(pending.join());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << (*answer).error().to_string();
  h.wait_stopped();
  EXPECT_EQ(h.sink->count(debug, "action channel disconnected"), 1u);
  EXPECT_EQ(h.sink->count(debug, "docs actor shutdown"), 1u);
}

}  // namespace
}  // namespace pemu::docs::actor
