// The live actor on its own, driven through its inbox (an in-memory node that only dials, real gossip, blob and
// document stores): a Shutdown queued behind other messages answers the earlier ones, closes the replies of the
// later ones and answers last, after the document store stopped; sync reports for a document not synced, with
// undecodable heads or with no news dial nobody; Leave for a document not synced still drops its subscribers;
// with several sources ready the inbox goes first; incoming streams that break the order of messages end their
// sync and leave the peer free; a Leave whose store steps fail still runs every step and answers the first error.
#include "pemu_docs/engine/live.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_docs/heads/author_heads.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"
#include "pemu_docs/testing/wait.hpp"
#include "vorn/testing/log_capture.hpp"

namespace pemu::docs::engine {
namespace {

namespace async = base::async;

class LoopRig : public ::testing::Test {
 protected:
  LoopRig() {
    node = pemu::testing::MemoryNode::client(net, 90, rt->handle());
    auto dialer = node->shared_dialer();
    pemu_gossip::net::GossipNet gnet{node->id(), dialer, nullptr, std::nullopt};
    auto g = pemu_gossip::net::Builder(pemu_gossip::proto::GossipConfig{}).spawn(gnet, rt->handle());
    EXPECT_TRUE(g.has_value());
    gossip.emplace(std::move(*g));
    auto b = blobs::store::fs::FsStore::load_blocking(dir.path() / "blobs");
    EXPECT_TRUE(b.has_value());
    blob_store.emplace(std::move(*b));
    auto s = actor::SyncHandle::spawn(store::fs::Store::memory(), nullptr, "loop");
    EXPECT_TRUE(s.has_value());
    sync.emplace(std::move(*s));
    EXPECT_TRUE(rt->block_on(sync->import_namespace(Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())))));
    auto [tx, rx] = async::channel<ToLiveActor>(kLiveInboxCapacity);
    inbox = tx;
    LiveActorParts parts{rt->handle(), *sync, gnet, gossip->api(), blob_store->store(),
                         blobs::api::downloader::store_downloader(blob_store->store(), dialer, rt->handle()), {}, {}};
    parts.before_turn = [turns = turns](uint32_t) { return turns->pass(); };
    actor = make_live_actor(std::move(parts), std::move(rx), std::move(tx));
  }
  ~LoopRig() override {
    turns->release();
    if (task) {
      // A test that stopped half way left the actor running.
      auto ends = async::oneshot<std::monostate>();
      (void)inbox.try_send(to_live::Shutdown{std::move(ends.first)});
      (void)rt->block_on(task.join());
    }
    actor.reset();
    inbox = LiveSender();
    (void)rt->block_on(sync->shutdown());
    rt->block_on(node->shutdown());
    (void)rt->block_on(blob_store->shutdown());
  }

  void start() { task = rt->spawn(run_live_actor(std::move(actor))); }
  void send(ToLiveActor m) { ASSERT_TRUE(inbox.try_send(std::move(m)).has_value()); }
  // Sends a request and waits for its answer.
  actor::Result<void> start_sync(NamespaceId ns) {
    auto [tx, rx] = async::oneshot<actor::Result<void>>();
    send(to_live::StartSync{ns, {}, std::move(tx)});
    auto got = rt->block_on(rx.recv());
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : actor::Result<void>(std::unexpected(actor::Error("no reply")));
  }

  // While engaged, the loop waits for a permit at the top of each turn; arrivals there are counted.
  struct Turns {
    std::atomic<bool> engaged{false};
    std::atomic<uint32_t> arrived{0};
    std::pair<async::Sender<int>, async::Receiver<int>> permits = async::channel<int>(1024);
    asio::awaitable<void> pass() {
      if (!engaged.load()) co_return;
      arrived.fetch_add(1);
      (void)co_await permits.second.recv();
    }
    void allow_one() { (void)permits.first.try_send(1); }
    // Lets the loop run freely again.
    void release() {
      engaged.store(false);
      allow_one();
    }
  };

  const std::shared_ptr<Turns> turns = std::make_shared<Turns>();
  vorn::testing::LogCapture log{"pemu_docs::engine::live"};
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(2);
  quic::memory::Network net;
  testing::TempDir dir;
  const NamespaceSecret secret = testing::namespace_from_seed(41);
  const NamespaceId ns = secret.id();
  std::unique_ptr<pemu::testing::MemoryNode> node;
  std::optional<pemu_gossip::net::Gossip> gossip;
  std::optional<blobs::store::fs::FsStore> blob_store;
  std::optional<actor::SyncHandle> sync;
  LiveSender inbox;
  LiveActorBox actor;
  async::JoinHandle<actor::Result<void>> task;
};

TEST_F(LoopRig, AShutdownBehindOtherMessagesAnswersThemClosesTheLaterRepliesAndAnswersLast) {
  auto [start_tx, start_rx] = async::oneshot<actor::Result<void>>();
  auto [sub_tx, sub_rx] = async::oneshot<actor::Result<void>>();
  auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
  auto [leave_tx, leave_rx] = async::oneshot<actor::Result<void>>();
  auto [events_tx, events_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  // All queued before the actor takes its first turn.
  send(to_live::StartSync{ns, {}, std::move(start_tx)});
  send(to_live::Subscribe{ns, std::move(events_tx), std::move(sub_tx)});
  send(to_live::Shutdown{std::move(stop_tx)});
  send(to_live::Leave{ns, true, std::move(leave_tx)});
  start();
  auto started = rt->block_on(start_rx.recv());
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->has_value());
  auto subscribed = rt->block_on(sub_rx.recv());
  ASSERT_TRUE(subscribed.has_value());
  EXPECT_TRUE(subscribed->has_value());
  // The Shutdown's own reply comes last: by then the later request's reply is closed, not pending.
  EXPECT_TRUE(rt->block_on(stop_rx.recv()).has_value());
  auto left = leave_rx.try_recv();
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error(), async::RecvError::Closed);
  auto ended = rt->block_on(task.join());
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  task = {};
  // The subscriber's stream ended, and the document store was stopped with the actor.
  EXPECT_FALSE(rt->block_on(events_rx.recv()).has_value());
  EXPECT_FALSE(rt->block_on(sync->flush_store()).has_value());
  // The inbox is gone: a late request is refused at once.
  EXPECT_FALSE(inbox.try_send(to_live::NeighborDown{ns, node->id()}).has_value());
}

TEST_F(LoopRig, SyncReportsWithoutNewsOrForADocumentNotSyncedDialNobody) {
  start();
  ASSERT_TRUE(start_sync(ns));
  std::array<uint8_t, 32> other_key{};
  other_key.fill(91);
  const pemu_base::PublicKey peer = pemu_base::SecretKey::from_bytes(other_key).public_key();
  const auto no_news = heads::AuthorHeads{}.encode().value();
  const NamespaceId elsewhere = testing::namespace_from_seed(42).id();
  send(to_live::IncomingSyncReport{peer, SyncReport{elsewhere, {0xff, 0xff}}});  // not synced: not even decoded
  send(to_live::IncomingSyncReport{peer, SyncReport{ns, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}});
  send(to_live::IncomingSyncReport{peer, SyncReport{ns, no_news}});
  // Answered in order: once this reply is here, the reports were handled.
  ASSERT_TRUE(start_sync(ns));
  EXPECT_EQ(log.count(spdlog::level::warn, "failed to decode AuthorHeads"), 1u);
  EXPECT_EQ(log.count(spdlog::level::debug, "no news reported: nothing to do"), 1u);
  EXPECT_EQ(log.count(spdlog::level::debug, "connect peer="), 0u);
  auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
  send(to_live::Shutdown{std::move(stop_tx)});
  EXPECT_TRUE(rt->block_on(stop_rx.recv()).has_value());
}

TEST_F(LoopRig, LeaveForADocumentNotSyncedStillDropsItsSubscribers) {
  start();
  const NamespaceId elsewhere = testing::namespace_from_seed(43).id();
  auto [events_tx, events_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  auto [sub_tx, sub_rx] = async::oneshot<actor::Result<void>>();
  send(to_live::Subscribe{elsewhere, std::move(events_tx), std::move(sub_tx)});
  ASSERT_TRUE(rt->block_on(sub_rx.recv()).has_value());
  auto [leave_tx, leave_rx] = async::oneshot<actor::Result<void>>();
  send(to_live::Leave{elsewhere, true, std::move(leave_tx)});
  auto left = rt->block_on(leave_rx.recv());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->has_value());
  EXPECT_FALSE(rt->block_on(events_rx.recv()).has_value());
  auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
  send(to_live::Shutdown{std::move(stop_tx)});
  EXPECT_TRUE(rt->block_on(stop_rx.recv()).has_value());
}

TEST_F(LoopRig, WithSeveralSourcesReadyTheInboxGoesFirst) {
  turns->engaged.store(true);
  start();
  turns->allow_one();
  ASSERT_TRUE(start_sync(ns));
  // The loop waits before its next turn.
  ASSERT_TRUE(testing::eventually([&] { return turns->arrived.load() == 2; }));
  const auto& metrics = *sync->metrics();
  const uint64_t by_inbox = actor::Metrics::get(metrics.doc_live_tick_actor);
  const uint64_t by_event = actor::Metrics::get(metrics.doc_live_tick_replica_event);
  // A document event and a message, both ready when the turn begins.
  const Author author = testing::author_from_seed(5);
  ASSERT_TRUE(rt->block_on(sync->import_author(author)));
  ASSERT_TRUE(rt->block_on(sync->insert_local(ns, author.id(), testing::bytes("k"), testing::hash_of("v"), 1)));
  auto [events_tx, events_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  auto [sub_tx, sub_rx] = async::oneshot<actor::Result<void>>();
  send(to_live::Subscribe{ns, std::move(events_tx), std::move(sub_tx)});
  turns->allow_one();
  ASSERT_TRUE(testing::eventually([&] { return turns->arrived.load() == 3; }));
  EXPECT_EQ(actor::Metrics::get(metrics.doc_live_tick_actor), by_inbox + 1);
  EXPECT_EQ(actor::Metrics::get(metrics.doc_live_tick_replica_event), by_event);
  EXPECT_TRUE(sub_rx.try_recv().has_value());
  // The event waited for the next turn.
  turns->allow_one();
  ASSERT_TRUE(testing::eventually([&] { return turns->arrived.load() == 4; }));
  EXPECT_EQ(actor::Metrics::get(metrics.doc_live_tick_actor), by_inbox + 1);
  EXPECT_EQ(actor::Metrics::get(metrics.doc_live_tick_replica_event), by_event + 1);
  turns->release();
  auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
  send(to_live::Shutdown{std::move(stop_tx)});
  EXPECT_TRUE(rt->block_on(stop_rx.recv()).has_value());
}

// A peer that opens the sync stream, writes `out`, finishes, and reads the actor's answers to their end.
asio::awaitable<void> loop_peer_writes(Connection c, std::vector<uint8_t> out) {
  auto s = co_await c.open_bi();
  if (!s) co_return;
  if (!out.empty()) (void)co_await s->send.write_all(out);
  (void)s->send.finish();
  (void)co_await s->recv.read_to_end(1 << 20);
}

TEST_F(LoopRig, IncomingStreamsThatBreakTheOrderOfMessagesEndTheirSyncAndLeaveThePeerFree) {
  start();
  struct Row {
    const char* name;
    uint8_t doc_seed;
    // What the peer writes, given an Init for the document.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& init)> sent;
    // Empty: the exchange fails before any Init was admitted, and nobody hears of it.
    std::string reported;
  };
  const std::vector<Row> rows{
      {"sync before init", 51, [](const auto&) { return testing::frame(net::codec::Sync{ranger::Message{}}); }, ""},
      {"stream closed before init", 52, [](const auto&) { return std::vector<uint8_t>{}; }, ""},
      {"a second init", 53,
       [](const auto& init) {
         auto twice = init;
         twice.insert(twice.end(), init.begin(), init.end());
         return twice;
       },
       "double init message"},
  };
  auto peer_store = actor::SyncHandle::spawn(store::fs::Store::memory(), nullptr, "peer");
  ASSERT_TRUE(peer_store.has_value());
  const Author author = testing::author_from_seed(6);
  ASSERT_TRUE(rt->block_on(peer_store->import_author(author)));
  size_t early = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const NamespaceSecret doc = testing::namespace_from_seed(row.doc_seed);
    ASSERT_TRUE(rt->block_on(sync->import_namespace(Capability(NamespaceSecret::from_bytes(doc.to_bytes().bytes())))));
    ASSERT_TRUE(start_sync(doc.id()));
    auto [events_tx, events_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
    auto [sub_tx, sub_rx] = async::oneshot<actor::Result<void>>();
    send(to_live::Subscribe{doc.id(), std::move(events_tx), std::move(sub_tx)});
    ASSERT_TRUE(rt->block_on(sub_rx.recv()).has_value());
    // An Init from a peer holding an entry this side lacks: this side answers it and reads on.
    ASSERT_TRUE(
        rt->block_on(peer_store->import_namespace(Capability(NamespaceSecret::from_bytes(doc.to_bytes().bytes())))));
    ASSERT_TRUE(rt->block_on(peer_store->open(doc.id(), actor::OpenOpts{.sync = true})));
    ASSERT_TRUE(
        rt->block_on(peer_store->insert_local(doc.id(), author.id(), testing::bytes("k"), testing::hash_of("v"), 1)));
    auto first = rt->block_on(peer_store->sync_initial_message(doc.id()));
    ASSERT_TRUE(first.has_value()) << first.error().to_string();

    testing::SyncPeers peers;
    auto accepted = rt->spawn(peers.accept_raw());
    Connection dialled = rt->block_on(peers.dial_raw());
    auto conn = rt->block_on(accepted.join());
    ASSERT_TRUE(conn.has_value());
    send(to_live::HandleConnection{std::move(*conn)});
    rt->block_on(loop_peer_writes(dialled, row.sent(testing::frame(net::codec::Init{doc.id(), *first}))));

    if (row.reported.empty()) {
      ++early;
      ASSERT_TRUE(testing::eventually(
          [&] { return log.count(spdlog::level::debug, "failed before reading the first message") == early; }));
    } else {
      // The admitted sync ends as a failed one, reported to the document's subscribers.
      auto item = rt->block_on(events_rx.recv());
      ASSERT_TRUE(item.has_value());
      const auto* f = std::get_if<live_event::SyncFinished>(&std::get<Event>(*item));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->event.peer, peers.alice_id());
      EXPECT_EQ(f->event.origin, SyncOrigin::accept());
      ASSERT_FALSE(f->event.result.has_value());
      EXPECT_NE(f->event.result.error().find(row.reported), std::string::npos) << f->event.result.error();
    }
    // Nothing stays running with the peer: its next request is admitted.
    auto [ask_tx, ask_rx] = async::oneshot<net::AcceptOutcome>();
    send(to_live::AcceptSyncRequest{doc.id(), peers.alice_id(), std::move(ask_tx)});
    auto answer = rt->block_on(ask_rx.recv());
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->rejected.has_value());
    if (row.reported.empty()) {
      auto nothing = events_rx.try_recv();
      EXPECT_FALSE(nothing.has_value());
    }
  }
  (void)rt->block_on(peer_store->shutdown());
  auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
  send(to_live::Shutdown{std::move(stop_tx)});
  EXPECT_TRUE(rt->block_on(stop_rx.recv()).has_value());
}

TEST_F(LoopRig, ALeaveWhoseStoreStepsFailStillRunsEveryStepAndAnswersTheFirstError) {
  start();
  ASSERT_TRUE(start_sync(ns));
  auto [events_tx, events_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  auto [sub_tx, sub_rx] = async::oneshot<actor::Result<void>>();
  send(to_live::Subscribe{ns, std::move(events_tx), std::move(sub_tx)});
  ASSERT_TRUE(rt->block_on(sub_rx.recv()).has_value());
  // The document is closed behind the actor's back: every store step of the leave fails.
  ASSERT_TRUE(rt->block_on(sync->close(ns)));
  auto [leave_tx, leave_rx] = async::oneshot<actor::Result<void>>();
  send(to_live::Leave{ns, true, std::move(leave_tx)});
  auto left = rt->block_on(leave_rx.recv());
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value());
  // The steps after the failure ran: the subscribers are gone, and the document is out of the sync set (a new
  // start opens it again).
  auto ended = events_rx.try_recv();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), async::RecvError::Closed);
  ASSERT_TRUE(start_sync(ns));
  auto state = rt->block_on(sync->get_state(ns));
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_TRUE(state->sync);
  auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
  send(to_live::Shutdown{std::move(stop_tx)});
  EXPECT_TRUE(rt->block_on(stop_rx.recv()).has_value());
}

}  // namespace
}  // namespace pemu::docs::engine
