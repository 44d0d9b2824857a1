// The gossip actor: one task that owns the protocol state, the peer table, the dials, the timers and the topic
// subscriptions, fed through one fixed-order select. It never waits on a peer: outgoing messages go into
// per-peer queues bounded in bytes, and a peer past its bound is dropped.
#include "pemu_gossip/net/actor.hpp"

#include "base/async/cancel.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu_gossip/net/actor_impl.hpp"

namespace pemu_gossip::net::actor_impl {

// The static is set up once, on the first call, even with several threads calling; callers get a
// reference to it, not a fresh shared_ptr.
const std::shared_ptr<spdlog::logger>& actor_log() {
  static const auto l = base::log::logger("pemu_gossip::net");
  return l;
}

namespace {

// Up and Down are tried first and what is left is read as Received. std::get throws
// std::bad_variant_access on a different alternative, so a new kind of topic event needs its own
// branch here.
api::Event to_api(const topic::Event& ev) {
  if (auto* up = std::get_if<topic::NeighborUp>(&ev)) return api::NeighborUp{up->peer};
  if (auto* down = std::get_if<topic::NeighborDown>(&ev)) return api::NeighborDown{down->peer};
  const auto& g = std::get<topic::Received>(ev).event;
  return api::Received{api::Message{g.content, g.scope, g.delivered_from}};
}

// Both parameters are taken by value, so they live in the coroutine frame after the caller has
// moved on. Cancelling the token is what wakes a forwarder that has nothing to forward.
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
    // Index 0 is the cancelled token, so a departed subscriber ends the forwarder. Index 1 holds
    // the broadcast result, which may itself be an error for the inner loop to sort out.
    auto ev = co_await async::select(async::cancelled(gone), async::recv(rx));
    if (ev.index() == 0) co_return;
    auto got = std::move(std::get<1>(ev));
    for (;;) {
      // A lag is passed on as an event and forwarding continues; a different error here ends the
      // forwarder.
      if (!got && !got.error().lagged()) co_return;
      api::Event out = got ? to_api(*got) : api::Event(api::Lagged{});
      // While there is room this does not wait. On a full channel the error hands the event back
      // and send waits with it; newer events pile up in rx meanwhile, which is how a slow
      // subscriber comes to lag.
      auto direct = tx.try_send(std::move(out));
      if (!direct) {
        if (direct.error().closed()) co_return;
        auto sending = tx.send(std::move(direct.error().value));
        auto sent = co_await std::move(sending);
        if (!sent) co_return;
      }
      got = rx.try_recv();
      // Empty returns to the outer select. Another error stays in got and is judged at the top of
      // this loop, so a lag found while draining still reaches the subscriber.
      if (!got && got.error().kind() == async::BroadcastErrorKind::Empty) break;
    }
  }
}

// The channel from setup is unbounded, so a failed try_send means the receiver is gone, not that
// it is full. When the source ends, tx goes with this coroutine and event_loop sees the channel
// close.
asio::awaitable<void> pump_own_addr(std::shared_ptr<OwnAddrSource> src, async::Sender<EndpointAddr> tx) {
  for (;;) {
    auto a = co_await src->updated();
    if (!a) co_return;
    if (!tx.try_send(std::move(*a))) co_return;
  }
}

}  // namespace

// Members are initialised in declaration order, so clock_ must be declared before start_, and rt_
// before the four task sets built from it. A null init.clock selects the steady clock.
Actor::Actor(ActorInit init)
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

// setup has to come before the first tick because it decides whether the select's address branch
// is open. The counter i serves the trace lines alone.
asio::awaitable<void> Actor::run() {
  setup();
  for (std::uint64_t i = 0;; ++i) {
    bool go_on = co_await event_loop(i);
    if (!go_on) break;
  }
}

// The current address is applied before a tick can handle anything else; later ones arrive through
// the pump. Without an address source tx dies at the end of this method, and clearing addr_open_
// keeps its closed channel out of the select.
void Actor::setup() {
  auto [tx, rx] = async::unbounded_channel<EndpointAddr>();
  addr_rx_ = std::move(rx);
  if (net_.own_addr) {
    handle_addr_update(net_.own_addr->current());
    aux_.spawn(pump_own_addr(net_.own_addr, std::move(tx)));
  } else {
    addr_open_ = false;
  }
}

// One tick waits for one event or the nearest timer, handles it and returns true to go on. False
// comes from Shutdown or from a closed control or request inbox. The case numbers are the
// positions of the select's branches, so adding or moving a branch means renumbering the switch.
asio::awaitable<bool> Actor::event_loop(std::uint64_t i) {
  metrics_->actor_tick_main.fetch_add(1, std::memory_order_relaxed);
  // Branch order is priority: control messages go ahead of join requests, and those ahead of
  // commands. The when() guards leave out task sets and streams that are empty, and the address
  // channel once it has closed.
  auto selecting = async::select(
      async::recv(control_rx_), async::recv(to_actor_rx_), async::when(!command_rx_.empty(), async::next(command_rx_)),
      async::when(addr_open_, async::recv(addr_rx_)), async::when(!dial_tasks_.empty(), async::join_next(dial_tasks_)),
      async::recv(in_event_rx_), async::when(!conn_tasks_.empty(), async::join_next(conn_tasks_)),
      async::when(!forwarders_.empty(), async::join_next(forwarders_)));
  using Ev = decltype(selecting)::value_type;
  std::optional<Ev> ev;
  // top() needs a timer to look at, so with none queued the select waits without a limit.
  // Otherwise passing the deadline leaves ev empty, which is the sign to fire the timers.
  if (timers_.empty()) {
    ev = co_await std::move(selecting);
  } else {
    auto timed = co_await async::timeout_at(clock_, timers_.top().deadline, std::move(selecting));
    if (timed) ev = std::move(*timed);
  }
  if (!ev) {
    actor_log()->trace("tick: timers i={}", i);
    metrics_->actor_tick_timers.fetch_add(1, std::memory_order_relaxed);
    fire_timers();
    co_return true;
  }
  switch (ev->index()) {
    case 0: {
      auto& msg = std::get<0>(*ev);
      if (!msg) {
        actor_log()->debug("all gossip handles dropped, stop gossip actor");
        co_return false;
      }
      if (auto* in = std::get_if<IncomingConnection>(&*msg)) {
        handle_connection(in->conn.remote_id(), ConnectionOrigin::Accept, std::move(in->conn));
        co_return true;
      }
      actor_log()->debug("received shutdown message, quit all topics");
      // The ids are gathered first and worked off afterwards, so topics_ is not being walked while
      // topics are left.
      for (const auto& [t, _] : topics_) quit_queue_.push_back(t);
      process_quit_queue();
      actor_log()->debug("all topics quit, stop gossip actor");
      // Every later call fails once the reply is out: the inboxes close before it, not one by one as the actor
      // is taken down after.
      to_actor_rx_.close();
      control_rx_.close();
      (void)std::get<Shutdown>(*msg).reply.send(std::monostate{});
      co_return false;
    }
    case 1: {
      actor_log()->trace("tick: to_actor_rx i={}", i);
      metrics_->actor_tick_rx.fetch_add(1, std::memory_order_relaxed);
      auto& msg = std::get<1>(*ev);
      if (!msg) {
        actor_log()->debug("all gossip handles dropped, stop gossip actor");
        co_return false;
      }
      handle_rpc_msg(std::move(*msg));
      co_return true;
    }
    case 2: {
      actor_log()->trace("tick: command_rx i={}", i);
      auto& k = std::get<2>(*ev);
      handle_command(k.key, std::move(k.item));
      co_return true;
    }
    case 3: {
      auto& a = std::get<3>(*ev);
      // The pump has ended. A closed channel would be ready again on the next tick, so its branch
      // is switched off.
      if (!a) {
        addr_open_ = false;
        co_return true;
      }
      actor_log()->trace("tick: new_address i={}", i);
      metrics_->actor_tick_endpoint.fetch_add(1, std::memory_order_relaxed);
      handle_addr_update(*a);
      co_return true;
    }
    case 4: {
      actor_log()->trace("tick: dialer i={}", i);
      handle_dial_finished(std::move(std::get<4>(*ev)));
      co_return true;
    }
    case 5: {
      actor_log()->trace("tick: in_event_rx i={}", i);
      metrics_->actor_tick_in_event_rx.fetch_add(1, std::memory_order_relaxed);
      auto& in = std::get<5>(*ev);
      if (in) handle_in_event(std::move(*in));
      co_return true;
    }
    case 6: {
      actor_log()->trace("tick: connection_tasks i={}", i);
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

void Actor::handle_rpc_msg(api::RpcMessage msg) {
  actor_log()->trace("handle to_actor  Join {{ topic_id: {}, bootstrap: {} }}", msg.join.topic_id.debug(),
               msg.join.bootstrap.size());
  const auto topic_id = msg.join.topic_id;
  auto& ts = topics_[topic_id];
  bool gone = false;
  // Known neighbours are put in the channel before the forwarder starts, so they precede live
  // events. The actor does not wait for room here: a full channel is passed over, and a closed one
  // ends the loop.
  for (const auto& n : ts.neighbors) {
    auto r = msg.events.try_send(api::NeighborUp{n});
    if (!r && msg.events.is_closed()) {
      gone = true;
      break;
    }
  }
  if (!gone) {
    // Nothing is awaited between reading ts.neighbors and subscribe(), so no neighbour change is
    // handled in between. Subscribing before the JoinCmd below also lets the forwarder see the
    // events which that join causes.
    auto id = forwarders_.spawn(topic_subscriber_loop(std::move(msg.events), ts.event_tx.subscribe(), rt_));
    forwarder_topics_.emplace(id, topic_id);
  }
  // The command stream is registered even when the subscriber is already gone: its end then
  // reaches handle_command, which checks whether the topic is still needed. Keys count up, so a
  // late item is not mistaken for one from a newer stream.
  const std::uint64_t key = next_key_++;
  command_topics_.emplace(key, topic_id);
  command_rx_.insert(key, std::move(msg.commands));
  ts.command_keys.insert(key);
  std::vector<PublicKey> bootstrap(msg.join.bootstrap.begin(), msg.join.bootstrap.end());
  handle_in_event(state::Command{topic_id, topic::JoinCmd{std::move(bootstrap)}});
}

void Actor::handle_command(std::uint64_t key, std::optional<api::Command> cmd) {
  auto kt = command_topics_.find(key);
  if (kt == command_topics_.end()) return;
  // Copied out because the erase below invalidates kt.
  const TopicId topic_id = kt->second;
  if (!cmd) command_topics_.erase(kt);
  actor_log()->debug("handle command topic={} key={}", topic_short(topic_id), key);
  auto it = topics_.find(topic_id);
  if (it == topics_.end()) {
    actor_log()->warn("received command for unknown topic");
    return;
  }
  // An empty cmd marks the end of the stream. handle_forwarder_finished makes the same
  // still_needed check, so whichever of the two ends last queues the topic for leaving.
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
        // The final else reads c.peers, so a new command type without that member fails to compile
        // here instead of passing as a join.
        if constexpr (std::is_same_v<C, api::command::Broadcast>)
          handle_in_event(state::Command{topic_id, topic::BroadcastCmd{c.content, proto::BroadcastScope::Swarm}});
        else if constexpr (std::is_same_v<C, api::command::BroadcastNeighbors>)
          handle_in_event(state::Command{topic_id, topic::BroadcastCmd{c.content, proto::BroadcastScope::Neighbors}});
        else
          handle_in_event(state::Command{topic_id, topic::JoinCmd{c.peers}});
      },
      *cmd);
}

// Errors for which failed() is false go unlogged, but the bookkeeping below runs for them too;
// otherwise the topic would keep an entry for a forwarder that no longer runs.
void Actor::handle_forwarder_finished(async::JoinNext<void>& done) {
  if (!done.result && done.result.error().failed())
    actor_log()->error("topic event forwarder failed: {}", done.result.error().to_string());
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

}  // namespace pemu_gossip::net::actor_impl

namespace pemu_gossip::net {

// The coroutine frame owns the actor, so its task sets and channels last until run returns or the
// coroutine is destroyed.
asio::awaitable<void> run_actor(ActorInit init) {
  auto actor = std::make_unique<actor_impl::Actor>(std::move(init));
  co_await actor->run();
}

}  // namespace pemu_gossip::net
