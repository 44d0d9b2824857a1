// The topic and protocol state: routing, topic addressing, connection needs and metrics.
#include "pemu_gossip/proto/state.hpp"

#include <gtest/gtest.h>

#include "pemu_base/testing/keys.hpp"

namespace pemu_gossip::proto::state {
namespace {

using pemu_base::testing::endpoint_id;
using std::chrono::seconds;

// Fills the whole id with one byte, so different arguments give different topics.
TopicId topic_of(uint8_t b) {
  TopicId t;
  t.bytes.fill(b);
  return t;
}

// Keeps the outputs of one type in their original order, so tests can check positions among them.
template <class T>
std::vector<T> st_only(const std::vector<OutEvent>& out) {
  std::vector<T> v;
  for (const auto& o : out)
    if (auto* x = std::get_if<T>(&o)) v.push_back(*x);
  return v;
}

// A node with default configuration, a fixed seed and a clock that stays at one second, which
// makes each run repeatable. Inputs sent through the helpers are counted in metrics.
struct Proto {
  Proto() : state(*State::create(endpoint_id(0), PeerData{}, GossipConfig{}, Rng(3))) {}
  std::vector<OutEvent> in(InEvent e) {
    // A refused input fails the test but returns an empty list, so the remaining checks still run.
    // Tests that expect a refusal call state.handle directly.
    auto r = state.handle(std::move(e), now, &metrics);
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<OutEvent>{});
  }
  std::vector<OutEvent> recv(uint32_t from, const TopicId& t, topic::Message m) {
    return in(RecvMessage{endpoint_id(from), Message{t, std::move(m)}});
  }
  std::vector<OutEvent> swarm(uint32_t from, const TopicId& t, hyparview::Message m) {
    return recv(from, t, topic::Message{std::move(m)});
  }
  // Peer n becomes an answered active neighbour on the topic.
  void neighbour(uint32_t n, const TopicId& t) {
    // Both messages come from peer n. The topic must have been joined before, or they would be
    // dropped and the pointer used below would be null.
    swarm(n, t, hyparview::Join{std::nullopt});
    swarm(n, t, hyparview::Neighbor{hyparview::Priority::High, std::nullopt});
    ASSERT_TRUE(state.topic(t)->membership().is_active(endpoint_id(n)));
  }
  State state;
  Metrics metrics;
  // Initialised on its own and not advanced by the helpers; timers expire only when a test feeds
  // them back.
  Instant now{seconds(1)};
};

// Checks both sides of the limit: 511 is refused with the exact text, 512 is accepted.
TEST(ProtocolState, RefusesASmallMaximumMessageSize) {
  GossipConfig cfg;
  cfg.max_message_size = 511;
  auto s = State::create(endpoint_id(0), PeerData{}, cfg, Rng(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "max_message_size must be at least 512");
  cfg.max_message_size = 512;
  EXPECT_TRUE(State::create(endpoint_id(0), PeerData{}, cfg, Rng(1)).has_value());
}

// Before a join, broadcasts, quits and messages leave no output and create no topic. A join
// without peers is silent too, but creates it.
TEST(ProtocolState, UnknownTopicsAndEmptyJoins) {
  Proto p;
  const auto t = topic_of(1);
  EXPECT_TRUE(p.in(Command{t, topic::BroadcastCmd{Bytes::copy(std::vector<uint8_t>{1}), BroadcastScope::Swarm}}).empty());
  EXPECT_TRUE(p.in(Command{t, topic::QuitCmd{}}).empty());
  EXPECT_TRUE(p.swarm(5, t, hyparview::Join{std::nullopt}).empty());
  EXPECT_EQ(p.metrics.msgs_ctrl_recv.load(), 1u);  // counted before the topic is looked up
  EXPECT_FALSE(p.state.has_topic(t));
  EXPECT_TRUE(p.in(Command{t, topic::JoinCmd{}}).empty());
  EXPECT_TRUE(p.state.has_topic(t));
  // Index 1 of the input variant and index 3 of the output variant, which ties the name tables to
  // the order of the alternatives.
  EXPECT_EQ(debug_name(InEvent(Command{t, topic::QuitCmd{}})), "Command");
  EXPECT_EQ(debug_name(OutEvent(DisconnectPeer{endpoint_id(1)})), "DisconnectPeer");
}

// Quitting with two neighbours must still send to them although the topic is already out of the
// map.
TEST(ProtocolState, QuitSaysFarewellAndDropsTheTopic) {
  Proto p;
  const auto t = topic_of(1);
  p.in(Command{t, topic::JoinCmd{}});
  p.neighbour(1, t);
  p.neighbour(2, t);
  auto out = p.in(Command{t, topic::QuitCmd{}});
  EXPECT_FALSE(p.state.has_topic(t));
  auto sends = st_only<SendMessage>(out);
  // Two messages for each of the two neighbours; the second in order is a Disconnect.
  ASSERT_EQ(sends.size(), 4u);
  for (const auto& s : sends) EXPECT_EQ(s.message.topic, t);
  EXPECT_EQ(sends[1].message.message, topic::Message{hyparview::Message(hyparview::Disconnect{false, false})});
  // No other topic exists, so both connections are released.
  EXPECT_EQ(st_only<DisconnectPeer>(out).size(), 2u);
  // Leaving by choice is not reported as losing neighbours.
  EXPECT_TRUE(st_only<EmitEvent>(out).empty());
}

TEST(ProtocolState, ConnectionStaysWhileAnotherTopicNeedsThePeer) {
  // Deliberate change: one topic dropping a peer does not drop the connection that another topic still uses.
  Proto p;
  const auto a = topic_of(1), b = topic_of(2);
  p.in(Command{a, topic::JoinCmd{}});
  p.in(Command{b, topic::JoinCmd{}});
  // The same peer is active on both topics, so each view alone is enough to keep the connection.
  p.neighbour(7, a);
  p.neighbour(7, b);
  auto out = p.swarm(7, a, hyparview::Disconnect{true, false});
  // Topic a has dropped the peer, but it is still active on b, so the request is held back and the
  // entry stays.
  EXPECT_TRUE(st_only<DisconnectPeer>(out).empty());
  EXPECT_TRUE(p.state.tracks_peer(endpoint_id(7)));
  out = p.swarm(7, b, hyparview::Disconnect{true, false});
  // With b gone as well, exactly one DisconnectPeer comes out and the peer is forgotten.
  EXPECT_EQ(st_only<DisconnectPeer>(out), (std::vector<DisconnectPeer>{{endpoint_id(7)}}));
  EXPECT_FALSE(p.state.tracks_peer(endpoint_id(7)));
}

// The broadcast half hears of the loss twice, once directly and once through the membership event,
// yet the application and the counter must see it once.
TEST(ProtocolState, LostPeerGoesDownOnceInTheCounts) {
  Proto p;
  const auto t = topic_of(1);
  p.in(Command{t, topic::JoinCmd{}});
  p.neighbour(1, t);
  EXPECT_EQ(p.metrics.neighbor_up.load(), 1u);
  // Shows that the NeighborUp event reached the broadcast half within the same input.
  ASSERT_TRUE(p.state.topic(t)->broadcast().eager_peers().contains(endpoint_id(1)));
  auto out = p.in(PeerDisconnected{endpoint_id(1)});
  EXPECT_EQ(p.metrics.neighbor_down.load(), 1u);
  EXPECT_EQ(st_only<EmitEvent>(out), (std::vector<EmitEvent>{{t, topic::NeighborDown{endpoint_id(1)}}}));
  EXPECT_FALSE(p.state.topic(t)->broadcast().eager_peers().contains(endpoint_id(1)));
}

TEST(ProtocolState, MetricsCountTheTopicIdAndTheMessage) {
  Proto p;
  const auto t = topic_of(1);
  p.in(Command{t, topic::JoinCmd{}});
  const std::vector<uint8_t> abc{'a', 'b', 'c'};
  // The id is computed from the content and the sender is not a neighbour; the message is still
  // delivered.
  auto g = plumtree::Gossip{MessageId::of_content(abc), Bytes::copy(abc), plumtree::DeliveryScope::swarm(0)};
  auto out = p.recv(4, t, topic::Message{plumtree::Message(g)});
  EXPECT_EQ(p.metrics.msgs_data_recv.load(), 1u);
  // 32 bytes of topic id plus 40 for the encoded message with its three bytes of content.
  EXPECT_EQ(p.metrics.msgs_data_recv_size.load(), 72u);
  auto events = st_only<EmitEvent>(out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<topic::Received>(events[0].event).event.content, Bytes::copy(abc));
  p.neighbour(1, t);
  const uint64_t sent = p.metrics.msgs_ctrl_sent.load();
  EXPECT_GE(sent, 1u);  // the answer to the join
  // With a single message sent this is 1 * 32 + 5 = 37.
  EXPECT_EQ(p.metrics.msgs_ctrl_sent_size.load(), sent * 32 + 5);  // one Neighbor carrying the empty own data
}

// A timer must name the topic that asked for it, and so must any timer scheduled when it expires.
TEST(ProtocolState, TimersComeBackToTheirTopic) {
  Proto p;
  const auto t = topic_of(9);
  p.in(Command{t, topic::JoinCmd{}});
  auto out = p.swarm(1, t, hyparview::Join{std::nullopt});
  auto timers = st_only<ScheduleTimer>(out);
  ASSERT_FALSE(timers.empty());
  for (const auto& timer : timers) {
    EXPECT_EQ(timer.timer.topic, t);
    // Returned unchanged, as a driver would do; the clock is not moved because the timer alone
    // identifies what expired.
    auto again = p.in(TimerExpired{timer.timer});
    for (const auto& o : st_only<ScheduleTimer>(again)) EXPECT_EQ(o.timer.topic, t);
  }
}

// Finds the exact content limit under the default maximum of 4096: 4056 bytes are refused and 4055
// pass, leaving 41 bytes for everything else.
TEST(ProtocolState, OversizeBroadcastIsRefused) {
  Proto p;
  const auto t = topic_of(1);
  p.in(Command{t, topic::JoinCmd{}});
  auto r = p.state.handle(Command{t, topic::BroadcastCmd{Bytes(std::vector<uint8_t>(4056, 0)), BroadcastScope::Swarm}},
                          p.now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BroadcastError::TooLarge);
  // The refusal leaves the topic usable: the same state accepts the next broadcast.
  r = p.state.handle(Command{t, topic::BroadcastCmd{Bytes(std::vector<uint8_t>(4055, 0)), BroadcastScope::Swarm}},
                     p.now);
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace pemu_gossip::proto::state
