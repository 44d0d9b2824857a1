// The endpoint's connection over the in-process transport: remote id and ALPN on both sides, the dialling
// interface, a remote id that is no key, and weak handles.
#include "pemu/endpoint/dial.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "pemu/quic/memory/network.hpp"

#include <gtest/gtest.h>

namespace pemu {
namespace {

using base::async::testing::make_runtime;

// The same seed gives the same key, so a test can name an endpoint's identity again without
// storing it.
pemu_base::SecretKey key(uint8_t seed) {
  std::array<uint8_t, 32> b;
  b.fill(seed);
  return pemu_base::SecretKey::from_bytes(b);
}

// 32 bytes that do not decode to a curve point.
quic::RemoteId not_a_key() {
  // Tries the 256 ids made of one repeated byte and returns the first that PublicKey::from_bytes
  // rejects, so the test relies on the decoder itself and not on a hard-coded value.
  for (int n = 0; n < 256; ++n) {
    quic::RemoteId id;
    id.fill(static_cast<uint8_t>(n));
    if (!pemu_base::PublicKey::from_bytes(std::span<const uint8_t, 32>(id))) return id;
  }
  // ADD_FAILURE records the failure and carries on; FAIL() returns without a value, which a
  // function with a result cannot do.
  ADD_FAILURE() << "no invalid key found";
  return {};
}

struct EndpointConnection : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the keys exist before the endpoints
  // bound with them, and the runtime and network outlive both endpoints.
  std::unique_ptr<base::async::Runtime> rt = make_runtime(2);
  quic::memory::Network net;
  pemu_base::SecretKey ka = key(1), kb = key(2);
  quic::Endpoint a = *net.bind(ka.public_key().as_bytes(), {quic::alpn_bytes("/x/1")});
  // Lists "/y/1" ahead of "/x/1", so a dial under "/x/1" has to be matched against the whole list
  // and not just its first entry.
  quic::Endpoint b = *net.bind(kb.public_key().as_bytes(), {quic::alpn_bytes("/y/1"), quic::alpn_bytes("/x/1")});

  // Dials `to` from `from` under `alpn` while `to` accepts one attempt.
  std::pair<std::expected<Connection, base::AnyError>, std::expected<Connection, base::AnyError>> dial(
      const quic::Endpoint& from, const quic::Endpoint& to, pemu_base::PublicKey to_key, std::string_view alpn) {
    // Spawned before the dial, because block_on below holds this thread until the dial ends. The
    // endpoint is passed as a parameter, which the coroutine frame keeps; a capture would die with
    // the temporary lambda.
    auto accepted = rt->spawn([](quic::Endpoint to) -> asio::awaitable<std::expected<Connection, base::AnyError>> {
      auto in = co_await to.accept();
      if (!in) co_return std::unexpected(base::AnyError("endpoint closed"));
      co_return co_await accept_incoming(std::move(*in));
    }(to));
    TransportDialer dialer(from);
    auto dialled = rt->block_on(dialer.connect(pemu_base::EndpointAddr(to_key), quic::alpn_bytes(alpn)));
    auto acc = rt->block_on(accepted.join());
    // Two layers of result: the outer one says whether the task ran to its end, the inner one
    // whether the connection was accepted. Only the outer is checked here, so tests can expect a
    // refused connection.
    EXPECT_TRUE(acc.has_value());
    return {std::move(dialled), std::move(*acc)};
  }
};

TEST_F(EndpointConnection, BothSidesKnowTheRemoteIdAndAlpn) {
  auto [d, acc] = dial(a, b, kb.public_key(), "/x/1");
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  ASSERT_TRUE(acc.has_value()) << acc.error().to_string();
  EXPECT_EQ(d->remote_id(), kb.public_key());
  EXPECT_EQ(acc->remote_id(), ka.public_key());
  const auto x = quic::alpn_bytes("/x/1");
  EXPECT_TRUE(std::ranges::equal(d->alpn(), x));
  EXPECT_TRUE(std::ranges::equal(acc->alpn(), x));
  EXPECT_EQ(d->side(), quic::Side::Dialler);
  EXPECT_EQ(acc->side(), quic::Side::Acceptor);

  // Streams go through unchanged; a copy shares the connection.
  Connection copy = *d;
  // One coroutine plays both ends in turn, so the write and finish must complete before the peer
  // starts to read. Checks inside use EXPECT with co_return, since ASSERT macros use a plain
  // return, which a coroutine does not allow.
  rt->block_on([](Connection c, Connection peer) -> asio::awaitable<void> {
    auto s = co_await c.open_bi();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    const quic::Bytes hello{'h', 'i'};
    EXPECT_TRUE((co_await s->send.write_all(hello)).has_value());
    EXPECT_TRUE(s->send.finish().has_value());
    auto in = co_await peer.accept_bi();
    EXPECT_TRUE(in.has_value());
    if (!in) co_return;
    EXPECT_EQ(in->recv.id(), s->send.id());
    // The limit of 10 leaves room for the two bytes sent; the read ends at the sender's finish.
    auto got = co_await in->recv.read_to_end(10);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(*got, hello);
    }
  }(copy, *acc));

  // Close code and reason reach the peer exactly.
  const std::array<uint8_t, 6> reason{'b', 'y', 0, 0xff, 'e', '!'};
  copy.close(7, reason);
  auto seen = rt->block_on(acc->closed());
  EXPECT_EQ(seen, quic::ConnectionError::application_closed(7, reason));
  // Closed through `copy` but read through `d`, which shows that copies share one close state.
  EXPECT_EQ(d->close_reason(), quic::ConnectionError(quic::ConnectionError::LocallyClosed));
}

TEST_F(EndpointConnection, TheAcceptorsAlpnListChooses) {
  // The acceptor offers "/y/1" and "/x/1", so "/z/1" matches neither and the handshake is refused.
  auto [d, acc] = dial(a, b, kb.public_key(), "/z/1");
  ASSERT_FALSE(d.has_value());
  // Looks for the transport's typed error inside the AnyError, so the check rests on its code and
  // not on message text.
  const auto* e = d.error().find<quic::ConnectionError>();
  ASSERT_NE(e, nullptr) << d.error().to_string();
  EXPECT_EQ(e->code, quic::kNoApplicationProtocol);
}

TEST_F(EndpointConnection, ARemoteIdThatIsNoKeyFailsTheConnection) {
  quic::Endpoint odd = *net.bind(not_a_key(), {quic::alpn_bytes("/x/1")});
  auto accepted = rt->spawn([](quic::Endpoint to) -> asio::awaitable<std::expected<Connection, base::AnyError>> {
    auto in = co_await to.accept();
    if (!in) co_return std::unexpected(base::AnyError("endpoint closed"));
    co_return co_await accept_incoming(std::move(*in));
  }(b));
  // Goes through the transport's steps by hand instead of using TransportDialer, and each stage
  // that can fail returns its own text, so a mismatch below shows how far the dial got.
  auto dialled = rt->block_on([](quic::Endpoint from, quic::RemoteId to) -> asio::awaitable<std::string> {
    auto connecting = from.connect(to, {quic::alpn_bytes("/x/1")});
    if (!connecting) co_return "connect failed";
    auto conn = co_await std::move(*connecting).established();
    if (!conn) co_return "handshake failed";
    auto c = Connection::from_quic(std::move(*conn));
    co_return c ? "ok" : c.error().to_string();
  }(odd, b.id()));
  EXPECT_EQ(dialled, "ok");  // the acceptor's id is a key
  auto acc = rt->block_on(accepted.join());
  ASSERT_TRUE(acc.has_value());
  // The task itself succeeded; the failure is the inner result, from the acceptor turning the
  // dialler's id into a public key.
  ASSERT_FALSE(acc->has_value());
  EXPECT_EQ(acc->error().to_string(), "Protocol error: no remote id available");
}

TEST_F(EndpointConnection, WeakHandlesKeepTheHandshakeDataButNotTheConnection) {
  auto [d, acc] = dial(a, b, kb.public_key(), "/x/1");
  ASSERT_TRUE(d.has_value() && acc.has_value());
  WeakConnectionHandle weak = d->weak_handle();
  auto up = weak.upgrade();
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->remote_id(), kb.public_key());
  EXPECT_EQ(up->stable_id(), d->stable_id());
  EXPECT_TRUE(std::ranges::equal(up->alpn(), quic::alpn_bytes("/x/1")));
  // An upgraded handle is a strong one, so it has to go too, or the connection would stay open
  // after `d` is released.
  up.reset();
  // Assigning an error destroys the Connection held in `d`, the last one on the dialling side.
  d = std::unexpected(base::AnyError("released"));
  // The last strong handle closed the connection with 0 and no reason.
  EXPECT_EQ(rt->block_on(acc->closed()), quic::ConnectionError::application_closed(0, {}));
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_EQ(weak.remote_id(), kb.public_key());
}

}  // namespace
}  // namespace pemu
