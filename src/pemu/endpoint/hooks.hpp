// Connection hooks: components outside the endpoint vet dials before anything is sent and every new connection
// right after its handshake. In a list, the first Reject wins and the hooks after it are not asked.
#pragma once

#include "pemu/endpoint/connection.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pemu {

enum class BeforeConnectOutcome { Accept, Reject };

// Reject closes the connection with exactly `error_code` and `reason`.
struct AfterHandshakeOutcome {
  static AfterHandshakeOutcome accept() { return {}; }
  static AfterHandshakeOutcome reject(quic::VarInt error_code, quic::Bytes reason) {
    return {true, error_code, std::move(reason)};
  }
  bool rejected = false;
  quic::VarInt error_code = 0;
  quic::Bytes reason;
};

// Called concurrently for different connections; must be safe for that.
class EndpointHooks {
 public:
  virtual ~EndpointHooks() = default;
  virtual std::string debug() const = 0;
  virtual asio::awaitable<BeforeConnectOutcome> before_connect(const pemu_base::EndpointAddr& remote,
                                                               std::span<const std::uint8_t> alpn) const {
    (void)remote;
    (void)alpn;
    co_return BeforeConnectOutcome::Accept;
  }
  virtual asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection& conn) const {
    (void)conn;
    co_return AfterHandshakeOutcome::accept();
  }
};

// The endpoint's hooks in installation order; fixed once the endpoint is bound.
class EndpointHooksList {
 public:
  void push(std::shared_ptr<const EndpointHooks> hook) { inner_.push_back(std::move(hook)); }
  bool empty() const { return inner_.empty(); }
  // "EndpointHooksList { inner: [..] }"
  std::string debug() const;

  asio::awaitable<BeforeConnectOutcome> before_connect(const pemu_base::EndpointAddr& remote,
                                                       std::span<const std::uint8_t> alpn) const;
  asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection& conn) const;

 private:
  std::vector<std::shared_ptr<const EndpointHooks>> inner_;
};

}  // namespace pemu
