// Topic state (the membership views and the broadcast tree of one topic) and the protocol state (all topics of
// the node, their outputs addressed to topics, which connections are still needed, message metrics). Sans-I/O:
// one input and the current time in, the outputs it caused out, in order.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pemu_gossip/proto/hyparview.hpp"
#include "pemu_gossip/proto/message.hpp"
#include "pemu_gossip/proto/plumtree.hpp"

namespace pemu_gossip::proto {

// One configuration serves every topic of the node; each new topic state is built from it.
struct GossipConfig {
  hyparview::MembershipConfig membership;
  plumtree::BroadcastConfig broadcast;
  // Limit given to both halves of a topic. Broadcast content must stay below it to leave room for
  // the rest of the message: with 4096, 4055 bytes are accepted and 4056 are refused.
  size_t max_message_size = 4096;
};
// Smallest accepted max_message_size, checked when the node state and each topic state are
// created.
inline constexpr size_t kMinMaxMessageSize = 512;

// "max_message_size must be at least 512"
struct ConfigError {
  std::string message() const;
};

// How far a broadcast should go; topic::State::handle maps it to the broadcast half's delivery
// kind.
enum class BroadcastScope { Swarm, Neighbors };
using plumtree::BroadcastError;

namespace topic {

// Peers to contact for the topic. The list may be empty: the node then enters the topic and waits
// for others to reach it.
struct JoinCmd {
  std::vector<PublicKey> peers;
};
struct BroadcastCmd {
  Bytes content;
  BroadcastScope scope = BroadcastScope::Swarm;
};
// Leaves the topic. The protocol state removes the topic before running this, so its outputs are
// the last ones from that state.
struct QuitCmd {};
using Command = std::variant<JoinCmd, BroadcastCmd, QuitCmd>;

// Index 0: a membership timer, 1: a broadcast timer.
using Timer = std::variant<hyparview::Timer, plumtree::Timer>;

// Reported to the application and also replayed into the broadcast half, which keeps its peers in
// step with the membership.
struct NeighborUp {
  PublicKey peer;
  friend bool operator==(const NeighborUp&, const NeighborUp&) = default;
};
struct NeighborDown {
  PublicKey peer;
  friend bool operator==(const NeighborDown&, const NeighborDown&) = default;
};
struct Received {
  plumtree::GossipEvent event;
  friend bool operator==(const Received&, const Received&) = default;
};
using Event = std::variant<NeighborUp, NeighborDown, Received>;

struct RecvMessage {
  PublicKey from;
  Message message;
};
struct CommandIn {
  Command command;
};
// Hands back a timer from an earlier ScheduleTimer; the alternative it holds decides which half
// receives it.
struct TimerExpired {
  Timer timer;
};
// The connection to the peer is gone. Both halves are told.
struct PeerDisconnected {
  PublicKey peer;
};
struct UpdatePeerData {
  PeerData data;
};
using InEvent = std::variant<RecvMessage, CommandIn, TimerExpired, PeerDisconnected, UpdatePeerData>;

struct SendMessage {
  PublicKey to;
  Message message;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};
struct EmitEvent {
  Event event;
  friend bool operator==(const EmitEvent&, const EmitEvent&) = default;
};
// Asks the caller to return the timer as TimerExpired once the delay has passed. The delay is
// relative to the time given with the input.
struct ScheduleTimer {
  Duration after;
  Timer timer;
  friend bool operator==(const ScheduleTimer&, const ScheduleTimer&) = default;
};
// This topic no longer needs the peer. It is a request only: the protocol state passes it on when
// no other topic needs the connection.
struct DisconnectPeer {
  PublicKey peer;
  friend bool operator==(const DisconnectPeer&, const DisconnectPeer&) = default;
};
struct PeerDataLearned {
  PublicKey peer;
  PeerData data;
  friend bool operator==(const PeerDataLearned&, const PeerDataLearned&) = default;
};
using OutEvent = std::variant<SendMessage, EmitEvent, ScheduleTimer, DisconnectPeer, PeerDataLearned>;

// Joins the two halves of one topic. Neither half calls the other; neighbour changes travel from
// membership to broadcast through queue_ inside handle.
class State {
 public:
  static std::expected<State, ConfigError> with_rng(PublicKey me, std::optional<PeerData> own_data,
                                                    const GossipConfig& config, Rng rng);
  // Fails only for a local broadcast above the content budget, with no output.
  std::expected<std::vector<OutEvent>, BroadcastError> handle(InEvent in, Instant now);

  const hyparview::State& membership() const { return swarm_; }
  const plumtree::State& broadcast() const { return gossip_; }

 private:
  // Private, so a state can be made only through with_rng and its size check.
  State(hyparview::State swarm, plumtree::State gossip) : swarm_(std::move(swarm)), gossip_(std::move(gossip)) {}
  void take_membership(std::vector<hyparview::OutEvent>& outs);
  // Appends to the given vector, which is not always queue_.
  void take_broadcast(std::vector<plumtree::OutEvent>& outs, std::vector<OutEvent>& into);

  hyparview::State swarm_;
  plumtree::State gossip_;
  // Outputs of the input being handled; empty between calls.
  std::vector<OutEvent> queue_;
};

}  // namespace topic

namespace state {

// A topic message with its address, as exchanged between nodes.
struct Message {
  TopicId topic;
  topic::Message message;
  friend bool operator==(const Message&, const Message&) = default;
};
// Carries the topic so that an expired timer finds its way back without any table of pending
// timers.
struct Timer {
  TopicId topic;
  topic::Timer timer;
  friend bool operator==(const Timer&, const Timer&) = default;
};

struct RecvMessage {
  PublicKey from;
  Message message;
};
struct Command {
  TopicId topic;
  topic::Command command;
};
struct TimerExpired {
  Timer timer;
};
// Has no topic because the connection is shared; it is passed to every topic.
struct PeerDisconnected {
  PublicKey peer;
};
struct UpdatePeerData {
  PeerData data;
};
using InEvent = std::variant<RecvMessage, Command, TimerExpired, PeerDisconnected, UpdatePeerData>;
// "RecvMessage", "Command", ...
std::string_view debug_name(const InEvent& in);

struct SendMessage {
  PublicKey to;
  Message message;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};
struct EmitEvent {
  TopicId topic;
  topic::Event event;
  friend bool operator==(const EmitEvent&, const EmitEvent&) = default;
};
struct ScheduleTimer {
  Duration after;
  Timer timer;
  friend bool operator==(const ScheduleTimer&, const ScheduleTimer&) = default;
};
// An instruction to close the shared connection, issued once no topic has the peer active or
// requested.
struct DisconnectPeer {
  PublicKey peer;
  friend bool operator==(const DisconnectPeer&, const DisconnectPeer&) = default;
};
struct PeerDataLearned {
  PublicKey peer;
  PeerData data;
  friend bool operator==(const PeerDataLearned&, const PeerDataLearned&) = default;
};
using OutEvent = std::variant<SendMessage, EmitEvent, ScheduleTimer, DisconnectPeer, PeerDataLearned>;
std::string_view debug_name(const OutEvent& out);

// Counters shared with the rest of the node; sizes count the topic id (32) and the encoded message.
struct Metrics {
  // A message counts as data or control according to is_data. Updates are relaxed, so a reader on
  // another thread may see a count before the matching size.
  std::atomic<uint64_t> msgs_ctrl_recv{0}, msgs_ctrl_recv_size{0}, msgs_data_recv{0}, msgs_data_recv_size{0};
  std::atomic<uint64_t> msgs_ctrl_sent{0}, msgs_ctrl_sent_size{0}, msgs_data_sent{0}, msgs_data_sent_size{0};
  // Totals over all topics: a peer that is a neighbour in two topics counts twice.
  std::atomic<uint64_t> neighbor_up{0}, neighbor_down{0};
};

// Owns all topics of the node and turns their outputs into addressed ones. It has no locking of
// its own; only the metrics are atomic.
class State {
 public:
  static std::expected<State, ConfigError> create(PublicKey me, PeerData own_data, GossipConfig config, Rng rng);

  // With no metrics given, counting is skipped and the outputs are the same.
  std::expected<std::vector<OutEvent>, BroadcastError> handle(InEvent in, Instant now, Metrics* metrics = nullptr);

  size_t max_message_size() const { return config_.max_message_size; }
  const PublicKey& me() const { return me_; }
  const topic::State* topic(const TopicId& id) const;
  bool has_topic(const TopicId& id) const { return topics_.contains(id); }
  const std::map<TopicId, topic::State>& topics() const { return topics_; }
  // True from the peer's first message on a joined topic until its DisconnectPeer is issued.
  bool tracks_peer(const PublicKey& p) const { return peer_topics_.contains(p); }

 private:
  State(PublicKey me, PeerData own_data, GossipConfig config, Rng rng)
      : me_(me), own_data_(std::move(own_data)), config_(std::move(config)), rng_(rng) {}
  void handle_out_event(const TopicId& topic, topic::OutEvent ev);
  bool needed_by_some_topic(const PublicKey& peer) const;

  PublicKey me_;
  // Current own peer data, used for topics joined from now on.
  PeerData own_data_;
  GossipConfig config_;
  // Used only to seed the generator of each new topic.
  Rng rng_;
  // Ordered by id, so inputs meant for all topics visit them in a repeatable order.
  std::map<TopicId, topic::State> topics_;
  // Topics on which each peer has sent something. An entry is required before a disconnect is
  // passed on, but its set does not decide whether the connection is needed.
  std::unordered_map<PublicKey, std::set<TopicId>> peer_topics_;
  std::vector<OutEvent> out_;
};

}  // namespace state

}  // namespace pemu_gossip::proto
