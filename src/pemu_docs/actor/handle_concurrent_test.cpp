// The handle under load and after the thread: a full channel makes callers wait, never fail; a stopped thread
// fails every operation at the send; a dropped action fails with the one-shot's closed error; and a subscriber
// that never reads cannot stall the thread.
#include <gtest/gtest.h>

#include <thread>

#include "pemu_docs/actor/action.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/gate.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"

namespace pemu::docs::actor {
namespace {

using testing::bytes;
using testing::hash_of;
using testing::ActorHarness;
using testing::HarnessOptions;

// Fixed seeds give each test the same document and author. The secrets are kept, not just the ids,
// because entries made outside the store need both keys.
struct Doc {
  NamespaceSecret ns = testing::namespace_from_seed(1);
  Author author = testing::author_from_seed(1);
  NamespaceId id() const { return ns.id(); }
  // Imports rebuilt copies of the keys, so the Doc keeps its own for later use. Keys go in before
  // the open because later calls such as insert_local pass only ids. ASSERT needs a void function
  // and on failure leaves only setup, not the calling test.
  void setup(ActorHarness& h, OpenOpts opts = {}) const {
    ASSERT_TRUE(h.run(h.handle().import_author(Author::from_bytes(author.to_bytes().bytes()))));
    ASSERT_TRUE(h.run(h.handle().import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes())))));
    ASSERT_TRUE(h.run(h.handle().open(id(), std::move(opts))));
  }
  // A range whose two ends are the same identifier covers the whole set. The item carries no
  // values, so the answer has to supply our entries along with their content status.
  ranger::Message needs_statuses() const {
    ranger::Message m;
    auto all = RecordIdentifier::make(id(), AuthorId{}, {});
    m.parts.emplace_back(ranger::RangeItem{ranger::Range{all, all}, {}, false});
    return m;
  }
};

// Blocks the thread in a content-status lookup (an answer to an item needs the status of our one entry).
base::async::JoinHandle<Result<std::pair<std::optional<ranger::Message>, sync::SyncOutcome>>> block_thread(
    ActorHarness& h, const Doc& doc, testing::Gate& gate) {
  // Must come before the message: without an entry there is no status to look up, and wait_arrival
  // would never return.
  EXPECT_TRUE(h.run(h.handle().insert_local(doc.id(), doc.author.id(), bytes("x"), hash_of("x"), 1)));
  // Spawned, not run, because the reply cannot come until the caller opens the gate; waiting here
  // would deadlock.
  auto busy = h.rt->spawn(h.handle().sync_process_message(doc.id(), doc.needs_statuses(), {}, {}));
  // From here the thread sits inside the callback and its action has left the channel, so queued()
  // counts only what callers send next.
  gate.wait_arrival();
  return busy;
}

// Meaningful only while the thread is blocked; otherwise it could take actions out before the
// count is seen. There is no timeout.
void wait_queued(ActorHarness& h, size_t n) {
  while (h.handle().queued() < n) std::this_thread::yield();
}

TEST(SyncHandleLoad, FullChannelMakesCallersWaitNeverFail) {
  auto gate = std::make_shared<testing::Gate>();
  ActorHarness h(HarnessOptions{.content_status = testing::Gate::status_callback(gate)});
  Doc doc;
  doc.setup(h, OpenOpts{.sync = true});
  auto busy = block_thread(h, doc, *gate);
  std::vector<base::async::JoinHandle<Result<store::DownloadPolicy>>> calls;
  // The blocked action takes no slot, so kActionCapacity of these calls fit and the other 8 have
  // to wait.
  for (size_t i = 0; i < kActionCapacity + 8; ++i) calls.push_back(h.rt->spawn(h.handle().get_download_policy(doc.id())));
  wait_queued(h, kActionCapacity);
  // The channel holds no more than its capacity; the callers beyond it wait at their send.
  EXPECT_EQ(h.handle().queued(), kActionCapacity);
  // Has to happen before the joins, since no call can be answered while the thread is held in the
  // callback.
  gate->open();
  for (auto& c : calls) {
    auto r = h.rt->block_on(c.join());
    // Two layers: r says whether the task finished, *r whether the call itself succeeded.
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << r->error().to_string();
  }
  EXPECT_TRUE(*h.rt->block_on(busy.join()));
}

TEST(SyncHandleLoad, ActionDroppedUnansweredFailsWithTheOneShotClosedError) {
  auto gate = std::make_shared<testing::Gate>();
  ActorHarness h(HarnessOptions{.content_status = testing::Gate::status_callback(gate)});
  Doc doc;
  doc.setup(h, OpenOpts{.sync = true});
  auto busy = block_thread(h, doc, *gate);
  auto stop = h.rt->spawn(h.handle().shutdown());
  // Two spawned tasks may send in either order. Seeing one queued action before spawning the next
  // call fixes Shutdown in front.
  wait_queued(h, 1);
  auto behind = h.rt->spawn(h.handle().get_download_policy(doc.id()));
  // The second call must already be in the channel when Shutdown is served. If it were still on
  // its way, it could fail at the send instead, which is the other error.
  wait_queued(h, 2);
  gate->open();
  EXPECT_TRUE(*h.rt->block_on(busy.join()));
  auto stopped = h.rt->block_on(stop.join());
  ASSERT_TRUE(stopped && *stopped);
  auto r = h.rt->block_on(behind.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().to_string(), base::async::RecvError(base::async::ChannelErrorKind::Closed).to_string());
  EXPECT_NE(r->error().to_string(), kSendFailed);
}

TEST(SyncHandleLoad, AfterShutdownEveryOperationFailsAtTheSend) {
  ActorHarness h;
  Doc doc;
  doc.setup(h);
  // Copied while the thread still runs, to show that a copy fails just like the handle that was
  // shut down.
  SyncHandle copy = h.handle();
  ASSERT_TRUE(h.run(h.handle().shutdown()));
  const NamespaceId ns = doc.id();
  const AuthorId a = doc.author.id();
  auto author = [] { return testing::author_from_seed(9); };
  auto [ev, ev_rx] = base::async::channel<sync::Event>(1);
  std::vector<std::pair<std::string, asio::awaitable<std::string>>> ops;
  auto add = [&](std::string name, auto aw) {
    // The calls have different result types, so each is wrapped to yield a string and fit one
    // vector. The operation is a parameter, not a capture: an awaitable starts only when awaited
    // in the loop below, by which time the lambda object is gone, while parameters live in the
    // coroutine frame.
    ops.emplace_back(std::move(name), [](decltype(aw) op) -> asio::awaitable<std::string> {
      auto r = co_await std::move(op);
      co_return r ? std::string("ok") : r.error().message();
    }(std::move(aw)));
  };
  add("import_author", copy.import_author(author()));
  add("export_author", copy.export_author(a));
  add("delete_author", copy.delete_author(a));
  add("import_namespace", copy.import_namespace(Capability(ns)));
  // Only the sender is kept and its receiver dies with the statement. That does not matter here,
  // as the action never gets as far as a reply.
  add("list_authors", copy.list_authors(base::async::channel<Result<AuthorListResponse>>(1).first));
  add("list_replicas", copy.list_replicas(base::async::channel<Result<ListResponse>>(1).first));
  add("content_hashes", copy.content_hashes());
  add("flush_store", copy.flush_store());
  add("shutdown", copy.shutdown());
  add("open", copy.open(ns, OpenOpts{}));
  add("close", copy.close(ns));
  add("get_state", copy.get_state(ns));
  add("set_sync", copy.set_sync(ns, true));
  add("subscribe", copy.subscribe(ns, ev));
  add("unsubscribe", copy.unsubscribe(ns, ev));
  add("insert_local", copy.insert_local(ns, a, bytes("k"), hash_of("v"), 1));
  add("delete_prefix", copy.delete_prefix(ns, a, bytes("k")));
  add("insert_remote", copy.insert_remote(ns, testing::make_entry(doc.ns, doc.author, "k", 1, "v"), {}, ContentStatus::Complete));
  add("sync_initial_message", copy.sync_initial_message(ns));
  add("sync_process_message", copy.sync_process_message(ns, ranger::Message{}, {}, {}));
  add("get_sync_peers", copy.get_sync_peers(ns));
  add("register_useful_peer", copy.register_useful_peer(ns, {}));
  add("has_news_for_us", copy.has_news_for_us(ns, {}));
  add("get_many", copy.get_many(ns, store::Query::all(), base::async::channel<Result<SignedEntry>>(1).first));
  add("get_exact", copy.get_exact(ns, a, bytes("k"), false));
  add("drop_replica", copy.drop_replica(ns));
  add("export_secret_key", copy.export_secret_key(ns));
  add("get_download_policy", copy.get_download_policy(ns));
  add("set_download_policy", copy.set_download_policy(ns, {}));
  add("send", copy.send(Action(action::FlushStore{})));
  add("send_replica", send_replica(copy, ns, ReplicaAction(replica_action::Close{})));
  for (auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.run(std::move(op)), kSendFailed);
  }
}

// The thread never waits for a subscriber: one that never reads misses events, everything else is answered, and
// when it reads it learns how many it missed before the events that follow, in order.
TEST(SyncHandleLoad, SubscriberThatNeverReadsCannotStallTheThread) {
  constexpr size_t kTasks = 8, kPerTask = 1250, kReads = 200;
  ActorHarness h;
  Doc doc;
  // With room for one event, the first insert fills the channel and the rest of the 10000 are
  // missed.
  auto [tx, rx] = base::async::channel<sync::Event>(1);
  doc.setup(h, OpenOpts{}.with_subscribe(std::move(tx)));
  std::vector<base::async::JoinHandle<size_t>> writers;
  for (size_t t = 0; t < kTasks; ++t)
    writers.push_back(h.rt->spawn([](SyncHandle handle, NamespaceId ns, AuthorId a, size_t t) -> asio::awaitable<size_t> {
      size_t ok = 0;
      for (size_t i = 0; i < kPerTask; ++i) {
        // Keys such as "t3/17" are unique across tasks, so no insert competes with another and the
        // totals are exact.
        const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        auto done = co_await handle.insert_local(ns, a, std::vector<uint8_t>(key.begin(), key.end()), hash_of(key), 1);
        ok += done.has_value();
      }
      co_return ok;
    }(h.handle(), doc.id(), doc.author.id(), t)));
  auto reader = h.rt->spawn([](SyncHandle handle, NamespaceId ns, AuthorId a) -> asio::awaitable<size_t> {
    size_t answered = 0;
    const std::string key = "t0/0";
    for (size_t i = 0; i < kReads; ++i) {
      auto got = co_await handle.get_exact(ns, a, std::vector<uint8_t>(key.begin(), key.end()), false);
      // Counts answers, not entries found: this task may run before "t0/0" is inserted.
      answered += got.has_value();
    }
    co_return answered;
  }(h.handle(), doc.id(), doc.author.id()));
  size_t inserted = 0;
  for (auto& w : writers) inserted += *h.rt->block_on(w.join());
  EXPECT_EQ(inserted, kTasks * kPerTask);
  EXPECT_EQ(*h.rt->block_on(reader.join()), kReads);

  // Now it reads: the one event that fitted, then (after the next action) the notice of what it missed.
  auto first = h.run(rx.recv());
  // The key is not checked, because the eight writers race to be first.
  ASSERT_TRUE(first && std::holds_alternative<sync::LocalInsert>(*first));
  // Reading freed the slot, but the notice goes out only when the thread handles another action;
  // any harmless one will do.
  ASSERT_TRUE(h.run(h.handle().get_state(doc.id())));
  auto notice = h.run(rx.recv());
  ASSERT_TRUE(notice);
  // 8 * 1250 = 10000 inserts less the one event that fitted gives 9999 missed.
  EXPECT_EQ(*notice, sync::Event(sync::Lagged{doc.id(), kTasks * kPerTask - 1}));
  for (const char* k : {"later/1", "later/2", "later/3"}) {
    ASSERT_TRUE(h.run(h.handle().insert_local(doc.id(), doc.author.id(), bytes(k), hash_of(k), 1)));
    // Read before the next insert, so the single slot is free again and nothing further is missed.
    auto ev = h.run(rx.recv());
    ASSERT_TRUE(ev);
    const auto& e = std::get<sync::LocalInsert>(*ev).entry;
    EXPECT_EQ(std::string(e.key().begin(), e.key().end()), k);
  }
}

}  // namespace
}  // namespace pemu::docs::actor
