// The datagram socket under the QUIC endpoint: received batches with source and destination, sends, its address.
// The socket layer implements it over its real paths; udp_socket.hpp is the plain UDP one.
#pragma once

#include "pemu/quic/transport.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace pemu::quic {

struct Datagram {
  SocketAddr source;
  SocketAddr destination;
  std::vector<std::uint8_t> data;
};

// recv is called by one task at a time; send and local_addr from any thread.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // Waits for at least one datagram and appends up to `max` to `out`; an error once the socket is closed.
  virtual asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                            std::size_t max) = 0;
  virtual std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) = 0;
  virtual SocketAddr local_addr() const = 0;
};

// A UDP socket bound to `addr` (port 0: any free port); IPv4 addresses as v4-mapped IPv6.
std::expected<std::unique_ptr<DatagramSocket>, std::error_code> bind_udp(const SocketAddr& addr);

// ::ffff:a.b.c.d
SocketAddr ipv4_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

}  // namespace pemu::quic
