// Test support: the in-process transport behind the factory interface, and a dial-and-accept helper.
#include "pemu/testing/quic_transport.hpp"

#include "pemu/quic/memory/network.hpp"
#include "pemu/quic/net/adapter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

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
    // A failed bind is recorded as a test failure and gives the caller an empty Endpoint.
    return ep ? std::move(*ep) : Endpoint();
  }

 private:
  memory::Network net_;
};

// The endpoints of one factory and their loopback addresses.
struct Directory {
  // Guards addrs, which bind writes and the lookup callbacks of the bound endpoints read.
  std::mutex mu;
  std::map<RemoteId, SocketAddr> addrs;
};

// Binds each endpoint to its own loopback UDP socket and records the address under its id in a
// directory, through which the endpoints of one factory find each other.
class QuicTransport final : public TransportFactory {
 public:
  QuicTransport(base::async::RuntimeHandle rt, SocketWrap wrap) : rt_(rt), wrap_(std::move(wrap)) {}
  std::string name() const override { return "quic"; }
  Endpoint bind(const RemoteId& id, std::vector<Bytes> alpns, const Limits& limits) override {
    // An endpoint needs the private seed, which cannot be computed from a public id. So all 256
    // test ids are derived in turn until one matches, and its number gives the seed back.
    std::optional<std::uint8_t> n;
    for (int i = 0; i < 256 && !n; ++i) {
      if (test_id(static_cast<std::uint8_t>(i)) == id) n = static_cast<std::uint8_t>(i);
    }
    if (!n) {
      ADD_FAILURE() << "the QUIC transport binds test ids only";
      return Endpoint();
    }
    // Port 0 lets the system choose a free port, so the real address has to be read back from the
    // socket.
    auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
    if (!socket) {
      ADD_FAILURE() << "bind: " << socket.error().message();
      return Endpoint();
    }
    // Read before the socket is handed to wrap_ and then moved into the endpoint; the directory
    // thus holds the address of the real socket.
    const SocketAddr addr = (*socket)->local_addr();
    if (wrap_) *socket = wrap_(std::move(*socket));
    net::EndpointConfig config;
    config.key = test_seed(*n);
    config.alpns = std::move(alpns);
    // The windows of the limits stay as they are, as the in-process transport's do: the shared tests see one
    // behaviour of flow control.
    config.transport.stream_receive_window = limits.stream_window;
    config.transport.max_stream_receive_window = limits.stream_window;
    config.transport.receive_window = limits.connection_window;
    config.transport.max_concurrent_bidi_streams = limits.max_bidi_streams;
    config.transport.max_concurrent_uni_streams = limits.max_uni_streams;
    // The callback holds its own reference to the directory, so it stays valid if the factory goes
    // first. It searches when called, so peers bound later are found too.
    auto ep = net::bind_endpoint(rt_, std::move(*socket), std::move(config),
                                 [dir = dir_](const RemoteId& r) -> std::optional<SocketAddr> {
                                   std::lock_guard g(dir->mu);
                                   auto it = dir->addrs.find(r);
                                   if (it == dir->addrs.end()) return std::nullopt;
                                   return it->second;
                                 });
    if (!ep) {
      ADD_FAILURE() << "start: " << ep.error().to_string();
      return Endpoint();
    }
    // Registered only once the endpoint has started, so a failed bind leaves no entry. Binding the
    // same id again replaces the earlier address.
    std::lock_guard g(dir_->mu);
    dir_->addrs[id] = addr;
    return std::move(*ep);
  }

 private:
  base::async::RuntimeHandle rt_;
  SocketWrap wrap_;
  std::shared_ptr<Directory> dir_ = std::make_shared<Directory>();
};

}  // namespace

std::unique_ptr<TransportFactory> memory_transport() { return std::make_unique<MemoryTransport>(); }

std::unique_ptr<TransportFactory> quic_transport(base::async::RuntimeHandle rt, SocketWrap wrap) {
  return std::make_unique<QuicTransport>(rt, std::move(wrap));
}

base::crypto::ed25519::Seed test_seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return base::crypto::ed25519::Seed(s);
}

// The same n gives the same id each time, which the search in QuicTransport::bind depends on.
RemoteId test_id(std::uint8_t n) {
  return base::crypto::ed25519::SigningKey::from_seed(test_seed(n).bytes()).public_key();
}

asio::awaitable<ConnectedPair> connect_pair(const Endpoint& from, const Endpoint& to, Bytes alpn) {
  ConnectedPair out;
  // Only begins the dial. Its handshake is awaited further down because this one coroutine also
  // plays the accepting side; waiting here would keep it from ever reaching accept.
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
  // Both results are checked before either is moved out, so the caller gets two connections or two
  // empty handles, never just one.
  if (!acceptor || !dialler) {
    ADD_FAILURE() << "handshake failed";
    co_return out;
  }
  out.dialler = std::move(*dialler);
  out.acceptor = std::move(*acceptor);
  co_return out;
}

}  // namespace pemu::quic::testing
