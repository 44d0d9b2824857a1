// Scripted scenarios of the broadcast tree: outputs in order on an explicit clock.
#include "pemu_gossip/proto/plumtree.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

#include "pemu_base/testing/keys.hpp"

namespace pemu_gossip::proto::plumtree {
namespace {

using pemu_base::testing::endpoint_id;
using std::chrono::milliseconds;
using std::chrono::seconds;

Bytes pt_text(std::string_view s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
// Derives the id from the content, so the message passes the check at the top of on_gossip.
Gossip pt_gossip(Bytes c, DeliveryScope scope) { return Gossip{MessageId::of_content(c.span()), c, scope}; }

// A node with a 4096-byte frame limit and a clock that moves when a test changes now. Timers do
// not fire by themselves: a scenario feeds TimerExpired where it wants one.
struct PtNode {
  explicit PtNode(uint32_t n = 0, BroadcastConfig cfg = {}) : state(endpoint_id(n), cfg, 4096) {}
  // Returns the outputs of this one input. A refused input fails the test, so the oversize
  // scenario calls handle directly.
  std::vector<OutEvent> in(InEvent e) {
    std::vector<OutEvent> out;
    auto r = state.handle(std::move(e), now, out);
    EXPECT_TRUE(r.has_value());
    return out;
  }
  std::vector<OutEvent> recv(const PublicKey& from, Message m) { return in(RecvMessage{from, std::move(m)}); }
  State state;
  Instant now{seconds(1)};
};

// Peers sorted by their key bytes, so that expected send orders can be written.
std::vector<PublicKey> sorted_peers(uint32_t first, size_t n) {
  // The state keeps its peers in ordered sets, so sends come out in this same order.
  std::vector<PublicKey> v;
  for (size_t i = 0; i < n; ++i) v.push_back(endpoint_id(first + static_cast<uint32_t>(i)));
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TimeBoundCacheTest, ExpiresAtTheInstantAndReinsertExtends) {
  TimeBoundCache<int> c;
  // The default-constructed id simply serves as a second, different key.
  const MessageId a = MessageId::of_content({}), b{};
  c.insert(a, 1, Instant(seconds(10)));
  c.insert(b, 2, Instant(seconds(5)));
  c.insert(a, 3, Instant(seconds(20)));  // extends a; its old heap entry is skipped
  c.expire_until(Instant(seconds(4)));
  EXPECT_EQ(c.size(), 2u);
  c.expire_until(Instant(seconds(5)));  // at the instant: gone
  EXPECT_FALSE(c.contains(b));
  // Pops the entry left from the first insertion of a. Its expiry of 10 differs from the 20 now
  // stored in the map, so a survives.
  c.expire_until(Instant(seconds(10)));
  ASSERT_TRUE(c.contains(a));
  EXPECT_EQ(*c.get(a), 3);
  c.expire_until(Instant(seconds(20)));
  EXPECT_FALSE(c.contains(a));
  // Both heap entries of a are gone too: the superseded one was dropped when its time came, so
  // reinsertion leaves no residue.
  EXPECT_EQ(c.heap_size(), 0u);
}

TEST(Broadcast, FirstInputStartsTheSweep) {
  PtNode n;
  // The sweep timer is the sole output, as a neighbour coming up sends nothing. Later scenarios
  // bring their neighbours up first, which keeps this timer out of the outputs they compare.
  auto out = n.in(NeighborUp{endpoint_id(1)});
  EXPECT_EQ(out, (std::vector<OutEvent>{ScheduleTimer{seconds(1), EvictCache{}}}));
  EXPECT_EQ(n.in(TimerExpired{EvictCache{}}), (std::vector<OutEvent>{ScheduleTimer{seconds(1), EvictCache{}}}));
}

TEST(Broadcast, LocalSwarmBroadcastAnnouncesThenPushesInKeyOrder) {
  PtNode n;
  const auto peers = sorted_peers(1, 3);
  const auto &a = peers[0], &b = peers[1], &lazy = peers[2];
  for (const auto& p : peers) n.in(NeighborUp{p});
  // A prune from a peer moves it to the lazy set; the scenarios use this to set up their lazy
  // neighbours.
  n.recv(lazy, Prune{});
  ASSERT_TRUE(n.state.lazy_peers().contains(lazy));
  const auto c = pt_text("hello");
  auto out = n.in(Broadcast{c, DeliveryScope::Kind::Swarm});
  const auto m = pt_gossip(c, DeliveryScope::swarm(0));
  // The timer precedes the sends because a local broadcast runs lazy_push before eager_push. The
  // lazy peer gets nothing until that timer fires.
  EXPECT_EQ(out, (std::vector<OutEvent>{ScheduleTimer{milliseconds(5), DispatchLazyPush{}}, SendMessage{a, m},
                                        SendMessage{b, m}}));
  out = n.in(TimerExpired{DispatchLazyPush{}});
  EXPECT_EQ(out, (std::vector<OutEvent>{SendMessage{lazy, IHaves{{{m.id, 0}}}}}));
  // Neighbours only: the eager peers, no announcement, no cache.
  out = n.in(Broadcast{pt_text("near"), DeliveryScope::Kind::Neighbors});
  const auto near = pt_gossip(pt_text("near"), DeliveryScope::neighbors());
  EXPECT_EQ(out, (std::vector<OutEvent>{SendMessage{a, near}, SendMessage{b, near}}));
  // Without a cached copy a graft for this message would go unanswered, which fits a message that
  // was not announced.
  EXPECT_FALSE(n.state.has_cached(near.id));
}

TEST(Broadcast, ReceivedMessageIsForwardedAnnouncedAndDeliveredOnce) {
  PtNode n;
  const auto peers = sorted_peers(1, 3);
  const auto &s = peers[0], &e = peers[1], &l = peers[2];
  for (const auto& p : peers) n.in(NeighborUp{p});
  n.recv(l, Prune{});
  const auto c = pt_text("round three");
  auto out = n.recv(s, pt_gossip(c, DeliveryScope::swarm(3)));
  // Forwarding raises the round from 3 to 4 while the event reports 3, as received. Here the push
  // precedes the timer, the reverse of a local broadcast, and the sender gets no copy back.
  EXPECT_EQ(out, (std::vector<OutEvent>{SendMessage{e, pt_gossip(c, DeliveryScope::swarm(4))},
                                        ScheduleTimer{milliseconds(5), DispatchLazyPush{}},
                                        EmitReceived{GossipEvent{c, s, DeliveryScope::swarm(3)}}}));
  out = n.in(TimerExpired{DispatchLazyPush{}});
  // The announcement carries the raised round 4, the same as the copy a graft would fetch.
  EXPECT_EQ(out, (std::vector<OutEvent>{SendMessage{l, IHaves{{{MessageId::of_content(c.span()), 4}}}}}));
  // The same again: the sender is pruned, nothing delivered.
  n.now += seconds(89);
  // After 89 seconds the id is still within its 90-second lifetime. The copy comes from another
  // peer at another round, yet the id alone makes it a duplicate.
  out = n.recv(e, pt_gossip(c, DeliveryScope::swarm(7)));
  EXPECT_EQ(out, (std::vector<OutEvent>{SendMessage{e, Prune{}}}));
  EXPECT_TRUE(n.state.lazy_peers().contains(e));
}

// Collects the broadcast tree's events while alive.
class PtCapturedEvents {
 public:
  // The sink keeps the last 16 formatted lines, more than the scenarios here expect.
  PtCapturedEvents() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
    // The failed graft is logged at debug level, so the broadcast tree's logger has to be opened
    // that far; everything else stays at warn.
    base::log::set_filter("warn,pemu_gossip::proto::plumtree=debug");
    logger_ = base::log::logger("pemu_gossip::proto::plumtree");
    logger_->sinks().push_back(sink_);
  }
  ~PtCapturedEvents() {
    // Removes the last sink, which is ours as long as no other sink was added in the meantime. The
    // filter goes back to the default, not to whatever was set before.
    logger_->sinks().pop_back();
    base::log::set_filter(base::log::kDefaultFilter);
  }
  std::vector<std::string> messages() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST(Broadcast, SpoofedIdsAndNeighbourMessages) {
  PtCapturedEvents events;
  PtNode n;
  const auto s = endpoint_id(1), other = endpoint_id(2);
  n.in(NeighborUp{s});
  n.in(NeighborUp{other});
  // The id belongs to the text "other" while the content is "content", so the recomputed hash
  // cannot match.
  Gossip spoofed{MessageId::of_content(pt_text("other").span()), pt_text("content"), DeliveryScope::swarm(0)};
  // No output at all: the message is not delivered, and its sender is not pruned.
  EXPECT_TRUE(n.recv(s, spoofed).empty());
  const auto logged = events.messages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Received a message with spoofed message id (" + spoofed.id.to_string() + ") peer=" +
                           std::string(s.fmt_short().view())),
            std::string::npos)
      << logged[0];
  const auto near = pt_gossip(pt_text("near"), DeliveryScope::neighbors());
  // Neighbours-only messages are not recorded as received, so the second copy is delivered just
  // like the first and draws no prune.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(n.recv(s, near), (std::vector<OutEvent>{EmitReceived{GossipEvent{near.content, s, near.scope}}}));
}

TEST(Broadcast, GraftChainAsksEachAnnouncerInTurnThenForgetsTheId) {
  PtNode n;
  const auto p1 = endpoint_id(1), p2 = endpoint_id(2);
  n.in(NeighborUp{p1});
  n.in(NeighborUp{p2});
  // Prunes make both peers lazy, so the eager check further down shows the effect of the graft.
  n.recv(p1, Prune{});
  n.recv(p2, Prune{});
  const auto id = MessageId::of_content(pt_text("missing").span());
  EXPECT_EQ(n.recv(p1, IHaves{{{id, 2}}}), (std::vector<OutEvent>{ScheduleTimer{milliseconds(80), SendGraft{id}}}));
  // The second announcement is queued without output, because the timer for this id is already
  // running.
  EXPECT_TRUE(n.recv(p2, IHaves{{{id, 3}}}).empty());
  n.now += milliseconds(80);
  // The peer that announced first is asked first, with the round it announced. The next attempt
  // follows after 40 milliseconds, not 80.
  EXPECT_EQ(n.in(TimerExpired{SendGraft{id}}),
            (std::vector<OutEvent>{SendMessage{p1, Graft{id, 2}}, ScheduleTimer{milliseconds(40), SendGraft{id}}}));
  EXPECT_TRUE(n.state.eager_peers().contains(p1));
  n.now += milliseconds(40);
  EXPECT_EQ(n.in(TimerExpired{SendGraft{id}}),
            (std::vector<OutEvent>{SendMessage{p2, Graft{id, 3}}, ScheduleTimer{milliseconds(40), SendGraft{id}}}));
  n.now += milliseconds(40);
  // The third expiry, 160 milliseconds after the announcement, finds the queue empty. It sends
  // nothing and schedules nothing, which ends the chain.
  EXPECT_TRUE(n.in(TimerExpired{SendGraft{id}}).empty());
  EXPECT_EQ(n.state.pending_ids(), 0u);  // the chain ended: nothing is kept for the id
}

TEST(Broadcast, RoundGapOptimisesTheTree) {
  // The two rounds lie on either side of the threshold of 7: the message arrives at round 9 and
  // would leave at 10, so the gaps are 9 and 6.
  for (uint16_t announced : {1, 4}) {
    PtNode n;
    const auto p1 = endpoint_id(1), s = endpoint_id(2);
    n.in(NeighborUp{p1});
    n.in(NeighborUp{s});
    n.recv(p1, Prune{});
    const auto c = pt_text("gap");
    n.recv(p1, IHaves{{{MessageId::of_content(c.span()), announced}}});
    auto out = n.recv(s, pt_gossip(c, DeliveryScope::swarm(9)));
    // There is no forwarded copy in either run, since the one eager peer is the sender itself. The
    // timer is for announcing to p1, which is still lazy at that point.
    std::vector<OutEvent> expected{ScheduleTimer{milliseconds(5), DispatchLazyPush{}}};
    if (announced == 1) {  // 10 - 1 >= 7
      // The graft carries no id because the message is already here; it asks p1 to push future
      // messages directly, while the slower sender is pruned.
      expected.push_back(SendMessage{p1, Graft{std::nullopt, 1}});
      expected.push_back(SendMessage{s, Prune{}});
    }
    expected.push_back(EmitReceived{GossipEvent{c, s, DeliveryScope::swarm(9)}});
    EXPECT_EQ(out, expected) << announced;
    EXPECT_EQ(n.state.eager_peers().contains(p1), announced == 1);
    EXPECT_EQ(n.state.lazy_peers().contains(s), announced == 1);
  }
}

TEST(Broadcast, AnnouncementsAreSentInChunksOf116) {
  PtNode n;
  const auto l = endpoint_id(1), s = endpoint_id(2);
  n.in(NeighborUp{l});
  n.in(NeighborUp{s});
  n.recv(l, Prune{});
  ASSERT_EQ(n.state.ihave_chunk(), 116u);
  // The texts differ, so there are 250 distinct ids. The dispatch timer is not fired in between,
  // and all of them gather in one queue.
  for (int i = 0; i < 250; ++i) n.recv(s, pt_gossip(pt_text("m" + std::to_string(i)), DeliveryScope::swarm(0)));
  auto out = n.in(TimerExpired{DispatchLazyPush{}});
  ASSERT_EQ(out.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& o : out) {
    const auto& send = std::get<SendMessage>(o);
    EXPECT_EQ(send.to, l);
    sizes.push_back(std::get<IHaves>(send.message).list.size());
    // The 32 added bytes are the topic id, which is sent ahead of the message and counts against
    // the same frame limit.
    EXPECT_LE(encoded_size(send.message) + 32, 4096u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{116, 116, 18}));
}

TEST(Broadcast, GraftForAnExpiredMessageGetsNoReply) {
  PtNode n;
  const auto s = endpoint_id(1), g = endpoint_id(2);
  n.in(NeighborUp{s});
  n.in(NeighborUp{g});
  n.recv(g, Prune{});
  const auto m = pt_gossip(pt_text("old"), DeliveryScope::swarm(0));
  n.recv(s, m);
  // The reply is the cached copy at round 1, the round raised on receipt, not the round 0 named in
  // the graft.
  EXPECT_EQ(n.recv(g, Graft{m.id, 0}), (std::vector<OutEvent>{SendMessage{g, pt_gossip(m.content, DeliveryScope::swarm(1))}}));
  // Makes g lazy again, so that the last check proves that the second graft moved it back even
  // though nothing could be sent.
  n.recv(g, Prune{});
  // Exactly the cache lifetime: expiry includes the instant itself, so the sweep below removes the
  // message.
  n.now += seconds(30);
  n.in(TimerExpired{EvictCache{}});
  PtCapturedEvents events;
  EXPECT_TRUE(n.recv(g, Graft{m.id, 0}).empty());
  const auto logged = events.messages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("on_graft failed to graft: message not in cache id=" + m.id.to_string()), std::string::npos);
  EXPECT_TRUE(n.state.eager_peers().contains(g));
}

TEST(Broadcast, OversizeContentIsRefusedOrNotForwarded) {
  PtNode n;
  const auto s = endpoint_id(1), e = endpoint_id(2);
  n.in(NeighborUp{s});
  n.in(NeighborUp{e});
  ASSERT_EQ(n.state.content_budget(), 4055u);
  std::vector<OutEvent> out;
  // One byte above the budget of 4055. The empty output also shows that the refusal comes before
  // any broadcast work.
  auto r = n.state.handle(Broadcast{Bytes(std::vector<uint8_t>(4056, 1)), DeliveryScope::Kind::Swarm}, n.now, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BroadcastError::TooLarge);
  EXPECT_TRUE(out.empty());
  // The largest accepted content produces three outputs: the announcement timer and a push to each
  // of the two eager peers.
  EXPECT_EQ(n.in(Broadcast{Bytes(std::vector<uint8_t>(4055, 1)), DeliveryScope::Kind::Swarm}).size(), 3u);
  // A frame of 4,095 bytes at round 127 would grow to 4,096 at round 128: delivered, neither forwarded nor cached.
  const auto big = pt_gossip(Bytes(std::vector<uint8_t>(4057, 2)), DeliveryScope::swarm(127));
  // The sum is 2 variant bytes, 32 of id, 2 of length, 4057 of content, 1 of scope and 1 of round.
  // The content is above our own budget, which limits local broadcasts but not what a peer may
  // send.
  ASSERT_EQ(encoded_size(Message(big)), 4095u);
  out = n.recv(s, big);
  EXPECT_EQ(out, (std::vector<OutEvent>{EmitReceived{GossipEvent{big.content, s, big.scope}}}));
  EXPECT_FALSE(n.state.has_cached(big.id));
  // The id is recorded although the message went no further, so another copy would be pruned
  // instead of delivered again.
  EXPECT_TRUE(n.state.has_received(big.id));
}

TEST(Broadcast, PendingAnnouncementsAreCappedPerPeer) {
  BroadcastConfig cfg;
  cfg.max_pending_per_peer = 100;
  PtNode n(0, cfg);
  const auto p = endpoint_id(1), q = endpoint_id(2);
  n.in(NeighborUp{p});
  n.in(NeighborUp{q});
  IHaves many;
  for (int i = 0; i < 150; ++i) many.list.push_back({MessageId::of_content(pt_text("x" + std::to_string(i)).span()), 1});
  auto out = n.recv(p, many);
  EXPECT_EQ(out.size(), 100u);  // one graft timer per accepted id
  // The remaining 50 announcements were dropped without an error. They are not remembered, so the
  // peer would have to announce them again.
  EXPECT_EQ(n.state.pending_from(p), 100u);
  EXPECT_EQ(n.state.pending_ids(), 100u);
  // The ids are the same as those from p, so q joins queues that already exist, and its own
  // counter starts from zero.
  n.recv(q, many);  // another peer has a budget of its own
  EXPECT_EQ(n.state.pending_from(q), 100u);
  n.in(NeighborDown{p});
  // The counter goes together with the peer's queued announcements; a peer that comes back starts
  // with its full allowance.
  EXPECT_EQ(n.state.pending_from(p), 0u);
}

TEST(Broadcast, DepartedNeighbourDoesNotReenterTheTree) {
  PtNode n;
  const auto s = endpoint_id(1), gone = endpoint_id(2);
  n.in(NeighborUp{s});
  n.in(NeighborUp{gone});
  const auto m = pt_gossip(pt_text("late"), DeliveryScope::swarm(0));
  n.recv(s, m);
  n.in(NeighborDown{gone});
  // As a duplicate, this copy would normally make its sender lazy. The sender is no longer a
  // neighbour, so make_lazy leaves the sets alone.
  n.recv(gone, m);  // a copy still in flight when it left
  // The graft tries the other direction: make_eager has the same guard, so the peer stays out
  // until a new NeighborUp.
  n.recv(gone, Graft{std::nullopt, 0});
  EXPECT_FALSE(n.state.lazy_peers().contains(gone));
  EXPECT_FALSE(n.state.eager_peers().contains(gone));
}

}  // namespace
}  // namespace pemu_gossip::proto::plumtree
