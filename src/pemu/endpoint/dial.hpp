// The narrow dialling interface of the endpoint: what a protocol that opens its own connections needs of it.
#pragma once

#include "base/error.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <asio/awaitable.hpp>

#include <expected>

namespace pemu {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // An established, authenticated connection to the endpoint of `addr` negotiated under `alpn`, or the
  // endpoint's connect error.
  virtual asio::awaitable<std::expected<Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                             quic::Bytes alpn) const = 0;
};

// Dials over a transport endpoint by endpoint id alone: the transport itself finds the peer, so the transport
// addresses of `addr` are not used. The in-process network serves tests and benchmarks this way.
class TransportDialer final : public Dialer {
 public:
  explicit TransportDialer(quic::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  asio::awaitable<std::expected<Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                     quic::Bytes alpn) const override;
  const quic::Endpoint& endpoint() const { return endpoint_; }

 private:
  quic::Endpoint endpoint_;
};

// The Connection of an incoming attempt: accepts it and waits for its handshake.
asio::awaitable<std::expected<Connection, base::AnyError>> accept_incoming(quic::Incoming incoming);

}  // namespace pemu
