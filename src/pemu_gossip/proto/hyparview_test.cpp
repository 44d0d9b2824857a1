// Scripted scenarios of the membership views: outputs in order, views after each step.
#include "pemu_gossip/proto/hyparview.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pemu_base/testing/keys.hpp"

namespace pemu_gossip::proto::hyparview {
namespace {

using pemu_base::testing::endpoint_id;
using std::chrono::milliseconds;
using std::chrono::seconds;

PeerData hv_data(std::string_view s) { return PeerData{Bytes(std::vector<uint8_t>(s.begin(), s.end()))}; }
PeerData hv_data_of_size(size_t n) { return PeerData{Bytes(std::vector<uint8_t>(n, 0x5a))}; }

// Drives one State with fixed keys and a fixed seed, so random picks repeat from run to run. The
// configuration is the default one: 5 active and 30 passive peers, which the numbers in the tests
// rest on.
struct HvNode {
  explicit HvNode(uint32_t n, uint64_t seed = 7, std::optional<PeerData> own = hv_data("me"))
      : state(endpoint_id(n), std::move(own), MembershipConfig{}, Rng(seed)) {}
  // Each step gets a fresh queue, so what is returned is the output of that input alone.
  std::vector<OutEvent> in(InEvent e) {
    std::vector<OutEvent> out;
    state.handle(std::move(e), out);
    return out;
  }
  std::vector<OutEvent> recv(uint32_t from, Message m) { return in(RecvMessage{endpoint_id(from), std::move(m)}); }
  // Makes peer n active and answered (not left in the requested set): its join, then its answer.
  void make_active(uint32_t n, std::optional<PeerData> d = std::nullopt) {
    // The join makes the peer active and leaves our Neighbor message to it open; the peer's own
    // Neighbor then closes that request. The assertions are fatal ones, which return from the
    // function they stand in, so the helper must return void and a failure does not stop the
    // calling test.
    recv(n, Join{d});
    recv(n, Neighbor{Priority::High, d});
    ASSERT_TRUE(state.is_active(endpoint_id(n)));
    ASSERT_FALSE(state.is_requested(endpoint_id(n)));
  }
  // Delivers the peers in a shuffle reply from 999, which itself enters no view. The reply also
  // triggers a refill, so with free active slots one of these peers is already in the requested
  // set afterwards.
  void make_passive(const std::vector<uint32_t>& peers, std::optional<PeerData> d = std::nullopt) {
    ShuffleReply r;
    for (auto p : peers) r.nodes.push_back({endpoint_id(p), d});
    recv(999, std::move(r));
  }
  State state;
};

// Picks the outputs of one kind and keeps their order, for tests where other outputs may come
// between them.
template <class T>
std::vector<T> only(const std::vector<OutEvent>& out) {
  std::vector<T> v;
  for (const auto& o : out)
    if (auto* x = std::get_if<T>(&o)) v.push_back(*x);
  return v;
}

// Rules that must hold after every input: this node is in neither view, no peer is in both, and
// neither view exceeds its capacity.
void check_invariants(const State& s) {
  EXPECT_FALSE(s.active_view().contains(s.me()));
  EXPECT_FALSE(s.passive_view().contains(s.me()));
  for (const auto& p : s.active_view()) EXPECT_FALSE(s.passive_view().contains(p));
  EXPECT_LE(s.active_view().size(), s.config().active_capacity);
  EXPECT_LE(s.passive_view().size(), s.config().passive_capacity);
}

TEST(Membership, FirstInputSchedulesOneShuffleAndEmptyShuffleOnlyRearms) {
  HvNode n(0);
  auto out = n.in(UpdatePeerData{hv_data("x")});
  EXPECT_EQ(out, (std::vector<OutEvent>{ScheduleTimer{seconds(60), DoShuffle{}}}));
  // Only the first input arms the shuffle timer.
  EXPECT_TRUE(n.in(UpdatePeerData{hv_data("y")}).empty());
  // A farewell from a stranger returns early in on_message, so not even a DisconnectPeer comes
  // out.
  EXPECT_TRUE(n.recv(5, Disconnect{true, false}).empty());
  EXPECT_EQ(n.in(TimerExpired{DoShuffle{}}), (std::vector<OutEvent>{ScheduleTimer{seconds(60), DoShuffle{}}}));
}

// With no other neighbour there is nobody to send a ForwardJoin to. The timer comes last because
// handle appends it after the handler has run.
TEST(Membership, JoinAtALonelyNodeIsAnsweredAndNotForwarded) {
  HvNode n(0);
  auto out = n.recv(1, Join{hv_data("b")});
  const auto b = endpoint_id(1);
  EXPECT_EQ(out, (std::vector<OutEvent>{PeerDataLearned{b, hv_data("b")}, EmitEvent{NeighborUp{b}},
                                        SendMessage{b, Neighbor{Priority::High, hv_data("me")}},
                                        ScheduleTimer{seconds(60), DoShuffle{}}}));
}

TEST(Membership, JoinHandshakeBetweenNewNodeAndContact) {
  HvNode a(1, 1), b(2, 2);
  // Gives the contact a neighbour to forward the join to, and uses up its first input, so no
  // shuffle timer shows in the outputs compared below.
  a.make_active(10);
  const auto ka = endpoint_id(1), kb = endpoint_id(2), k10 = endpoint_id(10);
  auto out = b.in(SendJoin{ka});
  // The join and, as this is the first input of b, the shuffle timer.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], OutEvent(SendMessage{ka, Join{hv_data("me")}}));
  out = a.recv(2, Join{hv_data("me")});
  EXPECT_EQ(out, (std::vector<OutEvent>{PeerDataLearned{kb, hv_data("me")}, EmitEvent{NeighborUp{kb}},
                                        SendMessage{kb, Neighbor{Priority::High, hv_data("me")}},
                                        SendMessage{k10, ForwardJoin{{kb, hv_data("me")}, 6}}}));
  EXPECT_TRUE(a.state.is_requested(kb));
  out = b.recv(1, Neighbor{Priority::High, hv_data("me")});
  EXPECT_EQ(out, (std::vector<OutEvent>{PeerDataLearned{ka, hv_data("me")}, EmitEvent{NeighborUp{ka}},
                                        SendMessage{ka, Neighbor{Priority::High, hv_data("me")}}}));
  out = a.recv(2, Neighbor{Priority::High, hv_data("me")});
  // The message answers a's open request, so a sends nothing back, and the data is the same as in
  // the join.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(a.state.is_requested(kb));
  // b replied to what was, for it, a fresh request. That reply gets no answer, so b's own request
  // stays open.
  EXPECT_TRUE(b.state.is_requested(ka));
  EXPECT_TRUE(a.state.is_active(kb));
  EXPECT_TRUE(b.state.is_active(ka));
}

TEST(Membership, LowRequestAtFullViewIsRefusedWithSevenPeers) {
  HvNode n(0);
  for (uint32_t p = 1; p <= 5; ++p) n.make_active(p);
  // The active view is full, so this starts no refill request.
  n.make_passive({20, 21, 22});
  const auto s = endpoint_id(9);
  auto out = n.recv(9, Neighbor{Priority::Low, std::nullopt});
  ASSERT_EQ(out.size(), 4u);
  auto* reply = std::get_if<SendMessage>(&out[0]);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->to, s);
  const auto& nodes = std::get<ShuffleReply>(reply->message).nodes;
  // The sample size is 3 + 4 from the configuration: all 3 passive peers, then 4 of the 5 active
  // ones.
  ASSERT_EQ(nodes.size(), 7u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(n.state.passive_view().contains(nodes[i].id));  // passive first
  for (size_t i = 3; i < 7; ++i) EXPECT_TRUE(n.state.active_view().contains(nodes[i].id));
  EXPECT_EQ(out[1], OutEvent(SendMessage{s, Disconnect{true, false}}));
  EXPECT_EQ(out[2], OutEvent(DisconnectPeer{s}));
  // The refusal puts out one DisconnectPeer, and the check at the end of on_message another, since
  // the sender is not active.
  EXPECT_EQ(out[3], OutEvent(DisconnectPeer{s}));
  EXPECT_FALSE(n.state.is_active(s));
  check_invariants(n.state);
}

// Fixes the order of an eviction: the old neighbour goes down, gets a sample and a farewell and is
// disconnected, and only then does the new one come up and get its answer.
TEST(Membership, HighRequestAtFullViewEvictsARandomPeer) {
  HvNode n(0);
  for (uint32_t p = 1; p <= 5; ++p) n.make_active(p);
  const auto s = endpoint_id(9);
  auto out = n.recv(9, Neighbor{Priority::High, std::nullopt});
  ASSERT_GE(out.size(), 6u);
  auto* down = std::get_if<EmitEvent>(&out[0]);
  ASSERT_NE(down, nullptr);
  const auto evicted = std::get<NeighborDown>(down->event).peer;
  EXPECT_TRUE(std::holds_alternative<ShuffleReply>(std::get<SendMessage>(out[1]).message));
  EXPECT_EQ(std::get<SendMessage>(out[1]).to, evicted);
  EXPECT_EQ(out[2], OutEvent(SendMessage{evicted, Disconnect{true, false}}));
  EXPECT_EQ(out[3], OutEvent(DisconnectPeer{evicted}));
  EXPECT_EQ(out[4], OutEvent(EmitEvent{NeighborUp{s}}));
  EXPECT_EQ(out[5], OutEvent(SendMessage{s, Neighbor{Priority::High, hv_data("me")}}));
  // An evicted peer is alive as far as we know, so it goes into reserve.
  EXPECT_TRUE(n.state.passive_view().contains(evicted));
  EXPECT_TRUE(n.state.is_active(s));
  EXPECT_EQ(n.state.active_view().size(), 5u);
  check_invariants(n.state);
}

TEST(Membership, ForwardJoinWalks) {
  {  // ttl 3 with two or more active peers: recorded as passive and forwarded with ttl 2 to another active peer
    HvNode n(0);
    n.make_active(1);
    n.make_active(2);
    n.make_active(3);
    auto out = n.recv(1, ForwardJoin{{endpoint_id(50), hv_data("j")}, 3});
    EXPECT_TRUE(n.state.passive_view().contains(endpoint_id(50)));
    auto sends = only<SendMessage>(out);
    // The request to the joiner is left to the end of the walk; this node only passes the walk on,
    // and not back to the sender.
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_NE(sends[0].to, endpoint_id(1));
    EXPECT_TRUE(n.state.is_active(sends[0].to));
    EXPECT_EQ(sends[0].message, Message(ForwardJoin{{endpoint_id(50), hv_data("j")}, 2}));
  }
  {  // ttl 0: the joined peer is asked to become a neighbour, without a timer
    HvNode n(0);
    n.make_active(1);
    n.make_active(2);
    auto out = n.recv(1, ForwardJoin{{endpoint_id(50), std::nullopt}, 0});
    // The whole output is compared, which also shows that no PendingNeighborRequest timer is set
    // on this path, unlike in a refill.
    EXPECT_EQ(out, (std::vector<OutEvent>{SendMessage{endpoint_id(50), Neighbor{Priority::High, hv_data("me")}}}));
  }
  {  // a single active peer: the same
    HvNode n(0);
    n.make_active(1);
    // The only neighbour is the sender, so the walk ends here although its ttl is 5.
    auto out = n.recv(1, ForwardJoin{{endpoint_id(50), std::nullopt}, 5});
    EXPECT_EQ(out, (std::vector<OutEvent>{SendMessage{endpoint_id(50), Neighbor{Priority::High, hv_data("me")}}}));
  }
}

TEST(Membership, ForwardJoinNamingThisNodeIsIgnored) {
  // Each ttl would otherwise take a different path with two neighbours: 0 asks the named peer, 3
  // records it as passive and forwards, 6 only forwards.
  for (uint16_t ttl : {0, 3, 6}) {
    HvNode n(0);
    n.make_active(1);
    n.make_active(2);
    auto out = n.recv(1, ForwardJoin{{endpoint_id(0), hv_data("me")}, ttl});
    EXPECT_TRUE(out.empty()) << ttl;
    EXPECT_FALSE(n.state.is_requested(endpoint_id(0))) << ttl;
    check_invariants(n.state);
  }
}

TEST(Membership, OurOwnShuffleComingBackIsNotAnsweredToUs) {
  HvNode n(0);
  n.make_active(1);
  n.make_passive({30, 31});
  // The ttl of 0 ends the walk here, where a reply goes to the origin, and the origin is this
  // node. The other entry must still be learned.
  auto out = n.recv(1, Shuffle{endpoint_id(0), {{endpoint_id(0), hv_data("me")}, {endpoint_id(32), std::nullopt}}, 0});
  for (const auto& s : only<SendMessage>(out)) EXPECT_NE(s.to, endpoint_id(0));
  EXPECT_TRUE(n.state.passive_view().contains(endpoint_id(32)));
  check_invariants(n.state);
}

TEST(Membership, ShuffleIntoFullPassiveView) {
  HvNode n(0);
  n.make_active(1);
  std::vector<uint32_t> passive;
  for (uint32_t p = 100; p < 130; ++p) passive.push_back(p);
  n.make_passive(passive);
  ASSERT_EQ(n.state.passive_view().size(), 30u);
  // Peer 7 is no neighbour: the reply must go to the origin and not to peer 1, which delivered the
  // shuffle.
  Shuffle s{endpoint_id(7), {}, 0};
  for (uint32_t p = 200; p < 208; ++p) s.nodes.push_back({endpoint_id(p), std::nullopt});
  auto out = n.recv(1, std::move(s));
  // Each of the 8 newcomers pushes out one random entry, so the size stays at 30.
  EXPECT_EQ(n.state.passive_view().size(), 30u);
  auto sends = only<SendMessage>(out);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].to, endpoint_id(7));
  const auto& nodes = std::get<ShuffleReply>(sends[0].message).nodes;
  // As many as the shuffle brought. The passive view alone can supply 8, so no active peer is
  // named.
  ASSERT_EQ(nodes.size(), 8u);
  for (const auto& p : nodes) EXPECT_TRUE(n.state.passive_view().contains(p.id));
  check_invariants(n.state);
}

TEST(Membership, TimersAndLostConnections) {
  HvNode n(0);
  n.make_active(1);
  // A request answered before its timer: the timer changes nothing.
  n.make_passive({30});
  n.recv(1, Disconnect{true, false});  // 1 parts alive; refill asks 30 or 1
  // Peer 30 was asked already during make_passive, as active slots were free. When 1 parts, the
  // refill skips 1 and leaves out 30, so 30 is the one open request.
  ASSERT_EQ(n.state.requested_neighbors().size(), 1u);
  const auto asked = *n.state.requested_neighbors().begin();
  n.in(RecvMessage{asked, Neighbor{Priority::High, std::nullopt}});
  // The answer has taken the peer out of the requested set, so the late timer finds nothing to
  // give up.
  EXPECT_TRUE(n.in(TimerExpired{PendingNeighborRequest{asked}}).empty());
  EXPECT_TRUE(n.state.is_active(asked));

  HvNode m(0);
  m.make_active(1);
  m.make_passive({40, 41}, hv_data("p"));
  m.recv(1, Disconnect{true, false});  // 1 parted alive and is passive now
  ASSERT_TRUE(m.state.passive_view().contains(endpoint_id(1)));
  m.in(PeerDisconnected{endpoint_id(1)});
  // The farewell left a parted-alive mark, and the close of the connection uses it up instead of
  // dropping the peer.
  EXPECT_TRUE(m.state.passive_view().contains(endpoint_id(1)));
  ASSERT_NE(m.state.known_data(endpoint_id(41)), nullptr);
  m.in(PeerDisconnected{endpoint_id(41)});
  // Peer 41 never said it stays alive, so a lost connection removes it together with its data.
  EXPECT_FALSE(m.state.passive_view().contains(endpoint_id(41)));
  EXPECT_EQ(m.state.known_data(endpoint_id(41)), nullptr);
}

TEST(Membership, QuitSaysFarewellWithoutNeighborDown) {
  HvNode n(0);
  for (uint32_t p = 1; p <= 3; ++p) n.make_active(p);
  const auto order = n.state.active_view().items();
  auto out = n.in(Quit{});
  // Three outputs for each of the three neighbours: sample, farewell, disconnect. The last
  // neighbour's sample is empty, as both views are empty by then, but it is still sent.
  ASSERT_EQ(out.size(), 9u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<SendMessage>(out[3 * i]).to, order[i]);
    EXPECT_TRUE(std::holds_alternative<ShuffleReply>(std::get<SendMessage>(out[3 * i]).message));
    EXPECT_EQ(out[3 * i + 1], OutEvent(SendMessage{order[i], Disconnect{false, false}}));
    EXPECT_EQ(out[3 * i + 2], OutEvent(DisconnectPeer{order[i]}));
  }
  EXPECT_TRUE(only<EmitEvent>(out).empty());
  EXPECT_TRUE(n.state.active_view().empty());
}

// A peer asked to be a neighbour and not answered yet takes us into its view when the request arrives: it is told
// that we left too, after the request; a peer that is both active and asked hears it once.
TEST(Membership, QuitAlsoSaysFarewellToPeersAskedToBeNeighbours) {
  HvNode n(0);
  n.make_active(1);
  n.make_passive({30});
  n.recv(1, Disconnect{true, false});  // 1 parts alive; refill asks 30 or 1
  ASSERT_TRUE(n.state.active_view().empty());
  ASSERT_EQ(n.state.requested_neighbors().size(), 1u);
  const auto asked = *n.state.requested_neighbors().begin();
  auto out = n.in(Quit{});
  // Such a peer gets only the farewell and the disconnect, without the sample that a neighbour
  // gets.
  EXPECT_EQ(out, (std::vector<OutEvent>{SendMessage{asked, Disconnect{false, false}}, DisconnectPeer{asked}}));
  EXPECT_TRUE(n.state.requested_neighbors().empty());

  HvNode m(0);
  // The peer's answer is left out on purpose, so it is active and requested at the same time and a
  // quit meets it in both sets.
  m.recv(2, Join{hv_data("b")});  // active, and asked back
  const auto k2 = endpoint_id(2);
  ASSERT_TRUE(m.state.is_active(k2));
  ASSERT_TRUE(m.state.is_requested(k2));
  out = m.in(Quit{});
  EXPECT_EQ(only<DisconnectPeer>(out), (std::vector<DisconnectPeer>{DisconnectPeer{k2}}));
  std::size_t farewells = 0;
  for (const auto& o : out)
    if (auto* sm = std::get_if<SendMessage>(&o); sm && std::holds_alternative<Disconnect>(sm->message)) ++farewells;
  EXPECT_EQ(farewells, 1u);
  EXPECT_TRUE(m.state.requested_neighbors().empty());
}

TEST(Membership, QuitSaysFarewellToAContactThatHasNotAnsweredOurJoin) {
  const auto k1 = endpoint_id(1), k2 = endpoint_id(2);
  {  // the contact took us in when the join arrived; its answer has not come
    HvNode n(0);
    n.in(SendJoin{k1});
    EXPECT_EQ(n.in(Quit{}), (std::vector<OutEvent>{SendMessage{k1, Disconnect{false, false}}, DisconnectPeer{k1}}));
    // The first quit cleared the set of open joins.
    EXPECT_TRUE(n.in(Quit{}).empty());  // once
  }
  {  // the contact answered: a neighbour, told once, as every neighbour
    HvNode n(0);
    n.in(SendJoin{k1});
    // To this node the message is a fresh request, since a join does not enter the requested set.
    // It closes the join but opens a request of ours, so the peer is again both active and
    // requested when we quit.
    n.recv(1, Neighbor{Priority::High, std::nullopt});
    ASSERT_TRUE(n.state.is_active(k1));
    auto out = n.in(Quit{});
    EXPECT_EQ(only<DisconnectPeer>(out), (std::vector<DisconnectPeer>{DisconnectPeer{k1}}));
    std::size_t farewells = 0;
    for (const auto& o : out)
      if (auto* sm = std::get_if<SendMessage>(&o); sm && std::holds_alternative<Disconnect>(sm->message)) ++farewells;
    EXPECT_EQ(farewells, 1u);
  }
  {  // a contact that said farewell, or whose connection went, is not told again
    HvNode n(0);
    n.in(SendJoin{k1});
    n.in(SendJoin{k2});
    // Either input alone settles a join: the farewell for the first contact, the lost connection
    // for the second.
    n.recv(1, Disconnect{false, false});
    n.in(PeerDisconnected{k2});
    EXPECT_TRUE(only<SendMessage>(n.in(Quit{})).empty());
  }
}

TEST(Membership, AJoinIsAnsweredWhileAnEarlierRequestToTheJoinerIsOpen) {
  HvNode n(0);
  n.make_active(1);
  const auto k50 = endpoint_id(50);
  // A walk ends here: 50 is asked to be a neighbour, and leaves before the request reaches it.
  n.recv(1, ForwardJoin{{k50, std::nullopt}, 0});
  ASSERT_TRUE(n.state.is_requested(k50));
  // It joins again through us: the join gets its answer.
  auto out = n.recv(50, Join{std::nullopt});
  // The old request had kept 50 out of the active view, so this join is what brings it up.
  EXPECT_EQ(only<EmitEvent>(out), (std::vector<EmitEvent>{EmitEvent{NeighborUp{k50}}}));
  const auto sends = only<SendMessage>(out);
  ASSERT_FALSE(sends.empty());
  // The open request is cleared before the joiner is added; otherwise the answer would be held
  // back as a duplicate. It comes before the ForwardJoin to peer 1.
  EXPECT_EQ(sends[0], (SendMessage{k50, Neighbor{Priority::High, hv_data("me")}}));
  EXPECT_TRUE(n.state.is_requested(k50));
  // Its answer closes the request, and it stays a neighbour.
  EXPECT_TRUE(n.recv(50, Neighbor{Priority::High, std::nullopt}).empty());
  EXPECT_FALSE(n.state.is_requested(k50));
  EXPECT_TRUE(n.state.is_active(k50));

  // A join repeated by a neighbour is answered again, and changes nothing else.
  out = n.recv(50, Join{std::nullopt});
  EXPECT_TRUE(only<EmitEvent>(out).empty());
  // Only the first message is compared, because the repeated join is also forwarded to peer 1
  // again.
  EXPECT_EQ(only<SendMessage>(out).front(), (SendMessage{k50, Neighbor{Priority::High, hv_data("me")}}));
  EXPECT_TRUE(n.state.is_active(k50));
  check_invariants(n.state);
}

TEST(Membership, PeerDataOutputOnlyWhenNew) {
  HvNode n(0);
  n.make_active(1, hv_data("a"));
  // The same bytes as stored, so nothing is announced; the next line changes them and is.
  EXPECT_TRUE(only<PeerDataLearned>(n.recv(1, ShuffleReply{{{endpoint_id(1), hv_data("a")}}})).empty());
  EXPECT_EQ(only<PeerDataLearned>(n.recv(1, ShuffleReply{{{endpoint_id(1), hv_data("b")}}})),
            (std::vector<PeerDataLearned>{{endpoint_id(1), hv_data("b")}}));
  // Empty data carries nothing to announce, even for a peer not seen before.
  EXPECT_TRUE(only<PeerDataLearned>(n.recv(1, ShuffleReply{{{endpoint_id(2), PeerData{}}}})).empty());
}

TEST(Membership, PeerDataIsBoundedInSizeAndToPeersWeKeep) {
  HvNode n(0);
  n.make_active(1);
  // Oversize data counts as absent.
  auto out = n.recv(1, ShuffleReply{{{endpoint_id(2), hv_data_of_size(kMaxPeerDataSize + 1)}}});
  EXPECT_TRUE(only<PeerDataLearned>(out).empty());
  EXPECT_EQ(n.state.known_data(endpoint_id(2)), nullptr);
  // Exactly at the limit, data is still accepted.
  out = n.recv(1, ShuffleReply{{{endpoint_id(3), hv_data_of_size(kMaxPeerDataSize)}}});
  EXPECT_EQ(only<PeerDataLearned>(out).size(), 1u);
  // Data of peers pushed out of the passive view is forgotten with them.
  for (uint32_t round = 0; round < 10; ++round) {
    ShuffleReply r;
    // Ten rounds of 8 give 80 distinct peers, 1000 to 1079, for a passive view of 30, so most of
    // them must be pushed out.
    for (uint32_t p = 0; p < 8; ++p) r.nodes.push_back({endpoint_id(1000 + round * 8 + p), hv_data("d")});
    n.recv(1, std::move(r));
  }
  const auto& s = n.state;
  // The sum is an upper bound: a peer may be both in a view and requested, and some have no data.
  EXPECT_LE(s.known_data_size(), s.active_view().size() + s.passive_view().size() + s.requested_neighbors().size());
  check_invariants(s);
}

TEST(Membership, SamplesAreTrimmedToFitAFrame) {
  HvNode n(0);
  // A full active view makes the Low request below end in a refusal, which carries a sample.
  for (uint32_t p = 1; p <= 5; ++p) n.make_active(p, hv_data_of_size(kMaxPeerDataSize));
  std::vector<uint32_t> passive;
  // Seven passive peers fill the sample of 7 by themselves, so all its entries carry data of the
  // largest size.
  for (uint32_t p = 10; p < 17; ++p) passive.push_back(p);
  n.make_passive(passive, hv_data_of_size(kMaxPeerDataSize));
  auto out = n.recv(9, Neighbor{Priority::Low, std::nullopt});
  auto sends = only<SendMessage>(out);
  ASSERT_FALSE(sends.empty());
  const auto& reply = std::get<ShuffleReply>(sends[0].message);
  EXPECT_LT(encoded_size(sends[0].message), 4096u);
  // By those sizes three entries take 3,180 bytes and four would take 4,240, above the limit of
  // 4,096, so four of the seven are cut.
  EXPECT_EQ(reply.nodes.size(), 3u);  // 3 x 1,060 bytes fit, a fourth would not
  // Our own shuffle too.
  out = n.in(TimerExpired{DoShuffle{}});
  // Before trimming, this shuffle holds 8 entries: our own, 3 active and 4 passive.
  for (const auto& s : only<SendMessage>(out)) EXPECT_LT(encoded_size(s.message), 4096u);
}

}  // namespace
}  // namespace pemu_gossip::proto::hyparview
