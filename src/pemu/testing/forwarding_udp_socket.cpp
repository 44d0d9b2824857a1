/*
 * Hands each call to the wrapped socket and returns its answer unchanged, so a derived test socket
 * overrides just the calls it wants to alter and can still reach the real ones through inner_. The
 * wrapper owns that socket, which must not be null: no call checks it.
 */
#include "pemu/testing/forwarding_udp_socket.hpp"

namespace pemu::quic::testing {

ForwardingUdpSocket::ForwardingUdpSocket(std::unique_ptr<UdpSocket> inner) : inner_(std::move(inner)) {}

asio::awaitable<std::expected<std::size_t, std::error_code>> ForwardingUdpSocket::recv(std::vector<Datagram>& out,
                                                                                       std::size_t max) {
  co_return co_await inner_->recv(out, max);
}

std::expected<void, std::error_code> ForwardingUdpSocket::send(const SocketAddr& to,
                                                               std::span<const std::uint8_t> data) {
  return inner_->send(to, data);
}

SocketAddr ForwardingUdpSocket::local_addr() const { return inner_->local_addr(); }
UdpFeatures ForwardingUdpSocket::features() const { return inner_->features(); }
std::uint64_t ForwardingUdpSocket::oversized() const { return inner_->oversized(); }
int ForwardingUdpSocket::native_handle() const { return inner_->native_handle(); }

}  // namespace pemu::quic::testing
