// Test support: the in-process transport behind the factory interface, and a dial-and-accept helper.
#include "pemu/testing/quic_transport.hpp"

#include "pemu/quic/memory/network.hpp"

#include <gtest/gtest.h>

namespace pemu::quic::testing {

namespace {

class MemoryTransport final : public TransportFactory {
 public:
  std::string name() const override { return "memory"; }
  Endpoint bind(const RemoteId& id, std::vector<Bytes> alpns, const Limits& limits) override {
    memory::EndpointConfig config{
        .stream_receive_window = limits.stream_window,
        .receive_window = limits.connection_window,
        .max_concurrent_bidi_streams = limits.max_bidi_streams,
        .max_concurrent_uni_streams = limits.max_uni_streams,
    };
    auto ep = net_.bind(id, std::move(alpns), config);
    EXPECT_TRUE(ep.has_value());
    return ep ? std::move(*ep) : Endpoint();
  }

 private:
  memory::Network net_;
};

}  // namespace

std::unique_ptr<TransportFactory> memory_transport() { return std::make_unique<MemoryTransport>(); }

RemoteId test_id(std::uint8_t n) {
  RemoteId id;
  id.fill(n);
  return id;
}

asio::awaitable<ConnectedPair> connect_pair(const Endpoint& from, const Endpoint& to, Bytes alpn) {
  ConnectedPair out;
  auto connecting = from.connect(to.id(), {alpn});
  if (!connecting) {
    ADD_FAILURE() << "connect: " << connecting.error().to_string();
    co_return out;
  }
  auto incoming = co_await to.accept();
  if (!incoming) {
    ADD_FAILURE() << "no incoming connection";
    co_return out;
  }
  auto accepting = std::move(*incoming).accept();
  if (!accepting) {
    ADD_FAILURE() << "accept: " << accepting.error().to_string();
    co_return out;
  }
  auto acceptor = co_await std::move(*accepting).established();
  auto dialler = co_await std::move(*connecting).established();
  if (!acceptor || !dialler) {
    ADD_FAILURE() << "handshake failed";
    co_return out;
  }
  out.dialler = std::move(*dialler);
  out.acceptor = std::move(*acceptor);
  co_return out;
}

}  // namespace pemu::quic::testing
