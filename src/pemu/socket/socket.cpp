// The direct-only socket layer: receive tasks, nominal-to-real translation on send, the per-remote direct
// addresses, resolving and registration, and the endpoint's own direct addresses.
#include "pemu/socket/socket.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/task_set.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu_base/mapped_addrs.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>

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
constexpr std::size_t kQueuedBatches = 64;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu::socket");
  return l;
}

// What the receive tasks share: how many still run, and whether every one of them ended on an error.
struct Receiving {
  std::atomic<std::size_t> running{0};
  std::atomic<bool> closing{false};     // ends from now on are the socket's own close
  std::atomic<bool> all_failed{false};
  std::atomic<std::uint64_t> failures{0};  // times every transport's receive had failed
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

struct Socket::Core {
  Core(base::async::RuntimeHandle rt, SocketOptions o) : options(std::move(o)), tasks(rt) {}

  SocketOptions options;
  IpTransports transports;
  base::async::TaskSet tasks;  // one receive task per socket, and the direct-address refresh
  // The published direct addresses. The sender is dropped when closing begins (under direct_mu, which orders
  // that against publishing); the receiver only reads.
  std::mutex direct_mu;
  bool direct_open = true;  // guarded by direct_mu: false once closing began and the sender is gone
  base::async::WatchSender<std::vector<DirectAddr>> direct_tx;
  base::async::WatchReceiver<std::vector<DirectAddr>> direct_rx;
  std::optional<base::async::Receiver<Batch>> inbox;
  pemu_base::EndpointIdAddrMap endpoint_addrs;
  std::atomic<bool> closing{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::shared_ptr<Receiving> receiving = std::make_shared<Receiving>();

  // requires: mu held for everything below.
  struct Remote {
    std::vector<pemu_base::SocketAddr> addrs;  // tried in order
    std::uint64_t touched = 0;
  };
  mutable std::mutex mu;
  std::map<pemu_base::PublicKey, Remote> remotes;
  std::uint64_t clock = 0;

  // requires: mu held.
  void add_locked(const pemu_base::PublicKey& id, std::span<const pemu_base::SocketAddr> addrs, bool front) {
    auto it = remotes.find(id);
    if (it == remotes.end()) {
      if (remotes.size() >= options.max_remotes) {
        auto oldest = std::min_element(remotes.begin(), remotes.end(),
                                       [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
        remotes.erase(oldest);
      }
      it = remotes.emplace(id, Remote{}).first;
    }
    Remote& r = it->second;
    r.touched = ++clock;
    // Given in order, the first given first: insert the last one first when moving them to the front.
    for (std::size_t k = 0; k < addrs.size(); ++k) {
      const auto& a = front ? addrs[addrs.size() - 1 - k] : addrs[k];
      auto at = std::find(r.addrs.begin(), r.addrs.end(), a);
      if (at != r.addrs.end()) {
        if (!front) continue;
        r.addrs.erase(at);
      }
      if (front) r.addrs.insert(r.addrs.begin(), a);
      else r.addrs.push_back(a);
    }
    if (r.addrs.size() > options.max_addrs_per_remote) r.addrs.resize(options.max_addrs_per_remote);
  }

  // requires: mu held.
  std::optional<pemu_base::SocketAddr> path_locked(const pemu_base::PublicKey& id) const {
    auto it = remotes.find(id);
    if (it == remotes.end()) return std::nullopt;
    for (const auto& a : it->second.addrs)
      if (transports.choose(a)) return a;
    return std::nullopt;
  }

  // The real destination of a datagram the QUIC layer sends to `to`; nullopt when no path is known.
  std::optional<pemu_base::SocketAddr> real_of(const quic::SocketAddr& to) const {
    if (auto mapped = pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(to.ip)); mapped) {
      const auto id = endpoint_addrs.lookup(*mapped);
      if (!id) return std::nullopt;
      std::lock_guard g(mu);
      return path_locked(*id);
    }
    return from_quic(to);
  }
};

namespace {

class QuicFacing final : public quic::DatagramSocket {
 public:
  QuicFacing(std::shared_ptr<Socket::Core> core, base::async::Receiver<Batch> inbox)
      : core_(std::move(core)), inbox_(std::move(inbox)) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<quic::Datagram>& out,
                                                                    std::size_t max) override {
    auto first = co_await inbox_.recv();
    if (!first) {
      // Every receive task has ended: the socket is closing, or no transport can receive any more.
      const bool failed = core_->receiving->all_failed.load(std::memory_order_acquire);
      co_return std::unexpected(std::make_error_code(failed ? std::errc::network_down : std::errc::bad_file_descriptor));
    }
    std::size_t n = take(*first, out);
    while (n < max) {
      auto more = inbox_.try_recv();
      if (!more) break;
      n += take(*more, out);
    }
    co_return n;
  }

  std::expected<void, std::error_code> send(const quic::SocketAddr& to, std::span<const std::uint8_t> data) override {
    auto route = route_to(to);
    if (!route) return std::unexpected(route.error());
    auto r = route->first->socket->send(route->second, data);
    if (r) core_->bytes_sent.fetch_add(data.size(), std::memory_order_relaxed);
    return r;
  }

  std::expected<std::size_t, std::error_code> send_batch(std::span<const quic::Transmit> batch) override {
    std::size_t sent = 0;
    for (const quic::Transmit& t : batch) {
      auto route = route_to(t.to);
      if (!route) {
        if (sent == 0) return std::unexpected(route.error());
        return sent;
      }
      quic::Transmit real = t;
      real.to = route->second;
      auto r = route->first->socket->send_batch(std::span(&real, 1));
      if (!r) {
        if (sent == 0) return std::unexpected(r.error());
        return sent;
      }
      if (*r == 0) return sent;
      core_->bytes_sent.fetch_add(t.data.size(), std::memory_order_relaxed);
      ++sent;
    }
    return sent;
  }

  quic::SocketAddr local_addr() const override {
    const auto& all = core_->transports.all();
    return all.empty() ? quic::SocketAddr{} : to_quic(all.front().local);
  }

  std::size_t max_payload() const override {
    std::size_t m = quic::kEthernetPayload;
    for (const auto& t : core_->transports.all()) m = std::min(m, t.socket->max_payload());
    return std::max(m, quic::kMinPathPayload);
  }

  std::size_t max_payload_to(const quic::SocketAddr& to) const override {
    // A nominal address keeps one payload size for the connection's life, whatever real path it takes.
    if (pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(to.ip))) return quic::kMinPathPayload;
    auto route = route_to(to);
    if (!route) return quic::kMinPathPayload;
    return route->first->socket->max_payload_to(route->second);
  }

 private:
  std::size_t take(Batch& b, std::vector<quic::Datagram>& out) {
    const std::size_t n = b.size();
    std::uint64_t bytes = 0;
    for (auto& d : b) {
      bytes += d.data.size();
      out.push_back(std::move(d));
    }
    core_->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
    return n;
  }

  std::expected<std::pair<const IpTransport*, quic::SocketAddr>, std::error_code> route_to(
      const quic::SocketAddr& to) const {
    const auto real = core_->real_of(to);
    if (!real) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    const IpTransport* t = core_->transports.choose(*real);
    if (!t) {
      log()->debug("no valid transport available dst={}", real->to_string());
      return std::unexpected(std::make_error_code(std::errc::network_unreachable));
    }
    return std::pair{t, to_quic(*real)};
  }

  std::shared_ptr<Socket::Core> core_;
  base::async::Receiver<Batch> inbox_;
};

asio::awaitable<void> pump(std::shared_ptr<quic::UdpSocket> socket, base::async::Sender<Batch> out,
                           std::shared_ptr<Receiving> receiving) {
  for (;;) {
    Batch batch;
    auto got = co_await socket->recv(batch, kRecvBatch);
    if (!got) {
      log()->debug("receive ended: {}", got.error().message());
      // The last transport to fail ends the inbox (with `out`, the last sender): the QUIC endpoint above then
      // shuts down, so that its connections end instead of waiting for datagrams that can no longer come.
      if (receiving->running.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
          !receiving->closing.load(std::memory_order_acquire)) {
        receiving->all_failed.store(true, std::memory_order_release);
        receiving->failures.fetch_add(1, std::memory_order_relaxed);
        log()->warn("All transports failed to receive. QUIC endpoint will be shutdown.");
      }
      co_return;
    }
    auto sending = out.send(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

}  // namespace

namespace {
std::vector<DirectAddr> read_direct_addrs(const Socket::Core& core);
asio::awaitable<void> refresh_direct_addrs(std::weak_ptr<Socket::Core> weak, std::chrono::milliseconds min,
                                           std::chrono::milliseconds max);
}  // namespace

std::expected<std::shared_ptr<Socket>, std::error_code> Socket::bind(base::async::RuntimeHandle rt,
                                                                     SocketOptions options) {
  auto core = std::make_shared<Core>(rt, std::move(options));
  auto transports = IpTransports::bind(core->options.ip, core->options.open);
  if (!transports) return std::unexpected(transports.error());
  core->transports = std::move(*transports);
  auto [tx, rx] = base::async::channel<Batch>(kQueuedBatches);
  core->receiving->running.store(core->transports.all().size(), std::memory_order_release);
  for (const IpTransport& t : core->transports.all()) core->tasks.spawn(pump(t.socket, tx, core->receiving));
  core->inbox.emplace(std::move(rx));
  auto [direct_tx, direct_rx] = base::async::watch(read_direct_addrs(*core));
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
  auto inbox = std::move(*core_->inbox);
  core_->inbox.reset();
  return std::make_unique<QuicFacing>(core_, std::move(inbox));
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

void Socket::add_remote_addrs(const pemu_base::PublicKey& id, std::span<const pemu_base::SocketAddr> addrs) {
  if (addrs.empty()) return;
  std::lock_guard g(core_->mu);
  core_->add_locked(id, addrs, true);
}

std::optional<pemu_base::SocketAddr> Socket::selected_path(const pemu_base::PublicKey& id) const {
  std::lock_guard g(core_->mu);
  return core_->path_locked(id);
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
      if (socket.selected_path(id)) co_return std::expected<void, address_lookup::AddressLookupFailed>{};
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
  if (!selected_path(id)) {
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
  if (pemu_base::EndpointIdMappedAddr::try_from(std::span<const std::uint8_t>(nominal.ip))) return {};
  const pemu_base::SocketAddr real = from_quic(nominal);
  std::lock_guard g(core_->mu);
  core_->add_locked(id, std::span(&real, 1), false);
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

// Publishes the direct addresses read now if they differ from the published ones; true if they did.
bool publish_direct_addrs(Socket::Core& core) {
  std::vector<DirectAddr> now = read_direct_addrs(core);
  std::lock_guard g(core.direct_mu);
  if (!core.direct_open) return false;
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
  core_->closed.store(true, std::memory_order_release);
}

std::size_t Socket::live_tasks() const { return core_->tasks.running(); }
std::uint64_t Socket::bytes_sent() const { return core_->bytes_sent.load(std::memory_order_relaxed); }
std::uint64_t Socket::bytes_received() const { return core_->bytes_received.load(std::memory_order_relaxed); }
std::uint64_t Socket::receive_failures() const {
  return core_->receiving->failures.load(std::memory_order_relaxed);
}

}  // namespace pemu::socket
