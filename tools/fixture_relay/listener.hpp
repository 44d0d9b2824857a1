// What the test servers share to start serving: a run time, a listening TCP socket, the TLS settings of a test
// identity, and the stream of each accepted connection.
#pragma once

#include "base/async/runtime.hpp"
#include "pemu_relay/client/tls_stream.hpp"
#include "test_ca.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fixture_relay {

struct Listening {
  std::unique_ptr<base::async::Runtime> rt;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // on rt
  std::uint16_t port = 0;                              // the port it listens on
  std::optional<pemu::relay::client::TlsServerConfig> tls_config;  // with `tls` only
  std::vector<std::uint8_t> ca_der;                                // the CA clients trust, with `tls` only
};

// A run time named `name` (two workers) with a socket listening on `ip` (a literal address) and `port` (0: any free
// one), and the server side's TLS settings for `tls` when given.
std::expected<Listening, std::string> start_listening(const char* name, const std::string& ip, std::uint16_t port,
                                                      const std::optional<RelayIdentity>& tls);

// The stream of an accepted connection: the socket itself, or TLS over it when `tls` is given (it must outlive the
// call); nullptr when the TLS handshake fails.
asio::awaitable<std::unique_ptr<pemu::relay::client::ByteStream>> accept_stream(
    asio::ip::tcp::socket sock, const std::optional<pemu::relay::client::TlsServerConfig>& tls);

}  // namespace fixture_relay
