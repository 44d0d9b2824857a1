// The socket layer under the QUIC endpoint: the transports (IP sockets, the relay transport, custom transports),
// the datagram socket the QUIC endpoint runs over (every connection has one fixed nominal address; a dialled
// connection's is its remote's endpoint-id mapped address, translated here to the remote's proven path, or while
// none is proven to every candidate address a socket can send to, else to the remote's relay; an accepted
// connection's is its first source, an IP address or a relay mapped address), the per-remote addresses that
// resolving and registration feed, and the endpoint's own addresses.
//
// Seams for what comes later: the per-remote table is where the remote-state actors with probed paths, relay
// paths and hole punching go; resolve_remote and register_connection keep the shape of the socket actor's
// requests (and its "endpoint state actor stopped" error once it is closed); direct_addrs() is where the network
// report's and the port mapper's addresses join the local and configured ones.
#pragma once

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "base/async/cancel.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/socket/custom_transport.hpp"
#include "pemu/socket/ip_transports.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/endpoint_addr.hpp"
#include "pemu_base/addr_map.hpp"
#include "pemu_base/mapped_addr.hpp"
#include "pemu_base/mapped_addrs.hpp"
#include "pemu_base/relay_url.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace pemu::relay::actor {
struct RelayActorConfig;
}
namespace pemu::relay {
class HomeRelayWatch;
}

namespace pemu::socket {

enum class RemoteStateActorStoppedKind { Stopped };
std::string_view describe(RemoteStateActorStoppedKind kind);  // "endpoint state actor stopped"
struct RemoteStateActorStoppedError : base::Error<RemoteStateActorStoppedKind> {
  RemoteStateActorStoppedError() : Error(RemoteStateActorStoppedKind::Stopped) {}
};

// Why resolving a remote found no way to reach it.
enum class ResolveErrorKind { LookupFailed, Stopped, TimedOut };
std::string_view describe(ResolveErrorKind kind);
struct ResolveError : base::Error<ResolveErrorKind> {
  using Error::Error;
  using enum ResolveErrorKind;
};

// Copies of one datagram sent while a remote has no proven path, at most.
inline constexpr std::size_t kMaxFanOut = 8;

enum class DirectAddrKind { Local, Config };
struct DirectAddr {
  pemu_base::SocketAddr addr;
  DirectAddrKind typ;
  friend bool operator==(const DirectAddr&, const DirectAddr&) = default;
};

// The host's interface addresses (port 0); tests give their own.
using InterfaceLister = std::function<std::vector<pemu_base::IpAddr>()>;
std::vector<pemu_base::IpAddr> host_interface_addrs();

// The one relay transport of an endpoint: its relay actor's configuration, this endpoint's id, and the token
// whose cancellation stops the relay actors (a child of it is used).
struct RelayTransportOptions {
  std::shared_ptr<const relay::actor::RelayActorConfig> config;
  pemu_base::PublicKey endpoint_id;
  base::async::CancellationToken cancel;
};

// What the transports counted; every field only grows.
struct SocketMetrics {
  std::atomic<std::uint64_t> send_ipv4{0}, send_ipv6{0}, send_relay{0}, send_custom{0};  // content bytes sent
  std::atomic<std::uint64_t> recv_data_ipv4{0}, recv_data_ipv6{0}, recv_data_relay{0}, recv_data_custom{0};
  std::atomic<std::uint64_t> recv_datagrams{0};      // each segment of a batched receive counted
  std::atomic<std::uint64_t> recv_gro_datagrams{0};  // batched receives
  // Relay datagrams dropped because the relay address map had no room for their source.
  std::atomic<std::uint64_t> recv_relay_unmapped{0};
};

// Consecutive receive polls in which every transport had failed that end the datagram socket ("network down").
inline constexpr std::uint64_t kMaxFailedPolls = 8;

struct SocketOptions {
  std::vector<IpConfig> ip;
  std::optional<RelayTransportOptions> relay;
  std::vector<std::shared_ptr<CustomTransport>> custom;
  // Entries of the relay and custom address maps.
  std::size_t max_relay_addrs = pemu_base::kDefaultAddrMapCapacity;
  std::size_t max_custom_addrs = pemu_base::kDefaultAddrMapCapacity;
  std::set<pemu_base::SocketAddr> configured_addrs;
  SocketOpener open;            // default: quic::open_udp
  InterfaceLister interfaces;   // default: host_interface_addrs
  std::size_t max_addrs_per_remote = 16;
  // Remotes kept (those with live connections are never dropped), and entries of the endpoint-id address map
  // (those of live dialled connections are pinned).
  std::size_t max_remotes = 4096;
  // Bounds resolve_remote as a whole (the lookup services' waits included).
  std::chrono::milliseconds resolve_timeout = std::chrono::seconds(30);
  // The direct addresses are read again at a period drawn uniformly from [min, max] each time (the interface
  // addresses may have changed). Zero max: only at bind and when update_direct_addrs is called.
  std::chrono::milliseconds direct_addrs_period_min = std::chrono::seconds(20);
  std::chrono::milliseconds direct_addrs_period_max = std::chrono::seconds(26);
};

class Socket {
 public:
  // Binds the IP transports (the error of a required one that fails) and starts one receive task per socket.
  static std::expected<std::shared_ptr<Socket>, std::error_code> bind(base::async::RuntimeHandle rt,
                                                                      SocketOptions options);
  ~Socket();

  // The datagram socket the QUIC endpoint runs over. Call once.
  std::unique_ptr<quic::DatagramSocket> datagram_socket();

  // The remote's nominal address (its endpoint-id mapped address, port 12345), made on first use.
  std::expected<pemu_base::EndpointIdMappedAddr, pemu_base::AddrMapError> mapped_addr(const pemu_base::PublicKey& id);
  // The remote a nominal address stands for: its endpoint id for a mapped one, nullopt for a real address.
  std::optional<pemu_base::PublicKey> remote_of(const quic::SocketAddr& nominal) const;

  // The socket's address maps (handles on the same tables).
  const pemu_base::MappedAddrs& mapped_addrs() const;

  // The relay through which a remote is reached while no direct path fits (the latest one learnt).
  void set_remote_relay(const pemu_base::PublicKey& id, const pemu_base::RelayUrl& url);
  std::optional<pemu_base::RelayUrl> remote_relay(const pemu_base::PublicKey& id) const;

  // Learns candidate addresses of a remote (kept in the order first learnt, the oldest dropped beyond the cap,
  // never the proven path). A candidate never moves the datagrams of a remote whose path is proven.
  void add_remote_addrs(const pemu_base::PublicKey& id, std::span<const pemu_base::SocketAddr> addrs);
  // The path proven by the remote's authenticated traffic on a live connection: datagrams to the remote take it
  // alone. Without one (nullopt) they go to each candidate a socket can send to, at most kMaxFanOut of them, the
  // latest learnt first, never to one of this endpoint's own addresses. Cleared when the remote's last live
  // connection ends.
  std::optional<pemu_base::SocketAddr> selected_path(const pemu_base::PublicKey& id) const;
  // The remote's candidate addresses, in the order first learnt.
  std::vector<pemu_base::SocketAddr> remote_addrs(const pemu_base::PublicKey& id) const;
  // A path is proven, some candidate is one a socket can send to, or the remote has a relay and this socket a
  // relay transport.
  bool has_path(const pemu_base::PublicKey& id) const;

  // The remote's mapped address once a path to it is known: from `addr`'s IP addresses, from what the socket
  // already knows, or from the lookup services. Bounded by the resolve timeout.
  asio::awaitable<std::expected<pemu_base::EndpointIdMappedAddr, ResolveError>> resolve_remote(
      pemu_base::EndpointAddr addr, address_lookup::AddressLookupServices lookups);

  // A finished handshake: an accepted connection's real source becomes one of the remote's candidates (a
  // dialled connection's nominal address, or anything but a real address, is not recorded). Fails once closing
  // began.
  std::expected<void, RemoteStateActorStoppedError> register_connection(const pemu_base::PublicKey& id,
                                                                        const quic::SocketAddr& nominal);

  // This endpoint's direct addresses as last published, ordered by address (IPv4 first), each once: each bound
  // socket's address, or for a socket bound to an unspecified address each interface address of its family with
  // its port (loopback addresses only when the host has no other); and the configured ones.
  std::vector<DirectAddr> direct_addrs() const;
  // A watcher of the published direct addresses; it sees the sender gone (Closed) once closing began.
  base::async::WatchReceiver<std::vector<DirectAddr>> watch_direct_addrs() const;
  // Reads the direct addresses again and publishes them if they changed (watchers are woken only then); true if
  // they did. Nothing is published once closing began. Runs at bind and periodically; the seam where the
  // network report's and the port mapper's addresses will join.
  bool update_direct_addrs();
  std::vector<pemu_base::SocketAddr> ip_bind_addrs() const;

  // Every transport's local addresses: the IP sockets' (IPv4 first), the relay transport's (home relay, own id)
  // while it has a home relay, then the custom transports'.
  std::vector<pemu_base::Addr> local_addrs() const;
  // The home relay's URL (the first relay address among local_addrs).
  std::optional<pemu_base::RelayUrl> my_relay() const;
  // The relay transport's home relay and its connection state; null without a relay transport.
  const relay::HomeRelayWatch* home_relay_watch() const;
  // Tells the relay actor of a network report (its preferred relay); nothing without a relay transport.
  void relay_network_change(std::optional<pemu_base::RelayUrl> preferred_relay);
  bool has_relay_transport() const;

  bool is_closing() const;
  bool is_closed() const;
  // Closing begins: resolving and registration fail from now on.
  void begin_close();
  // Stops the receive tasks and waits for them; then the socket is closed.
  asio::awaitable<void> close_tasks();
  std::size_t live_tasks() const;
  // UDP payload bytes sent and received through the transports so far.
  std::uint64_t bytes_sent() const;
  std::uint64_t bytes_received() const;
  // Times every transport's receive had failed (the QUIC endpoint above was then shut down).
  std::uint64_t receive_failures() const;
  const SocketMetrics& metrics() const;

  struct Core;

 private:
  explicit Socket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace pemu::socket
