// What the test relay and the test proxy share to start serving: a listening TCP socket, and the TLS settings of a
// test identity.
#pragma once

#include "pemu_relay/client/tls_stream.hpp"
#include "test_ca.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace fixture_relay {

// A socket listening on `ip` (a literal address) and `port` (0: any free one), with address reuse.
std::expected<std::unique_ptr<asio::ip::tcp::acceptor>, std::string> listen_tcp(const asio::any_io_executor& executor,
                                                                                const std::string& ip,
                                                                                std::uint16_t port);

// The server side's TLS settings for `id`'s certificate and key.
std::expected<pemu::relay::client::TlsServerConfig, std::string> tls_server_config(const RelayIdentity& id);

}  // namespace fixture_relay
