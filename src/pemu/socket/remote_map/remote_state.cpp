// The remote-state actor's run loop and its messages; the path operations are in remote_state_paths.cpp.
#include "pemu/socket/remote_map/remote_state.hpp"

#include "pemu/socket/remote_map/remote_state_paths.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>

#include "base/async/deadline_arm.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"

namespace pemu::socket::remote_map {
namespace {

using base::async::TimePoint;
namespace ba = base::async;

// The logger is built on first use and kept for the life of the process, so callers share it by
// reference.
const std::shared_ptr<spdlog::logger>& remote_state_log() {
  static const auto l = base::log::logger("pemu::socket::remote_map::remote_state");
  return l;
}

// An arm that is always ready: a timer that is already due.
struct DueArm {
  using Output = std::monostate;
  std::optional<Output> poll() { return Output{}; }
  // The hook is not kept: poll() yields at once, so there is never anything to wake for, and
  // unwatch() has nothing to undo.
  bool watch(ba::detail::Waiters::Hook*) { return true; }
  void unwatch(ba::detail::Waiters::Hook*) {}
};

// What a connection's close callback hands to the actor; it carries its own copy of the reason and
// statistics, so handling it does not need the connection.
struct Closed {
  ConnId id;
  std::string reason;
  FinalPathStats final_stats;
};

// One queue serves all connections, and a ConnPathEvent names only its path, so the connection id
// travels beside it.
struct PathNotice {
  ConnId id;
  ConnPathEvent event;
};

// The address must be of one of the three kinds: whatever is neither IP nor relay is dereferenced
// as custom. IP and custom targets leave the optional second field empty.
pemu_base::FourTuple target_of(const pemu_base::Addr& a) {
  if (auto* ip = a.ip()) return pemu_base::FourTuple::Ip{*ip, std::nullopt};
  if (auto* r = a.relay()) return pemu_base::FourTuple::Relay{r->url, r->endpoint_id};
  return pemu_base::FourTuple::Custom{*a.custom(), std::nullopt};
}

// Every target at once; each failure is logged and the others go on.
asio::awaitable<void> send_to_all(ba::RuntimeHandle rt, std::shared_ptr<DatagramSink> sink,
                                  std::vector<pemu_base::FourTuple> targets,
                                  std::shared_ptr<const OwnedTransmit> transmit) {
  ba::JoinSet<std::expected<void, std::string>> sends(rt);
  std::vector<std::string> names;
  // Sends finish in any order, so the task id is mapped back to the target's index for the log
  // line.
  std::unordered_map<ba::TaskId, std::size_t> which;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto one = sink->send(targets[i], transmit);
    which[sends.spawn(std::move(one))] = i;
  }
  for (;;) {
    // An empty result means that the set has run dry, which ends the loop.
    auto next = co_await sends.join_next();
    if (!next) break;
    // Two levels are tested: whether the task gave a result at all, then whether that result is an
    // error. A task without a result passes without a log line.
    if (next->result && !*next->result)
      remote_state_log()->debug("failed to send datagram: {} target={}", next->result->error(), targets[which[next->id]].to_string());
  }
}

asio::awaitable<void> send_task(ba::Clock* clock, ba::RuntimeHandle rt, std::shared_ptr<DatagramSink> sink,
                                std::vector<pemu_base::FourTuple> targets,
                                std::shared_ptr<const OwnedTransmit> transmit) {
  // The batch has one deadline, not one per target: started at second 10, every target shares the
  // limit at second 13, however many there are.
  const TimePoint deadline = clock->now() + kSendTimeout;
  auto all = send_to_all(rt, std::move(sink), std::move(targets), std::move(transmit));
  auto done = co_await ba::timeout_at(*clock, deadline, std::move(all));
  if (!done) remote_state_log()->debug("Datagram send timed out");
}

// The actor's state is changed from its own task only. Connection callbacks, which may run on any
// thread, just push into channels or set the lag flag, and loop() applies the effects one at a
// time; that is why the handlers take no locks.
class Actor {
 public:
  Actor(pemu_base::EndpointId id, ActorEnv env, ba::Receiver<RemoteStateMessage> inbox)
      : id_(id),
        env_(std::move(env)),
        inbox_(std::move(inbox)),
        paths_(id, *env_.clock, env_.metrics),
        book_(id, env_, paths_),
        send_tasks_(env_.rt) {
    // The close channel is unbounded because a lost close would leave its connection in the book
    // and keep busy() true. Path events and candidate updates can be bounded: a lost event raises
    // the lag flag, and a lost update is covered by one already queued.
    auto [tx, rx] = ba::unbounded_channel<Closed>();
    close_tx_ = std::move(tx);
    close_rx_ = std::move(rx);
    auto [ptx, prx] = ba::channel<PathNotice>(kPathEventQueue);
    path_tx_ = std::move(ptx);
    path_rx_ = std::move(prx);
    auto [ntx, nrx] = ba::channel<ConnId>(kNatUpdateQueue);
    nat_tx_ = std::move(ntx);
    nat_rx_ = std::move(nrx);
  }

  asio::awaitable<ActorEnd> run(std::vector<RemoteStateMessage> initial) {
    for (auto& m : initial) pending_.push_back(std::move(m));
    ActorEnd end{id_, {}, false};
    try {
      co_await loop();
    } catch (const std::exception& e) {
      remote_state_log()->error("RemoteStateActor panicked. remote={} error={}", id_.fmt_short().view(), e.what());
      end.panicked = true;
    } catch (...) {
      remote_state_log()->error("RemoteStateActor panicked. remote={}", id_.fmt_short().view());
      end.panicked = true;
    }
    // Closing comes before draining; otherwise a message could slip in after the last try_recv()
    // and be neither handled nor returned as a leftover.
    inbox_.close();
    book_.unpublish();
    // Unhandled initial messages go first, then the inbox, so the leftovers keep the order in
    // which they were to be handled.
    for (auto& m : pending_) end.leftovers.push_back(std::move(m));
    pending_.clear();
    while (auto m = inbox_.try_recv()) end.leftovers.push_back(std::move(*m));
    remote_state_log()->trace("actor terminating");
    co_return end;
  }

 private:
  asio::awaitable<void> loop() {
    remote_state_log()->trace("actor started remote={}", id_.fmt_short().view());
    while (!pending_.empty()) {
      // The message leaves the queue before it is handled, so if its handler throws, it is not
      // among the leftovers; those behind it are.
      auto m = std::move(pending_.front());
      pending_.pop_front();
      handle_message(std::move(m));
    }
    ba::Clock& clock = *env_.clock;
    TimePoint idle_at = clock.now() + kIdleTimeout;
    TimePoint check_at = clock.now();  // the first check runs at once
    for (;;) {
      const TimePoint now = clock.now();
      // The idle limit moves on with each round that finds work, so the 60 seconds count from the
      // last busy round. As this runs before idle_due is computed, a busy round cannot be
      // idle-due.
      if (busy()) idle_at = now + kIdleTimeout;
      const bool open_due = book_.scheduled_open_path && now >= *book_.scheduled_open_path;
      const bool hp_due = book_.scheduled_holepunch && now >= *book_.scheduled_holepunch;
      const bool check_due = now >= check_at;
      const bool idle_due = now >= idle_at;
      // With nothing due, the earliest timer wakes the select.
      const bool any_due = open_due || hp_due || check_due || idle_due;
      // Example: with the check and idle limits both 60 s away and a holepunch scheduled in 5 s,
      // the wake time is 5 s from now.
      TimePoint wake = std::min(idle_at, check_at);
      if (book_.scheduled_open_path) wake = std::min(wake, *book_.scheduled_open_path);
      if (book_.scheduled_holepunch) wake = std::min(wake, *book_.scheduled_holepunch);
      // Arms whose source is absent are switched off by when(). join_next() on an empty set is
      // ready at once with nothing, so without its guard the loop would spin. The deadline arm is
      // only used when no timer is due already.
      auto sel =
          ba::select(ba::cancelled(env_.shutdown), ba::when(!send_tasks_.empty(), ba::join_next(send_tasks_)),
                     ba::recv(inbox_), ba::recv(path_rx_), ba::recv(nat_rx_), ba::recv(close_rx_),
                     ba::changed(env_.local_direct_addrs), ba::when(open_due, DueArm{}), ba::when(hp_due, DueArm{}),
                     ba::when(static_cast<bool>(book_.address_lookup_stream), ba::recv(book_.address_lookup_stream)),
                     ba::when(check_due, DueArm{}), ba::when(idle_due, DueArm{}),
                     ba::when(!any_due, ba::DeadlineArm(clock, wake)));
      auto ev = co_await std::move(sel);
      // The case numbers and the std::get indices are the positions of the arms in the select
      // above; inserting or moving an arm means renumbering all that follow.
      switch (ev.index()) {
        case 0:
          remote_state_log()->trace("actor cancelled");
          co_return;
        case 1:
          break;  // a send task ended; it logged for itself
        case 2: {
          auto& m = std::get<2>(ev);
          if (!m) co_return;  // closed and empty
          handle_message(std::move(*m));
          break;
        }
        case 3: {
          auto& p = std::get<3>(ev);
          if (!p) break;
          // Reading and clearing the flag is one step, so an event dropped after it raises the
          // flag again for a later round. The lag is dealt with before the event itself is
          // applied.
          if (lagged_->exchange(false, std::memory_order_relaxed)) book_.handle_path_events_lagged();
          book_.handle_path_event(p->id, p->event);
          break;
        }
        case 4:
          if (auto& n = std::get<4>(ev)) {
            remote_state_log()->trace("remote addrs updated, triggering holepunching id={}", *n);
            book_.trigger_holepunching();
          }
          break;
        case 5: {
          auto& c = std::get<5>(ev);
          if (c) handle_connection_close(c->id, c->reason, std::move(c->final_stats));
          break;
        }
        case 6:
          // An empty value means the watcher has ended, and the actor ends with it.
          if (!std::get<6>(ev)) {
            remote_state_log()->trace("direct address watcher disconnected, shutting down");
            co_return;
          }
          // The new addresses are taken into the book first, so the holepunching triggered below
          // works from them.
          book_.update_local_direct_address();
          remote_state_log()->trace("local addrs updated, triggering holepunching");
          book_.trigger_holepunching();
          break;
        case 7:
          // The schedule is not cleared here as it is for holepunching: run_scheduled_open_paths()
          // has to clear or advance it, or open_due would hold again in the next round.
          book_.run_scheduled_open_paths();
          break;
        case 8:
          // Cleared before the trigger, not after, so that a new time set during the trigger is
          // not wiped out.
          book_.scheduled_holepunch.reset();
          remote_state_log()->trace("triggering scheduled holepunching");
          book_.trigger_holepunching();
          break;
        case 9:
          // Passed on without a test for empty, unlike the other channels, so the end of the
          // lookup reaches the book too.
          book_.handle_address_lookup_item(std::move(std::get<9>(ev)));
          break;
        case 10:
          // Counted from now, not from the missed time, so a late check does not cause a burst:
          // one due at 60 s but run at 75 s is followed by one at 135 s.
          check_at = clock.now() + kCheckPeriod;
          check_connections();
          break;
        case 11:
          // Asked again because a message may have reached the inbox since the test at the top of
          // the round.
          if (busy()) {
            idle_at = clock.now() + kIdleTimeout;
            break;
          }
          remote_state_log()->trace("idle timeout expired and still idle: terminate actor");
          co_return;
        case 12:
          break;  // a timer is due: the next round takes it in its order
      }
    }
  }

  // Open connections, waiting messages and unanswered resolves keep the actor alive. Running send
  // tasks do not count.
  bool busy() const {
    return !book_.connections.empty() || !inbox_.is_empty() || paths_.has_pending_resolve_requests();
  }

  // The message is owned here and handlers get it by mutable reference, so they may move its parts
  // out. An exception from the hook or a handler leaves loop() and ends the actor as panicked.
  void handle_message(RemoteStateMessage m) {
    if (env_.before_message) env_.before_message(m);
    std::visit([this](auto& msg) { handle(msg); }, m);
  }

  // With a selected path the datagram goes there alone; without one it goes to all unselected
  // targets, in the hope that one of them gets through.
  void handle(SendDatagram& m) {
    std::vector<pemu_base::FourTuple> targets;
    if (book_.selected_path) {
      if (remote_state_log()->should_log(spdlog::level::trace))
        remote_state_log()->trace("sending datagram to selected path addr={}", book_.selected_path->to_string());
      targets.push_back(*book_.selected_path);
    } else {
      if (remote_state_log()->should_log(spdlog::level::trace)) {
        std::string known;
        for (const auto& [addr, st] : paths_.paths()) known += (known.empty() ? "" : ", ") + addr.debug();
        remote_state_log()->trace("sending datagram to all known paths paths=[{}]", known);
      }
      if (paths_.paths().empty()) {
        remote_state_log()->warn("Cannot send datagrams: No paths to remote endpoint known");
        return;
      }
      for (const auto& a : paths_.unselected_targets()) {
        // An address that is also one of our own direct addresses would send the datagram back to
        // ourselves.
        if (auto* ip = a.ip(); ip && book_.direct_addrs.contains(*ip)) {
          remote_state_log()->trace("not sending datagram to our own address sockaddr={}", ip->to_string());
          continue;
        }
        targets.push_back(target_of(a));
      }
    }
    if (targets.empty()) return;
    // What goes out at once keeps its order; only targets without room now wait in a send task.
    std::erase_if(targets, [&](const pemu_base::FourTuple& t) { return m.sink->try_send(t, m.transmit); });
    if (targets.empty()) return;
    // The limit counts datagrams, not targets. With 16 tasks waiting, a datagram for three targets
    // of which one was sent at once is dropped for the other two.
    if (send_tasks_.size() >= kMaxSendTasks) {
      remote_state_log()->debug("dropping datagram: send task limit reached");
      return;
    }
    // The transmit may be moved only now, after the try_send() calls that read it; the remaining
    // targets then share one copy.
    auto transmit = std::make_shared<const OwnedTransmit>(std::move(m.transmit));
    send_tasks_.spawn(send_task(env_.clock, env_.rt, m.sink, std::move(targets), std::move(transmit)));
  }

  void handle(AddConnection& m) {
    auto [watcher, receiver] = PathStateSender::make();
    env_.metrics->num_conns_opened.fetch_add(1);
    // A record already under this id is removed, so add_connection() starts from a fresh one.
    book_.connections.erase(m.id);
    if (auto conn = m.conn.lock()) {
      // The callbacks capture senders and ids, never `this`, since a connection can outlive the
      // actor. Events arriving before add_connection() below just wait in their queues until this
      // handler has returned.
      conn->on_closed([tx = close_tx_, id = m.id](std::string reason, FinalPathStats final_stats) mutable {
        (void)tx.try_send(Closed{id, std::move(reason), std::move(final_stats)});
      });
      conn->on_path_event([tx = path_tx_, lagged = lagged_, id = m.id](ConnPathEvent e) mutable {
        if (!tx.try_send(PathNotice{id, std::move(e)})) lagged->store(true, std::memory_order_relaxed);
      });
      // An update carries nothing but its connection: a full queue already holds one that makes the actor read
      // the latest candidates, so one more is dropped.
      conn->on_nat_traversal_update([tx = nat_tx_, id = m.id]() mutable { (void)tx.try_send(id); });
    }
    book_.add_connection(m.id, m.conn, std::move(watcher));
    book_.trigger_holepunching();
    book_.select_path();
    book_.publish_addrs();
    (void)m.reply.send(std::move(receiver));
  }

  void handle(ResolveRemote& m) {
    // Published before any waiting resolve is answered.
    paths_.insert_multiple(m.addrs, SourceApp{}, false);
    book_.publish_addrs();
    if (!paths_.paths().empty()) paths_.emit_pending_resolve_requests({});
    // The request is registered before the lookup is triggered, so that it is already waiting when
    // results come in.
    paths_.resolve_remote(std::move(m.reply));
    book_.trigger_address_lookup();
  }

  void handle(NetworkChange& m) {
    for (auto& [cid, rec] : book_.connections) {
      auto conn = rec.handle.lock();
      if (!conn) continue;
      // Every path of every live connection is probed on any change, as each may have been broken
      // by it; only a major change also triggers holepunching.
      for (const auto& [pid, tuple] : rec.path_id_map)
        if (!conn->ping_path(pid)) remote_state_log()->warn("failed to ping path path_id={} addr={}", pid, tuple.to_string());
    }
    if (m.is_major) book_.trigger_holepunching();
  }

  // A connection is judged by its fastest IP path; relay and custom paths are passed over. IP
  // paths of 8 ms and 40 ms beside a relay path of 5 ms give 8 ms, which is good; exactly 10 ms
  // still is. A connection that is gone or has no IP path with statistics counts as not good.
  void check_connections() {
    if (book_.connections.empty()) return;
    bool all_good = true;
    for (const auto& [cid, rec] : book_.connections) {
      auto conn = rec.handle.lock();
      std::optional<std::chrono::nanoseconds> best;
      if (conn)
        for (const auto& [pid, tuple] : rec.path_id_map) {
          if (!tuple.remote().ip()) continue;
          if (auto st = conn->path_stats(pid)) best = best ? std::min(*best, st->rtt) : st->rtt;
        }
      if (!best || *best > kGoodRtt) all_good = false;
    }
    // One trigger covers all connections, however many fell short.
    if (!all_good) {
      remote_state_log()->debug("connections are not good enough, triggering holepunching");
      book_.trigger_holepunching();
    }
  }

  // `final_stats` come with the close: by the time it is handled here the connection's own state is gone.
  void handle_connection_close(ConnId id, const std::string& reason, const FinalPathStats& final_stats) {
    remote_state_log()->debug("conn closed conn_id={} remote_id={} reason={}", id, id_.fmt_short().view(), reason);
    auto& connections = book_.connections;
    auto it = connections.find(id);
    // A close for an id that is no longer in the book changes neither the metrics nor a watcher.
    if (it != connections.end()) {
      env_.metrics->num_conns_closed.fetch_add(1);
      // The record is taken out of the map first, so the book no longer lists the connection when
      // its watcher is closed.
      auto rec = std::move(it->second);
      connections.erase(it);
      std::move(rec.path_watcher).close(final_stats);
    }
    // While another connection remains, the selected path stays. After the last one, the published
    // copy goes as well, since the send path reads that one for each datagram.
    if (connections.empty()) {
      remote_state_log()->trace("last connection closed - clearing selected_path");
      book_.selected_path.reset();
      if (env_.published) env_.published->selected.remove(id_);
    }
  }

  pemu_base::EndpointId id_;
  ActorEnv env_;
  ba::Receiver<RemoteStateMessage> inbox_;
  std::deque<RemoteStateMessage> pending_;  // initial messages not yet handled
  // Members are initialised in declaration order: paths_ reads env_, and book_ is built from both,
  // so these three must stay in this order.
  RemotePathState paths_;
  ActorPaths book_;
  ba::JoinSet<void> send_tasks_;
  // The actor keeps a sender of its own for each callback channel, so these channels stay open
  // even when it has no connections.
  ba::Sender<Closed> close_tx_;
  ba::Receiver<Closed> close_rx_;
  ba::Sender<PathNotice> path_tx_;
  ba::Receiver<PathNotice> path_rx_;
  // Shared with the path-event callbacks, which may still set it after the actor is gone.
  std::shared_ptr<std::atomic<bool>> lagged_ = std::make_shared<std::atomic<bool>>(false);
  ba::Sender<ConnId> nat_tx_;
  ba::Receiver<ConnId> nat_rx_;
};

// The coroutine's parameter holds the actor for as long as run() is in progress, because run()
// works through `this`.
asio::awaitable<ActorEnd> run_actor(std::shared_ptr<Actor> actor, std::vector<RemoteStateMessage> initial) {
  auto run = actor->run(std::move(initial));
  co_return co_await std::move(run);
}

}  // namespace

std::string_view to_string(QuicPathStatus status) { return status == QuicPathStatus::Available ? "Available" : "Backup"; }

// There is no default case, so a compiler can warn when a new enumerator is left out; the final
// return serves only values outside the enum.
std::string_view to_string(NatTraversalError e) {
  switch (e) {
    case NatTraversalError::FailedToEstablishPaths: return "failed to establish paths";
    case NatTraversalError::NotEnoughAddresses: return "not enough addresses";
    case NatTraversalError::TooManyAddresses: return "too many addresses";
    case NatTraversalError::NotAllowed: return "not allowed for this side of the connection";
    case NatTraversalError::NotNegotiated: return "NAT traversal not negotiated";
    case NatTraversalError::ConnectionClosed: return "connection closed";
  }
  return "unknown";
}

std::string_view to_string(OpenPathError e) {
  switch (e) {
    case OpenPathError::MultipathNotNegotiated: return "MultipathNotNegotiated";
    case OpenPathError::ServerSide: return "ServerSide";
    case OpenPathError::MaxPathIdReached: return "MaxPathIdReached";
    case OpenPathError::RemoteCidsExhausted: return "RemoteCidsExhausted";
    case OpenPathError::ValidationFailed: return "ValidationFailed";
    case OpenPathError::InvalidRemoteAddress: return "InvalidRemoteAddress";
  }
  return "?";
}

std::string_view to_string(ClosePathError e) {
  switch (e) {
    case ClosePathError::MultipathNotNegotiated: return "MultipathNotNegotiated";
    case ClosePathError::LastOpenPath: return "LastOpenPath";
    case ClosePathError::Other: return "Other";
  }
  return "?";
}

// The numbers follow the order of alternatives in RemoteStateMessage. A new alternative needs its
// own case, since the default takes the message for a NetworkChange and std::get would throw.
std::string debug_string(const RemoteStateMessage& m) {
  switch (m.index()) {
    case 0: return "SendDatagram(..)";
    case 1: return "AddConnection(" + std::to_string(std::get<AddConnection>(m).id) + ")";
    case 2: return "ResolveRemote(..)";
    default: return std::string("NetworkChange { is_major: ") + (std::get<NetworkChange>(m).is_major ? "true" : "false") + " }";
  }
}

ba::Sender<RemoteStateMessage> start_remote_state_actor(const pemu_base::EndpointId& id,
                                                        std::vector<RemoteStateMessage> initial,
                                                        ba::JoinSet<ActorEnd>& tasks, const ActorEnv& env,
                                                        ba::TaskId* task) {
  (void)env.mapped_addrs.endpoint_addrs.get(id);  // the remote has its mapped address from now on
  // The bound of 16 applies to the inbox only; the initial messages are handed to the actor
  // directly and take no room in it.
  auto [tx, rx] = ba::channel<RemoteStateMessage>(kInboxCapacity);
  auto actor = std::make_shared<Actor>(id, env, std::move(rx));
  const ba::TaskId t = tasks.spawn(run_actor(std::move(actor), std::move(initial)));
  if (task) *task = t;
  // The actor itself holds no sender of its inbox, so once the caller has dropped this one and its
  // copies, the actor handles what is queued and ends.
  return tx;
}

}  // namespace pemu::socket::remote_map
