// The live engine on a document's gossip topic. Three gossip actors on the in-memory network in a line
// (A - B - C: A and C refuse each other's connections), each with a real document store: entries straight from
// their publisher are inserted as Complete and relayed ones as Missing, garbage and refused entries are skipped,
// a document not syncing broadcasts nothing. A scripted gossip actor (the test holds the topic's channels) shows
// joining peers, quitting, and a loop whose subscription ends being joined again after a back-off on the clock.
#include "pemu_docs/engine/gossip.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_gossip/testing/swarm.hpp"
#include "vorn/testing/log_capture.hpp"

namespace pemu::docs::engine {
namespace {

namespace async = base::async;
namespace gapi = pemu_gossip::api;
using namespace std::chrono_literals;
using pemu_base::PublicKey;

// What a task has read from a channel, for the test thread to wait on.
template <class T>
struct GossipSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T> items;
  bool ended = false;
  bool wait(const std::function<bool(const std::vector<T>&)>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return pred(items); });
  }
  size_t count(const std::function<bool(const T&)>& pred) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::ranges::count_if(items, pred));
  }
};

template <class T>
asio::awaitable<void> gossip_read_all(async::Receiver<T> rx, std::shared_ptr<GossipSeen<T>> into) {
  for (;;) {
    auto receiving = rx.recv();
    auto item = co_await std::move(receiving);
    std::lock_guard l(into->mu);
    if (!item) {
      into->ended = true;
      into->cv.notify_all();
      co_return;
    }
    into->items.push_back(std::move(*item));
    into->cv.notify_all();
  }
}

const NamespaceSecret& gossip_doc() {
  static const NamespaceSecret s = testing::namespace_from_seed(31);
  return s;
}

SignedEntry gossip_entry(std::string_view key, uint64_t ts = 1000) {
  return testing::make_entry(gossip_doc(), testing::author_from_seed(3), key, ts, key);
}

Hash gossip_hash(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return Hash::from_bytes(b);
}

std::string key_text(const SignedEntry& e) { return std::string(e.key().begin(), e.key().end()); }

// The remote inserts a document store reported, by key.
const sync::RemoteInsert* remote_insert(const std::vector<sync::Event>& events, std::string_view key) {
  for (const auto& e : events)
    if (auto* r = std::get_if<sync::RemoteInsert>(&e); r && key_text(r->entry) == key) return r;
  return nullptr;
}

template <class M>
bool inbox_has(const std::vector<ToLiveActor>& msgs, const std::function<bool(const M&)>& pred) {
  return std::ranges::any_of(msgs, [&](const ToLiveActor& m) {
    auto* x = std::get_if<M>(&m);
    return x && pred(*x);
  });
}

// A document store thread over an in-memory store, with the document imported and open for sync, and its insert
// events read by a task.
struct GossipDocStore {
  GossipDocStore(async::Runtime& rt, const std::string& name) {
    auto spawned = actor::SyncHandle::spawn(store::fs::Store::memory(), nullptr, name);
    EXPECT_TRUE(spawned.has_value());
    sync.emplace(std::move(*spawned));
    auto imported =
        rt.block_on(sync->import_namespace(Capability(NamespaceSecret::from_bytes(gossip_doc().to_bytes().bytes()))));
    EXPECT_TRUE(imported.has_value());
    auto [tx, rx] = async::channel<sync::Event>(1024);
    actor::OpenOpts opts;
    opts.sync = true;
    EXPECT_TRUE(rt.block_on(sync->open(gossip_doc().id(), std::move(opts).with_subscribe(std::move(tx)))));
    reader = rt.spawn(gossip_read_all(std::move(rx), inserts));
  }
  std::optional<actor::SyncHandle> sync;
  std::shared_ptr<GossipSeen<sync::Event>> inserts = std::make_shared<GossipSeen<sync::Event>>();
  async::JoinHandle<void> reader;
};

// One device of the line: an in-memory node serving gossip, its document store, the live actor's inbox as the
// test reads it, and the GossipState under test.
struct LineDevice {
  std::unique_ptr<pemu::testing::MemoryNode> node;
  std::shared_ptr<pemu_gossip::testing::LateGossipHandler> handler =
      std::make_shared<pemu_gossip::testing::LateGossipHandler>();
  std::optional<pemu_gossip::net::Gossip> gossip;
  std::optional<GossipDocStore> store;
  std::shared_ptr<GossipSeen<ToLiveActor>> inbox = std::make_shared<GossipSeen<ToLiveActor>>();
  async::JoinHandle<void> inbox_reader;
  std::optional<GossipState> state;
  NamespaceStates states;
  const PublicKey& id() const { return node->id(); }
};

class GossipLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < 3; ++i)
      dev[i].node = pemu::testing::MemoryNode::spawn(
          net, static_cast<uint8_t>(40 + i), {{std::string(pemu_gossip::net::kGossipAlpn), dev[i].handler}},
          rt->handle());
    const PublicKey a = dev[0].id(), c = dev[2].id();
    for (size_t i = 0; i < 3; ++i) {
      LineDevice& d = dev[i];
      pemu_gossip::net::Builder b{pemu_gossip::proto::GossipConfig{}};
      b.rng_seed(500 + i);
      // A and C never connect: what one publishes reaches the other through B.
      if (i == 0) b.peer_check([c](const PublicKey& p) { return p != c; });
      if (i == 2) b.peer_check([a](const PublicKey& p) { return p != a; });
      auto g = b.spawn({d.id(), d.node->shared_dialer(), nullptr, std::nullopt}, rt->handle());
      ASSERT_TRUE(g.has_value());
      d.gossip.emplace(std::move(*g));
      d.handler->set(*d.gossip);
      d.store.emplace(*rt, "dev" + std::to_string(i));
      auto [tx, rx] = async::channel<ToLiveActor>(kLiveInboxCapacity);
      d.inbox_reader = rt->spawn(gossip_read_all(std::move(rx), d.inbox));
      d.state.emplace(d.gossip->api(), *d.store->sync, std::move(tx), rt->handle());
      d.states.insert(ns);
    }
    // A and C join through B.
    ASSERT_TRUE(rt->block_on(dev[1].state->join(ns, {})));
    ASSERT_TRUE(rt->block_on(dev[0].state->join(ns, {dev[1].id()})));
    ASSERT_TRUE(rt->block_on(dev[2].state->join(ns, {dev[1].id()})));
    auto up = [&](size_t at, size_t peer) {
      const PublicKey p = dev[peer].id();
      return dev[at].inbox->wait([&](const std::vector<ToLiveActor>& m) {
        return inbox_has<to_live::NeighborUp>(m, [&](const to_live::NeighborUp& u) { return u.peer == p && u.namespace_id == ns; });
      });
    };
    ASSERT_TRUE(up(0, 1));
    ASSERT_TRUE(up(2, 1));
    ASSERT_TRUE(up(1, 0));
    ASSERT_TRUE(up(1, 2));
  }

  void TearDown() override {
    for (auto& d : dev) {
      if (d.state) {
        EXPECT_TRUE(rt->block_on(d.state->shutdown()));
      }
      d.state.reset();
    }
    for (auto& d : dev) {
      if (d.node) rt->block_on(d.node->shutdown());
      d.handler->clear();
      d.gossip.reset();
      if (d.store) rt->block_on(d.store->sync->shutdown());
    }
  }

  // Waits until the device's store reported a remote insert of `key`.
  std::optional<sync::RemoteInsert> inserted(size_t at, std::string_view key) {
    if (!dev[at].store->inserts->wait([&](const auto& ev) { return remote_insert(ev, key) != nullptr; }))
      return std::nullopt;
    std::lock_guard l(dev[at].store->inserts->mu);
    return *remote_insert(dev[at].store->inserts->items, key);
  }
  bool has_insert(size_t at, std::string_view key) {
    std::lock_guard l(dev[at].store->inserts->mu);
    return remote_insert(dev[at].store->inserts->items, key) != nullptr;
  }

  vorn::testing::LogCapture log{"pemu_docs::engine::gossip"};
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(4);
  pemu::quic::memory::Network net;
  const NamespaceId ns = gossip_doc().id();
  LineDevice dev[3];
};

TEST_F(GossipLine, AnEntryFromItsPublisherIsCompleteAndARelayedOneMissing) {
  // C publishes to the swarm: B has it straight from C (round 0), A through B.
  rt->block_on(broadcast_insert(*dev[2].state, dev[2].states, gossip_entry("swarm")));
  const auto at_b = inserted(1, "swarm");
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->remote_content_status, ContentStatus::Complete);
  EXPECT_EQ(at_b->from, dev[2].id().as_bytes());
  const auto at_a = inserted(0, "swarm");
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->remote_content_status, ContentStatus::Missing);
  EXPECT_EQ(at_a->from, dev[1].id().as_bytes());

  // B sends to its neighbours only: both have it from the publisher.
  rt->block_on(dev[1].state->broadcast_neighbors(ns, encode_put(gossip_entry("neighbours"))));
  for (size_t at : {0u, 2u}) {
    const auto r = inserted(at, "neighbours");
    ASSERT_TRUE(r.has_value()) << at;
    EXPECT_EQ(r->remote_content_status, ContentStatus::Complete);
    EXPECT_EQ(r->from, dev[1].id().as_bytes());
  }
}

TEST_F(GossipLine, GarbageAndRefusedEntriesAreSkippedAndLaterMessagesStillArrive) {
  SignedEntry forged = gossip_entry("forged");
  auto sig = forged.signature.author_signature.to_bytes();
  sig[0] ^= 1;
  forged.signature.author_signature = pemu_base::Signature::from_bytes(sig);
  rt->block_on(dev[2].state->broadcast(ns, {0x03}));
  rt->block_on(dev[2].state->broadcast(ns, {0x01, 0x02}));  // ends inside the hash
  rt->block_on(dev[2].state->broadcast(ns, encode_put(forged)));
  rt->block_on(dev[2].state->broadcast(ns, encode(Op(op::Report{SyncReport{ns, {}}}))));
  rt->block_on(broadcast_insert(*dev[2].state, dev[2].states, gossip_entry("after")));
  ASSERT_TRUE(inserted(1, "after").has_value());
  ASSERT_TRUE(inserted(0, "after").has_value());
  EXPECT_FALSE(has_insert(1, "forged"));
  EXPECT_FALSE(has_insert(0, "forged"));
  // One line per loop for the two undecodable messages, within the rate limit.
  EXPECT_EQ(log.count(spdlog::level::warn, "skipping undecodable gossip message"), 2u);
  EXPECT_EQ(log.count(spdlog::level::debug, "ignoring entry received via gossip: "), 2u);
  EXPECT_EQ(log.count(spdlog::level::warn, "gossip receive loop"), 0u);
  // The report still reached both live actors' inboxes: the loops went on.
  for (size_t at : {0u, 1u})
    EXPECT_TRUE(dev[at].inbox->wait([&](const auto& m) {
      return inbox_has<to_live::IncomingSyncReport>(m, [&](const auto& r) { return r.report.namespace_id == ns; });
    })) << at;
  EXPECT_TRUE(dev[1].state->is_receiving(ns));
  EXPECT_TRUE(dev[0].state->is_receiving(ns));
}

TEST_F(GossipLine, ADocumentNotSyncingBroadcastsNothing) {
  NamespaceStates not_syncing;
  rt->block_on(broadcast_insert(*dev[2].state, not_syncing, gossip_entry("quiet")));
  rt->block_on(broadcast_neighbors(*dev[2].state, not_syncing, ns, op::ContentReady{gossip_hash(1)}));
  // The same path afterwards, syncing: what went before would have arrived first.
  rt->block_on(broadcast_neighbors(*dev[2].state, dev[2].states, ns, op::ContentReady{gossip_hash(2)}));
  rt->block_on(broadcast_insert(*dev[2].state, dev[2].states, gossip_entry("loud")));
  ASSERT_TRUE(inserted(1, "loud").has_value());
  ASSERT_TRUE(dev[1].inbox->wait([&](const auto& m) {
    return inbox_has<to_live::NeighborContentReady>(
        m, [&](const auto& r) { return r.hash == gossip_hash(2) && r.node == dev[2].id(); });
  }));
  EXPECT_FALSE(has_insert(1, "quiet"));
  EXPECT_EQ(dev[1].inbox->count([&](const ToLiveActor& m) {
    auto* r = std::get_if<to_live::NeighborContentReady>(&m);
    return r && r->hash == gossip_hash(1);
  }), 0u);
}

// The gossip actor played by the test: each join arrives as the request with the topic's two channels.
class ScriptedTopic : public ::testing::Test {
 protected:
  ScriptedTopic() {
    auto [tx, rx] = async::channel<gapi::RpcMessage>(8);
    joins_rx.emplace(std::move(rx));
    auto [ltx, lrx] = async::channel<ToLiveActor>(kLiveInboxCapacity);
    inbox_reader = rt->spawn(gossip_read_all(std::move(lrx), inbox));
    GossipStateOptions o;
    o.clock = &clock;
    state.emplace(gapi::GossipApi(std::move(tx), 4096), *store.sync, std::move(ltx), rt->handle(), o);
  }
  ~ScriptedTopic() override {
    if (state) {
      EXPECT_TRUE(rt->block_on(state->shutdown()));
    }
    state.reset();
    rt->block_on(store.sync->shutdown());
  }

  gapi::RpcMessage next_join() {
    auto got = rt->block_on(joins_rx->recv());
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }
  void deliver(gapi::RpcMessage& topic, gapi::Event ev) {
    EXPECT_TRUE(rt->block_on(topic.events.send(std::move(ev))).has_value());
  }
  static gapi::Event received(std::vector<uint8_t> bytes, const PublicKey& from) {
    return gapi::Received{gapi::Message{gapi::Bytes(std::move(bytes)),
                                        pemu_gossip::proto::plumtree::DeliveryScope::swarm(0), from}};
  }
  // Waits until the loop answered: a content announcement it passes on marks how far it got.
  bool passed(uint8_t marker) {
    return inbox->wait([&](const auto& m) {
      return inbox_has<to_live::NeighborContentReady>(m, [&](const auto& r) { return r.hash == gossip_hash(marker); });
    });
  }
  // The rejoin sleeps `wait` on the clock: not a moment less.
  gapi::RpcMessage join_after(async::Duration wait) {
    clock.wait_for_sleepers(1);
    clock.advance(wait - 1ms);
    // The advance wakes the sleeper, which goes back to sleep short of its deadline, or joins past it.
    std::optional<gapi::RpcMessage> early;
    for (int i = 0; i < 10'000 && !early && clock.sleepers() == 0; ++i) {
      if (auto got = joins_rx->try_recv()) early.emplace(std::move(*got));
      else std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(early.has_value());
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1ms);
    if (early) return std::move(*early);
    return next_join();
  }
  std::vector<gapi::Command> commands(gapi::RpcMessage& topic) {
    std::vector<gapi::Command> out;
    while (auto c = topic.commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  vorn::testing::LogCapture log{"pemu_docs::engine::gossip"};
  async::ManualClock clock;
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(2);
  GossipDocStore store{*rt, "scripted"};
  std::optional<async::Receiver<gapi::RpcMessage>> joins_rx;
  std::shared_ptr<GossipSeen<ToLiveActor>> inbox = std::make_shared<GossipSeen<ToLiveActor>>();
  async::JoinHandle<void> inbox_reader;
  std::optional<GossipState> state;
  const NamespaceId ns = gossip_doc().id();
  const PublicKey p1 = pemu_base::SecretKey::from_bytes(std::array<uint8_t, 32>{61}).public_key();
  const PublicKey p2 = pemu_base::SecretKey::from_bytes(std::array<uint8_t, 32>{62}).public_key();
  const PublicKey p3 = pemu_base::SecretKey::from_bytes(std::array<uint8_t, 32>{63}).public_key();
};

TEST_F(ScriptedTopic, JoiningAgainAddsPeersWithOneRequestAndNothingWithoutPeers) {
  ASSERT_TRUE(rt->block_on(state->join(ns, {p1})));
  auto topic = next_join();
  EXPECT_EQ(topic.join.topic_id.bytes, ns.as_bytes());
  EXPECT_EQ(topic.join.bootstrap, std::set<PublicKey>{p1});
  // A sync report on this topic leaves room for its heads within the frame's content budget.
  EXPECT_EQ(state->heads_limit(), kSyncReportHeadsLimit);
  ASSERT_TRUE(rt->block_on(state->join(ns, {})));
  ASSERT_TRUE(rt->block_on(state->join(ns, {p2, p3})));
  const auto cmds = commands(topic);
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<gapi::command::JoinPeers>(cmds[0]));
  EXPECT_EQ(std::get<gapi::command::JoinPeers>(cmds[0]).peers, (std::vector<PublicKey>{p2, p3}));
  // No second subscription was made.
  EXPECT_FALSE(joins_rx->try_recv().has_value());
}

TEST_F(ScriptedTopic, QuitEndsTheSubscriptionAndLaterBroadcastsSendNothing) {
  state->quit(ns);  // never joined: nothing
  rt->block_on(state->broadcast(ns, {1}));
  EXPECT_FALSE(joins_rx->try_recv().has_value());
  ASSERT_TRUE(rt->block_on(state->join(ns, {})));
  auto topic = next_join();
  rt->block_on(state->broadcast(ns, {1}));
  rt->block_on(state->broadcast_neighbors(ns, {2}));
  auto cmds = commands(topic);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(std::get<gapi::command::Broadcast>(cmds[0]).content, gapi::Bytes(std::vector<uint8_t>{1}));
  EXPECT_EQ(std::get<gapi::command::BroadcastNeighbors>(cmds[1]).content, gapi::Bytes(std::vector<uint8_t>{2}));
  state->quit(ns);
  EXPECT_TRUE(state->is_empty());
  rt->block_on(state->broadcast(ns, {3}));
  // Both halves are gone: the command channel ends after what was sent, and nobody reads the events.
  EXPECT_FALSE(rt->block_on(topic.commands.recv()).has_value());
  rt->block_on(topic.events.closed());
  EXPECT_TRUE(rt->block_on(state->progress()));  // the cancelled loop is taken without a rejoin
  EXPECT_FALSE(joins_rx->try_recv().has_value());
}

TEST_F(ScriptedTopic, UndecodableMessagesAreSkippedWithARateLimitedLine) {
  ASSERT_TRUE(rt->block_on(state->join(ns, {})));
  auto topic = next_join();
  for (int i = 0; i < 5; ++i) deliver(topic, received({0x03}, p1));
  deliver(topic, received(encode(Op(op::ContentReady{gossip_hash(1)})), p1));
  ASSERT_TRUE(passed(1));
  EXPECT_EQ(log.count(spdlog::level::warn, "skipping undecodable gossip message"), 1u);
  EXPECT_EQ(log.count(spdlog::level::warn, "skipped=1"), 1u);
  clock.advance(10s);
  deliver(topic, received({0x01, 0x02}, p1));
  deliver(topic, received(encode(Op(op::ContentReady{gossip_hash(2)})), p1));
  ASSERT_TRUE(passed(2));
  EXPECT_EQ(log.count(spdlog::level::warn, "skipping undecodable gossip message"), 2u);
  EXPECT_EQ(log.count(spdlog::level::warn, "skipped=5"), 1u);
  EXPECT_TRUE(state->is_receiving(ns));
}

TEST_F(ScriptedTopic, ALoopWhoseSubscriptionEndsIsJoinedAgainAfterABackOff) {
  ASSERT_TRUE(rt->block_on(state->join(ns, {p1})));
  auto first = next_join();
  deliver(first, gapi::NeighborUp{p2});
  deliver(first, received(encode(Op(op::ContentReady{gossip_hash(1)})), p2));
  ASSERT_TRUE(passed(1));
  // The gossip side drops the subscription without a quit.
  first.events.reset();
  ASSERT_TRUE(rt->block_on(state->progress()));
  EXPECT_EQ(log.count(spdlog::level::warn, "gossip receive loop ended without a quit"), 1u);
  ASSERT_TRUE(state->is_joined(ns));
  EXPECT_FALSE(state->is_receiving(ns));
  rt->block_on(state->broadcast(ns, {9}));  // nothing to send it on while waiting
  auto second = join_after(1s);
  // With the peers named at join and the neighbours the ended loop knew.
  EXPECT_EQ(second.join.bootstrap, (std::set<PublicKey>{p1, p2}));
  EXPECT_TRUE(commands(first).empty());
  ASSERT_TRUE(rt->block_on(state->progress()));
  EXPECT_TRUE(state->is_receiving(ns));
  // A loop that ends before taking anything waits twice as long the next time.
  second.events.reset();
  ASSERT_TRUE(rt->block_on(state->progress()));
  auto third = join_after(2s);
  ASSERT_TRUE(rt->block_on(state->progress()));
  EXPECT_EQ(state->rejoins(), 2u);
  // The new loop inserts entries again, and broadcasts go out on its topic.
  deliver(third, received(encode_put(gossip_entry("again")), p2));
  ASSERT_TRUE(store.inserts->wait([](const auto& ev) { return remote_insert(ev, "again") != nullptr; }));
  rt->block_on(state->broadcast(ns, {7}));
  auto cmds = commands(third);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<gapi::command::Broadcast>(cmds[0]).content, gapi::Bytes(std::vector<uint8_t>{7}));
}

}  // namespace
}  // namespace pemu::docs::engine
