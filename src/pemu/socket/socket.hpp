// The socket layer under the QUIC endpoint: the transports (IP sockets, the relay transport, custom transports),
// the datagram socket the QUIC endpoint runs over, the socket actor with one remote-state actor per remote, and
// the endpoint's own addresses.
//
// Every connection has one fixed nominal address: a dialled connection's is its remote's endpoint-id mapped
// address, an accepted connection's its first source (an IP address, or a relay or custom mapped address). A
// nominal address leads to its remote (an accepted one once registration names the remote). Once the remote's
// actor has selected a path, the send path reads it from the published paths and sends there with no message per
// datagram; until then each datagram to a mapped address goes to the actor, which sends it to at most 8 of the
// remote's known addresses. A path is selected only after a round trip proved it: the handshake for path 0 of a
// connection, a probe answer for any other; a datagram's source alone never moves it.
//
// Hole punching: each remote's actor keeps the direct addresses advertised as candidates on its connections and
// starts rounds on its client connection with the smallest id.
// The socket actor follows the host's interfaces, the port mapper and the network reports, and keeps the direct
// addresses (local, observed, port-mapped and configured ones) up to date.
#pragma once

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "base/async/cancel.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/socket/custom_transport.hpp"
#include "pemu/socket/direct_addrs.hpp"
#include "pemu/socket/ip_transports.hpp"
#include "pemu/socket/path_settings.hpp"
#include "pemu/socket/socket_actor.hpp"
#include "pemu/socket/remote_map/path_watcher.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/endpoint_addr.hpp"
#include "pemu_base/addr_map.hpp"
#include "pemu_base/mapped_addr.hpp"
#include "pemu_base/mapped_addrs.hpp"
#include "pemu_base/path_selector.hpp"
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
class RelayMap;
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

// Copies of one datagram sent while a remote has no selected path, at most.
inline constexpr std::size_t kMaxFanOut = 8;

class ConnectionView;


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

// How long close waits for the socket actor, and for the receive tasks once aborted.
inline constexpr std::chrono::milliseconds kActorGrace{100};
inline constexpr std::chrono::seconds kTasksGrace{5};
// How long a close waits for the router to drop a live port mapping.
inline constexpr std::chrono::seconds kPortMappingReleaseGrace{3};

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
  // Entries of the endpoint-id address map (those of live dialled connections are pinned).
  std::size_t max_remotes = 4096;
  // Bounds resolve_remote as a whole (the lookup services' waits included).
  std::chrono::milliseconds resolve_timeout = std::chrono::seconds(30);
  // The direct addresses are read again at a period drawn uniformly from [min, max] each time (the interface
  // addresses may have changed). Zero max: only at bind and when update_direct_addrs is called.
  std::chrono::milliseconds direct_addrs_period_min = std::chrono::seconds(20);
  std::chrono::milliseconds direct_addrs_period_max = std::chrono::seconds(26);

  // What the socket follows. The interface monitor: a major change rebinds the IP sockets, tells the relay
  // actor, resets the resolver and re-probes; every change reaches the paths and the remote-state actors
  // (debounced while the host has no usable network). None: the host's interfaces are read by `interfaces`.
  std::shared_ptr<netmon::Monitor> monitor;
  std::optional<PortMappingView> port_mapper;  // none: port mapping disabled
  // The relays this endpoint may use (a report's preferred relay must be one). None: an empty map without a
  // relay transport; with one, the home relay is left to relay_network_change.
  std::shared_ptr<const relay::RelayMap> relay_map;
  std::function<void()> reset_dns;
  // Where this endpoint's addresses are published (copies share their services), with the application's data.
  std::optional<address_lookup::AddressLookupServices> lookups;
  std::optional<pemu_base::UserData> user_data;
  base::async::Clock* clock = nullptr;  // the socket actor's timers; default: the steady clock
  // How the remote-state actors choose among a remote's paths; none: the default selector.
  std::shared_ptr<const pemu_base::BiasedRttPathSelector> path_selector;
  // How the real paths beneath each connection are kept (keep-alive, idle limit, validation, path limit).
  PathSettings paths;
  // Tests: awaited by the socket actor before it hands on each message.
  std::function<asio::awaitable<void>()> actor_before_forward;
  // The socket actor is started by start(), once the caller has made the QUIC endpoint over the socket and the
  // interface monitor; until then nothing is resolved or registered.
  bool start_later = false;
};

// Where the socket is in its life. Open: neither token cancelled. Closing: at_close_start cancelled (the
// direct-address updates and report runs hold a child of it). Draining done: at_endpoint_closed cancelled too;
// the socket's shutdown token is its child, and the transports, the socket actor with the remote-state actors
// hold children of that. Closed: `closed` set, always after at_close_start was cancelled. An abort goes from open
// to closed at once.
struct ShutdownState {
  base::async::CancellationToken at_close_start;
  base::async::CancellationToken at_endpoint_closed;
  std::atomic<bool> closed{false};
  // "ShutdownState { at_close_start: cancelled, at_endpoint_closed: not cancelled, closed: false }"
  std::string debug() const;
};

class Socket {
 public:
  // Binds the IP transports (the error of a required one that fails) and starts one receive task per socket.
  static std::expected<std::shared_ptr<Socket>, std::error_code> bind(base::async::RuntimeHandle rt,
                                                                      SocketOptions options);
  ~Socket();
  // Starts the socket actor of a socket bound with start_later, following `monitor` (none: the interfaces are
  // read by the lister). Once; nothing once closing began.
  void start(std::shared_ptr<netmon::Monitor> monitor);

  // The datagram socket the QUIC endpoint runs over. Call once.
  std::unique_ptr<quic::DatagramSocket> datagram_socket();

  // The remote's nominal address (its endpoint-id mapped address, port 12345), made on first use.
  std::expected<pemu_base::EndpointIdMappedAddr, pemu_base::AddrMapError> mapped_addr(const pemu_base::PublicKey& id);
  // The remote a nominal address stands for: its endpoint id for a mapped one, nullopt for a real address.
  std::optional<pemu_base::PublicKey> remote_of(const quic::SocketAddr& nominal) const;

  // The socket's address maps (handles on the same tables).
  const pemu_base::MappedAddrs& mapped_addrs() const;

  // The remote's selected path as its actor published it: datagrams to the remote take it alone. Cleared when
  // the remote's last live connection ends. selected_path gives an IP path's remote address, nullopt otherwise.
  std::optional<pemu_base::FourTuple> selected_tuple(const pemu_base::PublicKey& id) const;
  std::optional<pemu_base::SocketAddr> selected_path(const pemu_base::PublicKey& id) const;
  // The remote's known IP addresses as its actor published them, in the order first learnt.
  std::vector<pemu_base::SocketAddr> remote_addrs(const pemu_base::PublicKey& id) const;

  // Hands `addr`'s addresses to the remote's actor and waits until one address of the remote is known (given,
  // known before, or found by the lookup services); gives the remote's mapped address. Bounded by the resolve
  // timeout.
  asio::awaitable<std::expected<pemu_base::EndpointIdMappedAddr, ResolveError>> resolve_remote(
      pemu_base::EndpointAddr addr, address_lookup::AddressLookupServices lookups);

  // A finished handshake: the connection goes to its remote's actor, which registers path 0 (the four-tuple the
  // handshake completed over: an accepted connection's first source `nominal`, a dialled one's last
  // authenticated source) and selects a path. Gives the connection's path watcher; fails once closing began.
  asio::awaitable<std::expected<remote_map::PathStateReceiver, RemoteStateActorStoppedError>> register_connection(
      pemu_base::PublicKey id, quic::SocketAddr nominal, std::shared_ptr<ConnectionView> conn);

  // This endpoint's direct addresses as last published, ordered by address (IPv4 first), each once: each bound
  // socket's address, or for a socket bound to an unspecified address each interface address of its family with
  // its port (loopback addresses only when the host has no other); and the configured ones.
  std::vector<DirectAddr> direct_addrs() const;
  // A watcher of the published direct addresses; it sees the sender gone (Closed) once closing began.
  base::async::WatchReceiver<std::vector<DirectAddr>> watch_direct_addrs() const;
  // Reads the direct addresses again (with the latest report and the port-mapped address) and stores them if
  // they changed (watchers are woken only then); true if they did. Nothing is stored once closing began. The
  // socket actor does the same at bind and on every re-probe.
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

  // The network report runs (set once the QUIC endpoint the report client uses exists); until then a re-probe
  // finds no report.
  void set_report_runner(ReportRunner runner);
  // The latest network report and the reason of its run.
  base::async::WatchReceiver<NetReportValue> net_report() const;
  // Whether the latest report found IPv6 working.
  bool ipv6_reported() const;
  const SocketActorMetrics& actor_metrics() const;
  // Times every IP socket was rebound after a major network change.
  std::uint64_t rebinds() const;

  bool is_closing() const;
  bool is_closed() const;
  const ShutdownState& shutdown_state() const;
  // Closing begins (at_close_start is cancelled): resolving and registration fail from now on, the direct
  // addresses are no longer published. True for the one call that began it; false when closing had begun.
  bool begin_close();
  // Once the QUIC endpoint has drained: cancels at_endpoint_closed, which stops the transports and the actors;
  // the socket actor gets 100 ms, then it is aborted ("tasks didn't finish in time, aborting"); the receive
  // tasks are aborted and waited for at most 5 s (what is left is named in a warning); then the socket is closed.
  asio::awaitable<void> close_tasks();
  // Closing without waiting: both tokens cancelled, the actor and the receive tasks aborted, closed at once.
  void abort();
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
