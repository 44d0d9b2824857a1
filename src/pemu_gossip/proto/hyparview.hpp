// Membership views of one topic: a small active view of connected neighbours and a larger passive view of
// known peers in reserve, kept by joins on random walks, periodic shuffles and refills from the passive view.
// Sans-I/O: one input in, outputs appended to a queue.
#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "pemu_gossip/proto/message.hpp"
#include "pemu_gossip/proto/util.hpp"

namespace pemu_gossip::proto::hyparview {

struct MembershipConfig {
  Duration shuffle_period = std::chrono::seconds(60);
  Duration neighbor_reply_timeout = std::chrono::milliseconds(500);
  size_t active_capacity = 5;
  size_t passive_capacity = 30;
  size_t shuffle_active_count = 3;
  size_t shuffle_passive_count = 4;
  uint16_t active_walk_length = 6;
  uint16_t passive_walk_length = 3;
  uint16_t shuffle_walk_length = 6;
};

struct DoShuffle {
  friend bool operator==(const DoShuffle&, const DoShuffle&) = default;
};
struct PendingNeighborRequest {
  PublicKey peer;
  friend bool operator==(const PendingNeighborRequest&, const PendingNeighborRequest&) = default;
};
using Timer = std::variant<DoShuffle, PendingNeighborRequest>;

struct NeighborUp {
  PublicKey peer;
  friend bool operator==(const NeighborUp&, const NeighborUp&) = default;
};
struct NeighborDown {
  PublicKey peer;
  friend bool operator==(const NeighborDown&, const NeighborDown&) = default;
};
using Event = std::variant<NeighborUp, NeighborDown>;

// Inputs.
struct RecvMessage {
  PublicKey from;
  Message message;
};
struct TimerExpired {
  Timer timer;
};
struct PeerDisconnected {
  PublicKey peer;
};
struct SendJoin {
  PublicKey peer;
};
struct UpdatePeerData {
  PeerData data;
};
struct Quit {};
using InEvent = std::variant<RecvMessage, TimerExpired, PeerDisconnected, SendJoin, UpdatePeerData, Quit>;

// Outputs.
struct SendMessage {
  PublicKey to;
  Message message;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};
struct ScheduleTimer {
  Duration after;
  Timer timer;
  friend bool operator==(const ScheduleTimer&, const ScheduleTimer&) = default;
};
struct DisconnectPeer {
  PublicKey peer;
  friend bool operator==(const DisconnectPeer&, const DisconnectPeer&) = default;
};
struct EmitEvent {
  Event event;
  friend bool operator==(const EmitEvent&, const EmitEvent&) = default;
};
struct PeerDataLearned {
  PublicKey peer;
  PeerData data;
  friend bool operator==(const PeerDataLearned&, const PeerDataLearned&) = default;
};
using OutEvent = std::variant<SendMessage, ScheduleTimer, DisconnectPeer, EmitEvent, PeerDataLearned>;

enum class RemovalKind { ConnectionClosed, DisconnectReceived, Random };
struct RemovalReason {
  RemovalKind kind;
  bool is_alive = false;  // DisconnectReceived only
  std::string debug() const;
};

class State {
 public:
  // max_message_size: the frame limit; the samples we send are trimmed to stay below it.
  State(PublicKey me, std::optional<PeerData> own_data, MembershipConfig config, Rng rng,
        size_t max_message_size = 4096);

  void handle(InEvent in, std::vector<OutEvent>& out);

  const PublicKey& me() const { return me_; }
  const IndexSet<PublicKey>& active_view() const { return active_; }
  const IndexSet<PublicKey>& passive_view() const { return passive_; }
  const std::unordered_set<PublicKey>& requested_neighbors() const { return requested_; }
  bool is_active(const PublicKey& p) const { return active_.contains(p); }
  bool is_requested(const PublicKey& p) const { return requested_.contains(p); }
  size_t known_data_size() const { return known_data_.size(); }
  const PeerData* known_data(const PublicKey& p) const;
  const MembershipConfig& config() const { return config_; }

 private:
  using Out = std::vector<OutEvent>;
  void on_message(const PublicKey& from, Message m, Out& out);
  bool add_active(PeerInfo info, Priority priority, bool reply, Out& out);
  void add_active_unchecked(const PublicKey& peer, Priority priority, bool reply, Out& out);
  void add_passive(const PublicKey& peer, std::optional<PeerData> data, Out& out);
  void remove_active(const PublicKey& peer, RemovalReason reason, Out& out);
  std::optional<PublicKey> remove_active_by_index(size_t index, RemovalReason reason, Out& out);
  void refill_active_from_passive(const std::vector<PublicKey>& skip, Out& out);
  void send_shuffle_reply(const PublicKey& to, size_t count, Out& out);
  void insert_peer_info(const PeerInfo& info, Out& out);
  PeerInfo peer_info(const PublicKey& peer) const;
  void send(const PublicKey& to, Message m, Out& out);
  void on_shuffle_timer(Out& out);
  void forget_unneeded_data();

  PublicKey me_;
  std::optional<PeerData> own_data_;
  MembershipConfig config_;
  Rng rng_;
  size_t max_message_size_;
  IndexSet<PublicKey> active_;
  IndexSet<PublicKey> passive_;
  std::unordered_set<PublicKey> requested_;
  // Contacts we sent a join to that have not answered it (nor said farewell): they hold us as a neighbour from
  // the moment the join arrives, so a quit says farewell to them too.
  std::unordered_set<PublicKey> joined_;
  std::unordered_map<PublicKey, PeerData> known_data_;
  std::unordered_set<PublicKey> parted_alive_;
  bool shuffle_started_ = false;
};

}  // namespace pemu_gossip::proto::hyparview
