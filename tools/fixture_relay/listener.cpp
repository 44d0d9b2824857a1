#include "listener.hpp"

namespace fixture_relay {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<std::unique_ptr<asio::ip::tcp::acceptor>, std::string> listen_tcp(const asio::any_io_executor& executor,
                                                                                const std::string& ip,
                                                                                std::uint16_t port) {
  std::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) return std::unexpected("not an IP address: " + ip);
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(executor);
  const asio::ip::tcp::endpoint ep(address, port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(64, ec);
  if (ec) return std::unexpected("listen on " + ip + ": " + ec.message());
  return acceptor;
}

std::expected<pemu::relay::client::TlsServerConfig, std::string> tls_server_config(const RelayIdentity& id) {
  auto cfg = pemu::relay::client::TlsServerConfig::make(bytes_of(id.server.cert_pem), bytes_of(id.server.key_pem));
  if (!cfg) return std::unexpected("TLS identity: " + cfg.error().to_string());
  return std::move(*cfg);
}

}  // namespace fixture_relay
