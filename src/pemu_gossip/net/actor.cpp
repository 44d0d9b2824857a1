// The gossip actor: one task that owns the protocol state, the peer table, the dials, the timers and the topic
// subscriptions, fed through one fixed-order select. It never waits on a peer: outgoing messages go into
// per-peer queues bounded in bytes, and a peer past its bound is dropped.
#include "pemu_gossip/net/actor.hpp"

#include <deque>
#include <map>
#include <queue>
#include <set>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "base/async/broadcast.hpp"
#include "base/async/cancel.hpp"
#include "base/async/join_set.hpp"
#include "base/async/merge.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu_gossip/net/addr_info.hpp"

namespace pemu_gossip::net {

namespace async = base::async;
namespace state = proto::state;
namespace topic = proto::topic;
using pemu_base::EndpointAddr;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_gossip::net");
  return l;
}

std::string short_id(const PublicKey& k) { return std::string(k.fmt_short().view()); }

api::Event to_api(const topic::Event& ev) {
  if (auto* up = std::get_if<topic::NeighborUp>(&ev)) return api::NeighborUp{up->peer};
  if (auto* down = std::get_if<topic::NeighborDown>(&ev)) return api::NeighborDown{down->peer};
  const auto& g = std::get<topic::Received>(ev).event;
  return api::Received{api::Message{g.content, g.scope, g.delivered_from}};
}

asio::awaitable<void> watch_subscriber(async::Sender<api::Event> tx, async::CancellationToken gone) {
  co_await tx.closed();
  gone.cancel();
}

// One subscription's forwarder: the topic's broadcast events to the subscriber's channel, waiting for room;
// Lagged when it fell behind. Ends when the topic's sender is gone or the subscriber is. A watcher task notices
// the subscriber going while the topic is quiet; between wake-ups the forwarder drains what is held.
asio::awaitable<void> topic_subscriber_loop(async::Sender<api::Event> tx, async::BroadcastReceiver<topic::Event> rx,
                                            async::RuntimeHandle rt) {
  async::CancellationToken gone;
  async::JoinSet<void> watcher(rt);
  watcher.spawn(watch_subscriber(tx, gone));
  for (;;) {
    auto ev = co_await async::select(async::cancelled(gone), async::recv(rx));
    if (ev.index() == 0) co_return;
    auto got = std::move(std::get<1>(ev));
    for (;;) {
      if (!got && !got.error().lagged()) co_return;
      api::Event out = got ? to_api(*got) : api::Event(api::Lagged{});
      auto direct = tx.try_send(std::move(out));
      if (!direct) {
        if (direct.error().closed()) co_return;
        auto sending = tx.send(std::move(direct.error().value));
        auto sent = co_await std::move(sending);
        if (!sent) co_return;
      }
      got = rx.try_recv();
      if (!got && got.error().kind() == async::BroadcastErrorKind::Empty) break;
    }
  }
}

asio::awaitable<void> pump_own_addr(std::shared_ptr<OwnAddrSource> src, async::Sender<EndpointAddr> tx) {
  for (;;) {
    auto a = co_await src->updated();
    if (!a) co_return;
    if (!tx.try_send(std::move(*a))) co_return;
  }
}

using DialResult = std::expected<pemu::Connection, base::AnyError>;

asio::awaitable<DialResult> dial(std::shared_ptr<const pemu::Dialer> d, PublicKey peer, pemu::quic::Bytes alpn) {
  auto connecting = d->connect(EndpointAddr(peer), std::move(alpn));
  co_return co_await std::move(connecting);
}

struct TopicState {
  async::BroadcastSender<topic::Event> event_tx;
  std::set<std::uint64_t> command_keys;
  std::set<PublicKey> neighbors;

  TopicState() {
    auto [tx, rx] = async::broadcast<topic::Event>(kTopicEventCapacity);
    event_tx = std::move(tx);
  }
  bool still_needed() const { return !command_keys.empty() || event_tx.receiver_count() > 0; }
};

struct PeerState {
  bool connected = false;
  // Queued: the messages waiting for the dial, and their bytes.
  std::deque<state::Message> queue;
  std::size_t queued_bytes = 0;
  // Connected: the active connection's queue, the connection, and the peer's earlier connections still running.
  async::Sender<state::Message> sender;
  std::shared_ptr<SendQueueShared> shared;
  std::optional<pemu::Connection> active;
  std::uint64_t active_conn = 0;
  std::vector<std::uint64_t> older_conns;
};

struct TimerEntry {
  async::TimePoint deadline;
  std::uint64_t seq;
  state::Timer timer;
  bool operator>(const TimerEntry& o) const { return std::tie(deadline, seq) > std::tie(o.deadline, o.seq); }
};

using ConnResult = std::expected<void, ConnectionLoopError>;

class Actor {
 public:
  explicit Actor(ActorInit init)
      : state_(std::move(init.state)),
        net_(std::move(init.net)),
        alpn_(std::move(init.alpn)),
        clock_(init.clock ? *init.clock : async::steady_clock()),
        rt_(init.rt),
        start_(clock_.now()),
        to_actor_rx_(std::move(init.to_actor_rx)),
        control_rx_(std::move(init.control_rx)),
        metrics_(std::move(init.metrics)),
        lookup_(std::move(init.lookup)),
        options_(init.options),
        dial_tasks_(rt_),
        conn_tasks_(rt_),
        forwarders_(rt_),
        aux_(rt_) {
    auto [tx, rx] = async::channel<state::InEvent>(kInEventCapacity);
    in_event_tx_ = std::move(tx);
    in_event_rx_ = std::move(rx);
  }

  asio::awaitable<void> run() {
    setup();
    for (std::uint64_t i = 0;; ++i) {
      bool go_on = co_await event_loop(i);
      if (!go_on) break;
    }
  }

 private:
  proto::Instant now() const { return std::chrono::duration_cast<proto::Instant>(clock_.now() - start_); }

  void setup() {
    auto [tx, rx] = async::unbounded_channel<EndpointAddr>();
    addr_rx_ = std::move(rx);
    if (net_.own_addr) {
      handle_addr_update(net_.own_addr->current());
      aux_.spawn(pump_own_addr(net_.own_addr, std::move(tx)));
    } else {
      addr_open_ = false;
    }
  }

  asio::awaitable<bool> event_loop(std::uint64_t i) {
    metrics_->actor_tick_main.fetch_add(1, std::memory_order_relaxed);
    auto selecting = async::select(
        async::recv(control_rx_), async::recv(to_actor_rx_), async::when(!command_rx_.empty(), async::next(command_rx_)),
        async::when(addr_open_, async::recv(addr_rx_)), async::when(!dial_tasks_.empty(), async::join_next(dial_tasks_)),
        async::recv(in_event_rx_), async::when(!conn_tasks_.empty(), async::join_next(conn_tasks_)),
        async::when(!forwarders_.empty(), async::join_next(forwarders_)));
    using Ev = decltype(selecting)::value_type;
    std::optional<Ev> ev;
    if (timers_.empty()) {
      ev = co_await std::move(selecting);
    } else {
      auto timed = co_await async::timeout_at(clock_, timers_.top().deadline, std::move(selecting));
      if (timed) ev = std::move(*timed);
    }
    if (!ev) {
      log()->trace("tick: timers i={}", i);
      metrics_->actor_tick_timers.fetch_add(1, std::memory_order_relaxed);
      fire_timers();
      co_return true;
    }
    switch (ev->index()) {
      case 0: {
        auto& msg = std::get<0>(*ev);
        if (!msg) {
          log()->debug("all gossip handles dropped, stop gossip actor");
          co_return false;
        }
        if (auto* in = std::get_if<IncomingConnection>(&*msg)) {
          handle_connection(in->conn.remote_id(), ConnectionOrigin::Accept, std::move(in->conn));
          co_return true;
        }
        log()->debug("received shutdown message, quit all topics");
        for (const auto& [t, _] : topics_) quit_queue_.push_back(t);
        process_quit_queue();
        log()->debug("all topics quit, stop gossip actor");
        (void)std::get<Shutdown>(*msg).reply.send(std::monostate{});
        co_return false;
      }
      case 1: {
        log()->trace("tick: to_actor_rx i={}", i);
        metrics_->actor_tick_rx.fetch_add(1, std::memory_order_relaxed);
        auto& msg = std::get<1>(*ev);
        if (!msg) {
          log()->debug("all gossip handles dropped, stop gossip actor");
          co_return false;
        }
        handle_rpc_msg(std::move(*msg));
        co_return true;
      }
      case 2: {
        log()->trace("tick: command_rx i={}", i);
        auto& k = std::get<2>(*ev);
        handle_command(k.key, std::move(k.item));
        co_return true;
      }
      case 3: {
        auto& a = std::get<3>(*ev);
        if (!a) {
          addr_open_ = false;
          co_return true;
        }
        log()->trace("tick: new_address i={}", i);
        metrics_->actor_tick_endpoint.fetch_add(1, std::memory_order_relaxed);
        handle_addr_update(*a);
        co_return true;
      }
      case 4: {
        log()->trace("tick: dialer i={}", i);
        handle_dial_finished(std::move(std::get<4>(*ev)));
        co_return true;
      }
      case 5: {
        log()->trace("tick: in_event_rx i={}", i);
        metrics_->actor_tick_in_event_rx.fetch_add(1, std::memory_order_relaxed);
        auto& in = std::get<5>(*ev);
        if (in) handle_in_event(std::move(*in));
        co_return true;
      }
      case 6: {
        log()->trace("tick: connection_tasks i={}", i);
        handle_connection_task_finished(std::move(std::get<6>(*ev)));
        co_return true;
      }
      case 7: {
        handle_forwarder_finished(std::get<7>(*ev));
        co_return true;
      }
    }
    co_return true;
  }

  // ---- protocol state ----

  void fire_timers() {
    const auto t = clock_.now();
    const auto n = now();
    while (!timers_.empty() && timers_.top().deadline <= t) {
      auto e = timers_.top();
      timers_.pop();
      feed(state::TimerExpired{std::move(e.timer)}, n);
    }
    finish_handling();
  }

  void handle_in_event(state::InEvent in) {
    feed(std::move(in), now());
    finish_handling();
  }

  // Feeds the inputs that handling the outputs queued (a peer's loss), then leaves the queued topics.
  void finish_handling() {
    while (!deferred_.empty()) {
      auto in = std::move(deferred_.front());
      deferred_.pop_front();
      feed(std::move(in), now());
    }
    process_quit_queue();
  }

  void feed(state::InEvent in, proto::Instant n) {
    if (std::holds_alternative<state::TimerExpired>(in))
      log()->trace("handle in_event event={}", state::debug_name(in));
    else
      log()->debug("handle in_event event={}", state::debug_name(in));
    auto outs = state_.handle(std::move(in), n, metrics_.get());
    if (!outs) {
      log()->warn("broadcast refused: message too large");
      return;
    }
    for (auto& out : *outs) {
      if (std::holds_alternative<state::ScheduleTimer>(out))
        log()->trace("handle out_event event={}", state::debug_name(out));
      else
        log()->debug("handle out_event event={}", state::debug_name(out));
      std::visit([&](auto& o) { on_out(o, n); }, out);
    }
  }

  void on_out(state::SendMessage& o, proto::Instant) { send_to_peer(o.to, std::move(o.message)); }

  void on_out(state::EmitEvent& o, proto::Instant) {
    auto it = topics_.find(o.topic);
    if (it == topics_.end()) {
      log()->warn("gossip state emitted event for unknown topic topic_id={}", topic_short(o.topic));
      return;
    }
    auto& ts = it->second;
    if (auto* up = std::get_if<topic::NeighborUp>(&o.event)) ts.neighbors.insert(up->peer);
    if (auto* down = std::get_if<topic::NeighborDown>(&o.event)) ts.neighbors.erase(down->peer);
    (void)ts.event_tx.send(o.event);
    if (!ts.still_needed()) quit_queue_.push_back(o.topic);
  }

  void on_out(state::ScheduleTimer& o, proto::Instant) {
    timers_.push(TimerEntry{clock_.now() + o.after, timer_seq_++, std::move(o.timer)});
  }

  void on_out(state::DisconnectPeer& o, proto::Instant) {
    log()->debug("gossip state indicates disconnect: drop peer peer={}", short_id(o.peer));
    auto it = peers_.find(o.peer);
    if (it == peers_.end()) return;
    if (it->second.connected) {
      if (it->second.shared) it->second.shared->peer_dropped.store(true);
      it->second.sender.reset();
    }
    peers_.erase(it);
  }

  void on_out(state::PeerDataLearned& o, proto::Instant) {
    auto info = decode_peer_data(o.data.bytes.span());
    if (!info) {
      log()->warn("Failed to decode {} from {}: {}", o.data.debug(), o.peer.to_string(), info.error().to_string());
      return;
    }
    log()->debug("add known addrs: {} peer={}", info->debug(), short_id(o.peer));
    lookup_.add(info->to_endpoint_addr(o.peer));
  }

  void handle_addr_update(const EndpointAddr& addr) {
    auto data = encode_peer_data(AddrInfo::from_endpoint_addr(addr));
    handle_in_event(state::UpdatePeerData{std::move(data)});
  }

  // ---- topics and subscriptions ----

  void handle_rpc_msg(api::RpcMessage msg) {
    log()->trace("handle to_actor  Join {{ topic_id: {}, bootstrap: {} }}", msg.join.topic_id.debug(),
                 msg.join.bootstrap.size());
    const auto topic_id = msg.join.topic_id;
    auto& ts = topics_[topic_id];
    bool gone = false;
    for (const auto& n : ts.neighbors) {
      auto r = msg.events.try_send(api::NeighborUp{n});
      if (!r && msg.events.is_closed()) {
        gone = true;
        break;
      }
    }
    if (!gone) {
      auto id = forwarders_.spawn(topic_subscriber_loop(std::move(msg.events), ts.event_tx.subscribe(), rt_));
      forwarder_topics_.emplace(id, topic_id);
    }
    const std::uint64_t key = next_key_++;
    command_topics_.emplace(key, topic_id);
    command_rx_.insert(key, std::move(msg.commands));
    ts.command_keys.insert(key);
    std::vector<PublicKey> bootstrap(msg.join.bootstrap.begin(), msg.join.bootstrap.end());
    handle_in_event(state::Command{topic_id, topic::JoinCmd{std::move(bootstrap)}});
  }

  void handle_command(std::uint64_t key, std::optional<api::Command> cmd) {
    auto kt = command_topics_.find(key);
    if (kt == command_topics_.end()) return;
    const TopicId topic_id = kt->second;
    if (!cmd) command_topics_.erase(kt);
    log()->debug("handle command topic={} key={}", topic_short(topic_id), key);
    auto it = topics_.find(topic_id);
    if (it == topics_.end()) {
      log()->warn("received command for unknown topic");
      return;
    }
    if (!cmd) {
      it->second.command_keys.erase(key);
      if (!it->second.still_needed()) {
        quit_queue_.push_back(topic_id);
        process_quit_queue();
      }
      return;
    }
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, api::command::Broadcast>)
            handle_in_event(state::Command{topic_id, topic::BroadcastCmd{c.content, proto::BroadcastScope::Swarm}});
          else if constexpr (std::is_same_v<C, api::command::BroadcastNeighbors>)
            handle_in_event(state::Command{topic_id, topic::BroadcastCmd{c.content, proto::BroadcastScope::Neighbors}});
          else
            handle_in_event(state::Command{topic_id, topic::JoinCmd{c.peers}});
        },
        *cmd);
  }

  void handle_forwarder_finished(async::JoinNext<void>& done) {
    if (!done.result && done.result.error().failed())
      log()->error("topic event forwarder failed: {}", done.result.error().to_string());
    auto ft = forwarder_topics_.find(done.id);
    if (ft == forwarder_topics_.end()) return;
    const TopicId topic_id = ft->second;
    forwarder_topics_.erase(ft);
    auto it = topics_.find(topic_id);
    if (it != topics_.end() && !it->second.still_needed()) {
      quit_queue_.push_back(topic_id);
      process_quit_queue();
    }
  }

  void process_quit_queue() {
    while (!quit_queue_.empty()) {
      const TopicId t = quit_queue_.front();
      quit_queue_.pop_front();
      feed(state::Command{t, topic::QuitCmd{}}, now());
      if (topics_.erase(t) > 0) log()->debug("publishers and subscribers gone; unsubscribing topic_id={}", topic_short(t));
      while (!deferred_.empty()) {
        auto in = std::move(deferred_.front());
        deferred_.pop_front();
        feed(std::move(in), now());
      }
    }
  }

  // ---- peers ----

  void drop_overflowed(const PublicKey& peer, PeerState& p, std::size_t bytes) {
    metrics_->peers_overflowed.fetch_add(1, std::memory_order_relaxed);
    log()->warn("peer {} holds more than {} outgoing bytes ({}): disconnecting", short_id(peer),
                options_.max_queued_bytes, bytes);
    if (p.connected) {
      // The connection task's end reports the loss of the peer (its active connection).
      static constexpr std::string_view reason = "send queue full";
      p.active->close(kCloseQueueFull, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
      p.sender.reset();
      return;
    }
    peers_.erase(peer);
    deferred_.push_back(state::PeerDisconnected{peer});
  }

  void send_to_peer(const PublicKey& peer, state::Message msg) {
    auto [it, created] = peers_.try_emplace(peer);
    auto& p = it->second;
    const std::size_t size = queued_size(msg);
    if (p.connected) {
      if (!p.sender) {
        log()->warn("failed to send: connection task send loop terminated peer={}", short_id(peer));
        return;
      }
      const std::size_t queued = p.shared->bytes.load(std::memory_order_relaxed);
      if (queued + size > options_.max_queued_bytes) {
        drop_overflowed(peer, p, queued + size);
        return;
      }
      p.shared->bytes.fetch_add(size, std::memory_order_relaxed);
      if (!p.sender.try_send(std::move(msg))) {
        p.shared->bytes.fetch_sub(size, std::memory_order_relaxed);
        log()->warn("failed to send: connection task send loop terminated peer={}", short_id(peer));
      }
      return;
    }
    if (p.queued_bytes + size > options_.max_queued_bytes) {
      drop_overflowed(peer, p, p.queued_bytes + size);
      return;
    }
    if (p.queue.empty() && !in_flight_.contains(peer)) {
      log()->debug("start to dial peer={}", short_id(peer));
      queue_dial(peer);
    }
    p.queue.push_back(std::move(msg));
    p.queued_bytes += size;
  }

  void queue_dial(const PublicKey& peer) {
    if (in_flight_.contains(peer) || !net_.dialer) return;
    in_flight_.insert(peer);
    auto id = dial_tasks_.spawn(dial(net_.dialer, peer, alpn_));
    dial_peers_.emplace(id, peer);
  }

  void handle_dial_finished(async::JoinNext<DialResult> done) {
    metrics_->actor_tick_dialer.fetch_add(1, std::memory_order_relaxed);
    auto dp = dial_peers_.find(done.id);
    if (dp == dial_peers_.end()) return;
    const PublicKey peer = dp->second;
    dial_peers_.erase(dp);
    in_flight_.erase(peer);
    std::optional<std::string> failure;
    if (!done.result) {
      failure = "dial task ended abnormally: " + done.result.error().to_string();
      log()->error("next conn error: {} peer={}", *failure, short_id(peer));
    } else if (!*done.result) {
      failure = done.result->error().to_string();
    }
    if (!failure) {
      log()->debug("dial successful peer={}", short_id(peer));
      metrics_->actor_tick_dialer_success.fetch_add(1, std::memory_order_relaxed);
      handle_connection(peer, ConnectionOrigin::Dial, std::move(**done.result));
      return;
    }
    log()->warn("dial failed: {} peer={}", *failure, short_id(peer));
    metrics_->actor_tick_dialer_failure.fetch_add(1, std::memory_order_relaxed);
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.connected) return;
    // The queued messages cannot go anywhere: a later message dials afresh.
    if (it != peers_.end()) peers_.erase(it);
    handle_in_event(state::PeerDisconnected{peer});
  }

  void handle_connection(const PublicKey& peer, ConnectionOrigin origin, pemu::Connection conn) {
    if (peer == state_.me()) {
      log()->debug("refusing a gossip connection to ourselves");
      return;
    }
    auto [tx, rx] = async::unbounded_channel<state::Message>();
    auto shared = std::make_shared<SendQueueShared>();
    const std::uint64_t c = conn.stable_id();
    std::vector<state::Message> pending;
    auto& p = peers_.try_emplace(peer).first->second;
    if (!p.connected) {
      pending.assign(std::make_move_iterator(p.queue.begin()), std::make_move_iterator(p.queue.end()));
      shared->bytes.store(p.queued_bytes);
      p.queue.clear();
      p.queued_bytes = 0;
      p.connected = true;
    } else {
      p.older_conns.push_back(p.active_conn);
      p.sender.reset();
    }
    p.sender = std::move(tx);
    p.shared = shared;
    p.active = conn;
    p.active_conn = c;

    ConnectionParams params{.peer = peer,
                            .conn = conn,
                            .origin = origin,
                            .send_rx = std::move(rx),
                            .shared = std::move(shared),
                            .in_event_tx = in_event_tx_,
                            .max_message_size = state_.max_message_size(),
                            .queue = std::move(pending),
                            .clock = &clock_,
                            .rt = rt_,
                            .limits = options_.connection};
    auto id = conn_tasks_.spawn(connection_loop(std::move(params)));
    conn_info_.emplace(id, std::make_pair(peer, std::move(conn)));
  }

  void handle_connection_task_finished(async::JoinNext<ConnResult> done) {
    auto ci = conn_info_.find(done.id);
    if (ci == conn_info_.end()) return;
    const PublicKey peer = ci->second.first;
    pemu::Connection conn = std::move(ci->second.second);
    conn_info_.erase(ci);
    if (!done.result) {
      log()->error("connection task failed: {} peer={}", done.result.error().to_string(), short_id(peer));
    }
    if (!conn.close_reason()) {
      static constexpr std::string_view reason = "close from disconnect";
      conn.close(kCloseNormal, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    }
    auto reason = conn.close_reason();
    std::string err;
    if (done.result && !*done.result) err = done.result->error().to_string();
    log()->debug("connection closed reason={} error={} peer={}", reason ? reason->to_string() : std::string(), err,
                 short_id(peer));
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.connected) {
      log()->debug("peer already marked as disconnected");
      return;
    }
    auto& p = it->second;
    if (p.active_conn == conn.stable_id()) {
      log()->debug("active send connection closed, mark peer as disconnected");
      p.sender.reset();
      handle_in_event(state::PeerDisconnected{peer});
      return;
    }
    std::erase(p.older_conns, conn.stable_id());
    log()->debug("remaining {} other connections", p.older_conns.size() + 1);
  }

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
  std::deque<TopicId> quit_queue_;
  std::deque<state::InEvent> deferred_;

  std::set<PublicKey> in_flight_;
  async::JoinSet<DialResult> dial_tasks_;
  std::map<async::TaskId, PublicKey> dial_peers_;
  async::JoinSet<ConnResult> conn_tasks_;
  std::map<async::TaskId, std::pair<PublicKey, pemu::Connection>> conn_info_;
  async::JoinSet<void> forwarders_;
  std::map<async::TaskId, TopicId> forwarder_topics_;
  async::JoinSet<void> aux_;
};

}  // namespace

asio::awaitable<void> run_actor(ActorInit init) {
  auto actor = std::make_unique<Actor>(std::move(init));
  co_await actor->run();
}

}  // namespace pemu_gossip::net
