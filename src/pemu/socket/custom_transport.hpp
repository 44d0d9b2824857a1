// Custom transports: a way for an application to carry the endpoint's datagrams over a medium of its own (a
// serial line, a test harness). Their addresses are CustomAddr values; the socket hands the QUIC layer custom
// mapped addresses in their place, as it does for relay paths.
#pragma once

#include "pemu_base/endpoint_addr.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace pemu::socket {

struct CustomDatagram {
  pemu_base::CustomAddr source;
  std::optional<pemu_base::CustomAddr> local;  // the local address it arrived on, when the transport has several
  std::vector<std::uint8_t> data;
  std::uint8_t ecn = 0;
};

// Called from any thread, concurrently.
class CustomSender {
 public:
  virtual ~CustomSender() = default;
  // Whether this transport can reach `to` at all; senders that cannot are skipped.
  virtual bool is_valid_send_addr(const pemu_base::CustomAddr& to) const = 0;
  // Sends one datagram (`segment` 0) or consecutive datagrams of `segment` bytes, never waiting.
  // std::errc::resource_unavailable_try_again when the transport has no room now.
  virtual std::expected<void, std::error_code> send(const pemu_base::CustomAddr& to,
                                                    const std::optional<pemu_base::CustomAddr>& from,
                                                    std::span<const std::uint8_t> data, std::size_t segment,
                                                    std::uint8_t ecn) = 0;
  // Completes once a refused send may go through.
  virtual asio::awaitable<void> writable() { co_return; }
};

class CustomTransport {
 public:
  virtual ~CustomTransport() = default;
  // Waits for at least one datagram and appends up to `max` to `out`; an error once the transport cannot receive
  // any more. Called by one task at a time.
  virtual asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<CustomDatagram>& out,
                                                                            std::size_t max) = 0;
  virtual std::vector<pemu_base::CustomAddr> local_addrs() const = 0;
  virtual std::shared_ptr<CustomSender> sender() = 0;
  virtual std::size_t max_transmit_segments() const { return 1; }
};

}  // namespace pemu::socket
