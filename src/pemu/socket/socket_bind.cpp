// Binding the socket (its transports, receive tasks, direct addresses and the socket actor with what it asks of
// the socket) and stopping it: the closing start, the bounded waits for the actor and the receive tasks, and
// the abort without waiting.
#include "pemu/socket/socket_core.hpp"

#include "base/async/clock.hpp"
#include "base/async/timeout.hpp"
#include "pemu_relay/relay_actor_messages.hpp"
#include "pemu_relay/relay_map.hpp"

#include <random>

namespace pemu::socket {
namespace {

// The IP sockets' and the relay transport's local addresses.
std::vector<pemu_base::Addr> transport_addrs(const Socket::Core& core) {
  std::vector<pemu_base::Addr> out;
  for (const auto& a : core.transports.local_addrs()) out.emplace_back(a);
  if (core.relay)
    if (auto home = core.relay->local_addr()) {
      auto id = pemu_base::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(home->endpoint_id));
      if (id) out.emplace_back(pemu_base::RelayAddr{home->url, *id});
    }
  return out;
}

std::optional<pemu_base::RelayUrl> home_relay(const Socket::Core& core) {
  if (!core.relay) return std::nullopt;
  auto home = core.relay->local_addr();
  if (!home) return std::nullopt;
  return home->url;
}

// The receivers the last rebinds left parked start reading their new sockets.
void wake_receivers(Socket::Core& c) {
  std::vector<quic::OwedWake> owed;
  {
    std::lock_guard g(c.mu);
    owed.swap(c.owed_wakes);
  }
  for (auto& w : owed) w.wake();
}

// What the socket actor asks of the socket. Holds the socket's state weakly: the actor never keeps it alive.
class SocketHost final : public ActorHost {
 public:
  explicit SocketHost(std::weak_ptr<Socket::Core> core) : core_(std::move(core)) {}

  std::expected<void, std::string> rebind() override {
    auto c = core_.lock();
    if (!c) return {};
    std::string failed;
    bool first_v4 = true;  // the port mapper maps the first IPv4 socket's port
    for (const IpTransport& t : c->transports.all()) {
      const auto was = from_quic(t.socket->local_addr());
      const bool mapped = first_v4 && !was.v6;
      if (!was.v6) first_v4 = false;
      quic::OwedWake wake;
      auto now = t.socket->rebind_owing_wake(wake);
      {
        std::lock_guard g(c->mu);
        c->owed_wakes.push_back(std::move(wake));
      }
      if (!now) {
        if (failed.empty()) failed = now.error().message();
        continue;
      }
      const auto is = from_quic(*now);
      if (socket_log()->should_log(spdlog::level::trace))
        socket_log()->trace("rebound from {} to {}", was.to_string(), is.to_string());
      // The old port was taken meanwhile: the mapping must follow the socket to its new port.
      if (mapped && is.port != was.port && is.port != 0 && c->options.port_mapper &&
          c->options.port_mapper->update_local_port)
        c->options.port_mapper->update_local_port(is.port);
    }
    c->rebinds.fetch_add(1, std::memory_order_relaxed);
    if (c->relay) c->relay->network_change_sender().send_relay_actor(relay::Rebind{});
    if (c->local_tx) c->local_tx->send_replace(transport_addrs(*c));
    if (!failed.empty()) return std::unexpected(failed);
    return {};
  }
  void prepare_rebind() override {
    auto c = core_.lock();
    if (!c) return;
    wake_receivers(*c);
    for (const IpTransport& t : c->transports.all()) t.socket->prepare_rebind();
  }
  void relay_link_change() override {
    if (auto c = core_.lock(); c && c->relay) c->relay->network_change_sender().send_relay_actor(relay::LinkChange{});
  }
  void relay_network_change(std::optional<pemu_base::RelayUrl> preferred) override {
    if (auto c = core_.lock(); c && c->relay) c->relay->network_change_sender().on_network_change(std::move(preferred));
  }
  void reset_dns() override {
    if (auto c = core_.lock(); c && c->options.reset_dns) c->options.reset_dns();
  }
  void paths_network_change(const Hint& hint) override {
    auto c = core_.lock();
    if (!c) return;
    std::vector<std::shared_ptr<ConnectionPaths>> all;
    {
      std::lock_guard g(c->mu);
      for (auto& [id, conn] : c->conns)
        if (conn.paths) all.push_back(conn.paths);
    }
    for (auto& p : all) p->network_change(hint);
  }
  // Without a relay map given, a socket with a relay transport leaves the home relay to whoever chooses it
  // (relay_network_change); one without a relay transport has nothing to probe.
  bool relay_map_empty() const override {
    auto c = core_.lock();
    if (!c) return true;
    if (!c->options.relay_map) return !c->relay;
    return c->options.relay_map->is_empty();
  }
  bool relay_map_contains(const pemu_base::RelayUrl& url) const override {
    auto c = core_.lock();
    return c && c->options.relay_map && c->options.relay_map->contains(url);
  }
  std::optional<pemu_base::RelayUrl> my_relay() const override {
    auto c = core_.lock();
    return c ? home_relay(*c) : std::nullopt;
  }
  void set_ipv6_reported(bool v6) override {
    if (auto c = core_.lock()) c->ipv6_reported.store(v6, std::memory_order_relaxed);
  }
  DirectAddrInputs direct_addr_inputs() const override {
    auto c = core_.lock();
    // The actor puts the monitor's interfaces in: listing the host's as well would only cost a dump.
    return c ? direct_inputs(*c, !c->options.monitor) : DirectAddrInputs{};
  }
  bool set_direct_addrs(std::vector<DirectAddr> addrs) override {
    auto c = core_.lock();
    return c && store_direct_addrs(*c, std::move(addrs));
  }
  std::shared_ptr<void> hold_direct_addrs() override {
    auto c = core_.lock();
    if (!c) return nullptr;
    c->refresh_mu.lock();
    return std::shared_ptr<void>(c.get(), [c](void*) { c->refresh_mu.unlock(); });
  }
  void publish_my_addr() override {
    auto c = core_.lock();
    if (!c || !c->options.lookups) return;
    std::vector<pemu_base::TransportAddr> addrs;
    for (const auto& d : *c->direct_rx.borrow()) addrs.emplace_back(d.addr);
    const auto relay = home_relay(*c);
    if (relay) addrs.emplace_back(*relay);
    const auto& user = c->options.user_data;
    if (addrs.empty() && !user) return;
    pemu_base::EndpointData data(std::move(addrs));
    data.set_user_data(user);
    c->options.lookups->publish(data);
  }

 private:
  std::weak_ptr<Socket::Core> core_;
};

// The re-probe period: the options' bounds (20 s to 26 s by default); a zero upper bound: never.
std::function<base::async::Duration()> re_stun_period(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  if (max.count() <= 0) return [] { return base::async::Duration(std::chrono::hours(24 * 365 * 100)); };
  if (min == std::chrono::seconds(20) && max == std::chrono::seconds(26)) return {};
  return [min, max] {
    thread_local std::mt19937_64 rng(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> ms(min.count(), std::max(min, max).count());
    return base::async::Duration(std::chrono::milliseconds(ms(rng)));
  };
}
}  // namespace

namespace {

// Starts the socket actor (and with it the remote-state actors) over the bound socket.
void spawn_actor(const std::shared_ptr<Socket::Core>& core) {
  // The socket actor, the remote-state actors and their tasks share one worker, the interface monitor's when it
  // reads on this run time: a network change goes from the monitor to the socket actor and on to the remote-state
  // actors in that worker's own queue, with no other thread to wake on the way.
  base::async::RuntimeHandle rt = core->rt.pinned();
  if (core->options.monitor)
    if (auto home = core->options.monitor->home(); home && home->same_runtime(core->rt)) rt = *home;
  // The socket actor and the remote-state actors it starts.
  core->sink = make_actor_sink(core);
  core->lookups->set_runtime(core->rt);
  remote_map::ActorEnv env{.clock = &base::async::steady_clock(),
                           .rt = rt,
                           .metrics = std::make_shared<remote_map::PathMetrics>(),
                           .lookup = core->lookups,
                           .selector = core->options.path_selector
                                           ? core->options.path_selector
                                           : std::make_shared<const pemu_base::BiasedRttPathSelector>(
                                                 pemu_base::BiasedRttPathSelector::make_default()),
                           .published = core->published,
                           .local_direct_addrs = core->direct_set_rx,
                           .mapped_addrs = core->mapped,
                           .shutdown = core->actor_stop,
                           .before_message = {}};
  auto [local_tx, local_rx] = base::async::watch(transport_addrs(*core));
  core->local_tx.emplace(std::move(local_tx));
  SocketActorConfig actor;
  actor.clock = core->options.clock;
  actor.host = std::make_shared<SocketHost>(core);
  actor.monitor = core->options.monitor;
  actor.port_mapper = core->options.port_mapper;
  actor.report = [weak = std::weak_ptr<Socket::Core>(core)](bool v4, bool v6, bool full, base::async::CancellationToken token)
      -> asio::awaitable<std::optional<net_report::Report>> {
    ReportRunner runner;
    if (auto c = weak.lock()) {
      std::lock_guard g(c->runner_mu);
      runner = c->runner;
    }
    if (!runner) return [](ReportRunner) -> asio::awaitable<std::optional<net_report::Report>> { co_return std::nullopt; }({});
    return [](ReportRunner r, bool a, bool b, bool f, base::async::CancellationToken t)
               -> asio::awaitable<std::optional<net_report::Report>> {
      auto run = r(a, b, f, std::move(t));
      co_return co_await std::move(run);
    }(runner, v4, v6, full, std::move(token));
  };
  actor.local_addrs = local_rx;
  actor.before_forward = core->options.actor_before_forward;
  actor.closing = core->closing_token;
  actor.metrics = core->actor_metrics;
  actor.re_stun_period = re_stun_period(core->options.direct_addrs_period_min, core->options.direct_addrs_period_max);
  core->actor.emplace(spawn_socket_actor(std::move(env), std::move(actor)));
  core->net_report.emplace(core->actor->net_report);
  core->actor_ready.store(true, std::memory_order_release);
}

}  // namespace

std::expected<std::shared_ptr<Socket>, std::error_code> Socket::bind(base::async::RuntimeHandle rt,
                                                                     SocketOptions options) {
  auto core = std::make_shared<Core>(rt, std::move(options));
  auto transports = IpTransports::bind(core->options.ip, core->options.open);
  if (!transports) return std::unexpected(transports.error());
  core->transports = std::move(*transports);
  for (const IpTransport& t : core->transports.all()) {
    auto& any = t.config.v6 ? core->any_port_v6 : core->any_port_v4;
    if (t.config.unspecified() && !any) any = t.local.port;
  }
  if (core->options.relay && core->options.relay->config) {
    const RelayTransportOptions& r = *core->options.relay;
    core->relay_cancel = r.cancel.child_token();
    core->relay = std::make_shared<relay::actor::RelayTransport>(*r.config, core->relay_cancel, rt,
                                                                 r.endpoint_id.as_bytes());
    core->relay_sender.emplace(core->relay->sender());
  }
  start_receive_tasks(*core);
  // The port mapper maps the first IPv4 socket's port.
  if (core->options.port_mapper && core->options.port_mapper->update_local_port) {
    for (const auto& a : core->transports.local_addrs()) {
      if (a.v6) continue;
      if (a.port != 0) {
        core->options.port_mapper->update_local_port(a.port);
      } else {
        socket_log()->debug("Skipping port mapping with zero local port");
      }
      break;
    }
  }
  auto first = read_direct_addrs(*core);
  set_own(*core, first);
  remote_map::DirectAddrs first_set;
  for (const auto& d : first) first_set.insert(d.addr);
  auto [direct_tx, direct_rx] = base::async::watch(std::move(first));
  core->direct_tx = std::move(direct_tx);
  core->direct_rx = std::move(direct_rx);
  auto [set_tx, set_rx] = base::async::watch(std::move(first_set));
  core->direct_set_tx = std::move(set_tx);
  core->direct_set_rx = std::move(set_rx);
  if (!core->options.start_later) spawn_actor(core);
  return std::shared_ptr<Socket>(new Socket(std::move(core)));
}

void Socket::start(std::shared_ptr<netmon::Monitor> monitor) {
  if (core_->actor || is_closing()) return;
  core_->options.monitor = std::move(monitor);
  spawn_actor(core_);
}

// The task set aborts receive tasks still running: their ends are not failures. The actors stop.
Socket::~Socket() {
  core_->receiving->closing.store(true, std::memory_order_release);
  core_->shutdown_token.cancel();
}

std::string ShutdownState::debug() const {
  auto state = [](const base::async::CancellationToken& t) { return t.is_cancelled() ? "cancelled" : "not cancelled"; };
  return std::string("ShutdownState { at_close_start: ") + state(at_close_start) +
         ", at_endpoint_closed: " + state(at_endpoint_closed) +
         ", closed: " + (closed.load(std::memory_order_acquire) ? "true" : "false") + " }";
}

bool Socket::is_closing() const { return core_->shutdown.at_close_start.is_cancelled(); }
bool Socket::is_closed() const { return core_->shutdown.closed.load(std::memory_order_acquire); }
const ShutdownState& Socket::shutdown_state() const { return core_->shutdown; }

namespace {

// The report runner may hold the QUIC endpoint that holds this socket: it goes when closing ends.
void drop_report_runner(Socket::Core& core) {
  ReportRunner gone;
  std::lock_guard g(core.runner_mu);
  gone = std::exchange(core.runner, {});
}

// Until the mapping's external address is gone, or the sender with it; never returns early otherwise.
asio::awaitable<void> mapping_gone(base::async::WatchReceiver<std::optional<pemu_base::SocketAddr>> external) {
  while (external.borrow_and_update()->has_value()) {
    auto next = external.changed();
    if (!co_await std::move(next)) co_return;
  }
}

// A live port mapping is removed before the close returns: a program that exits right after its close would
// otherwise leave the router forwarding the port until the lease runs out. Bounded, as the router may not answer.
asio::awaitable<void> release_port_mapping(const Socket::Core& core) {
  const auto& mapper = core.options.port_mapper;
  if (!mapper || !mapper->deactivate) co_return;
  mapper->deactivate();
  if (!mapper->external.borrow()->has_value()) co_return;
  auto gone =
      base::async::timeout(base::async::steady_clock(), kPortMappingReleaseGrace, mapping_gone(mapper->external));
  if (!co_await std::move(gone))
    socket_log()->warn("the port mapping was not removed within {} ms of the close",
                       std::chrono::duration_cast<std::chrono::milliseconds>(kPortMappingReleaseGrace).count());
}

}  // namespace

bool Socket::begin_close() {
  if (core_->close_begun.exchange(true, std::memory_order_acq_rel)) return false;
  core_->shutdown.at_close_start.cancel();
  core_->receiving->closing.store(true, std::memory_order_release);
  // Watchers of the direct addresses see the end; nothing is published from now on.
  std::lock_guard g(core_->direct_mu);
  core_->direct_open = false;
  core_->direct_tx.reset();
  return true;
}

asio::awaitable<void> Socket::close_tasks() {
  begin_close();
  // The QUIC endpoint has drained: the transports, the remote-state actors and the socket actor stop. The actor
  // gets a short grace, then it is aborted.
  core_->shutdown.at_endpoint_closed.cancel();
  if (core_->actor && core_->actor->task) {
    auto& task = core_->actor->task;
    auto joined = base::async::timeout(base::async::steady_clock(), kActorGrace, task.join());
    auto ended = co_await std::move(joined);
    if (!ended) {
      task.abort();
      socket_log()->warn("tasks didn't finish in time, aborting");
    } else {
      if (!*ended) socket_log()->warn("unexpected error in task shutdown: {}", ended->error().to_string());
      socket_log()->trace("tasks finished in time, shutdown complete");
    }
    task = {};
  }
  co_await release_port_mapping(*core_);
  // The transports' receive tasks: aborted, and waited for at most 5 s; what is left is named and abandoned.
  core_->drop_unstarted_pumps();
  const std::size_t running = core_->tasks.running();
  auto stopped = base::async::timeout(base::async::steady_clock(), kTasksGrace, core_->tasks.shutdown());
  if (!co_await std::move(stopped))
    socket_log()->warn("socket tasks didn't end within {} ms after abort: {} of {} receive tasks left",
                       std::chrono::duration_cast<std::chrono::milliseconds>(kTasksGrace).count(),
                       core_->tasks.running(), running);
  core_->relay_cancel.cancel();
  drop_report_runner(*core_);
  core_->shutdown.closed.store(true, std::memory_order_release);
}

void Socket::abort() {
  begin_close();
  core_->shutdown.at_close_start.cancel();
  core_->shutdown.at_endpoint_closed.cancel();
  if (core_->actor && core_->actor->task) {
    core_->actor->task.abort();
    core_->actor->task = {};
  }
  core_->drop_unstarted_pumps();
  core_->tasks.abort_all();
  core_->relay_cancel.cancel();
  drop_report_runner(*core_);
  core_->shutdown.closed.store(true, std::memory_order_release);
}

}  // namespace pemu::socket
