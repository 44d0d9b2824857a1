// The address-discovery client: QUIC connections from the endpoint's own QUIC endpoint to a relay's
// address-discovery service (ALPN "/pemu-qad/0", the relay's certificate checked against the relay trust), and
// the stream of addresses the relay sees the connection's packets come from.
#pragma once

#include "base/error.hpp"
#include "pemu/quic/transport.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pemu::net_report {

// Both cases are transparent: they show the QUIC layer's error.
enum class QuicErrorKind { Connect, Connection };
std::string_view describe(QuicErrorKind kind);
struct QuicError : base::Error<QuicErrorKind> {
  using Error::Error;
  using enum QuicErrorKind;
};

// Idle timeout 35 s, keep-alive 25 s, initial RTT 111 ms, no streams opened by the relay.
quic::TransportSettings qad_transport_settings();

// IPv4 as v4-mapped IPv6, as the QUIC layer takes addresses.
quic::SocketAddr to_quic_addr(const pemu_base::SocketAddr& a);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address with the same port; others unchanged.
pemu_base::SocketAddr canonical_addr(const pemu_base::SocketAddr& a);

class QuicClient {
 public:
  QuicClient(quic::Endpoint endpoint, pemu_base::CaTlsConfig trust);

  // Dials the address-discovery service at `addr`, whose certificate must be valid for `server_name`, and waits
  // for the handshake. Connect: the endpoint would not start the attempt; Connection: the attempt failed.
  asio::awaitable<std::expected<quic::Connection, QuicError>> create_conn(pemu_base::SocketAddr addr,
                                                                          std::string server_name) const;

  const quic::TransportSettings& transport() const { return transport_; }

 private:
  quic::Endpoint endpoint_;
  pemu_base::CaTlsConfig trust_;
  quic::TransportSettings transport_;
};

// The addresses the relay reports on a connection: opens the connection's one stream, then yields each record's
// address (canonical form) as it arrives.
class ObservedAddrs {
 public:
  static asio::awaitable<std::expected<ObservedAddrs, quic::ConnectionError>> open(quic::Connection conn);

  // The next address; nullopt when the stream or the connection ended. Bytes that are no record close the
  // connection (code 1, "finished") and end the stream: the caller keeps what it saw before.
  asio::awaitable<std::optional<pemu_base::SocketAddr>> next();

 private:
  ObservedAddrs(quic::Connection conn, quic::RecvStream recv) : conn_(std::move(conn)), recv_(std::move(recv)) {}
  quic::Connection conn_;
  quic::RecvStream recv_;
  std::vector<std::uint8_t> buf_;  // the start of a record, never more than the longest record
  bool ended_ = false;
};

// What closes address-discovery connections we are done with: code 1, reason "finished".
void close_finished(quic::Connection conn);

}  // namespace pemu::net_report
