/*
 * Builds the listening side of a test server, then turns each accepted socket into a byte stream.
 * The TLS settings that start_listening leaves in its result have the type accept_stream takes, so
 * one value carries the choice of plain TCP or TLS from set-up to every connection. Set-up
 * failures come back as text, while a failed handshake is only a null stream.
 */
#include "listener.hpp"

#include "pemu_relay/client/byte_stream.hpp"

namespace fixture_relay {

namespace {

// A view, not a copy: the string must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<Listening, std::string> start_listening(const char* name, const std::string& ip, std::uint16_t port,
                                                      const std::optional<RelayIdentity>& tls) {
  Listening out;
  if (tls) {
    // Made before the run time, so a bad identity returns early with nothing to stop.
    auto cfg =
        pemu::relay::client::TlsServerConfig::make(bytes_of(tls->server.cert_pem), bytes_of(tls->server.key_pem));
    if (!cfg) return std::unexpected("TLS identity: " + cfg.error().to_string());
    out.tls_config = std::move(*cfg);
    out.ca_der = tls->ca.cert_der;
  }
  auto rt = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = name, .worker_threads = 2, .blocking_threads = 1});
  if (!rt) return std::unexpected("run time: " + rt.error().to_string());
  out.rt = std::move(*rt);

  std::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) return std::unexpected("not an IP address: " + ip);
  out.acceptor = std::make_unique<asio::ip::tcp::acceptor>(out.rt->executor());
  const asio::ip::tcp::endpoint ep(address, port);
  out.acceptor->open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure skips the rest and is the one
  // reported. The address reuse option has an effect only if set before bind.
  if (!ec) out.acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) out.acceptor->bind(ep, ec);
  if (!ec) out.acceptor->listen(64, ec);
  // Asked of the socket because, with port 0, the system picks the number during bind.
  if (!ec) out.port = out.acceptor->local_endpoint(ec).port();
  if (ec) return std::unexpected("listen on " + ip + ": " + ec.message());
  return out;
}

asio::awaitable<std::unique_ptr<pemu::relay::client::ByteStream>> accept_stream(
    asio::ip::tcp::socket sock, const std::optional<pemu::relay::client::TlsServerConfig>& tls) {
  namespace rc = pemu::relay::client;
  std::unique_ptr<rc::ByteStream> stream = std::make_unique<rc::TcpStream>(std::move(sock));
  if (!tls) co_return stream;
  auto accepting = rc::TlsStream::accept(std::move(stream), *tls);
  auto secured = co_await std::move(accepting);
  if (!secured) co_return nullptr;
  co_return std::move(*secured);
}

}  // namespace fixture_relay
