// The socket layer: per-remote addresses, resolving and registration, the endpoint's own direct addresses and
// the socket's accessors. The bind and close are in socket_bind.cpp, the datagram path in socket_datapath.cpp.
#include "pemu/socket/socket_core.hpp"

#include "base/async/clock.hpp"
#include "base/async/timeout.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace pemu::socket {

std::string_view describe(RemoteStateActorStoppedKind) { return "endpoint state actor stopped"; }

std::string_view describe(ResolveErrorKind kind) {
  switch (kind) {
    case ResolveErrorKind::LookupFailed: return "";  // transparent: the lookup's failure
    case ResolveErrorKind::Stopped: return "";       // transparent: "endpoint state actor stopped"
    case ResolveErrorKind::TimedOut: return "resolving the remote timed out";
  }
  return "resolve error";
}

std::vector<pemu_base::IpAddr> host_interface_addrs() {
  std::vector<pemu_base::IpAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      out.push_back(pemu_base::IpAddr::v4_of(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      // Link-local addresses need their interface's scope, which an address shared with a peer cannot carry.
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;
      out.push_back(pemu_base::IpAddr::v6_of(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

base::async::Receiver<remote_map::LookupEvent> LookupHolder::resolve(const pemu_base::EndpointId& remote) {
  address_lookup::AddressLookupServices services;
  {
    std::lock_guard g(mu_);
    services = services_;
  }
  auto [tx, rx] = base::async::channel<remote_map::LookupEvent>(8);
  if (!rt_) return std::move(rx);
  // Every item, then the failure when no service found anything; the channel closes at the stream's end.
  auto feed = [](address_lookup::AddressLookupServices services, pemu_base::EndpointId id,
                 base::async::Sender<remote_map::LookupEvent> tx) -> asio::awaitable<void> {
    auto stream = services.resolve(id);
    for (;;) {
      auto v = co_await stream.next();
      if (!v) break;
      remote_map::LookupEvent ev;
      if (auto* failed = std::get_if<address_lookup::AddressLookupFailed>(&*v)) {
        ev = *failed;
      } else if (auto* item = std::get_if<address_lookup::Item>(&*v)) {
        const auto addr = item->endpoint_info.into_endpoint_addr();
        ev = remote_map::LookupAddrs{{addr.addrs().begin(), addr.addrs().end()}, std::string(item->provenance),
                                     item->endpoint_info.endpoint_id};
      } else {
        continue;
      }
      auto sent = co_await tx.send(std::move(ev));
      if (!sent) break;
    }
  };
  rt_->spawn(feed(std::move(services), remote, std::move(tx)));
  return std::move(rx);
}

std::expected<pemu_base::EndpointIdMappedAddr, pemu_base::AddrMapError> Socket::mapped_addr(
    const pemu_base::PublicKey& id) {
  return core_->endpoint_addrs.get(id);
}

std::optional<pemu_base::PublicKey> Socket::remote_of(const quic::SocketAddr& nominal) const {
  auto mapped = pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(nominal.ip));
  if (!mapped) return std::nullopt;
  return core_->endpoint_addrs.lookup(*mapped);
}

const pemu_base::MappedAddrs& Socket::mapped_addrs() const { return core_->mapped; }

std::optional<pemu_base::FourTuple> Socket::selected_tuple(const pemu_base::PublicKey& id) const {
  return core_->published->selected.get(id);
}

std::optional<pemu_base::SocketAddr> Socket::selected_path(const pemu_base::PublicKey& id) const {
  auto p = selected_tuple(id);
  if (!p) return std::nullopt;
  if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&p->value())) return ip->remote;
  return std::nullopt;
}

std::vector<pemu_base::SocketAddr> Socket::remote_addrs(const pemu_base::PublicKey& id) const {
  std::vector<pemu_base::SocketAddr> out;
  auto all = core_->published->addrs.get(id);
  if (!all || !*all) return out;
  for (const auto& a : **all)
    if (auto* ip = a.ip()) out.push_back(*ip);
  return out;
}

namespace {

// A message for a remote whose actor runs and has room goes straight into that actor's inbox, as the socket actor
// would put it there, without the hop through the socket actor. Anything else comes back for the socket actor,
// which starts the actor, waits for room, or hands the message to the successor of an actor that is ending. An
// actor that ends after taking the message finds it in its inbox and passes it on with its leftovers.
std::optional<remote_map::RemoteStateMessage> hand_to_running_actor(const Socket::Core& core,
                                                                    const pemu_base::EndpointId& id,
                                                                    remote_map::RemoteStateMessage m) {
  auto inbox = core.actor->remote_actors.get(id);
  if (!inbox) return m;
  auto sent = inbox->try_send(std::move(m));
  if (sent) return std::nullopt;
  return std::move(sent.error().value);
}

}  // namespace

asio::awaitable<std::expected<pemu_base::EndpointIdMappedAddr, ResolveError>> Socket::resolve_remote(
    pemu_base::EndpointAddr addr, address_lookup::AddressLookupServices lookups) {
  auto stopped = [] { return std::unexpected(ResolveError(ResolveError::Stopped, RemoteStateActorStoppedError())); };
  if (is_closing() || !core_->actor_ready.load(std::memory_order_acquire)) co_return stopped();
  core_->lookups->set(lookups);
  const pemu_base::PublicKey id = addr.id();
  auto [reply_tx, reply_rx] = base::async::oneshot<remote_map::ResolveResult>();
  // Addresses nobody can send to (unspecified, no port, our synthetic ones) are never learnt.
  std::vector<pemu_base::TransportAddr> addrs;
  for (const auto& a : addr.addrs())
    if (!a.ip() || is_real(*a.ip())) addrs.push_back(a);
  remote_map::RemoteStateMessage direct = remote_map::ResolveRemote{std::move(addrs), std::move(reply_tx)};
  if (auto left = hand_to_running_actor(*core_, id, std::move(direct))) {
    auto& r = std::get<remote_map::ResolveRemote>(*left);
    ActorMessage msg = ResolveRemoteMsg{id, std::move(r.addrs), std::move(r.reply)};
    auto inbox = core_->actor->inbox;
    auto sent = co_await inbox.send(std::move(msg));
    if (!sent) co_return stopped();
  }
  auto answer = reply_rx.recv();
  auto bounded = base::async::timeout(base::async::steady_clock(), core_->options.resolve_timeout, std::move(answer));
  auto got = co_await std::move(bounded);
  if (!got) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core_->options.resolve_timeout).count();
    co_return std::unexpected(
        ResolveError(ResolveError::TimedOut, "resolving the remote timed out after " + std::to_string(ms) + " ms"));
  }
  if (!*got) co_return stopped();
  if (!**got) co_return std::unexpected(ResolveError(ResolveError::LookupFailed, base::AnyError((**got).error())));
  if (is_closing()) co_return stopped();
  auto mapped = mapped_addr(id);
  if (!mapped) co_return std::unexpected(ResolveError(ResolveError::LookupFailed, base::AnyError(mapped.error())));
  co_return *mapped;
}

asio::awaitable<std::expected<remote_map::PathStateReceiver, RemoteStateActorStoppedError>>
Socket::register_connection(pemu_base::PublicKey id, quic::SocketAddr nominal, std::shared_ptr<ConnectionView> view) {
  if (is_closing() || !core_->actor_ready.load(std::memory_order_acquire) || !view) co_return std::unexpected(RemoteStateActorStoppedError());
  Core& core = *core_;
  const std::uint64_t stable = view->stable_id();
  // An accepted connection's nominal address is its first source: the four-tuple its handshake completed over.
  const bool dialled = pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(nominal.ip)).has_value();
  std::weak_ptr<Core> weak = core_;
  RawSend send = [weak](const quic::SocketAddr& to, std::span<const std::uint8_t> data) {
    if (auto c = weak.lock()) c->send_raw(to, data);
  };
  TupleOf tuple_of = [maps = core.mapped](const quic::SocketAddr& source) -> std::optional<pemu_base::FourTuple> {
    auto t = remote_map::to_transport_tuple(maps, remote_map::QuicPath{from_quic(source), std::nullopt});
    if (t)
      if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&t->value()); ip && !is_real(ip->remote)) return std::nullopt;
    return t;
  };
  AddrOf addr_of = [maps = core.mapped](const pemu_base::FourTuple& path) -> std::optional<quic::SocketAddr> {
    if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&path.value())) {
      if (!is_real(ip->remote)) return std::nullopt;
      return to_quic(ip->remote);
    }
    auto q = remote_map::to_mapped_tuple(maps, path);
    if (!q) return std::nullopt;
    return to_quic(q->remote);
  };
  auto paths = std::make_shared<ConnectionPaths>(view, base::async::steady_clock(), std::move(send),
                                                 std::move(tuple_of), dialled ? std::nullopt : std::optional(nominal),
                                                 std::move(addr_of), core.options.paths);
  paths->start();
  bool gone = false;
  {
    std::optional<pemu_base::EndpointIdAddrMap::Pin> released;
    std::lock_guard g(core.mu);
    if (core.finished.contains(stable)) {
      gone = true;
    } else {
      Core::Conn& c = core.conns[stable];
      c.remote = id;
      c.paths = paths;
      if (!dialled && !c.accepted_nominal) {
        const pemu_base::SocketAddr real = from_quic(nominal);
        c.accepted_nominal = real;
        ++core.accepted_uses[real];
        core.accepted.remove(real);  // the latest registration names the remote
        (void)core.accepted.get_or_insert_with(real, [&] { return id; });
      }
      if (auto ch = paths->channel()) core.probe_channels.insert_or_assign(*ch, paths);
    }
  }
  if (gone) paths->finished("connection finished");
  auto [reply_tx, reply_rx] = base::async::oneshot<remote_map::PathStateReceiver>();
  remote_map::RemoteStateMessage direct =
      remote_map::AddConnection{paths, static_cast<remote_map::ConnId>(stable), std::move(reply_tx)};
  if (auto left = hand_to_running_actor(core, id, std::move(direct))) {
    auto& a = std::get<remote_map::AddConnection>(*left);
    ActorMessage msg = AddConnectionMsg{id, std::move(a.conn), a.id, std::move(a.reply)};
    auto inbox = core.actor->inbox;
    auto sent = co_await inbox.send(std::move(msg));
    if (!sent) co_return std::unexpected(RemoteStateActorStoppedError());
  }
  auto got = co_await reply_rx.recv();
  if (!got) co_return std::unexpected(RemoteStateActorStoppedError());
  co_return std::move(*got);
}

namespace internal {

// What the direct addresses are assembled from that the socket holds: each IP transport's configured and current
// address, the addresses bound at bind, the configured ones, and the host's interfaces (from the lister; the
// socket actor puts the interface monitor's in their place when it has one).
DirectAddrInputs direct_inputs(const Socket::Core& core, bool with_interfaces) {
  DirectAddrInputs in;
  const auto now = core.transports.local_addrs();
  bool any_unspecified = false;
  for (std::size_t i = 0; i < core.transports.all().size(); ++i) {
    const IpTransport& t = core.transports.all()[i];
    in.ip_bind_addrs.push_back(t.local);
    in.transports.push_back({t.config.bind_addr(), now[i]});
    any_unspecified = any_unspecified || t.config.unspecified();
  }
  if (any_unspecified && with_interfaces) {
    for (const auto& ip : core.options.interfaces ? core.options.interfaces() : host_interface_addrs())
      (is_loopback(ip) ? in.interfaces.loopback : in.interfaces.regular).push_back(ip);
  }
  in.configured = core.options.configured_addrs;
  return in;
}

// The direct addresses as everything gives them now (the latest report and the mapped address included).
std::vector<DirectAddr> read_direct_addrs(const Socket::Core& core) {
  DirectAddrInputs in = direct_inputs(core);
  if (core.options.port_mapper) in.portmapped = *core.options.port_mapper->external.borrow();
  std::optional<net_report::Report> report;
  if (core.net_report) report = core.net_report->borrow()->report;
  if (report) in.report = &*report;
  return assemble_direct_addrs(in);
}

// The send path's copy of the published addresses: datagrams never go to one of them.
void set_own(Socket::Core& core, const std::vector<DirectAddr>& addrs) {
  std::vector<pemu_base::SocketAddr> own;
  for (const auto& d : addrs) own.push_back(d.addr);
  std::sort(own.begin(), own.end());
  std::lock_guard g(core.mu);
  core.own = std::move(own);
}

// requires: direct_mu held. The remote-state actors' copy.
void publish_direct_set(Socket::Core& core, const std::vector<DirectAddr>& addrs) {
  remote_map::DirectAddrs set;
  for (const auto& d : addrs) set.insert(d.addr);
  core.direct_set_tx.send_if_modified([&](remote_map::DirectAddrs& v) {
    if (v == set) return false;
    v = std::move(set);
    return true;
  });
}

// Stores a new set of direct addresses (its update time always); watchers are woken and the event logged only
// when it differs from the last one; true then. Nothing is stored once closing began.
bool store_direct_addrs(Socket::Core& core, std::vector<DirectAddr> now) {
  std::lock_guard g(core.direct_mu);
  if (!core.direct_open) return false;
  core.direct_updated_at = base::async::steady_clock().now();
  set_own(core, now);
  const bool changed = core.direct_tx.send_if_modified([&](std::vector<DirectAddr>& v) {
    if (v == now) return false;
    v = std::move(now);
    return true;
  });
  if (changed) publish_direct_set(core, *core.direct_rx.borrow());
  if (changed) {
    static const auto events = base::log::logger("pemu::_events::direct_addrs");
    if (events->should_log(spdlog::level::debug)) events->debug("addrs={}", debug(*core.direct_rx.borrow()));
  }
  return changed;
}

bool publish_direct_addrs(Socket::Core& core) {
  std::lock_guard held(core.refresh_mu);
  return store_direct_addrs(core, read_direct_addrs(core));
}

}  // namespace internal

std::vector<DirectAddr> Socket::direct_addrs() const { return *core_->direct_rx.borrow(); }

base::async::WatchReceiver<std::vector<DirectAddr>> Socket::watch_direct_addrs() const {
  auto rx = core_->direct_rx;
  rx.mark_unchanged();
  return rx;
}

bool Socket::update_direct_addrs() { return publish_direct_addrs(*core_); }

void Socket::set_report_runner(ReportRunner runner) {
  std::lock_guard g(core_->runner_mu);
  core_->runner = std::move(runner);
}

base::async::WatchReceiver<NetReportValue> Socket::net_report() const { return *core_->net_report; }
bool Socket::ipv6_reported() const { return core_->ipv6_reported.load(std::memory_order_relaxed); }
const SocketActorMetrics& Socket::actor_metrics() const { return *core_->actor_metrics; }
std::uint64_t Socket::rebinds() const { return core_->rebinds.load(std::memory_order_relaxed); }

std::vector<pemu_base::SocketAddr> Socket::ip_bind_addrs() const { return core_->transports.local_addrs(); }

std::vector<pemu_base::Addr> Socket::local_addrs() const {
  std::vector<pemu_base::Addr> out;
  for (const auto& a : core_->transports.local_addrs()) out.emplace_back(a);
  if (core_->relay)
    if (auto home = core_->relay->local_addr()) {
      auto id = pemu_base::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(home->endpoint_id));
      if (id) out.emplace_back(pemu_base::RelayAddr{home->url, *id});
    }
  for (const auto& c : core_->options.custom)
    for (auto& a : c->local_addrs()) out.emplace_back(std::move(a));
  return out;
}

std::optional<pemu_base::RelayUrl> Socket::my_relay() const {
  if (!core_->relay) return std::nullopt;
  auto home = core_->relay->local_addr();
  if (!home) return std::nullopt;
  return home->url;
}

const relay::HomeRelayWatch* Socket::home_relay_watch() const {
  return core_->relay ? &core_->relay->home_relay() : nullptr;
}

void Socket::relay_network_change(std::optional<pemu_base::RelayUrl> preferred_relay) {
  if (core_->relay) core_->relay->network_change_sender().on_network_change(std::move(preferred_relay));
}

bool Socket::has_relay_transport() const { return core_->relay != nullptr; }
const SocketMetrics& Socket::metrics() const { return *core_->metrics; }

std::size_t Socket::live_tasks() const { return core_->tasks.running(); }
std::uint64_t Socket::bytes_sent() const { return core_->bytes_sent.load(std::memory_order_relaxed); }
std::uint64_t Socket::bytes_received() const { return core_->bytes_received.load(std::memory_order_relaxed); }
std::uint64_t Socket::receive_failures() const {
  return core_->receiving->failures.load(std::memory_order_relaxed);
}

}  // namespace pemu::socket
