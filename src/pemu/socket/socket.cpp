// The socket layer: one receive task per transport, the receive order, nominal-to-real translation on send, the
// per-remote addresses, resolving and registration, and the endpoint's own addresses.
#include "pemu/socket/socket.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/async/task_set.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu_base/mapped_addrs.hpp"
#include "pemu_relay/actor/relay_transport.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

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

const std::shared_ptr<spdlog::logger>& log() {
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

struct Socket::Core {
  Core(base::async::RuntimeHandle rt, SocketOptions o)
      : options(std::move(o)),
        tasks(rt),
        mapped{pemu_base::EndpointIdAddrMap(o.max_remotes), pemu_base::RelayAddrMap(o.max_relay_addrs),
               pemu_base::CustomAddrMap(o.max_custom_addrs)},
        endpoint_addrs(mapped.endpoint_addrs) {}

  SocketOptions options;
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
  bool direct_open = true;  // guarded by direct_mu: false once closing began and the sender is gone
  base::async::WatchSender<std::vector<DirectAddr>> direct_tx;
  base::async::WatchReceiver<std::vector<DirectAddr>> direct_rx;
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

  // requires: mu held for everything below.
  struct Remote {
    std::vector<pemu_base::SocketAddr> addrs;  // candidates, in the order first learnt
    // Proven by authenticated traffic of a live connection; set only while `live` > 0.
    std::optional<pemu_base::SocketAddr> selected;
    // Where datagrams go while no proven path exists and no candidate fits.
    std::optional<pemu_base::RelayUrl> relay;
    std::size_t live = 0;  // live connections counted for this remote: it is never dropped meanwhile
    std::uint64_t touched = 0;
  };
  // A live connection the QUIC endpoint told of: a dialled one from its start, an accepted one from its first
  // proven source.
  struct Conn {
    std::optional<pemu_base::PublicKey> remote;  // counted in that remote's `live`
    std::optional<pemu_base::EndpointIdAddrMap::Pin> pin;  // a dialled connection's nominal address
  };
  mutable std::mutex mu;
  std::map<pemu_base::PublicKey, Remote> remotes;
  std::unordered_map<std::uint64_t, Conn> conns;
  std::vector<pemu_base::SocketAddr> own;  // the published direct addresses, sorted
  std::uint64_t clock = 0;

  // requires: mu held.
  Remote& remote_locked(const pemu_base::PublicKey& id) {
    auto it = remotes.find(id);
    if (it != remotes.end()) return it->second;
    if (remotes.size() >= options.max_remotes) {
      // The least recently touched remote without a live connection makes room.
      auto oldest = remotes.end();
      for (auto r = remotes.begin(); r != remotes.end(); ++r)
        if (r->second.live == 0 && (oldest == remotes.end() || r->second.touched < oldest->second.touched)) oldest = r;
      if (oldest != remotes.end()) remotes.erase(oldest);
    }
    return remotes.emplace(id, Remote{}).first->second;
  }

  // requires: mu held.
  void add_locked(const pemu_base::PublicKey& id, std::span<const pemu_base::SocketAddr> addrs) {
    Remote& r = remote_locked(id);
    r.touched = ++clock;
    for (const auto& a : addrs) {
      if (!is_real(a) || std::find(r.addrs.begin(), r.addrs.end(), a) != r.addrs.end()) continue;
      r.addrs.push_back(a);
    }
    // Beyond the cap the oldest candidates go; the proven path stays.
    const std::size_t cap = std::max<std::size_t>(options.max_addrs_per_remote, 1);
    for (auto it = r.addrs.begin(); r.addrs.size() > cap && it != r.addrs.end();) {
      if (r.selected == *it) ++it;
      else it = r.addrs.erase(it);
    }
  }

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
    std::array<Target, kMaxFanOut> at;
    std::size_t n = 0;
    std::optional<pemu_base::RelayAddr> relay;  // a path through the relay transport
    std::optional<pemu_base::CustomAddr> custom;  // a path through a custom transport
    std::size_t count() const { return n + (relay ? 1 : 0) + (custom ? 1 : 0); }
  };

  // A proven path or a learnt address as a target: an IP address, or a relay mapped one (an accepted
  // connection's source).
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
    out.at[out.n++] = {t, to_quic(a)};
    return {};
  }

  // The real destinations of a datagram the QUIC layer sends to `to`: a real address as it is; a remote's nominal
  // address its proven path, or while it has none, its candidates (the latest learnt first).
  std::error_code route(const quic::SocketAddr& to, Targets& out) const {
    auto mapped = pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(to.ip));
    if (!mapped) {
      const pemu_base::SocketAddr real = from_quic(to);
      if (has_mapped_prefix(to) && (pemu_base::RelayMappedAddr::try_from(std::span<const std::uint8_t>(to.ip)) ||
                                    pemu_base::CustomMappedAddr::try_from(std::span<const std::uint8_t>(to.ip)))) {
        if (auto ec = target_of(real, out)) {
          log()->error("unknown {}, dropped transmit",
                       pemu_base::RelayMappedAddr::try_from(std::span<const std::uint8_t>(to.ip)) ? "RelayMappedAddr"
                                                                                                 : "CustomMappedAddr");
          return ec;
        }
        return {};
      }
      const IpTransport* t = transports.choose(real);
      if (!t) {
        log()->debug("no valid transport available dst={}", real.to_string());
        return std::make_error_code(std::errc::network_unreachable);
      }
      out.at[out.n++] = {t, to};
      return {};
    }
    const auto id = endpoint_addrs.lookup(*mapped);
    if (!id) return std::make_error_code(std::errc::host_unreachable);
    std::lock_guard g(mu);
    auto it = remotes.find(*id);
    if (it == remotes.end()) return std::make_error_code(std::errc::host_unreachable);
    const Remote& r = it->second;
    if (r.selected) return target_of(*r.selected, out);
    for (auto a = r.addrs.rbegin(); a != r.addrs.rend() && out.n < kMaxFanOut; ++a) {
      if (is_own_locked(*a)) {
        if (log()->should_log(spdlog::level::trace))
          log()->trace("not sending datagram to our own address sockaddr={}", a->to_string());
        continue;
      }
      if (const IpTransport* t = transports.choose(*a)) out.at[out.n++] = {t, to_quic(*a)};
    }
    // No direct address fits: the remote's relay.
    if (out.n == 0 && r.relay && relay_sender) {
      out.relay = pemu_base::RelayAddr{*r.relay, *id};
      return {};
    }
    if (out.n == 0)
      return std::make_error_code(r.addrs.empty() ? std::errc::host_unreachable : std::errc::network_unreachable);
    return {};
  }

  // requires: mu held.
  bool has_path_locked(const pemu_base::PublicKey& id) const {
    auto it = remotes.find(id);
    if (it == remotes.end()) return false;
    if (it->second.selected) return true;
    if (it->second.relay && relay_sender) return true;
    return std::any_of(it->second.addrs.begin(), it->second.addrs.end(),
                       [&](const auto& a) { return !is_own_locked(a) && transports.choose(a); });
  }

  // The QUIC endpoint's notices (its lock is held: nothing here calls back into it).
  void connection_started(std::uint64_t conn, const quic::SocketAddr& nominal) {
    auto mapped = pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(nominal.ip));
    if (!mapped) return;
    const auto id = endpoint_addrs.lookup(*mapped);
    if (!id) return;
    // The connection's datagrams find their remote through this entry for as long as it lives.
    std::optional<pemu_base::EndpointIdAddrMap::Pin> pin;
    if (auto p = endpoint_addrs.pin(*id); p && p->addr() == *mapped) pin.emplace(std::move(*p));
    else log()->warn("cannot keep the mapped address of a live connection remote={}", id->fmt_short().view());
    std::optional<pemu_base::EndpointIdAddrMap::Pin> replaced;
    std::lock_guard g(mu);
    Conn& c = conns[conn];
    if (!c.remote) {
      c.remote = *id;
      ++remote_locked(*id).live;
    }
    replaced = std::exchange(c.pin, std::move(pin));
  }

  void source_proven(std::uint64_t conn, const quic::SocketAddr& source, const quic::RemoteId& remote) {
    auto key = pemu_base::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(remote));
    if (!key) return;
    const pemu_base::SocketAddr real = from_quic(source);
    std::lock_guard g(mu);
    Conn& c = conns[conn];
    if (!c.remote) {
      c.remote = *key;
      ++remote_locked(*key).live;
    }
    Remote& r = remote_locked(*c.remote);
    if (r.selected == real) return;
    r.selected = real;
    add_locked(*c.remote, std::span(&real, 1));
    static const auto events = base::log::logger("pemu::_events::path::selected");
    if (events->should_log(spdlog::level::debug))
      events->debug("remote={} addr={}", c.remote->fmt_short().view(), real.to_string());
  }

  void connection_finished(std::uint64_t conn) {
    std::optional<pemu_base::EndpointIdAddrMap::Pin> released;  // let go after mu
    std::lock_guard g(mu);
    auto it = conns.find(conn);
    if (it == conns.end()) return;
    if (it->second.remote) {
      if (auto r = remotes.find(*it->second.remote); r != remotes.end() && --r->second.live == 0) {
        if (log()->should_log(spdlog::level::trace)) log()->trace("last connection closed - clearing selected_path");
        r->second.selected.reset();
      }
    }
    released = std::move(it->second.pin);
    conns.erase(it);
  }
};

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
        co_return n;
      }
      if (failures == order_.size()) {
        // The socket's own close ends every receive task too: that is no failure.
        if (receiving.closing.load(std::memory_order_acquire))
          co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
        ++failed_polls_;
        if (failed_polls_ < kMaxFailedPolls) {
          log()->debug("All transports failed to receive ({} remaining)", kMaxFailedPolls - failed_polls_);
          co_return 0;
        }
        receiving.failures.fetch_add(1, std::memory_order_relaxed);
        log()->warn("All transports failed to receive. QUIC endpoint will be shutdown.");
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

  std::expected<std::size_t, std::error_code> send_batch(std::span<const quic::Transmit> batch) override {
    std::size_t sent = 0;
    for (const quic::Transmit& t : batch) {
      Socket::Core::Targets targets;
      if (auto ec = core_->route(t.to, targets)) {
        if (sent == 0) return std::unexpected(ec);
        return sent;
      }
      // A transmit went out when one path took it whole.
      std::optional<std::error_code> failed;
      bool whole = false;
      auto note = [&](std::expected<void, std::error_code> r, const std::string& target) {
        if (r) {
          whole = true;
          core_->bytes_sent.fetch_add(t.data.size(), std::memory_order_relaxed);  // each copy counts
          return;
        }
        if (!failed) failed = r.error();
        if (targets.count() > 1) log()->debug("failed to send datagram: {} target={}", r.error().message(), target);
      };
      for (std::size_t i = 0; i < targets.n; ++i) {
        quic::Transmit real = t;
        real.to = targets.at[i].to;
        const IpTransport* tr = targets.at[i].transport;
        auto r = tr->socket->send_batch(std::span(&real, 1));
        if (r && *r == 0) r = std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        if (r) (tr->config.v6 ? core_->metrics->send_ipv6 : core_->metrics->send_ipv4).fetch_add(t.data.size(), std::memory_order_relaxed);
        else if (r.error() == std::errc::resource_unavailable_try_again)
          core_->blocked.store(static_cast<int>(tr - core_->transports.all().data()), std::memory_order_relaxed);
        note(r ? std::expected<void, std::error_code>{} : std::unexpected(r.error()), real.to.to_string());
      }
      if (targets.relay) note(send_relay(*targets.relay, t), "relay");
      if (targets.custom) note(send_custom(*targets.custom, t), "custom");
      if (!whole) {
        if (sent == 0 && failed) return std::unexpected(*failed);
        return sent;
      }
      ++sent;
    }
    return sent;
  }

  asio::awaitable<void> writable() override {
    const int blocked = core_->blocked.exchange(-1, std::memory_order_relaxed);
    if (blocked == -2 && core_->relay_sender) {
      auto room = core_->relay_sender->writable();
      co_await std::move(room);
    } else if (blocked <= -3 && static_cast<std::size_t>(-3 - blocked) < core_->custom_senders.size()) {
      auto room = core_->custom_senders[-3 - blocked]->writable();
      co_await std::move(room);
    } else if (blocked >= 0 && static_cast<std::size_t>(blocked) < core_->transports.all().size()) {
      auto room = core_->transports.all()[blocked].socket->writable();
      co_await std::move(room);
    }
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
    Socket::Core::Targets targets;
    if (core_->route(to, targets) || targets.n == 0) return quic::kMinPathPayload;
    return targets.at[0].transport->socket->max_payload_to(targets.at[0].to);
  }

  void connection_started(std::uint64_t conn, const quic::SocketAddr& nominal) override {
    core_->connection_started(conn, nominal);
  }
  void source_proven(std::uint64_t conn, const quic::SocketAddr&, const quic::SocketAddr& source,
                     const quic::RemoteId& remote) override {
    core_->source_proven(conn, source, remote);
  }
  void connection_finished(std::uint64_t conn) override { core_->connection_finished(conn); }

 private:
  std::expected<void, std::error_code> send_relay(const pemu_base::RelayAddr& to, const quic::Transmit& t) {
    if (!core_->relay_sender) return std::unexpected(std::make_error_code(std::errc::network_unreachable));
    relay::RelaySendItem item{to.endpoint_id.as_bytes(), to.url,
                              relay::Datagrams{relay::SharedBytes::copy_from(t.data),
                                               static_cast<std::uint16_t>(t.segment < t.data.size() ? t.segment : 0),
                                               static_cast<relay::Ecn>(t.ecn & 3)}};
    switch (core_->relay_sender->try_send(item)) {
      case relay::actor::TrySendOutcome::Queued:
        core_->metrics->send_relay.fetch_add(t.data.size(), std::memory_order_relaxed);
        return {};
      case relay::actor::TrySendOutcome::Full:
        core_->blocked.store(-2, std::memory_order_relaxed);
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      case relay::actor::TrySendOutcome::Closed: break;
    }
    return std::unexpected(std::make_error_code(std::errc::not_connected));
  }

  // The first custom sender that accepts the address and answers.
  std::expected<void, std::error_code> send_custom(const pemu_base::CustomAddr& to, const quic::Transmit& t) {
    std::optional<std::error_code> refused;
    for (std::size_t i = 0; i < core_->custom_senders.size(); ++i) {
      auto& s = core_->custom_senders[i];
      if (!s->is_valid_send_addr(to)) continue;
      auto r = s->send(to, std::nullopt, t.data, t.segment, t.ecn);
      if (r) {
        core_->metrics->send_custom.fetch_add(t.data.size(), std::memory_order_relaxed);
        return {};
      }
      if (r.error() == std::errc::resource_unavailable_try_again) {
        core_->blocked.store(-3 - static_cast<int>(i), std::memory_order_relaxed);
        if (!refused) refused = r.error();
        continue;
      }
      return std::unexpected(r.error());
    }
    if (refused) return std::unexpected(*refused);
    if (log()->should_log(spdlog::level::trace)) log()->trace("no valid transport available dst={}", to.debug());
    return std::unexpected(std::make_error_code(std::errc::network_unreachable));
  }

  std::size_t take(InboxKind kind, Batch& b, std::vector<quic::Datagram>& out) {
    const std::size_t n = b.size();
    std::uint64_t bytes = 0;
    SocketMetrics& m = *core_->metrics;
    for (auto& d : b) {
      bytes += d.data.size();
      if (kind == InboxKind::Relay) m.recv_data_relay.fetch_add(d.data.size(), std::memory_order_relaxed);
      else if (kind == InboxKind::Custom) m.recv_data_custom.fetch_add(d.data.size(), std::memory_order_relaxed);
      else if (from_quic(d.source).v6) m.recv_data_ipv6.fetch_add(d.data.size(), std::memory_order_relaxed);
      else m.recv_data_ipv4.fetch_add(d.data.size(), std::memory_order_relaxed);
      out.push_back(std::move(d));
    }
    m.recv_datagrams.fetch_add(n, std::memory_order_relaxed);
    core_->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
    return n;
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
      log()->debug("recv error: {} transport=ip", got.error().message());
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
      log()->debug("recv error: {} transport=relay", got.error().message());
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
        log()->warn("dropping relay datagram: no relay mapped address for it: {} src={}", mapped.error().message(),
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
      log()->debug("recv error: {} transport=custom", got.error().message());
      break;
    }
    Batch batch;
    for (auto& d : in) {
      auto from = custom_addrs.get(d.source);
      if (!from) {
        log()->warn("dropping custom datagram: no custom mapped address for it: {}", from.error().message());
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
void set_own(Socket::Core& core, const std::vector<DirectAddr>& addrs);
asio::awaitable<void> refresh_direct_addrs(std::weak_ptr<Socket::Core> weak, std::chrono::milliseconds min,
                                           std::chrono::milliseconds max);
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
  auto first = read_direct_addrs(*core);
  set_own(*core, first);
  auto [direct_tx, direct_rx] = base::async::watch(std::move(first));
  core->direct_tx = std::move(direct_tx);
  core->direct_rx = std::move(direct_rx);
  if (core->options.direct_addrs_period_max.count() > 0)
    core->tasks.spawn(refresh_direct_addrs(core, core->options.direct_addrs_period_min,
                                           core->options.direct_addrs_period_max));
  return std::shared_ptr<Socket>(new Socket(std::move(core)));
}

// The task set aborts receive tasks still running: their ends are not failures.
Socket::~Socket() { core_->receiving->closing.store(true, std::memory_order_release); }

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

void Socket::set_remote_relay(const pemu_base::PublicKey& id, const pemu_base::RelayUrl& url) {
  std::lock_guard g(core_->mu);
  auto& r = core_->remote_locked(id);
  r.touched = ++core_->clock;
  r.relay = url;
}

std::optional<pemu_base::RelayUrl> Socket::remote_relay(const pemu_base::PublicKey& id) const {
  std::lock_guard g(core_->mu);
  auto it = core_->remotes.find(id);
  return it == core_->remotes.end() ? std::nullopt : it->second.relay;
}

void Socket::add_remote_addrs(const pemu_base::PublicKey& id, std::span<const pemu_base::SocketAddr> addrs) {
  if (addrs.empty()) return;
  std::lock_guard g(core_->mu);
  core_->add_locked(id, addrs);
}

std::optional<pemu_base::SocketAddr> Socket::selected_path(const pemu_base::PublicKey& id) const {
  std::lock_guard g(core_->mu);
  auto it = core_->remotes.find(id);
  return it == core_->remotes.end() ? std::nullopt : it->second.selected;
}

bool Socket::has_path(const pemu_base::PublicKey& id) const {
  std::lock_guard g(core_->mu);
  return core_->has_path_locked(id);
}

std::vector<pemu_base::SocketAddr> Socket::remote_addrs(const pemu_base::PublicKey& id) const {
  std::lock_guard g(core_->mu);
  auto it = core_->remotes.find(id);
  return it == core_->remotes.end() ? std::vector<pemu_base::SocketAddr>{} : it->second.addrs;
}

namespace {

// Takes lookup answers until one gives a usable path, or the lookup ends.
asio::awaitable<std::expected<void, address_lookup::AddressLookupFailed>> look_up(
    Socket& socket, const pemu_base::PublicKey& id, address_lookup::AddressLookupServices lookups) {
  auto stream = lookups.resolve(id);
  for (;;) {
    auto v = co_await stream.next();
    if (!v) break;
    if (auto* failed = std::get_if<address_lookup::AddressLookupFailed>(&*v)) co_return std::unexpected(*failed);
    if (auto* item = std::get_if<address_lookup::Item>(&*v)) {
      const auto addrs = item->endpoint_info.into_endpoint_addr().ip_addrs();
      socket.add_remote_addrs(id, addrs);
      if (socket.has_path(id)) co_return std::expected<void, address_lookup::AddressLookupFailed>{};
    }
  }
  // Items came, but none gave an address a socket of ours can send to.
  co_return std::unexpected(address_lookup::AddressLookupFailed::no_results({}));
}

}  // namespace

asio::awaitable<std::expected<pemu_base::EndpointIdMappedAddr, ResolveError>> Socket::resolve_remote(
    pemu_base::EndpointAddr addr, address_lookup::AddressLookupServices lookups) {
  if (is_closing()) co_return std::unexpected(ResolveError(ResolveError::Stopped, RemoteStateActorStoppedError()));
  const pemu_base::PublicKey id = addr.id();
  add_remote_addrs(id, addr.ip_addrs());
  if (auto urls = addr.relay_urls(); !urls.empty()) set_remote_relay(id, urls.front());
  if (!has_path(id)) {
    auto lookup = look_up(*this, id, std::move(lookups));
    auto bounded = base::async::timeout(base::async::steady_clock(), core_->options.resolve_timeout, std::move(lookup));
    auto found = co_await std::move(bounded);
    if (!found) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core_->options.resolve_timeout).count();
      co_return std::unexpected(
          ResolveError(ResolveError::TimedOut, "resolving the remote timed out after " + std::to_string(ms) + " ms"));
    }
    if (!*found) co_return std::unexpected(ResolveError(ResolveError::LookupFailed, base::AnyError(found->error())));
  }
  if (is_closing()) co_return std::unexpected(ResolveError(ResolveError::Stopped, RemoteStateActorStoppedError()));
  auto mapped = mapped_addr(id);
  if (!mapped) co_return std::unexpected(ResolveError(ResolveError::LookupFailed, base::AnyError(mapped.error())));
  co_return *mapped;
}

std::expected<void, RemoteStateActorStoppedError> Socket::register_connection(const pemu_base::PublicKey& id,
                                                                              const quic::SocketAddr& nominal) {
  if (is_closing()) return std::unexpected(RemoteStateActorStoppedError());
  const pemu_base::SocketAddr real = from_quic(nominal);
  // A connection accepted through a relay: the remote is reached through that relay.
  if (auto r = pemu_base::RelayMappedAddr::try_from(std::span<const std::uint8_t>(nominal.ip))) {
    if (auto ra = core_->mapped.relay_addrs.lookup(*r); ra && ra->endpoint_id == id) set_remote_relay(id, ra->url);
    return {};
  }
  if (!is_real(real)) return {};
  std::lock_guard g(core_->mu);
  core_->add_locked(id, std::span(&real, 1));
  return {};
}

namespace {

// The direct addresses as the transports and interfaces give them now, ordered by address, each once.
std::vector<DirectAddr> read_direct_addrs(const Socket::Core& core) {
  std::map<pemu_base::SocketAddr, DirectAddrKind> set;
  std::vector<pemu_base::IpAddr> interfaces;
  bool listed = false;
  for (const IpTransport& t : core.transports.all()) {
    if (!t.config.unspecified()) {
      set.emplace(t.local, DirectAddrKind::Local);
      continue;
    }
    if (!listed) {
      interfaces = core.options.interfaces ? core.options.interfaces() : host_interface_addrs();
      // A peer elsewhere that dials our loopback reaches itself: loopback is published only when the host has
      // no other address.
      if (std::any_of(interfaces.begin(), interfaces.end(), [](const auto& ip) { return !is_loopback(ip); }))
        std::erase_if(interfaces, [](const auto& ip) { return is_loopback(ip); });
      listed = true;
    }
    for (const auto& ip : interfaces) {
      if (ip.v6 != t.config.v6) continue;
      pemu_base::SocketAddr a = ip.v6 ? pemu_base::SocketAddr::v6_of(ip.ip, t.local.port)
                                      : pemu_base::SocketAddr::v4_of({ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3]}, t.local.port);
      set.emplace(a, DirectAddrKind::Local);
    }
  }
  for (const auto& a : core.options.configured_addrs) set.emplace(a, DirectAddrKind::Config);
  std::vector<DirectAddr> out;
  for (const auto& [a, k] : set) out.push_back({a, k});
  return out;
}

std::string debug(const std::vector<DirectAddr>& addrs) {
  std::string out = "{";
  for (const auto& d : addrs) {
    if (out.size() > 1) out += ", ";
    out += "DirectAddr { addr: " + d.addr.to_string() + ", typ: " + (d.typ == DirectAddrKind::Local ? "Local" : "Config") + " }";
  }
  return out + "}";
}

// The send path's copy of the published addresses: datagrams never go to one of them.
void set_own(Socket::Core& core, const std::vector<DirectAddr>& addrs) {
  std::vector<pemu_base::SocketAddr> own;
  for (const auto& d : addrs) own.push_back(d.addr);
  std::sort(own.begin(), own.end());
  std::lock_guard g(core.mu);
  core.own = std::move(own);
}

// Publishes the direct addresses read now if they differ from the published ones; true if they did.
bool publish_direct_addrs(Socket::Core& core) {
  std::vector<DirectAddr> now = read_direct_addrs(core);
  std::lock_guard g(core.direct_mu);
  if (!core.direct_open) return false;
  set_own(core, now);
  const bool changed = core.direct_tx.send_if_modified([&](std::vector<DirectAddr>& v) {
    if (v == now) return false;
    v = std::move(now);
    return true;
  });
  if (changed) {
    static const auto events = base::log::logger("pemu::_events::direct_addrs");
    if (events->should_log(spdlog::level::debug)) events->debug("addrs={}", debug(*core.direct_rx.borrow()));
  }
  return changed;
}

// Reads the direct addresses again at a random period within the options' bounds, until aborted or the socket
// is gone.
asio::awaitable<void> refresh_direct_addrs(std::weak_ptr<Socket::Core> weak, std::chrono::milliseconds min,
                                           std::chrono::milliseconds max) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> period(min.count(), std::max(min, max).count());
  for (;;) {
    auto nap = base::async::steady_clock().sleep(std::chrono::milliseconds(period(rng)));
    co_await std::move(nap);
    auto core = weak.lock();
    if (!core || core->closing.load(std::memory_order_acquire)) co_return;
    (void)publish_direct_addrs(*core);
  }
}

}  // namespace

std::vector<DirectAddr> Socket::direct_addrs() const { return *core_->direct_rx.borrow(); }

base::async::WatchReceiver<std::vector<DirectAddr>> Socket::watch_direct_addrs() const {
  auto rx = core_->direct_rx;
  rx.mark_unchanged();
  return rx;
}

bool Socket::update_direct_addrs() { return publish_direct_addrs(*core_); }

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
  core_->receiving->closing.store(true, std::memory_order_release);
  // Watchers of the direct addresses see the end; nothing is published from now on.
  std::lock_guard g(core_->direct_mu);
  core_->direct_open = false;
  core_->direct_tx.reset();
}

asio::awaitable<void> Socket::close_tasks() {
  begin_close();
  co_await core_->tasks.shutdown();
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
