// The gossip actor's handlers of the protocol state's inputs and outputs, and its peers: per-peer send queues
// bounded in bytes, the dials, and the connections' tasks (the rest of the actor is in actor.cpp).
#include "pemu_gossip/net/actor_impl.hpp"

#include "pemu_gossip/net/addr_info.hpp"

namespace pemu_gossip::net::actor_impl {

namespace {

// Feeds the protocol state, carries out its outputs, and takes each peer from its first queued
// message to the end of its connection. A message for a peer without a connection is queued and
// starts a dial; success passes the queue to handle_connection(), which spawns the connection's
// task. A failed dial, or the end of the active connection's task, goes back to the state as
// PeerDisconnected. The steps share peers_, in_flight_ and the maps from task id to peer; apart
// from the dial coroutine they are plain functions that run without suspending.
asio::awaitable<DialResult> dial(std::shared_ptr<const pemu::Dialer> d, PublicKey peer, pemu::quic::Bytes alpn) {
  auto connecting = d->connect(EndpointAddr(peer), std::move(alpn));
  co_return co_await std::move(connecting);
}

}  // namespace

void Actor::fire_timers() {
  // The time is read once for the whole batch. If t is 100 ms, entries due at 90 and 100 fire and
  // one due at 101 stays, including entries pushed while the loop runs.
  const auto t = clock_.now();
  const auto n = now();
  while (!timers_.empty() && timers_.top().deadline <= t) {
    // The entry is copied and popped before the feed, because handling it can push new timers and
    // change the top of the heap.
    auto e = timers_.top();
    timers_.pop();
    feed(state::TimerExpired{std::move(e.timer)}, n);
  }
  finish_handling();
}

void Actor::handle_in_event(state::InEvent in) {
  feed(std::move(in), now());
  finish_handling();
}

// Losses are fed before topics are left. Each feed may add to either queue, so the loops test for
// empty instead of counting what was there at the start.
void Actor::finish_handling() {
  while (!deferred_.empty()) {
    auto in = std::move(deferred_.front());
    deferred_.pop_front();
    feed(std::move(in), now());
  }
  process_quit_queue();
}

void Actor::feed(state::InEvent in, proto::Instant n) {
  if (std::holds_alternative<state::TimerExpired>(in))
    actor_log()->trace("handle in_event event={}", state::debug_name(in));
  else
    actor_log()->debug("handle in_event event={}", state::debug_name(in));
  auto outs = state_.handle(std::move(in), n, metrics_.get());
  // A refused input produces no outputs, so there is nothing to dispatch and the actor carries on
  // with the next one.
  if (!outs) {
    actor_log()->warn("broadcast refused: message too large");
    return;
  }
  for (auto& out : *outs) {
    if (std::holds_alternative<state::ScheduleTimer>(out))
      actor_log()->trace("handle out_event event={}", state::debug_name(out));
    else
      actor_log()->debug("handle out_event event={}", state::debug_name(out));
    // Outputs are passed as mutable references so that the handlers can move the message or timer
    // out instead of copying it.
    std::visit([&](auto& o) { on_out(o, n); }, out);
  }
}

void Actor::on_out(state::SendMessage& o, proto::Instant) { send_to_peer(o.to, std::move(o.message)); }

void Actor::on_out(state::EmitEvent& o, proto::Instant) {
  auto it = topics_.find(o.topic);
  if (it == topics_.end()) {
    actor_log()->warn("gossip state emitted event for unknown topic topic_id={}", topic_short(o.topic));
    return;
  }
  auto& ts = it->second;
  if (auto* up = std::get_if<topic::NeighborUp>(&o.event)) ts.neighbors.insert(up->peer);
  if (auto* down = std::get_if<topic::NeighborDown>(&o.event)) ts.neighbors.erase(down->peer);
  (void)ts.event_tx.send(o.event);
  // Leaving is only queued here: this runs inside feed()'s loop over its outputs, and the quit
  // command has to go through feed() itself.
  if (!ts.still_needed()) quit_queue_.push_back(o.topic);
}

void Actor::on_out(state::ScheduleTimer& o, proto::Instant) {
  timers_.push(TimerEntry{clock_.now() + o.after, timer_seq_++, std::move(o.timer)});
}

void Actor::on_out(state::DisconnectPeer& o, proto::Instant) {
  actor_log()->debug("gossip state indicates disconnect: drop peer peer={}", short_id(o.peer));
  auto it = peers_.find(o.peer);
  if (it == peers_.end()) return;
  if (it->second.connected) {
    // The flag is set before the sender is released, so it is already visible when the other end
    // of the queue sees it close.
    if (it->second.shared) it->second.shared->peer_dropped.store(true);
    it->second.sender.reset();
  }
  // With the entry gone, the later end of the connection's task finds no connected peer and does
  // not report the loss again.
  peers_.erase(it);
}

void Actor::on_out(state::PeerDataLearned& o, proto::Instant) {
  // Data that does not decode is logged and dropped; what the lookup already holds for the peer
  // stays.
  auto info = decode_peer_data(o.data.bytes.span());
  if (!info) {
    actor_log()->warn("Failed to decode {} from {}: {}", o.data.debug(), o.peer.to_string(), info.error().to_string());
    return;
  }
  actor_log()->debug("add known addrs: {} peer={}", info->debug(), short_id(o.peer));
  lookup_.add(info->to_endpoint_addr(o.peer));
}

void Actor::handle_addr_update(const EndpointAddr& addr) {
  auto data = encode_peer_data(AddrInfo::from_endpoint_addr(addr));
  handle_in_event(state::UpdatePeerData{std::move(data)});
}

void Actor::process_quit_queue() {
  while (!quit_queue_.empty()) {
    const TopicId t = quit_queue_.front();
    quit_queue_.pop_front();
    // The quit is fed while the topic's entry still exists, so events it emits reach the
    // subscribers' channel instead of the unknown-topic warning. Such an event may queue the topic
    // again; that later pass then finds nothing to erase.
    feed(state::Command{t, topic::QuitCmd{}}, now());
    if (topics_.erase(t) > 0) actor_log()->debug("publishers and subscribers gone; unsubscribing topic_id={}", topic_short(t));
    while (!deferred_.empty()) {
      auto in = std::move(deferred_.front());
      deferred_.pop_front();
      feed(std::move(in), now());
    }
  }
}

// For a peer without a connection this erases the entry, so p is dangling on return and the caller
// must not touch it. The peer argument is read after the erase and must not refer to the key
// stored in peers_.
void Actor::drop_overflowed(const PublicKey& peer, PeerState& p, std::size_t bytes) {
  metrics_->peers_overflowed.fetch_add(1, std::memory_order_relaxed);
  actor_log()->warn("peer {} holds more than {} outgoing bytes ({}): disconnecting", short_id(peer),
              options_.max_queued_bytes, bytes);
  if (p.connected) {
    // The connection task's end reports the loss of the peer (its active connection).
    static constexpr std::string_view reason = "send queue full";
    p.active->close(kCloseQueueFull, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    // Later sends stop at the missing sender. The entry stays connected until the task's end is
    // handled, which keeps a new dial from starting in between.
    p.sender.reset();
    return;
  }
  peers_.erase(peer);
  // No connection task exists to report this loss, so it is queued here; it is deferred because
  // the caller is still inside feed(). A dial already in flight runs on.
  deferred_.push_back(state::PeerDisconnected{peer});
}

void Actor::send_to_peer(const PublicKey& peer, state::Message msg) {
  auto [it, created] = peers_.try_emplace(peer);
  auto& p = it->second;
  // Measured before the message is moved away, since both branches need the size afterwards.
  const std::size_t size = queued_size(msg);
  if (p.connected) {
    if (!p.sender) {
      actor_log()->warn("failed to send: connection task send loop terminated peer={}", short_id(peer));
      return;
    }
    const std::size_t queued = p.shared->bytes.load(std::memory_order_relaxed);
    // The limit itself is allowed: with a limit of 1000 and 900 queued, a message of 100 is
    // accepted and one of 101 drops the peer.
    if (queued + size > options_.max_queued_bytes) {
      drop_overflowed(peer, p, queued + size);
      return;
    }
    // Counted before the send, so the receiving side cannot take a message whose size is not yet
    // in the total. A failed send takes it back.
    p.shared->bytes.fetch_add(size, std::memory_order_relaxed);
    if (!p.sender.try_send(std::move(msg))) {
      p.shared->bytes.fetch_sub(size, std::memory_order_relaxed);
      actor_log()->warn("failed to send: connection task send loop terminated peer={}", short_id(peer));
    }
    return;
  }
  if (p.queued_bytes + size > options_.max_queued_bytes) {
    drop_overflowed(peer, p, p.queued_bytes + size);
    return;
  }
  // Only the first waiting message starts a dial. If the entry was dropped while a dial ran, the
  // queue is empty but the peer is still in flight, and the message waits for that dial.
  if (p.queue.empty() && !in_flight_.contains(peer)) {
    actor_log()->debug("start to dial peer={}", short_id(peer));
    queue_dial(peer);
  }
  p.queue.push_back(std::move(msg));
  p.queued_bytes += size;
}

void Actor::queue_dial(const PublicKey& peer) {
  // Without a dialer nothing starts, and the messages stay queued until a connection to the peer
  // is handed to handle_connection().
  if (in_flight_.contains(peer) || !net_.dialer) return;
  in_flight_.insert(peer);
  auto id = dial_tasks_.spawn(dial(net_.dialer, peer, alpn_));
  dial_peers_.emplace(id, peer);
}

void Actor::handle_dial_finished(async::JoinNext<DialResult> done) {
  metrics_->actor_tick_dialer.fetch_add(1, std::memory_order_relaxed);
  auto dp = dial_peers_.find(done.id);
  if (dp == dial_peers_.end()) return;
  const PublicKey peer = dp->second;
  dial_peers_.erase(dp);
  in_flight_.erase(peer);
  std::optional<std::string> failure;
  // Two layers can fail: the outer result when the task itself broke off, the inner one when the
  // dial ran and was unsuccessful.
  if (!done.result) {
    failure = "dial task ended abnormally: " + done.result.error().to_string();
    actor_log()->error("next conn error: {} peer={}", *failure, short_id(peer));
  } else if (!*done.result) {
    failure = done.result->error().to_string();
  }
  if (!failure) {
    actor_log()->debug("dial successful peer={}", short_id(peer));
    metrics_->actor_tick_dialer_success.fetch_add(1, std::memory_order_relaxed);
    handle_connection(peer, ConnectionOrigin::Dial, std::move(**done.result));
    return;
  }
  actor_log()->warn("dial failed: {} peer={}", *failure, short_id(peer));
  metrics_->actor_tick_dialer_failure.fetch_add(1, std::memory_order_relaxed);
  auto it = peers_.find(peer);
  // Another connection may have come up while this dial ran; the peer is then still reachable and
  // no loss is reported.
  if (it != peers_.end() && it->second.connected) return;
  // The queued messages cannot go anywhere: a later message dials afresh.
  if (it != peers_.end()) peers_.erase(it);
  handle_in_event(state::PeerDisconnected{peer});
}

void Actor::handle_connection(const PublicKey& peer, ConnectionOrigin origin, pemu::Connection conn) {
  if (peer == state_.me()) {
    actor_log()->debug("refusing a gossip connection to ourselves");
    return;
  }
  auto [tx, rx] = async::unbounded_channel<state::Message>();
  auto shared = std::make_shared<SendQueueShared>();
  const std::uint64_t c = conn.stable_id();
  std::vector<state::Message> pending;
  auto& p = peers_.try_emplace(peer).first->second;
  // The first connection inherits the waiting messages together with their byte count, so the
  // limit goes on applying to them. A further connection becomes the active one, and the previous
  // one is kept by id while its task runs on without a sender.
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

void Actor::handle_connection_task_finished(async::JoinNext<ConnResult> done) {
  auto ci = conn_info_.find(done.id);
  if (ci == conn_info_.end()) return;
  const PublicKey peer = ci->second.first;
  pemu::Connection conn = std::move(ci->second.second);
  conn_info_.erase(ci);
  if (!done.result) {
    actor_log()->error("connection task failed: {} peer={}", done.result.error().to_string(), short_id(peer));
  }
  // The task can end with the connection still open, so it is closed here. A reason already set,
  // such as the one from a full queue, is kept.
  if (!conn.close_reason()) {
    static constexpr std::string_view reason = "close from disconnect";
    conn.close(kCloseNormal, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  }
  auto reason = conn.close_reason();
  std::string err;
  if (done.result && !*done.result) err = done.result->error().to_string();
  actor_log()->debug("connection closed reason={} error={} peer={}", reason ? reason->to_string() : std::string(), err,
               short_id(peer));
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.connected) {
    actor_log()->debug("peer already marked as disconnected");
    return;
  }
  auto& p = it->second;
  // Only the active connection's end counts as losing the peer; an earlier one just leaves the
  // list.
  if (p.active_conn == conn.stable_id()) {
    actor_log()->debug("active send connection closed, mark peer as disconnected");
    // Nothing can be sent on the peer's earlier connections either: the next message dials afresh. (Left
    // connected without a sender, every later message to a peer the membership still knows was dropped.)
    p = PeerState{};
    handle_in_event(state::PeerDisconnected{peer});
    return;
  }
  std::erase(p.older_conns, conn.stable_id());
  // The active connection is not in older_conns, hence the one added: with 4 and 7 listed and 4
  // ended, the log says 2.
  actor_log()->debug("remaining {} other connections", p.older_conns.size() + 1);
}

}  // namespace pemu_gossip::net::actor_impl
