// Tests of the gossip actor, its peer table and dialer (with a dialer the test answers), and the topic interface:
// a dial that throws, queued messages sent first and in order over one dial, a second subscriber's neighbours,
// leaving a topic, Lagged, the 65th command, shutdown and accept afterwards, oversize broadcasts, the peer check, a
// peer whose connection ended dialled again.
#include "pemu_gossip/net/gossip.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/oneshot.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "pemu_gossip/net/connection.hpp"
#include "pemu_gossip/testing/net_fixture.hpp"
#include "pemu_gossip/testing/swarm.hpp"

namespace pemu_gossip::net::actor_tests {

namespace async = base::async;
namespace gt = pemu_gossip::testing;
using Bytes = std::vector<std::uint8_t>;

// A dial the test decides: connect through the real dialer, fail, or throw.
enum class Verdict { Connect, Fail, Throw };
// One connect call waiting for its answer. Dropping reply without sending counts as Fail, because
// connect then receives no verdict.
struct DialCall {
  PublicKey peer;
  async::OneshotSender<Verdict> reply;
};

// Stands between the gossip actor and the real dialer: connect reports the peer to the test and
// stays suspended until a verdict comes back, so a test can hold a dial open while other events
// happen. It keeps a plain reference to the real dialer, whose owner must therefore outlive it.
class FakeDialer final : public pemu::Dialer {
 public:
  FakeDialer(const pemu::Dialer& real, async::Sender<DialCall> calls) : real_(real), calls_(std::move(calls)) {}
  asio::awaitable<std::expected<pemu::Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                           pemu::quic::Bytes alpn) const override {
    auto [tx, rx] = async::oneshot<Verdict>();
    auto calls = calls_;
    auto sending = calls.send(DialCall{addr.id(), std::move(tx)});
    auto sent = co_await std::move(sending);
    // Once the test has closed its receiver a dial ends with an error here instead of waiting for
    // a verdict nobody will give.
    if (!sent) co_return std::unexpected(base::AnyError("test gone"));
    auto v = co_await rx.recv();
    if (!v || *v == Verdict::Fail) co_return std::unexpected(base::AnyError("refused by the test"));
    // This leaves connect as an exception and not as an error value, so the dial task itself
    // fails.
    if (*v == Verdict::Throw) throw std::runtime_error("dialer blew up");
    auto dialing = real_.connect(std::move(addr), std::move(alpn));
    co_return co_await std::move(dialing);
  }

 private:
  const pemu::Dialer& real_;
  async::Sender<DialCall> calls_;
};

// Blocks the test thread until an item arrives. A timeout and a closed channel both come back as
// nullopt, so a missing item fails an assertion after 20 seconds by default instead of hanging the
// run.
template <class T>
std::optional<T> recv_within(async::Runtime& rt, async::Receiver<T>& rx, std::chrono::seconds bound = std::chrono::seconds(20)) {
  // A coroutine lambda reads its captures from the closure object, not from its own frame. go must
  // stay alive until the coroutine finishes, which block_on ensures here and in the other tests
  // using this pattern.
  auto go = [&]() -> asio::awaitable<std::optional<T>> {
    auto receiving = rx.recv();
    auto r = co_await async::timeout(async::steady_clock(), bound, std::move(receiving));
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  };
  return rt.block_on(go());
}

class GossipActor : public ::testing::Test {
 protected:
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
  // The test about leaving a topic searches the log for topic_id=1111111111, which comes from this
  // byte; change them together.
  const proto::TopicId topic_ = gt::topic_of(0x11);
};

// Gossip on node 1 whose dials the test answers, and a raw node 2 that captures what it is sent.
struct DialFixture {
  // Built from the outside in: the peer that captures connections, the node that dials, the fake
  // dialer over that node's real one, then gossip on top. The dialled node is a client without a
  // handler, so tests that need it to accept connections build their own setup.
  explicit DialFixture(async::Runtime& rt) : rt(rt) {
    auto [ctx, crx] = async::channel<pemu::Connection>(8);
    captured = std::move(crx);
    peer = pemu::testing::MemoryNode::spawn(net, 2, {{std::string(kGossipAlpn), std::make_shared<gt::CaptureHandler>(ctx)}},
                                            rt.handle());
    self = pemu::testing::MemoryNode::client(net, 1, rt.handle());
    auto [dtx, drx] = async::channel<DialCall>(8);
    calls = std::move(drx);
    dialer = std::make_shared<FakeDialer>(self->dialer(), std::move(dtx));
    auto g = Builder(proto::GossipConfig{}).rng_seed(7).spawn(GossipNet{self->id(), dialer, nullptr, std::nullopt}, rt.handle());
    EXPECT_TRUE(g.has_value());
    gossip.emplace(std::move(*g));
  }
  // Gossip stops first, while both nodes still run. Closing calls then releases a dial still
  // trying to report itself, and the nodes go last, since the fake dialer works through self.
  ~DialFixture() {
    if (gossip) rt.block_on(gossip->shutdown());
    gossip.reset();
    calls.close();
    rt.block_on(peer->shutdown());
    rt.block_on(self->shutdown());
  }
  async::Runtime& rt;
  pemu::quic::memory::Network net;
  // Members are destroyed in reverse order, so gossip and dialer go before self, whose dialer they
  // use, and the network goes after the nodes.
  std::unique_ptr<pemu::testing::MemoryNode> peer, self;
  async::Receiver<pemu::Connection> captured;
  async::Receiver<DialCall> calls;
  std::shared_ptr<FakeDialer> dialer;
  std::optional<Gossip> gossip;
};

// Blocks until the subscription is made and gives nullopt if it failed. cap sets how many events
// the subscriber's channel holds, which the lag test lowers to 1. The caller must keep the result:
// dropping it ends the command stream and the forwarder.
std::optional<api::GossipTopic> subscribe(async::Runtime& rt, Gossip& g, const proto::TopicId& t,
                                          std::vector<PublicKey> boot, std::size_t cap = api::kDefaultEventCapacity) {
  auto go = [&]() -> asio::awaitable<std::optional<api::GossipTopic>> {
    auto subscribing = g.api().subscribe_with_opts(t, api::SubscribeOptions{std::move(boot), cap});
    auto s = co_await std::move(subscribing);
    if (!s) co_return std::nullopt;
    co_return std::move(*s);
  };
  return rt.block_on(go());
}

// The first dial throws and the second is requested by joining the same peer again. It arrives
// only if the failed task also cleared the peer's pending dial, which is what this test guards.
TEST_F(GossipActor, ADialThatThrowsLeavesThePeerDialable) {
  DialFixture f(*rt_);
  auto sub = subscribe(*rt_, *f.gossip, topic_, {f.peer->id()});
  ASSERT_TRUE(sub.has_value());
  auto first = recv_within(*rt_, f.calls);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->peer, f.peer->id());
  (void)first->reply.send(Verdict::Throw);
  // The actor handles the failed task on its own time, so the counter is polled, 20000 times with
  // a sleep of at least 1 ms. Joining before it moves could find the first dial still pending.
  for (int i = 0; i < 20000 && f.gossip->metrics().actor_tick_dialer_failure.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(f.gossip->metrics().actor_tick_dialer_failure.load(), 1u);
  // Joining the same peer again must dial it again.
  auto go = [&]() -> asio::awaitable<void> {
    auto joining = sub->sender().join_peers({f.peer->id()});
    auto r = co_await std::move(joining);
    EXPECT_TRUE(r.has_value());
  };
  rt_->block_on(go());
  // The second DialCall is the proof: a peer still marked as being dialled would have its Join
  // queued and nothing would arrive here.
  auto second = recv_within(*rt_, f.calls);
  ASSERT_TRUE(second.has_value()) << "the peer stayed in flight after its dial task failed";
  EXPECT_EQ(second->peer, f.peer->id());
  EXPECT_GE(f.gossip->metrics().actor_tick_dialer_failure.load(), 1u);
  (void)second->reply.send(Verdict::Fail);
}

// Holding back the verdict keeps the peer without a connection while two topics send it a Join.
// After Connect, the order of the incoming streams shows the order in which the queue was emptied.
TEST_F(GossipActor, QueuedMessagesGoFirstAndInOrderOverOneDial) {
  DialFixture f(*rt_);
  auto sub = subscribe(*rt_, *f.gossip, topic_, {f.peer->id()});
  ASSERT_TRUE(sub.has_value());
  auto call = recv_within(*rt_, f.calls);
  ASSERT_TRUE(call.has_value());
  // While the dial waits, a second topic joins through the same peer: its Join queues behind the first.
  const auto other = gt::topic_of(0x22);
  auto sub2 = subscribe(*rt_, *f.gossip, other, {f.peer->id()});
  ASSERT_TRUE(sub2.has_value());
  // Both joins are handled once a join request for a third topic has been (the actor takes requests in order).
  auto sub3 = subscribe(*rt_, *f.gossip, gt::topic_of(0x33), {});
  ASSERT_TRUE(sub3.has_value());
  (void)call->reply.send(Verdict::Connect);
  auto conn = recv_within(*rt_, f.captured);
  ASSERT_TRUE(conn.has_value());
  auto read = [&]() -> asio::awaitable<void> {
    std::vector<proto::TopicId> order;
    for (int k = 0; k < 2; ++k) {
      auto s = co_await conn->accept_uni();
      CO_ASSERT(s.has_value());
      // One buffer size serves both streams: the header plus the next 4 bytes, so a read succeeds
      // only if something follows the header. The topic id is the 32 bytes starting at offset 4.
      Bytes got(gt::header_of(topic_).size() + 4);
      auto r = co_await s->read_exact(got);
      CO_ASSERT(r.has_value());
      proto::TopicId t;
      std::copy_n(got.begin() + 4, 32, t.bytes.begin());
      order.push_back(t);
    }
    // Each topic opens its own stream, so two accepted streams in this order mean the first Join
    // was sent ahead of the second.
    EXPECT_EQ(order, (std::vector<proto::TopicId>{topic_, other}));
  };
  rt_->block_on(read());
  // An unanswered DialCall would still be in the channel, so an empty one shows that the second
  // Join waited for the dial already running.
  EXPECT_EQ(f.calls.size(), 0u) << "a second dial was started for a queued peer";
  EXPECT_EQ(f.gossip->metrics().actor_tick_dialer_success.load(), 1u);
}

// The topic of the first stream a connection carries and the first message on it.
asio::awaitable<std::optional<std::pair<proto::TopicId, proto::topic::Message>>> first_message(pemu::Connection conn) {
  auto s = co_await conn.accept_uni();
  if (!s) co_return std::nullopt;
  auto st = co_await RecvStreamState::create(std::move(*s), 4096);
  if (!st) co_return std::nullopt;
  auto m = co_await st->next();
  if (!m || !*m) co_return std::nullopt;
  co_return std::make_pair(st->topic(), std::move(**m));
}

TEST_F(GossipActor, APeerWhoseConnectionEndedIsDialledAgainForTheNextMessage) {
  // Declared before the fixture so that it captures from the actor's start and is still there
  // while the fixture shuts down.
  base::testing::LogCapture logs({"pemu_gossip::net"}, spdlog::level::trace);
  DialFixture f(*rt_);
  // Subscribes `topic` through the peer, lets the dial that follows connect, and gives the peer's side of the new
  // connection once its first stream carries that topic.
  auto join_over_a_new_dial = [&](const proto::TopicId& topic, std::optional<api::GossipTopic>& sub) {
    sub = subscribe(*rt_, *f.gossip, topic, {f.peer->id()});
    std::optional<pemu::Connection> out;
    auto call = recv_within(*rt_, f.calls);
    if (!sub || !call) return out;
    (void)call->reply.send(Verdict::Connect);
    auto conn = recv_within(*rt_, f.captured);
    if (!conn) return out;
    auto first = rt_->block_on(first_message(*conn));
    if (first && first->first == topic) out = std::move(*conn);
    return out;
  };
  std::optional<api::GossipTopic> sub, sub2;
  auto conn = join_over_a_new_dial(topic_, sub);
  ASSERT_TRUE(conn.has_value());
  // The peer read the join and closes the connection without answering: no neighbour, only gone.
  conn->close(0, {});
  // The second Join must be sent after the actor has noticed the closed connection. Sent earlier
  // it could go to the old connection, and no new dial would follow.
  for (int i = 0; i < 20000 && logs.count("active send connection closed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(logs.count("active send connection closed"), 1u);
  // The next message to it (a second topic's join) dials again and goes out on the new connection.
  EXPECT_TRUE(join_over_a_new_dial(gt::topic_of(0x22), sub2).has_value())
      << "the message was dropped instead of dialling";
}

// Both directions connect at once: our dial is held open while the peer's own connection is
// accepted. The first Join must leave on the accepted connection, and a later one on the dialled
// connection once that is ready.
TEST_F(GossipActor, ACrossingAcceptIsAdoptedAndTheDialledConnectionThenCarriesTheSends) {
  pemu::quic::memory::Network net;
  // The node needs its handler when it is spawned, but gossip needs the node's id, so the handler
  // is created first and given the gossip instance by set() below. A connection accepted before
  // that would not reach gossip.
  auto handler = std::make_shared<gt::LateGossipHandler>();
  auto self = pemu::testing::MemoryNode::spawn(net, 1, {{std::string(kGossipAlpn), handler}}, rt_->handle());
  auto [ctx, crx] = async::channel<pemu::Connection>(8);
  auto peer = pemu::testing::MemoryNode::spawn(net, 2, {{std::string(kGossipAlpn), std::make_shared<gt::CaptureHandler>(ctx)}},
                                               rt_->handle());
  auto [dtx, drx] = async::channel<DialCall>(8);
  auto dialer = std::make_shared<FakeDialer>(self->dialer(), std::move(dtx));
  auto g = Builder(proto::GossipConfig{}).rng_seed(3).spawn(GossipNet{self->id(), dialer, nullptr, std::nullopt}, rt_->handle());
  ASSERT_TRUE(g.has_value());
  handler->set(*g);
  auto sub = subscribe(*rt_, *g, topic_, {peer->id()});
  ASSERT_TRUE(sub.has_value());
  auto call = recv_within(*rt_, drx);
  ASSERT_TRUE(call.has_value());
  // Meanwhile the peer connects to us: the queued Join goes out at once on that accepted connection.
  auto crossing = [&]() -> asio::awaitable<std::optional<pemu::Connection>> {
    auto dialing = peer->dialer().connect(pemu_base::EndpointAddr(self->id()), pemu::quic::alpn_bytes(kGossipAlpn));
    auto c = co_await std::move(dialing);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  };
  auto accepted = rt_->block_on(crossing());
  ASSERT_TRUE(accepted.has_value());
  // The dial has not been answered yet, so a Join arriving here can have travelled only over the
  // accepted connection.
  auto on_accepted = rt_->block_on(first_message(*accepted));
  ASSERT_TRUE(on_accepted.has_value());
  EXPECT_EQ(on_accepted->first, topic_);
  // The dial completes later: its connection becomes the send path for what follows.
  (void)call->reply.send(Verdict::Connect);
  auto dialled = recv_within(*rt_, crx);
  ASSERT_TRUE(dialled.has_value());
  // Seeing the connection at the peer does not mean the actor has taken it up. Waiting for the
  // success counter does; without it the next Join could still go out on the accepted connection.
  for (int i = 0; i < 20000 && g->metrics().actor_tick_dialer_success.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto other = gt::topic_of(0x44);
  auto sub2 = subscribe(*rt_, *g, other, {peer->id()});
  ASSERT_TRUE(sub2.has_value());
  auto on_dialled = rt_->block_on(first_message(*dialled));
  ASSERT_TRUE(on_dialled.has_value());
  // The first stream on the dialled connection carries the second topic, so the first topic's Join
  // was not sent again when the connections changed over.
  EXPECT_EQ(on_dialled->first, other);
  EXPECT_FALSE(accepted->close_reason().has_value()) << "the older connection keeps running";
  // Gossip stops before the connections are released, and the nodes go last. Closing drx in
  // between lets a dial that is still reporting itself end with an error.
  handler->clear();
  rt_->block_on(g->shutdown());
  accepted.reset();
  dialled.reset();
  drx.close();
  rt_->block_on(peer->shutdown());
  rt_->block_on(self->shutdown());
}

// The peer check turns down the dialling node's id. The dial itself still succeeds, since the
// check belongs to gossip and not to the transport; the refusal shows as the connection being
// closed with kCloseRefused.
TEST_F(GossipActor, ARefusedPeerIsClosedAtOnceAndNeverAdopted) {
  pemu::quic::memory::Network net;
  auto self = pemu::testing::MemoryNode::client(net, 1, rt_->handle());
  auto handler = std::make_shared<gt::LateGossipHandler>();
  auto node = pemu::testing::MemoryNode::spawn(net, 3, {{std::string(kGossipAlpn), handler}}, rt_->handle());
  auto g = Builder(proto::GossipConfig{})
               .peer_check([&](const PublicKey& p) { return p != self->id(); })
               .spawn(GossipNet{node->id(), node->shared_dialer(), nullptr, std::nullopt}, rt_->handle());
  ASSERT_TRUE(g.has_value());
  handler->set(*g);
  auto go = [&]() -> asio::awaitable<void> {
    auto dialing = self->dialer().connect(pemu_base::EndpointAddr(node->id()), pemu::quic::alpn_bytes(kGossipAlpn));
    auto c = co_await std::move(dialing);
    CO_ASSERT(c.has_value());
    auto why = co_await c->closed();
    // ApplicationClosed together with the code tells a deliberate refusal from a timeout or a lost
    // connection, which would also end closed().
    EXPECT_EQ(why.kind(), pemu::quic::ConnectionErrorKind::ApplicationClosed);
    EXPECT_EQ(why.code, kCloseRefused);
  };
  rt_->block_on(go());
  handler->clear();
  rt_->block_on(node->shutdown());
  rt_->block_on(self->shutdown());
}

// Nodes 1 to 3 join through node 0, and a second subscriber on node 0 then receives what
// handle_rpc_msg sends from the neighbours already known.
TEST_F(GossipActor, ASecondSubscriberLearnsTheNeighboursInAscendingOrder) {
  gt::SwarmOptions o;
  o.nodes = 4;
  gt::MemorySwarm s(*rt_, o);
  std::vector<gt::Subscription> subs;
  subs.push_back(s.subscribe(0, topic_, {}));
  for (std::size_t i = 1; i < 4; ++i) subs.push_back(s.subscribe(i, topic_, {s.id(0)}));
  std::set<PublicKey> want{s.id(1), s.id(2), s.id(3)};
  // The second subscription waits until the neighbours are exactly these three. Made earlier, it
  // would learn some of them from live events, in the order they connected.
  ASSERT_TRUE(subs[0].seen->wait([&](const std::vector<api::Event>& evs) {
    std::set<PublicKey> up;
    for (const auto& e : evs)
      if (auto* u = std::get_if<api::NeighborUp>(&e)) up.insert(u->peer);
    return up == want;
  }));
  auto second = s.subscribe(0, topic_, {});
  ASSERT_TRUE(second.seen->wait([](const std::vector<api::Event>& evs) { return evs.size() >= 3; }));
  std::vector<PublicKey> got;
  {
    // The collector adds events from the runtime while the test reads them, so the list is read
    // under its mutex.
    std::lock_guard l(second.seen->mu);
    for (std::size_t k = 0; k < 3; ++k)
      if (auto* u = std::get_if<api::NeighborUp>(&second.seen->events[k])) got.push_back(u->peer);
  }
  // Iterating a std::set gives ascending order, so this compares order as well as content. An
  // event of another kind among the first three leaves got short and fails too.
  EXPECT_EQ(got, std::vector<PublicKey>(want.begin(), want.end()));
}

// Dropping the sender ends the command stream and dropping the receiver ends the forwarder. Either
// may go first; this test drops the sender first and expects the topic to stay until the receiver
// has gone as well.
TEST_F(GossipActor, ATopicIsLeftOnceBothItsCommandStreamAndItsForwarderAreGone) {
  base::testing::LogCapture logs({"pemu_gossip::net"}, spdlog::level::debug);
  gt::SwarmOptions o;
  o.nodes = 1;
  gt::MemorySwarm s(*rt_, o);
  auto sub = subscribe(*rt_, s.gossip(0), topic_, {});
  ASSERT_TRUE(sub.has_value());
  auto [tx, rx] = std::move(*sub).split();
  { auto drop = std::move(tx); }
  // A later join request is handled after the end of the command stream: still no leaving.
  auto probe = subscribe(*rt_, s.gossip(0), gt::topic_of(0x99), {});
  ASSERT_TRUE(probe.has_value());
  auto probe2 = subscribe(*rt_, s.gossip(0), gt::topic_of(0x98), {});
  // The forwarder still runs, so still_needed has to hold even though the topic's one command
  // stream is gone.
  EXPECT_EQ(logs.count("publishers and subscribers gone; unsubscribing topic_id=1111111111"), 0u);
  { auto drop = std::move(rx); }
  // The way out is indirect: the watcher notices the dropped receiver, the forwarder ends, and the
  // actor then handles its finished task and quits the topic. Hence the polling.
  for (int i = 0; i < 20000 && logs.count("unsubscribing topic_id=1111111111") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(logs.count("publishers and subscribers gone; unsubscribing topic_id=1111111111"), 1u);
}

// The slow subscriber's channel fills after one event, which leaves its forwarder waiting in send
// while the topic's broadcast buffer runs over. The lag reaches the reader once it starts to read.
TEST_F(GossipActor, ASubscriberThatFallsBehindGetsLagged) {
  gt::SwarmOptions o;
  o.nodes = 2;
  gt::MemorySwarm s(*rt_, o);
  auto sender = s.subscribe(1, topic_, {});
  // A subscriber whose channel holds one event and that reads only at the end.
  auto slow = subscribe(*rt_, s.gossip(0), topic_, {s.id(1)}, 1);
  ASSERT_TRUE(slow.has_value());
  // Broadcasting starts after the sender has seen its first event, its neighbour coming up; before
  // that there would be nobody to deliver to.
  ASSERT_TRUE(sender.seen->wait([](const std::vector<api::Event>& evs) { return !evs.empty(); }));
  // Far more than can be held on the way: kTopicEventCapacity is 256, and the subscriber's channel
  // and the waiting forwarder hold one event each.
  const std::size_t n = 600;
  for (std::size_t k = 0; k < n; ++k) {
    // The low and high byte of k make each content different: k = 300 gives 44, 1, 7, because 300
    // - 256 = 44.
    Bytes c{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 7};
    auto go = [&]() -> asio::awaitable<void> {
      auto sending = sender.sender->broadcast(proto::Bytes(c));
      auto r = co_await std::move(sending);
      EXPECT_TRUE(r.has_value());
    };
    rt_->block_on(go());
  }
  auto [tx, rx] = std::move(*slow).split();
  auto seen = std::make_shared<gt::Collected>();
  auto reader = rt_->spawn(gt::collect(std::move(rx), seen));
  EXPECT_TRUE(seen->wait([](const std::vector<api::Event>& evs) {
    for (const auto& e : evs)
      if (std::holds_alternative<api::Lagged>(e)) return true;
    return false;
  }));
  // collect would go on waiting for events, so it is stopped once Lagged has been seen.
  reader.abort();
}

// Uses a bare channel with no actor behind it, so nothing takes commands out except the test. The
// sender's second argument limits content size, and the one-byte content stays well below it.
TEST_F(GossipActor, TheSixtyFifthCommandWaits) {
  auto [tx, rx] = async::channel<api::Command>(api::kCommandCapacity);
  api::GossipSender sender(tx, 100);
  auto send_n = [&](std::size_t n) -> asio::awaitable<void> {
    for (std::size_t k = 0; k < n; ++k) {
      auto sending = sender.broadcast(proto::Bytes(Bytes{1}));
      auto r = co_await std::move(sending);
      EXPECT_TRUE(r.has_value());
    }
  };
  // These 64 sends must finish with nobody reading; with less capacity block_on would never
  // return.
  rt_->block_on(send_n(64));
  EXPECT_EQ(rx.size(), 64u);
  // The 65th send runs as a task of its own because the channel is full and waiting for it here
  // would block the test for good. Taking one command makes the room it needs.
  auto pending = rt_->spawn(send_n(1));
  auto taken = recv_within(*rt_, rx);
  ASSERT_TRUE(taken.has_value());
  rt_->block_on(pending.join());
  // 65 sent and 1 taken leaves 64, so the waiting command did get in.
  EXPECT_EQ(rx.size(), 64u);
}

// Tries the limit from both sides for both kinds of broadcast: budget bytes pass and budget + 1
// bytes fail. The size check sits in GossipSender, so no actor is needed.
TEST_F(GossipActor, OversizeBroadcastsAreRefusedWithoutQueueing) {
  auto [tx, rx] = async::channel<api::Command>(api::kCommandCapacity);
  const std::size_t budget = proto::content_budget(4096);
  api::GossipSender sender(tx, budget);
  struct Case {
    std::size_t size;
    bool neighbors;
    bool ok;
  } cases[] = {{budget, false, true}, {budget + 1, false, false}, {budget, true, true}, {budget + 1, true, false}};
  for (const auto& c : cases) {
    auto go = [&]() -> asio::awaitable<std::expected<void, api::ApiError>> {
      Bytes content(c.size, 3);
      auto sending = c.neighbors ? sender.broadcast_neighbors(proto::Bytes(content)) : sender.broadcast(proto::Bytes(content));
      co_return co_await std::move(sending);
    };
    const std::size_t before = rx.size();
    auto r = rt_->block_on(go());
    EXPECT_EQ(r.has_value(), c.ok) << c.size;
    if (!r) {
      EXPECT_EQ(r.error().kind(), api::ApiErrorKind::TooLarge);
    }
    // The queue length goes 1, 1, 2, 2 over the four cases, so a refused broadcast leaves nothing
    // behind.
    EXPECT_EQ(rx.size(), before + (c.ok ? 1 : 0));
  }
  EXPECT_EQ(api::ApiError(api::ApiErrorKind::Closed).to_string(), "topic closed");
}

// Covers both halves of Shutdown: topics are left before the reply is sent, and since the actor
// closes its inboxes before replying, calls made after the reply fail at once.
TEST_F(GossipActor, ShutdownLeavesEveryTopicBeforeItsReplyAndLaterCallsFail) {
  // Trace level is needed because "handle to_actor", which the wait below counts, is logged at
  // trace.
  base::testing::LogCapture logs({"pemu_gossip::net"}, spdlog::level::trace);
  pemu::quic::memory::Network net;
  auto node = pemu::testing::MemoryNode::client(net, 5, rt_->handle());
  auto g = Builder(proto::GossipConfig{}).spawn(GossipNet{node->id(), node->shared_dialer(), nullptr, std::nullopt},
                                                rt_->handle());
  ASSERT_TRUE(g.has_value());
  auto a = subscribe(*rt_, *g, gt::topic_of(1), {});
  auto b = subscribe(*rt_, *g, gt::topic_of(2), {});
  ASSERT_TRUE(a && b);
  // Shutdown takes precedence over join requests: wait until both joins were handled.
  for (int i = 0; i < 20000 && logs.count("handle to_actor") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto first = rt_->block_on(g->shutdown_checked());
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(logs.count("publishers and subscribers gone; unsubscribing"), 2u);
  // Compares positions in the log: the first topic was left before the actor reported that it was
  // stopping.
  EXPECT_LT(logs.index_of("unsubscribing"), logs.index_of("all topics quit, stop gossip actor"));
  // Afterwards: a second shutdown, an accept, a subscription all find the actor gone.
  auto second = rt_->block_on(g->shutdown_checked());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "Error::ActorDropped");
  auto sub = [&]() -> asio::awaitable<bool> {
    auto subscribing = g->api().subscribe(gt::topic_of(3), {});
    auto r = co_await std::move(subscribing);
    co_return !r && r.error().kind() == api::ApiErrorKind::Rpc;
  };
  EXPECT_TRUE(rt_->block_on(sub()));
  // Two more nodes exist just to obtain a live connection to hand to accept. The server's handler
  // is never given a gossip instance, so g sees this connection through the direct call alone.
  auto other = pemu::testing::MemoryNode::client(net, 6, rt_->handle());
  auto handler = std::make_shared<gt::LateGossipHandler>();
  auto server = pemu::testing::MemoryNode::spawn(net, 7, {{std::string(kGossipAlpn), handler}}, rt_->handle());
  auto acc = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto dialing = other->dialer().connect(pemu_base::EndpointAddr(server->id()), pemu::quic::alpn_bytes(kGossipAlpn));
    auto c = co_await std::move(dialing);
    if (!c) co_return std::nullopt;
    auto accepting = g->accept(*c);
    auto r = co_await std::move(accepting);
    // An accept that succeeds gives nullopt, the same as a failed dial, so either one stops the
    // test at the assertion below.
    if (r) co_return std::nullopt;
    co_return r.error().to_string();
  };
  auto why = rt_->block_on(acc());
  ASSERT_TRUE(why.has_value());
  // Searches for the name instead of comparing the whole text, since accept may wrap the error in
  // more words than shutdown_checked does.
  EXPECT_NE(why->find("Error::ActorDropped"), std::string::npos) << *why;
  rt_->block_on(server->shutdown());
  rt_->block_on(other->shutdown());
  rt_->block_on(node->shutdown());
}

}  // namespace pemu_gossip::net::actor_tests
