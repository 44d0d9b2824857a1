// Dialling and accepting over a transport endpoint.
#include "pemu/endpoint/dial.hpp"

namespace pemu {

namespace {

// Turns a started or accepted QUIC attempt into a Connection, carrying each step's failure as an
// AnyError. Dialling and accepting differ only in how they obtain the pending handshake; both hand
// it to one coroutine that awaits establishment and builds the Connection.
asio::awaitable<std::expected<Connection, base::AnyError>> finish(quic::Connecting connecting) {
  auto conn = co_await std::move(connecting).established();
  if (!conn) co_return std::unexpected(base::AnyError(std::move(conn.error())));
  auto c = Connection::from_quic(std::move(*conn));
  if (!c) co_return std::unexpected(base::AnyError(c.error()));
  co_return std::move(*c);
}

}  // namespace

asio::awaitable<std::expected<Connection, base::AnyError>> TransportDialer::connect(pemu_base::EndpointAddr addr,
                                                                                    quic::Bytes alpn) const {
  std::vector<quic::Bytes> alpns;
  alpns.push_back(std::move(alpn));
  // The one ALPN given is the whole offer, so the handshake cannot settle on another.
  auto connecting = endpoint_.connect(addr.id().as_bytes(), std::move(alpns));
  if (!connecting) co_return std::unexpected(base::AnyError(std::move(connecting.error())));
  co_return co_await finish(std::move(*connecting));
}

asio::awaitable<std::expected<Connection, base::AnyError>> accept_incoming(quic::Incoming incoming) {
  auto connecting = std::move(incoming).accept();
  if (!connecting) co_return std::unexpected(base::AnyError(std::move(connecting.error())));
  co_return co_await finish(std::move(*connecting));
}

}  // namespace pemu
