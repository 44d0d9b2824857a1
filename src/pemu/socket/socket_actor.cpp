/*
 * Runs the endpoint-wide loop that hands resolve and registration messages to the per-remote
 * actors and, when it has a host, follows interfaces, port mapping, local addresses and network
 * reports. spawn_socket_actor fills an Actor and moves it into run, whose task works on it from
 * then on. Timer ticks, link changes and mapping changes lead to re_stun, which has at most one
 * report task going, guarded by a shared lock. That task stores its report in a watched cell and
 * signals that it is done: the first makes the loop choose a relay, recompute the direct addresses
 * and re-arm the timer, the second starts a re-probe asked for meanwhile.
 */
#include "pemu/socket/socket_actor.hpp"

#include <array>
#include <random>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/deadline_arm.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace pemu::socket {
namespace {

namespace ba = base::async;
using remote_map::RemoteMap;

const std::shared_ptr<spdlog::logger>& actor_log() {
  static const auto l = base::log::logger("pemu::socket::actor");
  return l;
}

// Must equal the number of branches given to select_from in run, whose results are told apart by
// index 0 to 9.
constexpr std::size_t kBranches = 10;

// Picks the branch a wait starts with, so that no source is favoured each time. A random byte of
// 137 gives 137 % 10 = 7, the link branch; when no random bytes can be had the start is branch 0,
// which costs fairness but nothing else.
std::size_t random_start() {
  std::array<std::uint8_t, 1> b{};
  if (!base::random::fill(b)) return 0;
  return b[0] % kBranches;
}

// The reply sender travels with the message, so the remote's actor answers the caller directly and
// the socket actor keeps nothing about the request.
asio::awaitable<void> forward(RemoteMap& map, ActorMessage msg) {
  if (auto* r = std::get_if<ResolveRemoteMsg>(&msg)) {
    remote_map::RemoteStateMessage m = remote_map::ResolveRemote{std::move(r->addrs), std::move(r->reply)};
    co_await map.send_to_actor(r->remote, std::move(m));
    co_return;
  }
  // std::get throws on another alternative, so a new kind of ActorMessage needs its own branch
  // above this line.
  auto& a = std::get<AddConnectionMsg>(msg);
  remote_map::RemoteStateMessage m = remote_map::AddConnection{std::move(a.conn), a.id, std::move(a.reply)};
  co_await map.send_to_actor(a.remote, std::move(m));
}

std::string debug(const ActorMessage& msg) {
  return std::holds_alternative<ResolveRemoteMsg>(msg) ? "ResolveRemote(..)" : "AddConnection(..)";
}

using NetReportCell = ba::WatchSender<NetReportValue>;

// Stores `value` and wakes watchers only when it differs from the stored one.
void set_net_report(NetReportCell& cell, NetReportValue value) {
  cell.send_if_modified([&](NetReportValue& v) {
    if (v == value) return false;
    v = std::move(value);
    return true;
  });
}

}  // namespace

// The lock is released before the actor is told that the run is done, so that the actor's try_run finds it free
// and starts a re-probe asked for meanwhile at once, not at the next periodic tick.
asio::awaitable<void> detail::report_task(ReportRunner runner, ba::Clock* clock, ba::CancellationToken token,
                                  std::shared_ptr<detail::ReportLock> lock, std::shared_ptr<NetReportCell> cell,
                                  ba::Sender<std::monostate> done, UpdateReason reason, bool have_v4, bool have_v6) {
  // Two levels tell three outcomes apart: outer empty means the run timed out or never started,
  // inner empty means it finished without a report, and both set means there is a report to store.
  // In the first two cases the cell keeps its earlier value.
  std::optional<std::optional<net_report::Report>> got;
  if (!token.is_cancelled()) {
    // The runner gets a child token, so cancelling this task's token reaches a run in progress,
    // while the runner cannot cancel its parent.
    auto op = runner(have_v4, have_v6, is_major(reason), token.child_token());
    auto bounded = ba::timeout(*clock, kReportTimeout, std::move(op));
    auto r = co_await std::move(bounded);
    if (r) got = std::move(*r);
  }
  // Checked again because closing may have begun during the wait; a report that arrived by then is
  // dropped. Every outcome still goes on to the unlock and the done signal below.
  if (token.is_cancelled()) {
    actor_log()->trace("net_report cancelled");
  } else if (!got) {
    actor_log()->warn("net_report report timed out");
  } else if (*got) {
    set_net_report(*cell, NetReportValue{std::move(**got), reason});
  }
  actor_log()->debug("direct addr update done ({})", describe(reason));
  lock->unlock();
  auto sent = done.send(std::monostate{});
  (void)co_await std::move(sent);
}

namespace {

std::string debug(const std::optional<pemu_base::SocketAddr>& a) {
  return a ? "Some(" + a->to_string() + ")" : "None";
}

// State of the one socket actor. Its plain fields need no lock because the run task alone uses
// them once it is spawned; the report cell and the report lock are shared with report tasks and so
// are held by shared_ptr.
struct Actor {
  // rt is declared before map and is therefore initialised first, while env is still whole;
  // swapping the two fields would read env.rt after the move.
  Actor(remote_map::ActorEnv env, SocketActorConfig c)
      : rt(env.rt), map(std::make_shared<RemoteMap>(std::move(env))), cfg(std::move(c)) {}

  ba::RuntimeHandle rt;
  std::shared_ptr<RemoteMap> map;
  SocketActorConfig cfg;
  ba::Clock* clock = nullptr;
  std::shared_ptr<SocketActorMetrics> metrics;
  // The socket's latest report (shared with the report tasks) and the actor's own watcher of it.
  std::shared_ptr<NetReportCell> net_report;
  // Set, like the done channel, only when there is a host.
  std::optional<ba::WatchReceiver<NetReportValue>> net_report_rx;
  // The interface state: the monitor's watcher and the last state seen.
  std::optional<ba::WatchReceiver<netmon::State>> link_rx;
  netmon::State current;
  std::optional<ba::WatchReceiver<std::optional<pemu_base::SocketAddr>>> portmap_rx;
  // The periodic re-probe.
  ba::TimePoint re_stun_at{};
  ba::Duration re_stun_period{};
  std::optional<PendingNetworkChangeNotify> pending;
  // The direct-address update state.
  std::shared_ptr<detail::ReportLock> lock = std::make_shared<detail::ReportLock>();
  // A re-probe asked for while a report was running. There is one slot: a later request replaces
  // the reason, and a single run answers them all.
  std::optional<UpdateReason> wanted;
  std::optional<ba::Sender<std::monostate>> done_tx;
  std::optional<ba::Receiver<std::monostate>> done_rx;

  // Which branches still take part; a source that closed is disabled for good.
  bool inbox_open = true, local_open = false, report_open = false, done_open = false, portmap_open = false,
       link_open = false;

  // Null for a minimal actor, which only forwards messages and looks after ended remote actors.
  // The methods below that use the host without a check are reached only through branches enabled
  // when it is set.
  ActorHost* host() const { return cfg.host.get(); }

  // What `f` makes of the monitor's current state, read where the monitor's watch holds it (a change on the
  // way to a notice reads it a few times: copying the interfaces each time is not needed).
  template <class F>
  auto with_state(F&& f) const {
    // Without a monitor, f sees the default-made `current`. The result is returned by value, since
    // a reference into the state would outlive the borrow.
    if (link_rx) {
      const auto now = link_rx->borrow();
      return f(*now);
    }
    if (cfg.monitor) return f(cfg.monitor->current());
    return f(current);
  }

  // Whether the host has IPv4 and IPv6, in that order. Without a monitor nothing is known, so both
  // are taken as present and a report tries both.
  std::pair<bool, bool> families() const {
    if (!cfg.monitor) return {true, true};
    return with_state([](const netmon::State& s) { return std::pair{s.have_v4, s.have_v6}; });
  }

  // Draws a new period and sets the next tick: one period from now with initial_delay, otherwise
  // at once. Later ticks reuse the drawn period until this is called again.
  void new_re_stun_timer(bool initial_delay) {
    re_stun_period = cfg.re_stun_period ? cfg.re_stun_period() : random_re_stun_period();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(re_stun_period).count();
    if (initial_delay) {
      re_stun_at = clock->now() + re_stun_period;
      actor_log()->debug("scheduling periodic_stun to run in {}s", secs);
    } else {
      re_stun_at = clock->now();
      actor_log()->debug("scheduling periodic_stun to run immediately and in {}s", secs);
    }
    metrics->next_re_stun_ns.store(std::chrono::nanoseconds(re_stun_at.time_since_epoch()).count());
  }

  // Gathers the inputs, assembles the addresses and stores them; `report` may be null and is only
  // read during the call. The hold lasts until return, so that another update cannot come between
  // reading the inputs and storing the result. Publishing follows only when the stored set
  // changed.
  void update_direct_addresses(const net_report::Report* report) {
    const auto held = host()->hold_direct_addrs();
    DirectAddrInputs in = host()->direct_addr_inputs();
    if (cfg.port_mapper) in.portmapped = *cfg.port_mapper->external.borrow();
    in.report = report;
    // The monitor's current state is read here rather than `current`, which lags behind until the
    // link branch has run.
    if (cfg.monitor) in.interfaces = with_state([](const netmon::State& s) { return s.local_addresses; });
    if (host()->set_direct_addrs(assemble_direct_addrs(in))) host()->publish_my_addr();
  }

  // The caller must hold `lock`. Each way out gives it back: the two skipping paths unlock here,
  // and a started report task unlocks when it ends. A path that kept it would stop every later
  // re-probe.
  void run_update(UpdateReason reason, bool have_v4, bool have_v6) {
    actor_log()->debug("starting direct addr update ({})", describe(reason));
    if (cfg.closing.is_cancelled()) {
      actor_log()->debug("skipping net_report, socket is shutting down");
      if (cfg.port_mapper && cfg.port_mapper->deactivate) cfg.port_mapper->deactivate();
      lock->unlock();
      return;
    }
    if (!host()->relay_map_empty() && cfg.report) {
      metrics->portmap_attempts.fetch_add(1, std::memory_order_relaxed);
      if (cfg.port_mapper && cfg.port_mapper->procure) cfg.port_mapper->procure();
      actor_log()->trace("requesting net_report report");
      // From here the lock belongs to the task. It gets its own copies of the shared pointers and
      // the done sender, so it does not depend on the Actor staying alive.
      rt.spawn(detail::report_task(cfg.report, clock, cfg.closing.child_token(), lock, net_report, *done_tx, reason, have_v4,
                           have_v6));
      return;
    }
    actor_log()->debug("skipping net_report, empty RelayMap");
    // The empty value wakes the report branch if it differs from the stored one, and the addresses
    // are then recomputed without a report. No done signal is needed: this path never suspends, so
    // no request can have been put in `wanted` meanwhile.
    set_net_report(*net_report, NetReportValue{std::nullopt, reason});
    lock->unlock();
  }

  void try_run(bool have_v4, bool have_v6) {
    // The lock is busy when re_stun took it between the task's unlock and this call. `wanted` is
    // then left as it is, and the done signal of that newer run brings it up again.
    if (!lock->try_lock()) return;
    if (!wanted) {
      lock->unlock();
      return;
    }
    const UpdateReason reason = *wanted;
    // Cleared before the run starts, so that a request made during the run is kept as a new one.
    wanted.reset();
    run_update(reason, have_v4, have_v6);
  }

  // With an empty relay map there is nothing to probe: the relay actor is told of no preferred
  // relay, the addresses are refreshed and the timer re-armed. Otherwise a report run starts now,
  // or is noted in `wanted` while another holds the lock.
  void re_stun(UpdateReason reason) {
    if (host()->relay_map_empty()) {
      host()->relay_network_change(std::nullopt);
      update_direct_addresses(nullptr);
      new_re_stun_timer(true);
      return;
    }
    const auto [v4, v6] = families();
    if (lock->try_lock()) {
      run_update(reason, v4, v6);
    } else {
      wanted = reason;
    }
  }

  // Applies a stored report. A value without a report only refreshes the addresses; the IPv6
  // finding and the preferred relay stay as they were.
  void handle_net_report_report(const std::optional<net_report::Report>& value) {
    if (!value) {
      update_direct_addresses(nullptr);
      return;
    }
    // Copied because the preferred relay may be replaced below. One outside the relay map is
    // dropped, then the current home relay takes its place if the map has it. With a map of A and
    // B, home A and a report preferring C, the relay actor is told A.
    net_report::Report report = *value;
    host()->set_ipv6_reported(report.udp_v6);
    if (report.preferred_relay && !host()->relay_map_contains(*report.preferred_relay)) report.preferred_relay.reset();
    if (!report.preferred_relay)
      if (auto home = host()->my_relay(); home && host()->relay_map_contains(*home)) report.preferred_relay = home;
    host()->relay_network_change(report.preferred_relay);
    update_direct_addresses(&report);
  }

  bool has_usable_network() const {
    return !cfg.monitor || with_state([](const netmon::State& s) { return s.has_usable_network(); });
  }

  // Tells the paths, then the remote-state actors, of the change. The hint carries the host's
  // present IPs, so it is built at the time of the notice and not when the change was first seen.
  void notify_network_change(bool major) {
    Hint hint;
    with_state([&](const netmon::State& s) {
      for (const auto& ip : s.all_local_ips()) hint.local_addrs.insert(ip);
    });
    host()->paths_network_change(hint);
    map->on_network_change(major);
    // The time first, so that a reader who sees the count move also sees the time of that notice.
    metrics->last_network_change_notice_ns.store(std::chrono::nanoseconds(clock->now().time_since_epoch()).count(),
                                                  std::memory_order_relaxed);
    metrics->network_change_notices.fetch_add(1, std::memory_order_release);
  }

  // On a major change the sockets are rebound before the re-probe, so that the addresses and the
  // report come from the new ones. A failed rebind is only logged, and the remaining steps still
  // run.
  void handle_network_change(bool major) {
    actor_log()->debug("link change detected is_major={}", major);
    if (major) {
      if (auto r = host()->rebind(); !r) actor_log()->warn("failed to rebind transports: {}", r.error());
      host()->relay_link_change();
      host()->reset_dns();
    }
    re_stun(major ? UpdateReason::LinkChangeMajor : UpdateReason::LinkChangeMinor);
    if (has_usable_network()) {
      pending.reset();
      notify_network_change(major);
    } else if (!pending) {
      pending = PendingNetworkChangeNotify::start(clock->now(), major);
    } else {
      // Changes seen while waiting are merged into one notice, which is major if any of them was:
      // minor, major, minor ends as one major notice.
      pending->major = pending->major || major;
    }
  }

  // Runs when the deadline of a held-back notice passes. The notice goes out once the network is
  // usable, or without one when the wait has expired, so it is never held for good; otherwise the
  // next try is scheduled.
  void debounce_step() {
    if (!pending) return;
    const auto now = clock->now();
    if (has_usable_network() || pending->expired(now)) {
      const bool major = pending->major;
      pending.reset();
      notify_network_change(major);
      return;
    }
    actor_log()->trace("no default route yet, retrying interval={}ms elapsed={}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(pending->retry).count(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - pending->first_change).count());
    pending->advance(now);
  }
};

// Owns the actor through its parameter, so the references below stay valid for as long as the
// coroutine lives. It ends only through `stop`; closed sources merely drop out.
asio::awaitable<void> run(std::unique_ptr<Actor> actor, ba::Receiver<ActorMessage> inbox, ba::CancellationToken stop) {
  Actor& a = *actor;
  SocketActorMetrics& m = *a.metrics;
  // Stand-ins for the sources a minimal actor has not; their branches never take part.
  auto [idle_state_tx, idle_state_rx] = ba::watch(netmon::State{});
  auto [idle_addrs_tx, idle_addrs_rx] = ba::watch(std::vector<pemu_base::Addr>{});
  auto [idle_map_tx, idle_map_rx] = ba::watch(std::optional<pemu_base::SocketAddr>{});
  auto [idle_report_tx, idle_report_rx] = ba::watch(NetReportValue{});
  auto [idle_done_tx, idle_done_rx] = ba::channel<std::monostate>(1);
  auto& link_rx = a.link_rx ? *a.link_rx : idle_state_rx;
  auto& local_rx = a.cfg.local_addrs ? *a.cfg.local_addrs : idle_addrs_rx;
  auto& portmap_rx = a.portmap_rx ? *a.portmap_rx : idle_map_rx;
  auto& report_rx = a.net_report_rx ? *a.net_report_rx : idle_report_rx;
  auto& done_rx = a.done_rx ? *a.done_rx : idle_done_rx;
  const bool follows = a.host() != nullptr;
  if (follows) {
    a.host()->publish_my_addr();
    // Makes sockets ready ahead of time, so that the first major change does not have to wait for
    // them.
    a.host()->prepare_rebind();
  }
  for (;;) {
    // The random start may let another ready branch win over the cancelled one; this check limits
    // that to a single further step.
    if (stop.is_cancelled()) co_return;
    m.actor_tick_main.fetch_add(1, std::memory_order_relaxed);
    const bool pending = a.pending.has_value();
    const ba::TimePoint notice_at = pending ? a.pending->deadline : ba::TimePoint::max();
    // The order here fixes the case numbers below. The wait is rebuilt on each turn, so deadlines
    // moved and branches closed by a handler take effect at once.
    auto wait = ba::select_from(random_start(), ba::cancelled(stop), ba::when(a.inbox_open, ba::recv(inbox)),
                                ba::when(follows, ba::DeadlineArm(*a.clock, a.re_stun_at)),
                                ba::when(a.local_open, ba::changed(local_rx)),
                                ba::when(a.report_open, ba::changed(report_rx)),
                                ba::when(a.done_open, ba::recv(done_rx)),
                                ba::when(a.portmap_open, ba::changed(portmap_rx)),
                                ba::when(a.link_open, ba::changed(link_rx)),
                                ba::when(!a.map->tasks().empty(), ba::join_next(a.map->tasks())),
                                ba::when(pending, ba::DeadlineArm(*a.clock, notice_at)));
    auto ev = co_await std::move(wait);
    switch (ev.index()) {
      case 0:
        actor_log()->debug("tick: shutting down");
        co_return;
      case 1: {
        auto& msg = std::get<1>(ev);
        if (!msg) {
          actor_log()->trace("tick: socket receiver closed");
          m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
          // A closed source would be ready again on each turn and make the loop spin, so its
          // branch is switched off. The same holds for the other sources below.
          a.inbox_open = false;
          break;
        }
        if (actor_log()->should_log(spdlog::level::trace)) actor_log()->trace("tick: msg msg={}", debug(*msg));
        m.actor_tick_msg.fetch_add(1, std::memory_order_relaxed);
        if (a.cfg.before_forward) {
          auto hook = a.cfg.before_forward();
          co_await std::move(hook);
        }
        // Awaited inside the loop: messages are handed on in inbox order, and no other branch is
        // served until this returns.
        auto fwd = forward(*a.map, std::move(*msg));
        co_await std::move(fwd);
        break;
      }
      case 2: {
        const ba::TimePoint tick = std::get<2>(ev);
        actor_log()->trace("tick: re_stun {}ns", tick.time_since_epoch().count());
        m.actor_tick_re_stun.fetch_add(1, std::memory_order_relaxed);
        // Counted from the tick that was due, not from now, so that small delays do not add up. If
        // the loop fell behind, missed ticks are skipped: a tick at 100 s with a period of 20 s
        // handled at 130 s gives 120 s, already past, so the next is at 150 s. This comes before
        // re_stun, which may set a timer of its own.
        a.re_stun_at = tick + a.re_stun_period;
        if (a.re_stun_at <= a.clock->now()) a.re_stun_at = a.clock->now() + a.re_stun_period;
        m.next_re_stun_ns.store(std::chrono::nanoseconds(a.re_stun_at.time_since_epoch()).count());
        a.re_stun(UpdateReason::Periodic);
        break;
      }
      case 3: {
        if (!std::get<3>(ev)) {
          actor_log()->warn("local addr watcher stopped");
          m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
          a.local_open = false;
          break;
        }
        const std::vector<pemu_base::Addr> addrs = *local_rx.borrow_and_update();
        // An empty list, as may be seen in passing, is not published.
        if (addrs.empty()) break;
        if (actor_log()->should_log(spdlog::level::trace)) {
          std::string text;
          for (const auto& x : addrs) text += (text.empty() ? "" : ", ") + x.debug();
          actor_log()->trace("local addrs addrs=[{}]", text);
        }
        a.host()->publish_my_addr();
        break;
      }
      case 4: {
        if (!std::get<4>(ev)) {
          actor_log()->warn("net report watcher stopped");
          m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
          a.report_open = false;
          break;
        }
        const NetReportValue value = *report_rx.borrow_and_update();
        a.handle_net_report_report(value.report);
        // A new report puts off the periodic re-probe by a full, newly drawn period.
        a.new_re_stun_timer(true);
        break;
      }
      case 5: {
        if (!std::get<5>(ev)) {
          actor_log()->warn("direct addr watcher died");
          m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
          a.done_open = false;
          break;
        }
        // The families are read now, as the network may have changed since the re-probe was asked
        // for.
        const auto [v4, v6] = a.families();
        a.try_run(v4, v6);
        break;
      }
      case 6: {
        if (!std::get<6>(ev)) {
          actor_log()->trace("tick: portmap watcher closed");
          m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
          a.portmap_open = false;
          break;
        }
        actor_log()->trace("tick: portmap changed");
        m.actor_tick_portmap_changed.fetch_add(1, std::memory_order_relaxed);
        const std::optional<pemu_base::SocketAddr> external = *portmap_rx.borrow_and_update();
        if (external) m.portmap_external_address_updated.fetch_add(1, std::memory_order_relaxed);
        actor_log()->debug("external address updated: {}", debug(external));
        // Done for a lost mapping too, since the direct addresses must then do without it.
        a.re_stun(UpdateReason::PortmapUpdated);
        break;
      }
      case 7: {
        if (!std::get<7>(ev)) {
          actor_log()->trace("tick: link change receiver closed");
          m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
          a.link_open = false;
          break;
        }
        netmon::State next = *link_rx.borrow_and_update();
        // Judged against the last state handled here, so it must come before `current` is
        // replaced. Several changes made before this read count as one step to the newest state.
        const bool major = a.current.is_major_change(next);
        static const auto events = base::log::logger("pemu::_events::link_change");
        if (events->should_log(spdlog::level::debug)) events->debug("state={} is_major={}", next.debug(), major);
        a.current = std::move(next);
        m.actor_link_change.fetch_add(1, std::memory_order_relaxed);
        a.handle_network_change(major);
        if (major) {
          // The sockets for the next rebind, once those the notice woke have run: the remote-state actors share
          // this worker, and making sockets is work nobody waits for.
          const auto executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, asio::use_awaitable);
          a.host()->prepare_rebind();
        }
        break;
      }
      case 8: {
        // Restarted actors keep the branch waiting; a removal completes it.
        if (auto end = a.map->take_ended(std::move(std::get<8>(ev)))) a.map->remove_or_restart_actor(std::move(*end));
        break;
      }
      case 9:
        a.debounce_step();
        break;
    }
  }
}

}  // namespace

// Drawn uniformly from kReStunMin to kReStunMin + kReStunSpread, both ends included. The generator
// is per thread, so callers on different threads need no lock.
base::async::Duration random_re_stun_period() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> ns(0, std::chrono::duration_cast<std::chrono::nanoseconds>(kReStunSpread).count());
  return std::chrono::duration_cast<base::async::Duration>(kReStunMin + std::chrono::nanoseconds(ns(rng)));
}

// All setup happens before the spawn, while no other task can see the actor. The token and the
// runtime handle are copied first, because env is moved into the actor.
SocketActorHandle spawn_socket_actor(remote_map::ActorEnv env, SocketActorConfig config) {
  auto stop = env.shutdown;
  auto rt = env.rt;
  auto actor = std::make_unique<Actor>(std::move(env), std::move(config));
  Actor& a = *actor;
  a.clock = a.cfg.clock ? a.cfg.clock : &ba::steady_clock();
  a.metrics = a.cfg.metrics ? a.cfg.metrics : std::make_shared<SocketActorMetrics>();
  auto [report_tx, report_rx] = ba::watch(NetReportValue{});
  a.net_report = std::make_shared<NetReportCell>(std::move(report_tx));
  // The caller's watcher must be copied before the original is moved into the actor; each then
  // tracks on its own what it has seen.
  auto handle_report = report_rx;
  if (a.host()) {
    a.net_report_rx.emplace(std::move(report_rx));
    a.report_open = true;
    auto [done_tx, done_rx] = ba::channel<std::monostate>(kUpdateDoneQueue);
    a.done_tx.emplace(std::move(done_tx));
    a.done_rx.emplace(std::move(done_rx));
    a.done_open = true;
    if (a.cfg.monitor) {
      // The watcher is taken before the state is read, so a change between the two still wakes the
      // link branch.
      a.link_rx.emplace(a.cfg.monitor->watch());
      a.current = a.cfg.monitor->current();
      a.link_open = true;
    }
    if (a.cfg.port_mapper) {
      a.portmap_rx.emplace(a.cfg.port_mapper->external);
      // The present mapping is no change: update_direct_addresses below reads it itself, and
      // without this mark the loop might begin with a needless re-probe.
      a.portmap_rx->mark_unchanged();
      a.portmap_open = true;
    }
    if (a.cfg.local_addrs) {
      // The addresses present now need no event, since run publishes them before its first wait.
      a.cfg.local_addrs->mark_unchanged();
      a.local_open = true;
    }
    // The first re-probe at once; the direct addresses once before any report.
    a.new_re_stun_timer(false);
    a.update_direct_addresses(nullptr);
  }
  auto [tx, rx] = ba::channel<ActorMessage>(kSocketActorInbox);
  // Taken before the actor is moved into run: it lets the handle's holder read the remote map
  // without sending the actor a message.
  auto reader = a.map->reader();
  auto task = rt.spawn(run(std::move(actor), std::move(rx), stop));
  return SocketActorHandle{std::move(tx), std::move(reader), std::move(task), std::move(handle_report)};
}

}  // namespace pemu::socket
