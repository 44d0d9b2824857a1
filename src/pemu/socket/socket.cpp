// The socket layer: one receive task per transport, the receive order, nominal-to-real translation on send, the
// per-remote addresses, resolving and registration, and the endpoint's own addresses.
#include "pemu/socket/socket.hpp"

#include "pemu/socket/connection_paths.hpp"
#include "pemu/socket/probe/path_probe.hpp"
#include "pemu/socket/remote_map/conversions.hpp"
#include "pemu/socket/socket_actor.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/async/task_set.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu_base/mapped_addrs.hpp"
#include "pemu_relay/actor/relay_transport.hpp"
#include "pemu_relay/relay_actor_messages.hpp"
#include "pemu_relay/relay_map.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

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

namespace {

using Batch = std::vector<quic::Datagram>;
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kQueuedBatches = 64;  // per transport
// Relay receive slots and their size (a slot takes as many whole segments of a batch as fit).
constexpr std::size_t kRelaySlots = 16;
constexpr std::size_t kRelaySlotBytes = 32 * 1024;
// Finished connection ids remembered, so that a registration arriving after the end finds the connection gone.
constexpr std::size_t kFinishedKept = 1024;

const std::shared_ptr<spdlog::logger>& socket_log() {
  static const auto l = base::log::logger("pemu::socket");
  return l;
}

// What the receive tasks share with the receiving side.
struct Receiving {
  std::atomic<bool> closing{false};        // ends from now on are the socket's own close
  std::atomic<std::uint64_t> failures{0};  // times every transport's receive had failed
  base::async::Notify ready;               // a receive task queued a batch or ended
};

// Which kind of transport a receive queue belongs to (the counters and the receive order follow it).
enum class InboxKind { Ip, Relay, Custom };
struct Inbox {
  InboxKind kind;
  base::async::Receiver<Batch> rx;
};

}  // namespace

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

namespace {

bool is_loopback(const pemu_base::IpAddr& ip) {
  if (!ip.v6) return ip.ip[0] == 127;
  return std::all_of(ip.ip.begin(), ip.ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip.ip[15] == 1;
}

bool is_loopback(const pemu_base::SocketAddr& a) { return is_loopback(pemu_base::IpAddr{a.v6, a.ip}); }

// An address a datagram can be sent to: a port, a specified IP, and not one of the synthetic mapped addresses.
bool is_real(const pemu_base::SocketAddr& a) {
  if (a.port == 0) return false;
  const std::size_t len = a.v6 ? 16 : 4;
  if (std::all_of(a.ip.begin(), a.ip.begin() + len, [](std::uint8_t b) { return b == 0; })) return false;
  return !(a.v6 && std::equal(pemu_base::kMappedPrefix.begin(), pemu_base::kMappedPrefix.end(), a.ip.begin()));
}

bool has_mapped_prefix(const quic::SocketAddr& a) {
  return std::equal(pemu_base::kMappedPrefix.begin(), pemu_base::kMappedPrefix.end(), a.ip.begin());
}

}  // namespace

// The lookup services resolve requests use: the latest ones a caller gave.
class LookupHolder final : public remote_map::RemoteLookup {
 public:
  void set(const address_lookup::AddressLookupServices& services) {
    std::lock_guard g(mu_);
    services_ = services;
  }
  base::async::Receiver<remote_map::LookupEvent> resolve(const pemu_base::EndpointId& remote) override;
  void set_runtime(base::async::RuntimeHandle rt) { rt_ = rt; }

 private:
  std::mutex mu_;
  address_lookup::AddressLookupServices services_;
  std::optional<base::async::RuntimeHandle> rt_;
};

struct Socket::Core {
  Core(base::async::RuntimeHandle rt, SocketOptions o)
      : options(std::move(o)),
        rt(rt),
        tasks(rt),
        mapped{pemu_base::EndpointIdAddrMap(o.max_remotes), pemu_base::RelayAddrMap(o.max_relay_addrs),
               pemu_base::CustomAddrMap(o.max_custom_addrs)},
        endpoint_addrs(mapped.endpoint_addrs) {}

  SocketOptions options;
  base::async::RuntimeHandle rt;
  IpTransports transports;
  std::shared_ptr<relay::actor::RelayTransport> relay;  // shared with its receive task
  std::optional<relay::actor::RelaySender> relay_sender;
  base::async::CancellationToken relay_cancel;  // stops the relay actors when the socket closes
  std::vector<std::shared_ptr<CustomSender>> custom_senders;  // one per custom transport, in order
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  // What refused the last send that could not go through for want of room: -1 nothing, -2 the relay transport,
  // -3 - i custom transport i, i >= 0 IP transport i.
  std::atomic<int> blocked{-1};
  base::async::TaskSet tasks;  // one receive task per socket, and the direct-address refresh
  // The published direct addresses. The sender is dropped when closing begins (under direct_mu, which orders
  // that against publishing); the receiver only reads.
  std::mutex direct_mu;
  std::mutex refresh_mu;  // from reading the direct-address inputs to storing their set (taken before direct_mu)
  bool direct_open = true;  // guarded by direct_mu: false once closing began and the sender is gone
  base::async::WatchSender<std::vector<DirectAddr>> direct_tx;
  base::async::WatchReceiver<std::vector<DirectAddr>> direct_rx;
  // The same addresses as a set, for the remote-state actors (guarded by direct_mu like direct_tx).
  base::async::WatchSender<remote_map::DirectAddrs> direct_set_tx;
  base::async::WatchReceiver<remote_map::DirectAddrs> direct_set_rx;
  std::vector<Inbox> inboxes;  // IP transports in order, then the relay transport, then the custom ones
  pemu_base::MappedAddrs mapped;
  pemu_base::EndpointIdAddrMap endpoint_addrs;  // mapped.endpoint_addrs
  // The ports of the sockets bound to an unspecified address: loopback at these ports is this endpoint too.
  // Set at bind.
  std::optional<std::uint16_t> any_port_v4, any_port_v6;
  std::atomic<bool> closing{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::shared_ptr<Receiving> receiving = std::make_shared<Receiving>();

  // The socket actor and what its remote-state actors publish. Set at bind.
  base::async::CancellationToken actor_stop;
  base::async::CancellationToken closing_token;  // cancelled when closing begins: report runs end
  std::shared_ptr<SocketActorMetrics> actor_metrics = std::make_shared<SocketActorMetrics>();
  std::optional<base::async::WatchReceiver<NetReportValue>> net_report;
  std::atomic<bool> ipv6_reported{false};
  std::atomic<std::uint64_t> rebinds{0};
  std::mutex runner_mu;
  ReportRunner runner;  // guarded by runner_mu
  // The IP and relay transports' local addresses, for the actor (renewed after a rebind).
  std::optional<base::async::WatchSender<std::vector<pemu_base::Addr>>> local_tx;
  std::optional<base::async::TimePoint> direct_updated_at;  // guarded by direct_mu
  std::optional<SocketActorHandle> actor;
  std::shared_ptr<remote_map::PublishedRemotes> published = std::make_shared<remote_map::PublishedRemotes>();
  std::shared_ptr<LookupHolder> lookups = std::make_shared<LookupHolder>();
  std::shared_ptr<remote_map::DatagramSink> sink;
  // An accepted connection's nominal address (its first source) -> its remote, once registration named it.
  pemu_base::ConcurrentReadMap<pemu_base::SocketAddr, pemu_base::EndpointId> accepted;

  // A live connection the QUIC endpoint told of: a dialled one from its start, an accepted one from its first
  // proven source or its registration.
  struct Conn {
    std::optional<pemu_base::PublicKey> remote;
    std::optional<pemu_base::EndpointIdAddrMap::Pin> pin;  // a dialled connection's nominal address
    std::shared_ptr<ConnectionPaths> paths;                // from registration on
    std::optional<pemu_base::SocketAddr> accepted_nominal;  // counted in accepted_uses
  };
  // requires: mu held for everything below.
  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, Conn> conns;
  std::unordered_map<pemu_base::SocketAddr, std::size_t> accepted_uses;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionPaths>> probe_channels;
  // Connections that finished recently: one registered late is gone at once.
  std::deque<std::uint64_t> finished_order;
  std::unordered_set<std::uint64_t> finished;
  std::vector<pemu_base::SocketAddr> own;  // the published direct addresses, sorted

  // requires: mu held.
  bool is_own_locked(const pemu_base::SocketAddr& a) const {
    if (std::binary_search(own.begin(), own.end(), a)) return true;
    const auto& any = a.v6 ? any_port_v6 : any_port_v4;
    return any && *any == a.port && is_loopback(a);
  }

  struct Target {
    const IpTransport* transport = nullptr;
    quic::SocketAddr to;
  };
  struct Targets {
    std::optional<Target> ip;
    std::optional<pemu_base::RelayAddr> relay;  // a path through the relay transport
    std::optional<pemu_base::CustomAddr> custom;  // a path through a custom transport
    bool handed = false;  // the datagram went to the remote's actor instead
  };

  // A real address as a target: an IP address, or a relay or custom mapped one.
  std::error_code target_of(const pemu_base::SocketAddr& a, Targets& out) const {
    if (a.v6) {
      if (auto r = pemu_base::RelayMappedAddr::try_from(std::span<const std::uint8_t>(a.ip))) {
        auto ra = mapped.relay_addrs.lookup(*r);
        if (!ra) return std::make_error_code(std::errc::host_unreachable);
        out.relay = std::move(*ra);
        return {};
      }
      if (auto c = pemu_base::CustomMappedAddr::try_from(std::span<const std::uint8_t>(a.ip))) {
        auto ca = mapped.custom_addrs.lookup(*c);
        if (!ca) return std::make_error_code(std::errc::host_unreachable);
        out.custom = std::move(*ca);
        return {};
      }
    }
    const IpTransport* t = transports.choose(a);
    if (!t) return std::make_error_code(std::errc::network_unreachable);
    out.ip = Target{t, to_quic(a)};
    return {};
  }

  // A path as a target.
  std::error_code target_of(const pemu_base::FourTuple& p, Targets& out) const {
    if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&p.value())) {
      const IpTransport* t = transports.choose(ip->remote);
      if (!t) return std::make_error_code(std::errc::network_unreachable);
      out.ip = Target{t, to_quic(ip->remote)};
      return {};
    }
    if (auto* r = std::get_if<pemu_base::FourTuple::Relay>(&p.value())) {
      out.relay = pemu_base::RelayAddr{r->url, r->endpoint_id};
      return {};
    }
    out.custom = std::get<pemu_base::FourTuple::Custom>(p.value()).remote;
    return {};
  }

  // The real destination of a datagram the QUIC layer sends to `t.to`: a real address as it is, unless it is an
  // accepted connection's nominal address whose remote has a selected path; a remote's mapped address its selected
  // path, or while it has none, the remote's actor (which sends it on).
  std::error_code route(const quic::Transmit& t, Targets& out) const {
    const quic::SocketAddr& to = t.to;
    auto mapped_id = pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(to.ip));
    if (!mapped_id) {
      const pemu_base::SocketAddr real = from_quic(to);
      if (auto id = accepted.get(real))
        if (auto p = published->selected.get(*id)) return target_of(*p, out);
      if (has_mapped_prefix(to) && (pemu_base::RelayMappedAddr::try_from(std::span<const std::uint8_t>(to.ip)) ||
                                    pemu_base::CustomMappedAddr::try_from(std::span<const std::uint8_t>(to.ip)))) {
        if (auto ec = target_of(real, out)) {
          socket_log()->error("unknown {}, dropped transmit",
                       pemu_base::RelayMappedAddr::try_from(std::span<const std::uint8_t>(to.ip)) ? "RelayMappedAddr"
                                                                                                 : "CustomMappedAddr");
          return ec;
        }
        return {};
      }
      const IpTransport* tr = transports.choose(real);
      if (!tr) {
        socket_log()->debug("no valid transport available dst={}", real.to_string());
        return std::make_error_code(std::errc::network_unreachable);
      }
      out.ip = Target{tr, to};
      return {};
    }
    const auto id = endpoint_addrs.lookup(*mapped_id);
    if (!id) return std::make_error_code(std::errc::host_unreachable);
    if (auto p = published->selected.get(*id)) return target_of(*p, out);
    auto inbox = actor ? actor->remote_actors.get(*id) : std::nullopt;
    if (!inbox) {
      socket_log()->debug("RemoteStateActor inbox dropped message dst={} dst_endpoint={} msg=SendDatagram(..)",
                   to.to_string(), id->fmt_short().view());
      return std::make_error_code(std::errc::host_unreachable);
    }
    remote_map::OwnedTransmit owned{{t.data.begin(), t.data.end()},
                                    t.segment ? std::optional<std::size_t>(t.segment) : std::nullopt};
    if (auto sent = inbox->try_send(remote_map::SendDatagram{sink, std::move(owned)}); !sent) {
      socket_log()->debug("RemoteStateActor inbox dropped message dst={} dst_endpoint={} msg=SendDatagram(..)",
                   to.to_string(), id->fmt_short().view());
    } else if (socket_log()->should_log(spdlog::level::trace)) {
      socket_log()->trace("sent transmit dst={} dst_endpoint={}", to.to_string(), id->fmt_short().view());
    }
    out.handed = true;
    return {};
  }

  std::expected<void, std::error_code> send_ip(const Target& target, const quic::Transmit& t) {
    quic::Transmit real = t;
    real.to = target.to;
    const IpTransport* tr = target.transport;
    // Counted before the datagram can arrive anywhere, taken back when it did not go.
    bytes_sent.fetch_add(t.data.size(), std::memory_order_relaxed);
    auto r = tr->socket->send_batch(std::span(&real, 1));
    if (r && *r == 0) r = std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (!r) {
      bytes_sent.fetch_sub(t.data.size(), std::memory_order_relaxed);
      if (r.error() == std::errc::resource_unavailable_try_again)
        blocked.store(static_cast<int>(tr - transports.all().data()), std::memory_order_relaxed);
      return std::unexpected(r.error());
    }
    (tr->config.v6 ? metrics->send_ipv6 : metrics->send_ipv4).fetch_add(t.data.size(), std::memory_order_relaxed);
    return {};
  }

  std::expected<void, std::error_code> send_relay(const pemu_base::RelayAddr& to, const quic::Transmit& t) {
    if (!relay_sender) return std::unexpected(std::make_error_code(std::errc::network_unreachable));
    relay::RelaySendItem item{to.endpoint_id.as_bytes(), to.url,
                              relay::Datagrams{relay::SharedBytes::copy_from(t.data),
                                               static_cast<std::uint16_t>(t.segment < t.data.size() ? t.segment : 0),
                                               static_cast<relay::Ecn>(t.ecn & 3)}};
    switch (relay_sender->try_send(item)) {
      case relay::actor::TrySendOutcome::Queued:
        metrics->send_relay.fetch_add(t.data.size(), std::memory_order_relaxed);
        bytes_sent.fetch_add(t.data.size(), std::memory_order_relaxed);
        return {};
      case relay::actor::TrySendOutcome::Full:
        blocked.store(-2, std::memory_order_relaxed);
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      case relay::actor::TrySendOutcome::Closed: break;
    }
    return std::unexpected(std::make_error_code(std::errc::not_connected));
  }

  // The first custom sender that accepts the address and answers.
  std::expected<void, std::error_code> send_custom(const pemu_base::CustomAddr& to, const quic::Transmit& t) {
    std::optional<std::error_code> refused;
    for (std::size_t i = 0; i < custom_senders.size(); ++i) {
      auto& s = custom_senders[i];
      if (!s->is_valid_send_addr(to)) continue;
      auto r = s->send(to, std::nullopt, t.data, t.segment, t.ecn);
      if (r) {
        metrics->send_custom.fetch_add(t.data.size(), std::memory_order_relaxed);
        bytes_sent.fetch_add(t.data.size(), std::memory_order_relaxed);
        return {};
      }
      if (r.error() == std::errc::resource_unavailable_try_again) {
        blocked.store(-3 - static_cast<int>(i), std::memory_order_relaxed);
        if (!refused) refused = r.error();
        continue;
      }
      return std::unexpected(r.error());
    }
    if (refused) return std::unexpected(*refused);
    if (socket_log()->should_log(spdlog::level::trace)) socket_log()->trace("no valid transport available dst={}", to.debug());
    return std::unexpected(std::make_error_code(std::errc::network_unreachable));
  }

  // Sends `t` to the one target routing gave.
  std::expected<void, std::error_code> send_to(const Targets& targets, const quic::Transmit& t) {
    if (targets.ip) return send_ip(*targets.ip, t);
    if (targets.relay) return send_relay(*targets.relay, t);
    if (targets.custom) return send_custom(*targets.custom, t);
    return std::unexpected(std::make_error_code(std::errc::network_unreachable));
  }

  // Completes once the transport that last refused a send for want of room may take one again.
  asio::awaitable<void> writable() {
    const int b = blocked.exchange(-1, std::memory_order_relaxed);
    if (b == -2 && relay_sender) {
      auto room = relay_sender->writable();
      co_await std::move(room);
    } else if (b <= -3 && static_cast<std::size_t>(-3 - b) < custom_senders.size()) {
      auto room = custom_senders[-3 - b]->writable();
      co_await std::move(room);
    } else if (b >= 0 && static_cast<std::size_t>(b) < transports.all().size()) {
      auto room = transports.all()[b].socket->writable();
      co_await std::move(room);
    }
  }

  // One datagram of our own (a probe) to a real address; never waits, a failure drops it.
  void send_raw(const quic::SocketAddr& to, std::span<const std::uint8_t> data) {
    Targets targets;
    if (target_of(from_quic(to), targets)) return;
    const quic::Transmit t{to, data, 0, 0};
    if (auto r = send_to(targets, t); !r) socket_log()->debug("failed to send probe: {} dst={}", r.error().message(), to.to_string());
  }

  // A probe datagram from `from`: its connection takes it; one of no known channel is dropped.
  void on_probe(const quic::SocketAddr& from, std::span<const std::uint8_t> data) {
    auto p = probe::decode(data);
    if (!p) return;
    std::shared_ptr<ConnectionPaths> paths;
    {
      std::lock_guard g(mu);
      auto it = probe_channels.find(p->channel);
      if (it != probe_channels.end()) paths = it->second.lock();
    }
    if (!paths) {
      socket_log()->trace("probe for no known channel dropped src={}", from.to_string());
      return;
    }
    paths->on_probe(data, from);
  }

  // The QUIC endpoint's notices (its lock is held: nothing here calls back into it).
  void connection_started(std::uint64_t conn, const quic::SocketAddr& nominal) {
    auto m = pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(nominal.ip));
    if (!m) return;
    const auto id = endpoint_addrs.lookup(*m);
    if (!id) return;
    // The connection's datagrams find their remote through this entry for as long as it lives.
    std::optional<pemu_base::EndpointIdAddrMap::Pin> pin;
    if (auto p = endpoint_addrs.pin(*id); p && p->addr() == *m) pin.emplace(std::move(*p));
    else socket_log()->warn("cannot keep the mapped address of a live connection remote={}", id->fmt_short().view());
    std::optional<pemu_base::EndpointIdAddrMap::Pin> replaced;
    std::lock_guard g(mu);
    Conn& c = conns[conn];
    if (!c.remote) c.remote = *id;
    replaced = std::exchange(c.pin, std::move(pin));
  }

  // An authenticated packet from `source`: path 0 of a connection that has none yet; otherwise at most a probe
  // challenge to `source`. It never moves a path.
  void source_proven(std::uint64_t conn, const quic::SocketAddr& source) {
    std::shared_ptr<ConnectionPaths> paths;
    {
      std::lock_guard g(mu);
      auto it = conns.find(conn);
      if (it != conns.end()) paths = it->second.paths;
    }
    if (paths) paths->on_source(source);
  }

  // requires: mu held. Takes the connection out of every table; gives its paths.
  std::shared_ptr<ConnectionPaths> forget_locked(std::unordered_map<std::uint64_t, Conn>::iterator it,
                                                 std::optional<pemu_base::EndpointIdAddrMap::Pin>& released) {
    auto paths = std::move(it->second.paths);
    if (paths)
      if (auto ch = paths->channel()) probe_channels.erase(*ch);
    if (auto& n = it->second.accepted_nominal) {
      auto u = accepted_uses.find(*n);
      if (u != accepted_uses.end() && --u->second == 0) {
        accepted_uses.erase(u);
        accepted.remove(*n);
      }
    }
    released = std::move(it->second.pin);
    conns.erase(it);
    return paths;
  }

  void connection_finished(std::uint64_t conn) {
    std::optional<pemu_base::EndpointIdAddrMap::Pin> released;  // let go after mu
    std::shared_ptr<ConnectionPaths> paths;
    {
      std::lock_guard g(mu);
      if (finished.insert(conn).second) {
        finished_order.push_back(conn);
        if (finished_order.size() > kFinishedKept) {
          finished.erase(finished_order.front());
          finished_order.pop_front();
        }
      }
      auto it = conns.find(conn);
      if (it == conns.end()) return;
      paths = forget_locked(it, released);
    }
    if (paths) paths->finished("connection finished");
  }
};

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
        ev = remote_map::LookupAddrs{{addr.addrs().begin(), addr.addrs().end()}, std::string(item->provenance)};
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

namespace {

// The actors' way out: one transmit to one path, waiting for room when the transport has none.
class ActorSink final : public remote_map::DatagramSink {
 public:
  explicit ActorSink(std::weak_ptr<Socket::Core> core) : core_(std::move(core)) {}
  asio::awaitable<std::expected<void, std::string>> send(
      pemu_base::FourTuple dst, std::shared_ptr<const remote_map::OwnedTransmit> transmit) override {
    auto core = core_.lock();
    if (!core) co_return std::unexpected(std::string("socket closed"));
    Socket::Core::Targets targets;
    if (auto ec = core->target_of(dst, targets)) co_return std::unexpected(ec.message());
    {
      std::lock_guard g(core->mu);
      if (targets.ip && core->is_own_locked(from_quic(targets.ip->to))) co_return std::unexpected(std::string("own address"));
    }
    const quic::Transmit t{targets.ip ? targets.ip->to : quic::SocketAddr{}, transmit->contents,
                           transmit->segment_size.value_or(0), 0};
    for (int tries = 0;; ++tries) {
      auto r = core->send_to(targets, t);
      if (r) co_return std::expected<void, std::string>{};
      if (r.error() != std::errc::resource_unavailable_try_again || tries >= kSinkRetries)
        co_return std::unexpected(r.error().message());
      auto room = core->writable();
      co_await std::move(room);
    }
  }

  bool try_send(const pemu_base::FourTuple& dst, const remote_map::OwnedTransmit& transmit) override {
    auto core = core_.lock();
    if (!core) return true;
    Socket::Core::Targets targets;
    if (auto ec = core->target_of(dst, targets)) {
      socket_log()->debug("failed to send datagram: {} target={}", ec.message(), dst.to_string());
      return true;
    }
    {
      std::lock_guard g(core->mu);
      if (targets.ip && core->is_own_locked(from_quic(targets.ip->to))) return true;
    }
    const quic::Transmit t{targets.ip ? targets.ip->to : quic::SocketAddr{}, transmit.contents,
                           transmit.segment_size.value_or(0), 0};
    auto r = core->send_to(targets, t);
    if (r || r.error() != std::errc::resource_unavailable_try_again) {
      if (!r) socket_log()->debug("failed to send datagram: {} target={}", r.error().message(), dst.to_string());
      return true;
    }
    return false;
  }

 private:
  static constexpr int kSinkRetries = 64;
  std::weak_ptr<Socket::Core> core_;
};

}  // namespace

namespace {

class QuicFacing final : public quic::DatagramSocket {
 public:
  QuicFacing(std::shared_ptr<Socket::Core> core, std::vector<Inbox> inboxes)
      : core_(std::move(core)), inboxes_(std::move(inboxes)) {
    for (std::size_t i = 0; i < inboxes_.size(); ++i) {
      if (inboxes_[i].kind == InboxKind::Ip) ip_.push_back(i);
      else if (inboxes_[i].kind == InboxKind::Relay) relay_.push_back(i);
      else custom_.push_back(i);
    }
  }

  // Polls the transports' receive queues, the order alternating between calls (custom, relay, IP transports,
  // each kind from last to first except IP; then IP, relay, custom, each from first to last), so that one busy
  // transport cannot starve the others. When every transport has failed, the call returns no datagrams, and the
  // eighth such call in a row ends with network-down.
  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<quic::Datagram>& out,
                                                                    std::size_t max) override {
    auto& receiving = *core_->receiving;
    for (;;) {
      auto woken = receiving.ready.notified();  // registered before the queues are looked at
      const bool even = poll_count_++ % 2 == 0;
      order_.clear();
      if (even) {
        order_.insert(order_.end(), custom_.rbegin(), custom_.rend());
        order_.insert(order_.end(), relay_.rbegin(), relay_.rend());
        order_.insert(order_.end(), ip_.begin(), ip_.end());
      } else {
        order_.insert(order_.end(), ip_.begin(), ip_.end());
        order_.insert(order_.end(), relay_.begin(), relay_.end());
        order_.insert(order_.end(), custom_.begin(), custom_.end());
      }
      std::size_t failures = 0;
      for (std::size_t i : order_) {
        Inbox& inbox = inboxes_[i];
        auto first = inbox.rx.try_recv();
        if (!first) {
          if (first.error().kind() == base::async::ChannelErrorKind::Closed) ++failures;
          continue;
        }
        failed_polls_ = 0;
        std::size_t n = take(inbox.kind, *first, out);
        while (n < max) {
          auto more = inbox.rx.try_recv();
          if (!more) break;
          n += take(inbox.kind, *more, out);
        }
        if (n > 0) co_return n;
        continue;  // nothing but probes
      }
      if (failures == order_.size()) {
        // The socket's own close ends every receive task too: that is no failure.
        if (receiving.closing.load(std::memory_order_acquire))
          co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
        ++failed_polls_;
        if (failed_polls_ < kMaxFailedPolls) {
          socket_log()->debug("All transports failed to receive ({} remaining)", kMaxFailedPolls - failed_polls_);
          co_return 0;
        }
        receiving.failures.fetch_add(1, std::memory_order_relaxed);
        socket_log()->warn("All transports failed to receive. QUIC endpoint will be shutdown.");
        co_return std::unexpected(std::make_error_code(std::errc::network_down));
      }
      failed_polls_ = 0;
      co_await std::move(woken);
    }
  }

  std::expected<void, std::error_code> send(const quic::SocketAddr& to, std::span<const std::uint8_t> data) override {
    quic::Transmit t{to, data, 0, 0};
    auto r = send_batch(std::span(&t, 1));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return {};
  }

  // A transmit handed to a remote's actor counts as sent: the actor sends it on, or drops it with a log line.
  std::expected<std::size_t, std::error_code> send_batch(std::span<const quic::Transmit> batch) override {
    std::size_t sent = 0;
    for (const quic::Transmit& t : batch) {
      Socket::Core::Targets targets;
      if (auto ec = core_->route(t, targets)) {
        if (sent == 0) return std::unexpected(ec);
        return sent;
      }
      if (!targets.handed) {
        auto r = core_->send_to(targets, t);
        if (!r) {
          if (sent == 0) return std::unexpected(r.error());
          return sent;
        }
      }
      ++sent;
    }
    return sent;
  }

  asio::awaitable<void> writable() override {
    auto room = core_->writable();
    co_await std::move(room);
  }

  // The first IPv6 local address (a relay or custom transport's placeholder counts as one); else the first IPv4
  // one, v4-mapped; else, with a relay or custom transport, the placeholder; else unspecified.
  quic::SocketAddr local_addr() const override {
    std::optional<quic::SocketAddr> v4;
    for (const IpTransport& t : core_->transports.all()) {
      if (t.local.v6) return to_quic(t.local);
      if (!v4) v4 = to_quic(t.local);
    }
    const bool relay_addr = core_->relay && core_->relay->local_addr().has_value();
    const bool custom_addr = std::any_of(core_->options.custom.begin(), core_->options.custom.end(),
                                         [](const auto& c) { return !c->local_addrs().empty(); });
    if (relay_addr || custom_addr) return to_quic(pemu_base::kPlaceholderLocalAddr);
    if (v4) return *v4;
    if (core_->relay || !core_->options.custom.empty()) return to_quic(pemu_base::kPlaceholderLocalAddr);
    return quic::SocketAddr{};
  }

  std::size_t max_payload() const override {
    std::size_t m = quic::kEthernetPayload;
    for (const auto& t : core_->transports.all()) m = std::min(m, t.socket->max_payload());
    return std::max(m, quic::kMinPathPayload);
  }

  std::size_t max_payload_to(const quic::SocketAddr& to) const override {
    // A nominal address keeps one payload size for the connection's life, whatever real path it takes; relay and
    // custom paths carry the QUIC minimum.
    if (has_mapped_prefix(to)) return quic::kMinPathPayload;
    const pemu_base::SocketAddr real = from_quic(to);
    const IpTransport* t = core_->transports.choose(real);
    if (!t) return quic::kMinPathPayload;
    return t->socket->max_payload_to(to);
  }

  void connection_started(std::uint64_t conn, const quic::SocketAddr& nominal) override {
    core_->connection_started(conn, nominal);
  }
  void source_proven(std::uint64_t conn, const quic::SocketAddr&, const quic::SocketAddr& source,
                     const quic::RemoteId&) override {
    core_->source_proven(conn, source);
  }
  void connection_finished(std::uint64_t conn) override { core_->connection_finished(conn); }

 private:
  std::size_t take(InboxKind kind, Batch& b, std::vector<quic::Datagram>& out) {
    const std::size_t n = b.size();
    std::uint64_t bytes = 0;
    SocketMetrics& m = *core_->metrics;
    std::size_t probes = 0;
    for (auto& d : b) {
      bytes += d.data.size();
      // Our own datagrams (probes) never reach QUIC.
      if (probe::is_probe(d.data)) {
        ++probes;
        core_->on_probe(d.source, d.data);
        continue;
      }
      if (kind == InboxKind::Relay) m.recv_data_relay.fetch_add(d.data.size(), std::memory_order_relaxed);
      else if (kind == InboxKind::Custom) m.recv_data_custom.fetch_add(d.data.size(), std::memory_order_relaxed);
      else if (from_quic(d.source).v6) m.recv_data_ipv6.fetch_add(d.data.size(), std::memory_order_relaxed);
      else m.recv_data_ipv4.fetch_add(d.data.size(), std::memory_order_relaxed);
      out.push_back(std::move(d));
    }
    m.recv_datagrams.fetch_add(n, std::memory_order_relaxed);
    core_->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
    return n - probes;
  }

  std::shared_ptr<Socket::Core> core_;
  std::vector<Inbox> inboxes_;
  std::vector<std::size_t> ip_, relay_, custom_, order_;
  std::uint64_t poll_count_ = 0;
  std::uint64_t failed_polls_ = 0;
};

// Ends a receive task: its queue closes, then the receiving side is woken to see it.
void pump_ended(base::async::Sender<Batch>& out, Receiving& receiving) {
  out.reset();
  receiving.ready.notify_waiters();
}

asio::awaitable<void> pump(std::shared_ptr<quic::UdpSocket> socket, base::async::Sender<Batch> out,
                           std::shared_ptr<Receiving> receiving) {
  for (;;) {
    Batch batch;
    auto got = co_await socket->recv(batch, kRecvBatch);
    if (!got) {
      socket_log()->debug("recv error: {} transport=ip", got.error().message());
      break;
    }
    auto sending = out.send(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent) break;
    receiving->ready.notify_waiters();
  }
  pump_ended(out, *receiving);
}

// The relay transport's receive task: its batches split into datagrams whose source is the relay mapped address
// of (relay, sender), made on first sight. A full relay address map drops the datagram.
asio::awaitable<void> relay_pump(std::shared_ptr<relay::actor::RelayTransport> transport,
                                 base::async::Sender<Batch> out, std::shared_ptr<Receiving> receiving,
                                 pemu_base::RelayAddrMap relay_addrs, std::shared_ptr<SocketMetrics> metrics) {
  std::vector<std::vector<std::uint8_t>> storage(kRelaySlots, std::vector<std::uint8_t>(kRelaySlotBytes));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<relay::actor::RecvMeta> metas(kRelaySlots);
  std::vector<std::optional<relay::actor::RelaySource>> srcs(kRelaySlots);
  const quic::SocketAddr placeholder = to_quic(pemu_base::kPlaceholderLocalAddr);
  // The sender of the last datagram: a run of datagrams from one remote checks its key once.
  std::optional<pemu_base::PublicKey> last_sender;
  for (;;) {
    auto got = transport->recv().poll_recv(std::span<const std::span<std::uint8_t>>(bufs), metas, srcs);
    if (!got) {
      socket_log()->debug("recv error: {} transport=relay", got.error().message());
      break;
    }
    if (*got == 0) {
      auto ready = transport->recv().recv_ready();
      co_await std::move(ready);
      continue;
    }
    Batch batch;
    for (std::size_t i = 0; i < *got; ++i) {
      const auto& src = *srcs[i];
      if (!last_sender || last_sender->as_bytes() != src.endpoint_id) {
        auto key = pemu_base::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(src.endpoint_id));
        if (!key) continue;
        last_sender = *key;
      }
      const pemu_base::PublicKey* id = &*last_sender;
      auto mapped = relay_addrs.get(pemu_base::RelayAddr{src.url, *id});
      if (!mapped) {
        socket_log()->warn("dropping relay datagram: no relay mapped address for it: {} src={}", mapped.error().message(),
                    id->fmt_short().view());
        metrics->recv_relay_unmapped.fetch_add(1, std::memory_order_release);  // after the line: readers see both
        continue;
      }
      const quic::SocketAddr from = to_quic(mapped->socket_addr());
      const std::size_t len = metas[i].len;
      const std::size_t stride = metas[i].stride ? metas[i].stride : len;
      if (stride < len) metrics->recv_gro_datagrams.fetch_add(1, std::memory_order_relaxed);
      for (std::size_t off = 0; off < len; off += stride) {
        const std::size_t n = std::min(stride, len - off);
        batch.push_back(quic::Datagram{from, placeholder, {bufs[i].begin() + off, bufs[i].begin() + off + n}, 0});
      }
    }
    if (batch.empty()) continue;
    auto sending = out.send(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent) break;
    receiving->ready.notify_waiters();
  }
  pump_ended(out, *receiving);
}

// A custom transport's receive task: sources (and local addresses) become custom mapped addresses.
asio::awaitable<void> custom_pump(std::shared_ptr<CustomTransport> transport, base::async::Sender<Batch> out,
                                  std::shared_ptr<Receiving> receiving, pemu_base::CustomAddrMap custom_addrs) {
  const quic::SocketAddr placeholder = to_quic(pemu_base::kPlaceholderLocalAddr);
  for (;;) {
    std::vector<CustomDatagram> in;
    auto got = co_await transport->recv(in, kRecvBatch);
    if (!got) {
      socket_log()->debug("recv error: {} transport=custom", got.error().message());
      break;
    }
    Batch batch;
    for (auto& d : in) {
      auto from = custom_addrs.get(d.source);
      if (!from) {
        socket_log()->warn("dropping custom datagram: no custom mapped address for it: {}", from.error().message());
        continue;
      }
      quic::SocketAddr to = placeholder;
      if (d.local)
        if (auto local = custom_addrs.get(*d.local)) to = to_quic(local->socket_addr());
      batch.push_back(quic::Datagram{to_quic(from->socket_addr()), to, std::move(d.data), d.ecn});
    }
    if (batch.empty()) continue;
    auto sending = out.send(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent) break;
    receiving->ready.notify_waiters();
  }
  pump_ended(out, *receiving);
}

}  // namespace

namespace {
std::vector<DirectAddr> read_direct_addrs(const Socket::Core& core);
DirectAddrInputs direct_inputs(const Socket::Core& core);
bool store_direct_addrs(Socket::Core& core, std::vector<DirectAddr> now);
void set_own(Socket::Core& core, const std::vector<DirectAddr>& addrs);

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

// What the socket actor asks of the socket. Holds the socket's state weakly: the actor never keeps it alive.
class SocketHost final : public ActorHost {
 public:
  explicit SocketHost(std::weak_ptr<Socket::Core> core) : core_(std::move(core)) {}

  std::expected<void, std::string> rebind() override {
    auto c = core_.lock();
    if (!c) return {};
    std::string failed;
    for (const IpTransport& t : c->transports.all()) {
      const auto was = t.socket->local_addr();
      auto now = t.socket->rebind();
      if (!now) {
        if (failed.empty()) failed = now.error().message();
        continue;
      }
      socket_log()->trace("rebound from {} to {}", from_quic(was).to_string(), from_quic(*now).to_string());
    }
    c->rebinds.fetch_add(1, std::memory_order_relaxed);
    if (c->relay) c->relay->network_change_sender().send_relay_actor(relay::Rebind{});
    if (c->local_tx) c->local_tx->send_replace(transport_addrs(*c));
    if (!failed.empty()) return std::unexpected(failed);
    return {};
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
    return c ? direct_inputs(*c) : DirectAddrInputs{};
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
  for (const IpTransport& t : core->transports.all()) {
    auto [tx, rx] = base::async::channel<Batch>(kQueuedBatches);
    core->tasks.spawn(pump(t.socket, std::move(tx), core->receiving));
    core->inboxes.push_back({InboxKind::Ip, std::move(rx)});
  }
  if (core->options.relay && core->options.relay->config) {
    const RelayTransportOptions& r = *core->options.relay;
    core->relay_cancel = r.cancel.child_token();
    core->relay = std::make_shared<relay::actor::RelayTransport>(*r.config, core->relay_cancel, rt,
                                                                 r.endpoint_id.as_bytes());
    core->relay_sender.emplace(core->relay->sender());
    auto [tx, rx] = base::async::channel<Batch>(kQueuedBatches);
    core->tasks.spawn(relay_pump(core->relay, std::move(tx), core->receiving, core->mapped.relay_addrs, core->metrics));
    core->inboxes.push_back({InboxKind::Relay, std::move(rx)});
  }
  for (const auto& c : core->options.custom) {
    core->custom_senders.push_back(c->sender());
    auto [tx, rx] = base::async::channel<Batch>(kQueuedBatches);
    core->tasks.spawn(custom_pump(c, std::move(tx), core->receiving, core->mapped.custom_addrs));
    core->inboxes.push_back({InboxKind::Custom, std::move(rx)});
  }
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
  // The socket actor and the remote-state actors it starts.
  core->sink = std::make_shared<ActorSink>(core);
  core->lookups->set_runtime(rt);
  core->actor_stop = base::async::CancellationToken();
  remote_map::ActorEnv env{.clock = &base::async::steady_clock(),
                           .rt = rt,
                           .metrics = std::make_shared<remote_map::PathMetrics>(),
                           .hooks = nullptr,
                           .lookup = core->lookups,
                           .selector = std::make_shared<const pemu_base::BiasedRttPathSelector>(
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
  actor.report = [weak = std::weak_ptr<Core>(core)](bool v4, bool v6, bool full, base::async::CancellationToken token)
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
  return std::shared_ptr<Socket>(new Socket(std::move(core)));
}

// The task set aborts receive tasks still running: their ends are not failures. The actors stop.
Socket::~Socket() {
  core_->receiving->closing.store(true, std::memory_order_release);
  core_->actor_stop.cancel();
}

std::unique_ptr<quic::DatagramSocket> Socket::datagram_socket() {
  auto inboxes = std::move(core_->inboxes);
  core_->inboxes.clear();
  return std::make_unique<QuicFacing>(core_, std::move(inboxes));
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

asio::awaitable<std::expected<pemu_base::EndpointIdMappedAddr, ResolveError>> Socket::resolve_remote(
    pemu_base::EndpointAddr addr, address_lookup::AddressLookupServices lookups) {
  auto stopped = [] { return std::unexpected(ResolveError(ResolveError::Stopped, RemoteStateActorStoppedError())); };
  if (is_closing() || !core_->actor) co_return stopped();
  core_->lookups->set(lookups);
  const pemu_base::PublicKey id = addr.id();
  auto [reply_tx, reply_rx] = base::async::oneshot<remote_map::ResolveResult>();
  // Addresses nobody can send to (unspecified, no port, our synthetic ones) are never learnt.
  std::vector<pemu_base::TransportAddr> addrs;
  for (const auto& a : addr.addrs())
    if (!a.ip() || is_real(*a.ip())) addrs.push_back(a);
  ActorMessage msg = ResolveRemoteMsg{id, std::move(addrs), std::move(reply_tx)};
  auto inbox = core_->actor->inbox;
  auto sent = co_await inbox.send(std::move(msg));
  if (!sent) co_return stopped();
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
  if (is_closing() || !core_->actor || !view) co_return std::unexpected(RemoteStateActorStoppedError());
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
  auto paths = std::make_shared<ConnectionPaths>(view, base::async::steady_clock(), std::move(send),
                                                 std::move(tuple_of), dialled ? std::nullopt : std::optional(nominal));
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
  ActorMessage msg = AddConnectionMsg{id, paths, static_cast<remote_map::ConnId>(stable), std::move(reply_tx)};
  auto inbox = core.actor->inbox;
  auto sent = co_await inbox.send(std::move(msg));
  if (!sent) co_return std::unexpected(RemoteStateActorStoppedError());
  auto got = co_await reply_rx.recv();
  if (!got) co_return std::unexpected(RemoteStateActorStoppedError());
  co_return std::move(*got);
}

namespace {

// What the direct addresses are assembled from that the socket holds: each IP transport's configured and current
// address, the addresses bound at bind, the configured ones, and the host's interfaces (from the lister; the
// socket actor puts the interface monitor's in their place when it has one).
DirectAddrInputs direct_inputs(const Socket::Core& core) {
  DirectAddrInputs in;
  const auto now = core.transports.local_addrs();
  bool any_unspecified = false;
  for (std::size_t i = 0; i < core.transports.all().size(); ++i) {
    const IpTransport& t = core.transports.all()[i];
    in.ip_bind_addrs.push_back(t.local);
    in.transports.push_back({t.config.bind_addr(), now[i]});
    any_unspecified = any_unspecified || t.config.unspecified();
  }
  if (any_unspecified) {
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

}  // namespace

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

bool Socket::is_closing() const { return core_->closing.load(std::memory_order_acquire); }
bool Socket::is_closed() const { return core_->closed.load(std::memory_order_acquire); }
void Socket::begin_close() {
  core_->closing.store(true, std::memory_order_release);
  core_->closing_token.cancel();
  core_->receiving->closing.store(true, std::memory_order_release);
  // Watchers of the direct addresses see the end; nothing is published from now on.
  std::lock_guard g(core_->direct_mu);
  core_->direct_open = false;
  core_->direct_tx.reset();
}

asio::awaitable<void> Socket::close_tasks() {
  begin_close();
  // The socket actor ends with every remote-state actor; it gets a short grace, then it is aborted.
  core_->actor_stop.cancel();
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
  // The transports' receive tasks: aborted, and waited for at most 5 s; what is left is named and abandoned.
  const std::size_t running = core_->tasks.running();
  auto stopped = base::async::timeout(base::async::steady_clock(), kTasksGrace, core_->tasks.shutdown());
  if (!co_await std::move(stopped))
    socket_log()->warn("socket tasks didn't end within {} ms after abort: {} of {} receive tasks left",
                std::chrono::duration_cast<std::chrono::milliseconds>(kTasksGrace).count(), core_->tasks.running(),
                running);
  core_->relay_cancel.cancel();
  core_->closed.store(true, std::memory_order_release);
}

void Socket::abort() {
  begin_close();
  core_->actor_stop.cancel();
  if (core_->actor && core_->actor->task) {
    core_->actor->task.abort();
    core_->actor->task = {};
  }
  core_->tasks.abort_all();
  core_->relay_cancel.cancel();
  core_->closed.store(true, std::memory_order_release);
}

std::size_t Socket::live_tasks() const { return core_->tasks.running(); }
std::uint64_t Socket::bytes_sent() const { return core_->bytes_sent.load(std::memory_order_relaxed); }
std::uint64_t Socket::bytes_received() const { return core_->bytes_received.load(std::memory_order_relaxed); }
std::uint64_t Socket::receive_failures() const {
  return core_->receiving->failures.load(std::memory_order_relaxed);
}

}  // namespace pemu::socket
