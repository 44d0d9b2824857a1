// The endpoint's public side: a bound endpoint (cheap to copy) that connects to other endpoints by id and address,
// yields incoming attempts, and finishes both kinds of handshakes into authenticated Connections (registration
// with the socket, then the after-handshake hooks). Builder and presets are in builder.hpp.
#pragma once

#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu/endpoint/dial.hpp"
#include "pemu/endpoint/hooks.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace pemu_dns {
class DnsResolver;
}

namespace pemu {

struct EndpointInner;

enum class EndpointErrorKind { Closed };
std::string_view describe(EndpointErrorKind kind);  // "Endpoint is closed"
struct EndpointError : base::Error<EndpointErrorKind> {
  using Error::Error;
  using enum EndpointErrorKind;
};

enum class BindErrorKind {
  Sockets, CreateQuicEndpoint, CreateNetmonMonitor, InvalidTransportConfig, InvalidCaRootConfig, AddressLookup,
  InvalidCryptoProvider, TlsConfigError
};
std::string_view describe(BindErrorKind kind);
struct BindError : base::Error<BindErrorKind> {
  using Error::Error;
  using enum BindErrorKind;
};

// Why a handshake did not give a Connection (either side). RemoteKeyMismatch: the dialled remote did not prove
// the endpoint id dialled (its key is another), with the handshake's failure as the cause.
enum class ConnectingErrorKind {
  ConnectionError, HandshakeFailure, InternalConsistencyError, LocallyRejected, RemoteKeyMismatch
};
std::string_view describe(ConnectingErrorKind kind);
struct ConnectingError : base::Error<ConnectingErrorKind> {
  using Error::Error;
  using enum ConnectingErrorKind;
};

enum class AuthenticationErrorKind { RemoteId, NoAlpn };
std::string_view describe(AuthenticationErrorKind kind);  // RemoteId is transparent; "no ALPN provided"
struct AuthenticationError : base::Error<AuthenticationErrorKind> {
  using Error::Error;
  using enum AuthenticationErrorKind;
};

enum class AlpnErrorKind { ConnectionError, Unavailable, UnknownHandshake };
std::string_view describe(AlpnErrorKind kind);
struct AlpnError : base::Error<AlpnErrorKind> {
  using Error::Error;
  using enum AlpnErrorKind;
};

// The checks and steps of connect_with_opts, in the order they run: closed, hooks, self, ALPN, resolve, QUIC.
// InvalidRemoteId: the QUIC layer refused the endpoint id dialled as no key it can authenticate (the cause).
enum class ConnectWithOptsErrorKind {
  SelfConnect, NoAddress, Quic, InternalConsistencyError, LocallyRejected, EndpointClosed, InvalidAlpn,
  InvalidRemoteId
};
std::string_view describe(ConnectWithOptsErrorKind kind);
struct ConnectWithOptsError : base::Error<ConnectWithOptsErrorKind> {
  using Error::Error;
  using enum ConnectWithOptsErrorKind;
};

// Wraps the error of a step without text of its own; TimedOut is the whole connect's deadline.
enum class ConnectErrorKind { Connect, Connecting, Connection, TimedOut };
std::string_view describe(ConnectErrorKind kind);
struct ConnectError : base::Error<ConnectErrorKind> {
  using Error::Error;
  using enum ConnectErrorKind;
};

struct ConnectOptions {
  // Used for this connection instead of the endpoint's own transport configuration.
  std::optional<std::shared_ptr<const quic::TransportSettings>> transport_config;
  std::vector<quic::Bytes> additional_alpns;  // offered after the primary ALPN, in order
};

// A dial whose handshake runs. Dropping it abandons the connection.
class Connecting {
 public:
  // Waits for the handshake, then registers the connection and runs the after-handshake hooks.
  asio::awaitable<std::expected<Connection, ConnectingError>> finish() &&;
  const pemu_base::PublicKey& remote_id() const { return remote_; }

 private:
  friend class Endpoint;
  Connecting(quic::Connecting c, std::shared_ptr<EndpointInner> inner, pemu_base::PublicKey remote)
      : quic_(std::move(c)), inner_(std::move(inner)), remote_(remote) {}
  quic::Connecting quic_;
  std::shared_ptr<EndpointInner> inner_;
  pemu_base::PublicKey remote_;
};

// An accepted attempt whose handshake runs.
class Accepting {
 public:
  // The negotiated ALPN as soon as the handshake data is known.
  asio::awaitable<std::expected<quic::Bytes, AlpnError>> alpn() const;
  asio::awaitable<std::expected<Connection, ConnectingError>> finish() &&;
  // Lets the handshake complete (no hook runs, nothing registers) and closes the connection with 0 and no
  // reason, so that the peer sees an application close with code 0.
  asio::awaitable<void> close_unhandled() &&;

 private:
  friend class Incoming;
  Accepting(quic::Connecting c, std::shared_ptr<EndpointInner> inner, quic::SocketAddr nominal)
      : quic_(std::move(c)), inner_(std::move(inner)), nominal_(nominal) {}
  quic::Connecting quic_;
  std::shared_ptr<EndpointInner> inner_;
  quic::SocketAddr nominal_;  // the first source of the attempt
};

// An incoming attempt before any handshake; consumed by one of accept, retry, refuse, ignore. Dropping it
// refuses it.
class Incoming {
 public:
  // The source the attempt came from: an IP address, a relay (URL and the sender's endpoint id) or a custom
  // address.
  pemu_base::Addr remote_addr() const;
  bool remote_address_validated() const { return quic_.remote_address_validated(); }
  std::expected<Accepting, quic::ConnectionError> accept() &&;
  std::expected<void, quic::RetryError> retry() && { return std::move(quic_).retry(); }
  void refuse() && { std::move(quic_).refuse(); }
  void ignore() && { std::move(quic_).ignore(); }

 private:
  friend class Endpoint;
  Incoming(quic::Incoming in, std::shared_ptr<EndpointInner> inner) : quic_(std::move(in)), inner_(std::move(inner)) {}
  quic::Incoming quic_;
  std::shared_ptr<EndpointInner> inner_;
};

// The endpoint's own address as it changes: its id with its current direct addresses and its home relay's URL.
// A copy starts from what the original has seen and then tracks its own.
class AddrWatcher {
 public:
  AddrWatcher(const AddrWatcher& o);
  AddrWatcher& operator=(const AddrWatcher& o);
  AddrWatcher(AddrWatcher&&) noexcept = default;
  AddrWatcher& operator=(AddrWatcher&&) noexcept = default;
  ~AddrWatcher();

  // The current address; does not count as seen.
  pemu_base::EndpointAddr get() const;
  // Waits until the address differs from the one last seen (the one current when the watcher was made, at
  // first), marks it seen and returns it; nullopt once the endpoint is closing. One wait at a time per watcher.
  asio::awaitable<std::optional<pemu_base::EndpointAddr>> updated();

  struct State;

 private:
  friend class Endpoint;
  explicit AddrWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A bound endpoint. Copies share it; close() ends it (connections closed with 0, drained, tasks stopped).
// Dropping the last copy without close() aborts it.
class Endpoint {
 public:
  Endpoint() = default;  // no endpoint: only assignment and operator bool

  // What the endpoint's network report probes: address discovery through its own QUIC endpoint over IPv4 and
  // IPv6 (only for the families it has sockets of), and the HTTPS latency probes.
  struct NetReportProbes {
    bool qad_ipv4 = false;
    bool qad_ipv6 = false;
    bool https = false;
    friend bool operator==(const NetReportProbes&, const NetReportProbes&) = default;
  };
  NetReportProbes net_report_probes() const;
  const pemu_base::PublicKey& id() const;
  // The endpoint id with its direct addresses, as last published, and its home relay's URL once one is chosen.
  pemu_base::EndpointAddr addr() const;
  // A watcher of addr(): it changes whenever the direct addresses or the home relay do.
  AddrWatcher watch_addr() const;
  // A network report's preferred relay, for the relay transport to take as its home relay (nothing without
  // one). The network report calls this; until it exists, callers choose the home relay here.
  void relay_network_change(std::optional<pemu_base::RelayUrl> preferred_relay) const;
  std::expected<address_lookup::AddressLookupServices, EndpointError> address_lookup() const;
  bool is_closed() const;
  // The endpoint's one DNS resolver (a shared handle): given to the builder, or made at bind.
  pemu_dns::DnsResolver dns_resolver() const;
  // Times the IP sockets were rebound in place after a major change of the host's network.
  std::uint64_t socket_rebinds() const;
  // The run time the endpoint was bound on (its services start their tasks there).
  base::async::RuntimeHandle runtime() const;
  // The key the endpoint was bound with (lookup services sign with it).
  const pemu_base::SecretKey& secret_key() const;
  // The HTTP proxy of the endpoint's HTTP requests, when one was given.
  const std::optional<std::string>& proxy_url() const;
  // The trust setting of the endpoint's HTTPS requests.
  const pemu_base::CaTlsConfig& ca_tls_config() const;
  // The ALPNs incoming handshakes may negotiate, in order of preference. Ignored (with a warning) once closed.
  void set_alpns(std::vector<quic::Bytes> alpns) const;

  // Checks in this order: closed, before-connect hooks, own id, empty ALPN; then resolves the remote (its IP
  // addresses, what the socket knows, the lookup services) and starts the handshake to its nominal address.
  asio::awaitable<std::expected<Connecting, ConnectWithOptsError>> connect_with_opts(pemu_base::EndpointAddr remote,
                                                                                     quic::Bytes alpn,
                                                                                     ConnectOptions options = {}) const;
  // connect_with_opts and the handshake, within the endpoint's connect timeout (about 30 s).
  asio::awaitable<std::expected<Connection, ConnectError>> connect(pemu_base::EndpointAddr remote,
                                                                   quic::Bytes alpn) const;

  // The next incoming attempt; nullopt once closed.
  asio::awaitable<std::optional<Incoming>> accept() const;

  // Closes every connection with 0 and no reason, waits for them to drain, stops the socket's tasks.
  // A second call returns at once.
  asio::awaitable<void> close() const;

  struct Metrics {
    std::uint64_t bytes_sent = 0;  // UDP payload bytes
    std::uint64_t bytes_received = 0;
  };
  Metrics metrics() const;
  // Tasks of the endpoint still running (QUIC layer and socket).
  std::size_t live_tasks() const;
  // The path proven by `id`'s traffic on a live connection, which its datagrams take alone; nullopt while none
  // is (tests).
  std::optional<pemu_base::SocketAddr> selected_path(const pemu_base::PublicKey& id) const;
  // The addresses known for `id`, in the order first learnt (tests).
  std::vector<pemu_base::SocketAddr> remote_addrs(const pemu_base::PublicKey& id) const;

  explicit operator bool() const { return inner_ != nullptr; }

 private:
  friend class Builder;
  explicit Endpoint(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<EndpointInner> inner_;
};

// The Dialer that protocols take: connects through the endpoint.
class EndpointDialer final : public Dialer {
 public:
  explicit EndpointDialer(Endpoint ep) : ep_(std::move(ep)) {}
  asio::awaitable<std::expected<Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                     quic::Bytes alpn) const override;

 private:
  Endpoint ep_;
};

}  // namespace pemu
