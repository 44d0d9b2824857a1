// Test support: transports behind one factory interface, so that one table of stream tests runs on each.
#pragma once

#include "base/async/runtime.hpp"
#include "base/crypto/ed25519.hpp"
#include "pemu/quic/transport.hpp"
#include "pemu/quic/udp/datagram_socket.hpp"

#include <functional>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pemu::quic::testing {

// What an endpoint grants its peers on each connection.
struct Limits {
  std::uint64_t stream_window = 64 * 1024;
  std::uint64_t connection_window = 96 * 1024;
  std::uint64_t max_bidi_streams = 8;
  std::uint64_t max_uni_streams = 8;
};

class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  virtual std::string name() const = 0;
  // A bound endpoint with `id` accepting `alpns`, granting `limits`.
  virtual Endpoint bind(const RemoteId& id, std::vector<Bytes> alpns, const Limits& limits) = 0;
};

// The in-process network; every endpoint of one factory shares it.
std::unique_ptr<TransportFactory> memory_transport();

// QUIC endpoints on loopback UDP sockets; the factory's endpoints find each other by id. Their tasks run on
// `rt`. `wrap`, when given, decorates each endpoint's socket (a lossy one, say).
using SocketWrap = std::function<std::unique_ptr<DatagramSocket>(std::unique_ptr<DatagramSocket>)>;
std::unique_ptr<TransportFactory> quic_transport(base::async::RuntimeHandle rt, SocketWrap wrap = {});

// A test key: the Ed25519 key whose seed is 32 bytes of `n`, and its id.
base::crypto::ed25519::Seed test_seed(std::uint8_t n);
RemoteId test_id(std::uint8_t n);

struct ConnectedPair {
  Connection dialler;
  Connection acceptor;
};

// Dials `to` from `from` with `alpn` and accepts on `to`; fails the test (and gives empty handles) on error.
asio::awaitable<ConnectedPair> connect_pair(const Endpoint& from, const Endpoint& to, Bytes alpn);

}  // namespace pemu::quic::testing
