// The relay client as the active relay actor's link.
#include "pemu_relay/actor/link.hpp"

#include "pemu_relay/client/builder.hpp"
#include "pemu_relay/client/client.hpp"

namespace pemu::relay::actor {
namespace {

// Adapts a connected relay client to the RelayLink interface. A dialer from client_dialer runs
// dial_with, which connects a copy of the builder and passes the client to client_link, where it
// is split into the stream and sink a ClientLink owns. Reading uses only the stream, sending and
// closing only the sink, and errors of either are wrapped in base::AnyError.
class ClientLink final : public RelayLink {
 public:
  ClientLink(client::ClientStream stream, client::ClientSink sink)
      : stream_(std::move(stream)), sink_(std::move(sink)) {
    // Read once at construction, so local_ip() needs no access to the stream while a reader is
    // using it.
    if (const auto& a = stream_.local_addr()) {
      const auto ip = a->address();
      if (ip.is_v4()) {
        ip_ = pemu_base::IpAddr::v4_of(ip.to_v4().to_bytes());
      } else {
        ip_ = pemu_base::IpAddr::v6_of(ip.to_v6().to_bytes());
      }
    }
  }

  asio::awaitable<std::optional<std::expected<RelayToClientMsg, base::AnyError>>> next() override {
    auto m = co_await stream_.next();
    // The outer optional tells the end of the stream, the inner expected a failed read.
    if (!m) co_return std::nullopt;
    if (!*m) co_return std::unexpected(base::AnyError(std::move(m->error())));
    co_return std::move(**m);
  }

  asio::awaitable<std::expected<void, base::AnyError>> send(std::vector<ClientToRelayMsg> msgs) override {
    for (auto& msg : msgs) {
      // The sink must report ready before each start_send. An error returns at once, leaving the
      // remaining messages unsent and the flush undone.
      auto ready = co_await sink_.ready();
      if (!ready) co_return std::unexpected(base::AnyError(std::move(ready.error())));
      if (auto s = sink_.start_send(std::move(msg)); !s) co_return std::unexpected(base::AnyError(std::move(s.error())));
    }
    auto f = co_await sink_.flush();
    if (!f) co_return std::unexpected(base::AnyError(std::move(f.error())));
    co_return std::expected<void, base::AnyError>{};
  }

  asio::awaitable<std::expected<void, base::AnyError>> close() override {
    auto c = co_await sink_.close();
    if (!c) co_return std::unexpected(base::AnyError(std::move(c.error())));
    co_return std::expected<void, base::AnyError>{};
  }

  std::optional<pemu_base::IpAddr> local_ip() const override { return ip_; }

 private:
  client::ClientStream stream_;
  client::ClientSink sink_;
  std::optional<pemu_base::IpAddr> ip_;
};

// The shared pointer is taken by value so that the coroutine's frame keeps the builder alive
// across the connect.
asio::awaitable<DialResult> dial_with(std::shared_ptr<const client::ClientBuilder> builder) {
  const client::ClientBuilder copy = *builder;
  auto c = co_await copy.connect();
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return client_link(std::move(*c));
}

}  // namespace

std::shared_ptr<RelayLink> client_link(client::Client client) {
  auto [stream, sink] = std::move(client).split();
  return std::make_shared<ClientLink>(std::move(stream), std::move(sink));
}

Dialer client_dialer(std::shared_ptr<const client::ClientBuilder> builder) {
  return [builder = std::move(builder)]() { return dial_with(builder); };
}

}  // namespace pemu::relay::actor
