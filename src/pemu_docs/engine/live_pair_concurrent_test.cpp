// Two live actors on the in-memory network, with frames held in flight on a
// manual clock: when both dial each other for the same document at once, only
// the dial of the smaller id runs, and each side reports exactly one finished
// sync; sync reports with news that arrive while a sync with their sender runs
// lead to exactly one more sync after it.
#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_docs/engine/live.hpp"
#include "pemu_docs/heads/author_heads.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"
#include "pemu_docs/testing/wait.hpp"
#include "vorn/testing/log_capture.hpp"

namespace pemu::docs::engine {
namespace {

namespace async = base::async;
using namespace std::chrono_literals;

// Serves the sync protocol by handing each connection to an actor's inbox.
class PairInboxHandler final : public ProtocolHandler {
 public:
  explicit PairInboxHandler(LiveSender tx) : tx_(std::move(tx)) {}
  std::string debug() const override { return "PairInboxHandler"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    auto tx = tx_;
    auto sending = tx.send(ToLiveActor(to_live::HandleConnection{std::move(conn)}));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(AcceptError(AcceptError::NotAllowed));
    co_return std::expected<void, AcceptError>{};
  }
  asio::awaitable<void> shutdown() const override { co_return; }

 private:
  LiveSender tx_;
};

// One device: a node serving the sync protocol, gossip (that never meets
// anyone: no topic names a peer), a blob store, a document store holding the
// document, and the actor.
struct PairSide {
  PairSide(const quic::memory::Network& net, uint8_t seed, async::Runtime& rt, const std::filesystem::path& dir,
           const NamespaceSecret& secret)
      : rt(rt) {
    auto [tx, rx] = async::channel<ToLiveActor>(kLiveInboxCapacity);
    inbox = tx;
    node = pemu::testing::MemoryNode::spawn(
        net, seed, {{std::string(net::kAlpn), std::make_shared<PairInboxHandler>(tx)}}, rt.handle());
    auto dialer = node->shared_dialer();
    pemu_gossip::net::GossipNet gnet{node->id(), dialer, nullptr, std::nullopt};
    auto g = pemu_gossip::net::Builder(pemu_gossip::proto::GossipConfig{}).spawn(gnet, rt.handle());
    EXPECT_TRUE(g.has_value());
    gossip.emplace(std::move(*g));
    auto b = blobs::store::fs::FsStore::load_blocking(dir / "blobs");
    EXPECT_TRUE(b.has_value());
    blob_store.emplace(std::move(*b));
    auto s = actor::SyncHandle::spawn(store::fs::Store::memory(), nullptr, "pair");
    EXPECT_TRUE(s.has_value());
    sync.emplace(std::move(*s));
    EXPECT_TRUE(
        rt.block_on(sync->import_namespace(Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())))));
    auto actor = make_live_actor(
        LiveActorParts{rt.handle(),
                       *sync,
                       gnet,
                       gossip->api(),
                       blob_store->store(),
                       blobs::api::downloader::store_downloader(blob_store->store(), dialer, rt.handle()),
                       {},
                       {}},
        std::move(rx), std::move(tx));
    task = rt.spawn(run_live_actor(std::move(actor)));
    auto [events_tx, rx_events] = async::channel<SubscriberItem>(kSubscriberChannelCap);
    events = std::move(rx_events);
    auto [sub_tx, sub_rx] = async::oneshot<actor::Result<void>>();
    send(to_live::Subscribe{secret.id(), std::move(events_tx), std::move(sub_tx)});
    EXPECT_TRUE(rt.block_on(sub_rx.recv()).has_value());
  }
  ~PairSide() {
    if (!stopped) {
      auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
      (void)inbox.try_send(to_live::Shutdown{std::move(stop_tx)});
      (void)rt.block_on(stop_rx.recv());
    }
    (void)rt.block_on(task.join());
    inbox = LiveSender();
    rt.block_on(node->shutdown());
    (void)rt.block_on(blob_store->shutdown());
  }

  void send(ToLiveActor m) { ASSERT_TRUE(inbox.try_send(std::move(m)).has_value()); }
  actor::Result<void> start_sync(const NamespaceId& ns) {
    auto [tx, rx] = async::oneshot<actor::Result<void>>();
    EXPECT_TRUE(inbox.try_send(to_live::StartSync{ns, {}, std::move(tx)}).has_value());
    auto got = rt.block_on(rx.recv());
    return got ? std::move(*got) : actor::Result<void>(std::unexpected(actor::Error("no reply")));
  }
  // Once this is answered, every message sent before it was handled.
  void barrier() {
    auto [events_tx, events_rx] = async::channel<SubscriberItem>(1);
    auto [tx, rx] = async::oneshot<actor::Result<void>>();
    send(to_live::Subscribe{testing::namespace_from_seed(99).id(), std::move(events_tx), std::move(tx)});
    ASSERT_TRUE(rt.block_on(rx.recv()).has_value());
  }
  // The finished syncs delivered so far.
  const std::vector<SyncEvent>& syncs() {
    while (auto item = events.try_recv()) {
      if (auto* e = std::get_if<Event>(&*item))
        if (auto* f = std::get_if<live_event::SyncFinished>(e)) seen.push_back(f->event);
    }
    return seen;
  }

  async::Runtime& rt;
  LiveSender inbox;
  std::unique_ptr<pemu::testing::MemoryNode> node;
  std::optional<pemu_gossip::net::Gossip> gossip;
  std::optional<blobs::store::fs::FsStore> blob_store;
  std::optional<actor::SyncHandle> sync;
  async::JoinHandle<actor::Result<void>> task;
  async::Receiver<SubscriberItem> events;
  std::vector<SyncEvent> seen;
  bool stopped = false;
};

class LivePair : public ::testing::Test {
 protected:
  LivePair() {
    a.emplace(net, 80, *rt, dirs[0].path(), secret);
    b.emplace(net, 81, *rt, dirs[1].path(), secret);
    EXPECT_TRUE(a->start_sync(ns));
    EXPECT_TRUE(b->start_sync(ns));
  }
  ~LivePair() override {
    net.set_delay(0s);
    clock.advance(1h);
    a.reset();
    b.reset();
  }

  // Writes `n` entries by a fresh author on `side`; the heads a report of them
  // would carry.
  heads::AuthorHeads write(PairSide& side, uint8_t author_seed, size_t n) {
    const Author author = testing::author_from_seed(author_seed);
    EXPECT_TRUE(rt->block_on(side.sync->import_author(author)));
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(rt->block_on(side.sync->insert_local(ns, author.id(), testing::bytes("k" + std::to_string(i)),
                                                       testing::hash_of("v" + std::to_string(i)), 2)));
    heads::AuthorHeads heads;
    heads.insert(author.id(), std::numeric_limits<uint64_t>::max() / 2);
    return heads;
  }

  vorn::testing::LogCapture log{"pemu_docs::engine::live"};
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(3);
  async::ManualClock clock;
  quic::memory::Network net{clock};
  testing::TempDir dirs[2];
  const NamespaceSecret secret = testing::namespace_from_seed(44);
  const NamespaceId ns = secret.id();
  std::optional<PairSide> a, b;
};

TEST_F(LivePair, CrossingDialsRunOnlyTheSmallerIdsDialAndEachSideReportsOneSync) {
  write(*a, 11, 3);
  write(*b, 12, 2);
  PairSide& smaller = PeerOrder{}(a->node->id(), b->node->id()) ? *a : *b;
  PairSide& greater = &smaller == &*a ? *b : *a;
  // Both dial at once; each Init stays on its way until both sides wait for the
  // other's.
  net.set_delay(1s);
  a->send(to_live::NeighborUp{ns, b->node->id()});
  b->send(to_live::NeighborUp{ns, a->node->id()});
  clock.wait_for_sleepers(2);
  net.set_delay(0s);
  clock.advance(1s);

  // The greater id took the smaller's dial in place of its own; the smaller
  // refused the greater's.
  ASSERT_TRUE(testing::eventually([&] {
    return log.count(spdlog::level::debug, "aborted by us") == 1 &&
           log.count(spdlog::level::debug, "remote abort, already syncing") == 1 && smaller.syncs().size() == 1 &&
           greater.syncs().size() == 1;
  }));
  smaller.barrier();
  greater.barrier();
  ASSERT_EQ(smaller.syncs().size(), 1u);
  ASSERT_EQ(greater.syncs().size(), 1u);
  const SyncEvent dialled = smaller.syncs().front();
  const SyncEvent served = greater.syncs().front();
  EXPECT_EQ(dialled.origin, SyncOrigin::connect(SyncReason::NewNeighbor));
  EXPECT_EQ(dialled.peer, greater.node->id());
  EXPECT_EQ(served.origin, SyncOrigin::accept());
  EXPECT_EQ(served.peer, smaller.node->id());
  ASSERT_TRUE(dialled.result.has_value()) << dialled.result.error();
  ASSERT_TRUE(served.result.has_value()) << served.result.error();
  EXPECT_EQ(dialled.result->entries_received, served.result->entries_sent);
  EXPECT_EQ(dialled.result->entries_sent, served.result->entries_received);
  EXPECT_EQ(dialled.result->entries_received + dialled.result->entries_sent, 5u);
  // Both hold all five entries after the one exchange.
  EXPECT_EQ(rt->block_on(testing::all_entries(*a->sync, ns)).size(), 5u);
  EXPECT_EQ(rt->block_on(testing::all_entries(*b->sync, ns)).size(), 5u);
}

TEST_F(LivePair, ReportsWithNewsDuringARunningSyncLeadToExactlyOneResync) {
  const heads::AuthorHeads news = write(*b, 13, 2);
  const auto report = SyncReport{ns, news.encode().value()};
  // A dials B; the dial stays on its way while the reports come in.
  net.set_delay(1s);
  a->send(to_live::NeighborUp{ns, b->node->id()});
  clock.wait_for_sleepers(1);
  for (int i = 0; i < 3; ++i) a->send(to_live::IncomingSyncReport{b->node->id(), report});
  a->barrier();
  EXPECT_EQ(log.count(spdlog::level::info, "news reported: sync now"), 3u);
  EXPECT_EQ(log.count(spdlog::level::debug, "connect peer="), 1u);
  net.set_delay(0s);
  clock.advance(1s);

  // The resync dial follows the first sync at once; the peer may still be closing that one, and then refuses
  // it as already running (a later report asks again). Either way it is the one dial more.
  auto resync_ended = [&] {
    return a->syncs().size() == 2 || log.count(spdlog::level::debug, "remote abort, already syncing") == 1;
  };
  ASSERT_TRUE(testing::eventually([&] { return a->syncs().size() >= 1 && resync_ended(); }));
  a->barrier();
  const auto syncs = a->syncs();
  ASSERT_GE(syncs.size(), 1u);
  ASSERT_LE(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].origin, SyncOrigin::connect(SyncReason::NewNeighbor));
  if (syncs.size() == 2) {
    EXPECT_EQ(syncs[1].origin, SyncOrigin::connect(SyncReason::Resync));
  }
  for (const auto& s : syncs) EXPECT_TRUE(s.result.has_value());
  EXPECT_EQ(syncs[0].result->entries_received, 2u);
  // Exactly the two dials: the resync asked for nothing more.
  EXPECT_EQ(log.count(spdlog::level::debug, "connect peer="), 2u);
}

TEST_F(LivePair, ADialThePeerRefusesWhileStillBusyLeavesThisSideFree) {
  // The smaller id's state is what a stuck dial would block: it refuses the greater's dial as long as it counts
  // its own as running.
  PairSide& smaller = PeerOrder{}(a->node->id(), b->node->id()) ? *a : *b;
  PairSide& greater = &smaller == &*a ? *b : *a;
  auto ask = [&](PairSide& at, const pemu_base::PublicKey& peer) {
    auto [tx, rx] = async::oneshot<net::AcceptOutcome>();
    at.send(to_live::AcceptSyncRequest{ns, peer, std::move(tx)});
    auto got = rt->block_on(rx.recv());
    EXPECT_TRUE(got.has_value());
    return got ? got->rejected : std::optional<net::AbortReason>(net::AbortReason::InternalServerError);
  };
  // The greater side is still serving an earlier sync with the smaller one.
  ASSERT_EQ(ask(greater, smaller.node->id()), std::nullopt);
  smaller.send(to_live::NeighborUp{ns, greater.node->id()});
  ASSERT_TRUE(
      testing::eventually([&] { return log.count(spdlog::level::debug, "remote abort, already syncing") == 1; }));
  smaller.barrier();
  EXPECT_TRUE(smaller.syncs().empty());
  // The refused dial is over: the smaller side admits the greater's next dial.
  EXPECT_EQ(ask(smaller, greater.node->id()), std::nullopt);
}

TEST_F(LivePair, AShutdownWithASyncInFlightEndsItAndAnswersWithoutWaitingForThePeer) {
  net.set_delay(1s);
  a->send(to_live::NeighborUp{ns, b->node->id()});
  clock.wait_for_sleepers(1);
  // The Init is still on its way and stays there: the clock does not move.
  auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
  a->send(to_live::Shutdown{std::move(stop_tx)});
  a->stopped = true;
  ASSERT_TRUE(testing::eventually([&] { return stop_rx.try_recv().has_value(); }));
  auto ended = rt->block_on(a->task.join());
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  // The subscriber heard of no sync, and its stream ended.
  EXPECT_TRUE(a->syncs().empty());
  EXPECT_FALSE(rt->block_on(a->events.recv()).has_value());
}

}  // namespace
}  // namespace pemu::docs::engine
