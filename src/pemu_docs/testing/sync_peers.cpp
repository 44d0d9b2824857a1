// Sync exchanges between two endpoints of the in-process network.
#include "pemu_docs/testing/sync_peers.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace pemu::docs::testing {

// Runs a document sync between two endpoints, Alice and Bob, of one in-process network. Their keys
// come from repeated seed bytes, so the ids are the same in every run. An exchange spawns Bob's
// accepting side as a task, runs Alice's dialling side in the caller's coroutine, then joins both
// results. Transport setup that fails throws, whereas the outcome of the sync itself is returned
// for the test to judge.
pemu_base::SecretKey endpoint_key(uint8_t seed) {
  std::array<uint8_t, 32> b;
  b.fill(seed);
  return pemu_base::SecretKey::from_bytes(b);
}

net::AcceptCallback allow_all() {
  return [](NamespaceId, pemu_base::PublicKey) -> asio::awaitable<net::AcceptOutcome> {
    co_return net::AcceptOutcome::allow();
  };
}

net::AcceptCallback reject_all(net::AbortReason reason) {
  return [reason](NamespaceId, pemu_base::PublicKey) -> asio::awaitable<net::AcceptOutcome> {
    co_return net::AcceptOutcome::reject(reason);
  };
}

namespace {
// A failed bind is recorded as a test failure and yields a default endpoint, so the constructor
// still runs to its end.
quic::Endpoint bind(const quic::memory::Network& net, const pemu_base::SecretKey& key,
                    quic::memory::EndpointConfig config) {
  auto ep = net.bind(key.public_key().as_bytes(), {quic::alpn_bytes(net::kAlpn)}, config);
  EXPECT_TRUE(ep.has_value());
  return ep ? std::move(*ep) : quic::Endpoint();
}
}  // namespace

SyncPeers::SyncPeers(quic::memory::EndpointConfig config)
    : alice_key_(endpoint_key(0xa1)), bob_key_(endpoint_key(0xb0)) {
  alice_ = bind(net_, alice_key_, config);
  bob_ = bind(net_, bob_key_, config);
}

asio::awaitable<Connection> SyncPeers::accept_raw() const {
  auto in = co_await bob_.accept();
  if (!in) throw std::runtime_error("endpoint closed");
  auto conn = co_await accept_incoming(std::move(*in));
  if (!conn) throw std::runtime_error("accept failed: " + conn.error().to_string());
  co_return std::move(*conn);
}

asio::awaitable<Connection> SyncPeers::dial_raw() const {
  // The dialer is a local of the coroutine, so it lives across the await that uses it.
  TransportDialer dialer(alice_);
  auto conn = co_await dialer.connect(pemu_base::EndpointAddr(bob_id()), quic::alpn_bytes(net::kAlpn));
  if (!conn) throw std::runtime_error("dial failed: " + conn.error().to_string());
  co_return std::move(*conn);
}

// The handle, callback and options are taken by value because the coroutine may run as a spawned
// task. It also reads bob_ through this object, which must therefore outlive it.
asio::awaitable<std::expected<net::SyncFinished, net::AcceptError>> SyncPeers::serve_one(
    actor::SyncHandle bob, net::AcceptCallback accept_cb, net::Counters counters, net::SyncOptions options) const {
  Connection conn = co_await accept_raw();
  co_return co_await net::handle_connection(std::move(bob), std::move(conn), std::move(accept_cb), counters,
                                            std::move(options));
}

asio::awaitable<std::expected<net::SyncFinished, net::ConnectError>> SyncPeers::dial_and_sync(
    actor::SyncHandle alice, NamespaceId ns, net::Counters counters, net::SyncOptions options) const {
  TransportDialer dialer(alice_);
  co_return co_await net::connect_and_sync(dialer, std::move(alice), ns, pemu_base::EndpointAddr(bob_id()), counters,
                                           std::move(options));
}

asio::awaitable<ExchangeResults> SyncPeers::exchange(actor::SyncHandle alice, actor::SyncHandle bob, NamespaceId ns,
                                                     net::AcceptCallback accept_cb, net::Counters alice_counters,
                                                     net::Counters bob_counters, net::SyncOptions alice_options,
                                                     net::SyncOptions bob_options) const {
  auto rt = base::async::RuntimeHandle::current();
  if (!rt) throw std::runtime_error("exchange must run on a run time");
  // Bob has to be spawned before Alice is awaited: awaiting his side first would wait for a
  // connection that nobody has dialled yet.
  auto served = rt->spawn(serve_one(std::move(bob), std::move(accept_cb), bob_counters, std::move(bob_options)));
  auto a = co_await dial_and_sync(std::move(alice), ns, alice_counters, std::move(alice_options));
  auto b = co_await served.join();
  // This outer result tells only whether the task itself completed. A sync that Bob refused or
  // that failed is inside *b and goes back to the caller.
  if (!b) throw std::runtime_error("accepting task failed: " + b.error().to_string());
  co_return ExchangeResults{std::move(a), std::move(*b)};
}

std::vector<uint8_t> frame(const net::codec::Message& message) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(net::codec::SyncCodec().encode(message, out).has_value());
  return out;
}

// The buffer is taken by value because decoding consumes it frame by frame. An empty result means
// the input is used up; on an error the frames decoded before it are still returned.
std::vector<net::codec::Message> frames(std::vector<uint8_t> bytes) {
  std::vector<net::codec::Message> out;
  const net::codec::SyncCodec codec(net::codec::SyncCodec::kMaxFrameLen);
  for (;;) {
    auto m = codec.decode_eof(bytes);
    if (!m) {
      ADD_FAILURE() << "not frames: " << m.error().to_string();
      return out;
    }
    if (!*m) return out;
    out.push_back(std::move(**m));
  }
}

}  // namespace pemu::docs::testing

namespace pemu::docs::testing {
asio::awaitable<std::vector<SignedEntry>> all_entries(actor::SyncHandle h, NamespaceId ns) {
  // The sending end is moved into the request, so no copy stays here to hold the channel open, and
  // recv() can report the end. At most 256 items wait in it, and the loop below drains the rest as
  // they come.
  auto [tx, rx] = base::async::channel<actor::Result<SignedEntry>>(256);
  store::Query q = store::Query::all();
  q.include_empty = true;
  auto queued = co_await h.get_many(ns, std::move(q), std::move(tx));
  if (!queued) throw std::runtime_error("get_many: " + queued.error().to_string());
  std::vector<SignedEntry> out;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    if (!*item) throw std::runtime_error("get_many item: " + item->error().to_string());
    out.push_back(std::move(**item));
  }
  co_return out;
}
}  // namespace pemu::docs::testing
