// Two endpoints on the in-process network for sync exchanges in tests and benchmarks: the dialling side runs
// `connect_and_sync`, the other accepts one connection and runs `handle_connection` on it; raw dial and accept
// for scripted peers; frames in and out of raw streams.
#pragma once

#include <memory>
#include <vector>

#include "pemu/quic/memory/network.hpp"
#include "pemu_docs/net/net.hpp"

namespace pemu::docs::testing {

pemu_base::SecretKey endpoint_key(uint8_t seed);

struct ExchangeResults {
  std::expected<net::SyncFinished, net::ConnectError> alice;
  std::expected<net::SyncFinished, net::AcceptError> bob;
};

// A callback that allows every request.
net::AcceptCallback allow_all();
// A callback that rejects every request with `reason`.
net::AcceptCallback reject_all(net::AbortReason reason);

class SyncPeers {
 public:
  explicit SyncPeers(quic::memory::EndpointConfig config = {});

  const pemu_base::PublicKey& alice_id() const { return alice_key_.public_key(); }
  const pemu_base::PublicKey& bob_id() const { return bob_key_.public_key(); }
  const quic::Endpoint& alice_endpoint() const { return alice_; }
  const quic::Endpoint& bob_endpoint() const { return bob_; }
  const quic::memory::Network& network() const { return net_; }

  // Alice dials Bob and syncs `ns`; Bob accepts the one connection and serves it.
  asio::awaitable<ExchangeResults> exchange(actor::SyncHandle alice, actor::SyncHandle bob, NamespaceId ns,
                                            net::AcceptCallback accept_cb, net::Counters alice_counters = nullptr,
                                            net::Counters bob_counters = nullptr, net::SyncOptions alice_options = {},
                                            net::SyncOptions bob_options = {}) const;

  // Bob's side alone: accepts one connection and runs handle_connection.
  asio::awaitable<std::expected<net::SyncFinished, net::AcceptError>> serve_one(
      actor::SyncHandle bob, net::AcceptCallback accept_cb, net::Counters counters = nullptr,
      net::SyncOptions options = {}) const;
  // Alice's side alone: connect_and_sync to Bob.
  asio::awaitable<std::expected<net::SyncFinished, net::ConnectError>> dial_and_sync(
      actor::SyncHandle alice, NamespaceId ns, net::Counters counters = nullptr, net::SyncOptions options = {}) const;

  // Raw connections for scripted peers: Alice dials Bob under the sync ALPN; Bob accepts one.
  asio::awaitable<Connection> dial_raw() const;
  asio::awaitable<Connection> accept_raw() const;

 private:
  quic::memory::Network net_;
  pemu_base::SecretKey alice_key_, bob_key_;
  quic::Endpoint alice_, bob_;
};

// One frame holding `message`.
std::vector<uint8_t> frame(const net::codec::Message& message);
// Every frame of `bytes`; fails the test on bytes that are no frames.
std::vector<net::codec::Message> frames(std::vector<uint8_t> bytes);

}  // namespace pemu::docs::testing

namespace pemu::docs::testing {
// Every entry of `ns` (empty ones too) read through the thread, in store order.
asio::awaitable<std::vector<SignedEntry>> all_entries(actor::SyncHandle h, NamespaceId ns);
}  // namespace pemu::docs::testing
