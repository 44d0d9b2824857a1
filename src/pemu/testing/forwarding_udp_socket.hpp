// Test support: a UDP socket that passes every call to the one it wraps, for test sockets that change one or two
// answers (a receive that fails, a port that moves, a receive that notes its thread).
#pragma once

#include "pemu/quic/udp/udp_socket.hpp"

#include <memory>

namespace pemu::quic::testing {

// Rebinding is not passed on unless a test socket overrides it (the base answers "not supported").
class ForwardingUdpSocket : public UdpSocket {
 public:
  explicit ForwardingUdpSocket(std::unique_ptr<UdpSocket> inner);
  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override;
  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override;
  SocketAddr local_addr() const override;
  UdpFeatures features() const override;
  std::uint64_t oversized() const override;
  int native_handle() const override;

 protected:
  std::unique_ptr<UdpSocket> inner_;
};

}  // namespace pemu::quic::testing
