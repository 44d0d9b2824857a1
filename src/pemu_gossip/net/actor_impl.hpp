// The gossip actor's state and its handlers, shared by the files that define them: actor.cpp (the task, its
// select loop and the subscriptions) and actor_peers.cpp (feeding the protocol state, the peers, dials and
// connections). Private to the network layer.
#pragma once

#include <deque>
#include <map>
#include <queue>
#include <set>
#include <unordered_map>

#include "base/async/broadcast.hpp"
#include "base/async/join_set.hpp"
#include "base/async/merge.hpp"
#include "base/log.hpp"
#include "pemu_gossip/net/actor.hpp"

namespace pemu_gossip::net::actor_impl {

namespace async = base::async;
namespace state = proto::state;
namespace topic = proto::topic;
using pemu_base::EndpointAddr;

// Keeps what the gossip actor remembers between events: topics with their subscribers, peers with
// their send queues, a timer heap, and the task sets for dials, connections and forwarders. Inputs
// enter the protocol state through feed(), which hands its outputs to the on_out() overloads.
// Those may send, schedule timers or leave follow-up work in deferred_ and quit_queue_.
// finish_handling() then drains both queues, so follow-up inputs are not fed while an earlier
// input's outputs are still being walked.
const std::shared_ptr<spdlog::logger>& actor_log();

inline std::string short_id(const PublicKey& k) { return std::string(k.fmt_short().view()); }

using DialResult = std::expected<pemu::Connection, base::AnyError>;

struct TopicState {
  async::BroadcastSender<topic::Event> event_tx;
  std::set<std::uint64_t> command_keys;
  std::set<PublicKey> neighbors;

  TopicState() {
    auto [tx, rx] = async::broadcast<topic::Event>(kTopicEventCapacity);
    event_tx = std::move(tx);
  }
  // A topic stays while a command stream or an event receiver is left. With both gone, the next
  // emitted event queues it for leaving.
  bool still_needed() const { return !command_keys.empty() || event_tx.receiver_count() > 0; }
};

// Works in two modes. Until connected is set, messages wait in queue and queued_bytes sums their
// sizes; afterwards they go to sender and the sum is kept in shared->bytes. Assigning a default
// value returns the peer to the first mode.
struct PeerState {
  bool connected = false;
  // Queued: the messages waiting for the dial, and their bytes.
  std::deque<state::Message> queue;
  std::size_t queued_bytes = 0;
  // Connected: the active connection's queue, the connection, and the peer's earlier connections still running.
  async::Sender<state::Message> sender;
  std::shared_ptr<SendQueueShared> shared;
  std::optional<pemu::Connection> active;
  // Stable id of active. A finished connection task is compared with it to tell the loss of the
  // peer from the end of an earlier connection.
  std::uint64_t active_conn = 0;
  std::vector<std::uint64_t> older_conns;
};

struct TimerEntry {
  async::TimePoint deadline;
  std::uint64_t seq;
  state::Timer timer;
  // Reversed by std::greater in timers_, this puts the earliest deadline on top; seq breaks ties,
  // so timers due at the same moment fire in the order they were scheduled.
  bool operator>(const TimerEntry& o) const { return std::tie(deadline, seq) > std::tie(o.deadline, o.seq); }
};

using ConnResult = std::expected<void, ConnectionLoopError>;

class Actor {
 public:
  explicit Actor(ActorInit init);
  asio::awaitable<void> run();

 private:
  // Protocol time counts from start_, whereas the deadlines in timers_ are absolute points of
  // clock_.
  proto::Instant now() const { return std::chrono::duration_cast<proto::Instant>(clock_.now() - start_); }

  void setup();
  asio::awaitable<bool> event_loop(std::uint64_t i);

  // ---- protocol state ----

  void fire_timers();
  void handle_in_event(state::InEvent in);

  // Feeds the inputs that handling the outputs queued (a peer's loss), then leaves the queued topics.
  void finish_handling();
  void feed(state::InEvent in, proto::Instant n);
  void on_out(state::SendMessage& o, proto::Instant);
  void on_out(state::EmitEvent& o, proto::Instant);
  void on_out(state::ScheduleTimer& o, proto::Instant);
  void on_out(state::DisconnectPeer& o, proto::Instant);
  void on_out(state::PeerDataLearned& o, proto::Instant);
  void handle_addr_update(const EndpointAddr& addr);

  // ---- topics and subscriptions ----

  void handle_rpc_msg(api::RpcMessage msg);
  void handle_command(std::uint64_t key, std::optional<api::Command> cmd);
  void handle_forwarder_finished(async::JoinNext<void>& done);
  void process_quit_queue();

  // ---- peers ----

  void drop_overflowed(const PublicKey& peer, PeerState& p, std::size_t bytes);
  void send_to_peer(const PublicKey& peer, state::Message msg);
  void queue_dial(const PublicKey& peer);
  void handle_dial_finished(async::JoinNext<DialResult> done);
  void handle_connection(const PublicKey& peer, ConnectionOrigin origin, pemu::Connection conn);
  void handle_connection_task_finished(async::JoinNext<ConnResult> done);

  state::State state_;
  GossipNet net_;
  pemu::quic::Bytes alpn_;
  async::Clock& clock_;
  async::RuntimeHandle rt_;
  async::TimePoint start_;
  async::Receiver<api::RpcMessage> to_actor_rx_;
  async::Receiver<LocalActorMessage> control_rx_;
  async::Sender<state::InEvent> in_event_tx_;
  async::Receiver<state::InEvent> in_event_rx_;
  async::Receiver<EndpointAddr> addr_rx_;
  bool addr_open_ = true;
  std::shared_ptr<Metrics> metrics_;
  GossipAddressLookup lookup_;
  ActorOptions options_;

  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  std::uint64_t timer_seq_ = 0;
  std::map<TopicId, TopicState> topics_;
  std::unordered_map<PublicKey, PeerState> peers_;
  async::StreamMerge<std::uint64_t, api::Command> command_rx_;
  std::map<std::uint64_t, TopicId> command_topics_;
  std::uint64_t next_key_ = 0;
  // Can hold a topic twice, since each event emitted while nobody needs the topic adds it again.
  std::deque<TopicId> quit_queue_;
  std::deque<state::InEvent> deferred_;

  // Peers with a dial running. Separate from peers_, so a peer whose entry was erased during its
  // dial is not dialed a second time.
  std::set<PublicKey> in_flight_;
  async::JoinSet<DialResult> dial_tasks_;
  std::map<async::TaskId, PublicKey> dial_peers_;
  async::JoinSet<ConnResult> conn_tasks_;
  // Holds the connection until its task is joined, so it can still be closed and identified if the
  // task ended abnormally.
  std::map<async::TaskId, std::pair<PublicKey, pemu::Connection>> conn_info_;
  async::JoinSet<void> forwarders_;
  std::map<async::TaskId, TopicId> forwarder_topics_;
  async::JoinSet<void> aux_;
};

}  // namespace pemu_gossip::net::actor_impl
