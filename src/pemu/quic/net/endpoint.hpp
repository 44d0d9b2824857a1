// A QUIC endpoint over a DatagramSocket on ngtcp2 and GnuTLS: mutually authenticated handshakes with the
// endpoints' Ed25519 keys (TLS 1.3, raw public keys, mandatory ALPN and client authentication, no SNI, no early
// data, no resumption), routing by connection id, incoming attempts (accept, retry, refuse, ignore), Retry above a
// threshold of concurrent handshakes and refusal beyond a cap, stateless resets and version negotiation, and
// one driver task per connection that the endpoint's close waits for.
#pragma once

#include "base/async/runtime.hpp"
#include "base/crypto/ed25519.hpp"
#include "pemu/quic/transport_settings.hpp"
#include "pemu/quic/udp/datagram_socket.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemu_base {
struct CaTlsConfig;
}

namespace pemu::quic::net {

using namespace std::chrono_literals;

// The transport settings (also per dialled connection: QuicEndpoint::connect).
using TransportSettings = quic::TransportSettings;

struct EndpointConfig {
  base::crypto::ed25519::Seed key;
  std::vector<Bytes> alpns;  // what this endpoint accepts; empty: it accepts no connection
  TransportSettings transport;
  // Handshakes in progress (attempts waiting for an answer and accepted ones not yet complete) from which an
  // attempt whose address is not validated gets a Retry, and at which attempts are refused.
  std::size_t retry_threshold = 64;
  std::size_t max_handshakes = 256;
  std::chrono::nanoseconds retry_token_lifetime = 15s;
  std::chrono::nanoseconds new_token_lifetime = 24h;
  // Tests only: the raw keys (SubjectPublicKeyInfo) this endpoint presents when it dials, instead of its own;
  // an empty list presents none. The handshake still signs with the endpoint's key.
  std::optional<std::vector<Bytes>> presented_keys_for_tests;
  // Serve this X.509 certificate chain (PEM, the leaf first) and its key (PEM) to every client, asking none for a
  // certificate, instead of the endpoint's raw key: a server that ordinary clients dial.
  struct CertificateAndKey {
    std::string chain_pem;
    std::string key_pem;
  };
  std::optional<CertificateAndKey> server_certificate;
};

enum class StartErrorKind { TlsConfig };
std::string_view describe(StartErrorKind kind);
struct StartError : base::Error<StartErrorKind> {
  using Error::Error;
  using enum StartErrorKind;
};

namespace detail {
struct EndpointCore;
struct ConnState;
struct Access;  // the adapter's way in (adapter.cpp)
}  // namespace detail

class QuicConnection {
 public:
  ~QuicConnection();  // does not close: close() does
  // Completes when the handshake is confirmed (the peer is then authenticated), or with why it failed.
  asio::awaitable<std::expected<void, ConnectionError>> handshake();
  // Requires: handshake() succeeded. All zero for a server dialled by name (connect_to_server).
  RemoteId remote_id() const;
  Bytes alpn() const;
  // The TLS key exchange group the handshake agreed on, by the TLS library's name ("X25519"); empty before.
  std::string key_exchange() const;
  SocketAddr remote_address() const;
  Side side() const;
  void close(VarInt code, std::span<const std::uint8_t> reason);
  // Completes with why the connection ended.
  asio::awaitable<ConnectionError> closed();

 private:
  friend class QuicEndpoint;
  friend class QuicIncoming;
  friend struct detail::Access;
  QuicConnection(std::shared_ptr<detail::EndpointCore> ep, std::shared_ptr<detail::ConnState> c)
      : ep_(std::move(ep)), c_(std::move(c)) {}
  std::shared_ptr<detail::EndpointCore> ep_;
  std::shared_ptr<detail::ConnState> c_;
};

// An incoming connection attempt. Dropped unanswered, it is refused.
class QuicIncoming {
 public:
  ~QuicIncoming();
  SocketAddr remote_address() const;
  // The client proved it receives at its address (a Retry or NEW_TOKEN token of ours came back).
  bool remote_address_validated() const;
  std::expected<std::unique_ptr<QuicConnection>, ConnectionError> accept();
  // Sends a Retry; false (and nothing consumed) when the address is already validated.
  bool retry();
  void refuse();
  void ignore();

 private:
  friend struct detail::EndpointCore;
  QuicIncoming() = default;
  std::shared_ptr<detail::EndpointCore> ep_;
  Datagram first_;
  std::vector<Datagram> more_;  // the client's repeated Initials, fed after the first on accept
  std::string key_;             // the client's destination id
  bool validated_ = false;
  Bytes original_dcid_;  // from the Retry token
  bool retried_ = false;
  bool answered_ = false;
};

class QuicEndpoint {
 public:
  // Starts the receive task on `rt`.
  static std::expected<std::unique_ptr<QuicEndpoint>, StartError> start(base::async::RuntimeHandle rt,
                                                                         std::unique_ptr<DatagramSocket> socket,
                                                                         EndpointConfig config);
  ~QuicEndpoint();  // requires: close() completed

  RemoteId id() const;
  SocketAddr local_addr() const;
  // Dials `to`, accepting only the endpoint whose key is `expected`, with `transport` (null: the endpoint's).
  std::expected<std::unique_ptr<QuicConnection>, ConnectError> connect(const SocketAddr& to, const RemoteId& expected,
                                                                       std::vector<Bytes> alpns,
                                                                       const TransportSettings* transport = nullptr);
  // Dials a server with an X.509 certificate at `to`: its chain must be valid for `server_name` (a DNS name or an
  // IP literal) under `trust`; this side presents no key.
  std::expected<std::unique_ptr<QuicConnection>, ConnectError> connect_to_server(
      const SocketAddr& to, const std::string& server_name, std::vector<Bytes> alpns,
      const pemu_base::CaTlsConfig& trust, const TransportSettings* transport = nullptr);
  // The next incoming attempt; null once closed.
  asio::awaitable<std::unique_ptr<QuicIncoming>> accept();
  // Closes every connection with `code` and `reason`, then waits until every task of the endpoint has ended
  // (closed connections drain for three probe timeouts, at most 2 s).
  asio::awaitable<void> close(VarInt code, std::span<const std::uint8_t> reason);
  // close() in two steps: stop accepting and close every connection; wait for the tasks.
  void begin_close(VarInt code, std::span<const std::uint8_t> reason);
  asio::awaitable<void> wait_closed();
  // Closes every connection without waiting and stops every task of the endpoint at once (what the destructor
  // does): for a close that did not finish in time.
  void abort();
  // Tasks of this endpoint still running (the receive task and the connection drivers).
  std::size_t live_tasks() const;
  std::size_t handshakes_in_progress() const;

 private:
  friend struct detail::Access;
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  struct Target;
  std::expected<std::unique_ptr<QuicConnection>, ConnectError> dial(const SocketAddr& to, Target target,
                                                                    std::vector<Bytes> alpns,
                                                                    const TransportSettings* transport);
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace pemu::quic::net
