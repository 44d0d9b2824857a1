// The socket's shared state as its own files see it: the transports, the send path's routing, the receive
// queues, the connections the QUIC endpoint told of, and the published direct addresses. Not for use outside
// the socket.
#pragma once

#include "pemu/socket/socket.hpp"

#include "pemu/socket/connection_paths.hpp"
#include "pemu/socket/probe/path_probe.hpp"
#include "pemu/socket/remote_map/conversions.hpp"
#include "pemu/socket/socket_actor.hpp"

#include "base/async/channel.hpp"
#include "base/async/notify.hpp"
#include "base/async/task_set.hpp"
#include "base/log.hpp"
#include "pemu_base/mapped_addrs.hpp"
#include "pemu_relay/actor/relay_transport.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace pemu::socket {
namespace internal {

using Batch = std::vector<quic::Datagram>;
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kQueuedBatches = 64;  // per transport
// Relay receive slots and their size (a slot takes as many whole segments of a batch as fit).
constexpr std::size_t kRelaySlots = 16;
constexpr std::size_t kRelaySlotBytes = 32 * 1024;
// Finished connection ids remembered, so that a registration arriving after the end finds the connection gone.
constexpr std::size_t kFinishedKept = 1024;

inline const std::shared_ptr<spdlog::logger>& socket_log() {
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

inline bool is_loopback(const pemu_base::IpAddr& ip) {
  if (!ip.v6) return ip.ip[0] == 127;
  return std::all_of(ip.ip.begin(), ip.ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip.ip[15] == 1;
}

inline bool is_loopback(const pemu_base::SocketAddr& a) { return is_loopback(pemu_base::IpAddr{a.v6, a.ip}); }

// An address a datagram can be sent to: a port, a specified IP, and not one of the synthetic mapped addresses.
inline bool is_real(const pemu_base::SocketAddr& a) {
  if (a.port == 0) return false;
  const std::size_t len = a.v6 ? 16 : 4;
  if (std::all_of(a.ip.begin(), a.ip.begin() + len, [](std::uint8_t b) { return b == 0; })) return false;
  return !(a.v6 && std::equal(pemu_base::kMappedPrefix.begin(), pemu_base::kMappedPrefix.end(), a.ip.begin()));
}

inline bool has_mapped_prefix(const quic::SocketAddr& a) {
  return std::equal(pemu_base::kMappedPrefix.begin(), pemu_base::kMappedPrefix.end(), a.ip.begin());
}

}  // namespace internal

// The socket's files share these names.
using namespace internal;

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
  // The IP transports' receive tasks, made at bind and started by the first receive of the QUIC endpoint, on its
  // worker: each batch they queue is then a post on that worker rather than a wake of another. Dropped unstarted
  // when closing begins first (their queues close, as when a receive task ends).
  std::mutex pumps_mu;
  std::vector<asio::awaitable<void>> unstarted_pumps;  // guarded by pumps_mu
  // Starts the unstarted receive tasks on the calling worker (none once closing has begun); drops them unstarted.
  void start_pumps();
  void drop_unstarted_pumps();
  pemu_base::MappedAddrs mapped;
  pemu_base::EndpointIdAddrMap endpoint_addrs;  // mapped.endpoint_addrs
  // The ports of the sockets bound to an unspecified address: loopback at these ports is this endpoint too.
  // Set at bind.
  std::optional<std::uint16_t> any_port_v4, any_port_v6;
  ShutdownState shutdown;
  std::atomic<bool> close_begun{false};  // set by the one begin_close or abort that starts closing
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::shared_ptr<Receiving> receiving = std::make_shared<Receiving>();

  // The socket actor and what its remote-state actors publish. Set at bind.
  // The socket's shutdown token (a child of at_endpoint_closed) and the socket actor's child of it; the
  // direct-address updates' and report runs' child of at_close_start.
  base::async::CancellationToken shutdown_token = shutdown.at_endpoint_closed.child_token();
  base::async::CancellationToken actor_stop = shutdown_token.child_token();
  base::async::CancellationToken closing_token = shutdown.at_close_start.child_token();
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
  std::atomic<bool> actor_ready{false};  // set once `actor` is (the send path reads it only then)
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
  std::vector<quic::OwedWake> owed_wakes;  // receivers a rebind left parked, until the actor wakes them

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
    auto inbox = actor_ready.load(std::memory_order_acquire) ? actor->remote_actors.get(*id) : std::nullopt;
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
  asio::awaitable<void> writable();

  // One datagram of our own (a probe) to a real address; never waits, a failure drops it.
  void send_raw(const quic::SocketAddr& to, std::span<const std::uint8_t> data) {
    Targets targets;
    if (target_of(from_quic(to), targets)) return;
    const quic::Transmit t{to, data, 0, 0};
    if (auto r = send_to(targets, t); !r) socket_log()->debug("failed to send probe: {} dst={}", r.error().message(), to.to_string());
  }

  // A probe datagram from `from`: its connection takes it; one of no known channel is dropped.
  void on_probe(const quic::SocketAddr& from, std::span<const std::uint8_t> data,
                const quic::SocketAddr& destination) {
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
    // The local IP the probe arrived at, when the transport knows it (an IP socket bound to a wildcard address
    // tells it per datagram): what a network change judges the path by.
    std::optional<pemu_base::IpAddr> local;
    if (!has_mapped_prefix(destination)) {
      const auto d = from_quic(destination);
      const std::size_t len = d.v6 ? 16 : 4;
      if (!std::all_of(d.ip.begin(), d.ip.begin() + len, [](std::uint8_t b) { return b == 0; }))
        local = pemu_base::IpAddr{d.v6, d.ip};
    }
    paths->on_probe(data, from, local);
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

  void connection_finished(std::uint64_t conn, std::optional<std::chrono::nanoseconds> rtt) {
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
    if (paths) paths->finished("connection finished", rtt);
  }
};

namespace internal {

// The direct addresses (socket.cpp): their inputs as the socket holds them, as everything gives them now, the send
// path's copy, and storing a new set (true when it differs from the last one; nothing once closing began). The
// host's interfaces are listed only when asked (a socket actor with an interface monitor takes the monitor's).
DirectAddrInputs direct_inputs(const Socket::Core& core, bool with_interfaces = true);
std::vector<DirectAddr> read_direct_addrs(const Socket::Core& core);
void set_own(Socket::Core& core, const std::vector<DirectAddr>& addrs);
bool store_direct_addrs(Socket::Core& core, std::vector<DirectAddr> now);

// The datagram path (socket_datapath.cpp): the remote-state actors' way out, and one receive task per transport
// (IP sockets, then the relay transport, then the custom ones), each with its queue in core.inboxes.
std::shared_ptr<remote_map::DatagramSink> make_actor_sink(std::weak_ptr<Socket::Core> core);
void start_receive_tasks(Socket::Core& core);

}  // namespace internal
}  // namespace pemu::socket
