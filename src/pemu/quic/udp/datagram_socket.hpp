// The datagram socket under the QUIC endpoint: received batches with source and destination, sends, its address.
// The socket layer implements it over its real paths; udp_socket.hpp is the plain UDP one.
#pragma once

#include "pemu/quic/transport.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace pemu::quic {

struct Datagram {
  SocketAddr source;
  SocketAddr destination;
  std::vector<std::uint8_t> data;
  std::uint8_t ecn = 0;  // the two ECN bits of the IP header as received (0, not ECN-capable, when unknown)
};

// Datagrams to one destination. `segment` 0: `data` is one datagram. Otherwise `data` is consecutive datagrams
// of `segment` bytes each, the last one possibly shorter (and never empty): one UDP GSO send where the kernel has
// it. `data` is borrowed for the call only.
struct Transmit {
  SocketAddr to;
  std::span<const std::uint8_t> data;
  std::size_t segment = 0;
  std::uint8_t ecn = 0;  // ECN bits to set on every datagram of it (0: none)
};

// The UDP payload every path can carry: the QUIC minimum, and what the socket layer's changing paths allow.
inline constexpr std::size_t kMinPathPayload = 1200;
// An Ethernet MTU of 1500 less the IPv6 and UDP headers: what a plain UDP socket allows.
inline constexpr std::size_t kEthernetPayload = 1452;

// recv is called by one task at a time; the other calls from any thread.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // Waits for at least one datagram and appends up to `max` to `out`; an error once the socket is closed.
  virtual asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                            std::size_t max) = 0;
  virtual std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) = 0;
  // Sends the transmits in order and returns how many went out whole; stops at the first that fails (some of its
  // datagrams may have gone), with the error when that is the first one. Never waits: a full send buffer is
  // std::errc::resource_unavailable_try_again. The default sends each datagram through send().
  virtual std::expected<std::size_t, std::error_code> send_batch(std::span<const Transmit> batch);
  // Completes once a send refused with std::errc::resource_unavailable_try_again may go through (the send
  // buffer or queue has room again), or the socket has closed. The QUIC driver waits here instead of dropping
  // what it could not send. The default completes at once.
  virtual asio::awaitable<void> writable();
  virtual SocketAddr local_addr() const = 0;
  // The largest UDP payload to send through this socket (QUIC's max_tx_udp_payload_size).
  virtual std::size_t max_payload() const { return kMinPathPayload; }
  // The same for datagrams to `to`: no more than max_payload(), less where the route to `to` carries less.
  virtual std::size_t max_payload_to(const SocketAddr& to) const {
    (void)to;
    return max_payload();
  }

  // What the QUIC endpoint tells a socket that maps nominal addresses to real paths; a plain socket ignores it.
  // Called with the endpoint's lock held: an implementation never calls back into the endpoint.
  // A dialled connection to `nominal` started; `conn` is its stable id.
  virtual void connection_started(std::uint64_t conn, const SocketAddr& nominal) {
    (void)conn;
    (void)nominal;
  }
  // A datagram from `source` held a packet that passed decryption on connection `conn` (to `nominal`, with the
  // authenticated peer `remote`) after its handshake completed: the peer is proven at `source`. Told again only
  // when the source changes.
  virtual void source_proven(std::uint64_t conn, const SocketAddr& nominal, const SocketAddr& source,
                             const RemoteId& remote) {
    (void)conn;
    (void)nominal;
    (void)source;
    (void)remote;
  }
  // Connection `conn` is gone (after its draining); `rtt` is its last smoothed round trip time, if it measured one.
  virtual void connection_finished(std::uint64_t conn, std::optional<std::chrono::nanoseconds> rtt) {
    (void)conn;
    (void)rtt;
  }
};

// A UDP socket bound to `addr` (port 0: any free port); IPv4 addresses as v4-mapped IPv6. udp_socket.hpp has
// the options and what the kernel granted.
std::expected<std::unique_ptr<DatagramSocket>, std::error_code> bind_udp(const SocketAddr& addr);

// ::ffff:a.b.c.d
SocketAddr ipv4_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

}  // namespace pemu::quic
