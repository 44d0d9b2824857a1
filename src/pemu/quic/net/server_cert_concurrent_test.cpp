// Tests of dialling servers with X.509 certificates over UDP on loopback: the chain checked against the trust and
// the server name, no key presented, the smoothed RTT and the source of the peer's packets.
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/path_info.hpp"

#include "base/async/runtime.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "test_ca.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace pemu::quic::net {
namespace {

// Each test binds its endpoints on loopback through the fixture, runs a connection through the
// dial coroutine, and checks what the two ends report. A dial drives both sides in one coroutine,
// so a test gets the client's result and the server's connection together. The fixture's bind
// leaves the new socket's address in local_, which a test must copy before it binds again. Tests
// wait for a coroutine with block_on; those that need handshakes to overlap start them with spawn
// and join them later.
Bytes cert_bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<Bytes> cert_alpns() { return {cert_bytes("/test-cert/0")}; }

// Repeats n over all 32 bytes, so endpoints given different numbers in a test get different keys,
// the same ones on every run.
base::crypto::ed25519::Seed cert_seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return base::crypto::ed25519::Seed(s);
}

// Holds what outlives the endpoints: they are locals of the test bodies, so they are destroyed
// before the runtime they were started on.
class ServerCert : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = base::async::Runtime::multi_thread({.worker_threads = 2});
    ASSERT_TRUE(r);
    rt_ = std::move(*r);
    // The certificate covers both an address and a DNS name, so tests can dial by either; the
    // refusal cases use names outside this list. A failed assertion in SetUp makes gtest skip the
    // test body, which is why the tests use rt_ without checking it.
    auto id = fixture_relay::create_identity({"127.0.0.1", "relay.test"});
    ASSERT_TRUE(id) << id.error();
    identity_ = std::move(*id);
    // Plays no part in the server's chain; it only supplies a root under which that chain must
    // fail.
    auto other = fixture_relay::TestCa::create("another CA");
    ASSERT_TRUE(other) << other.error();
    other_ca_ = std::move(*other);
  }

  // A server presenting the test CA's certificate, or a client (no certificate).
  Endpoint bind(std::uint8_t key, bool server) {
    // Port 0 lets the system pick a free port, so several endpoints can be bound without agreeing
    // on numbers.
    auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
    EXPECT_TRUE(socket);
    EndpointConfig config;
    config.key = cert_seed(key);
    // A client's config carries no ALPN; it names its protocols with each connect_to_server call
    // instead.
    if (server) {
      config.alpns = cert_alpns();
      config.server_certificate = EndpointConfig::CertificateAndKey{identity_.server.cert_pem,
                                                                     identity_.server.key_pem};
    }
    // Read before the socket is moved into the endpoint on the next line. Each bind overwrites it.
    local_ = (*socket)->local_addr();
    auto ep = bind_endpoint(rt_->handle(), std::move(*socket), std::move(config), {});
    EXPECT_TRUE(ep);
    return *ep;
  }

  pemu_base::CaTlsConfig trust() const { return pemu_base::CaTlsConfig::only_roots({identity_.ca.cert_der}); }

  std::unique_ptr<base::async::Runtime> rt_;
  fixture_relay::RelayIdentity identity_;
  fixture_relay::TestCa other_ca_;
  SocketAddr local_;
};

struct Dialled {
  // Starts as an error, so that a dial which returns early reads as failed.
  std::expected<Connection, ConnectionError> client = std::unexpected(ConnectionError(ConnectionError::LocallyClosed));
  // Set only when both sides completed the handshake.
  std::optional<Connection> server;
};

// Dials `server` at `to` with `name` and `trust`; the server side accepts whatever comes.
asio::awaitable<Dialled> dial(Endpoint client, Endpoint server, SocketAddr to, std::string name,
                              pemu_base::CaTlsConfig trust) {
  Dialled out;
  auto connecting = client.connect_to_server(to, name, cert_alpns(), trust);
  // A dial refused here never reaches the server, so waiting in accept below would have nothing to
  // wait for.
  if (!connecting) {
    ADD_FAILURE() << connecting.error().message();
    co_return out;
  }
  auto in = co_await server.accept();
  if (!in) co_return out;
  // The server has to accept before the client's result is awaited: the client cannot complete its
  // handshake without the server's answer.
  auto accepted = std::move(*in).accept();
  out.client = co_await std::move(*connecting).established();
  // After a client failure the server's side is not waited for, and out.server stays empty.
  if (out.client && accepted) {
    auto s = co_await std::move(*accepted).established();
    if (s) out.server = std::move(*s);
  }
  co_return out;
}

TEST_F(ServerCert, ChainValidForTheNameAndTrustedIsAccepted) {
  Endpoint server = bind(1, true);
  // Copied now, because the client's bind replaces local_.
  const SocketAddr server_addr = local_;
  Endpoint client = bind(2, false);
  const SocketAddr client_addr = local_;
  rt_->block_on([&]() -> asio::awaitable<void> {
    for (std::string name : {"127.0.0.1", "relay.test"}) {
      Dialled d = co_await dial(client, server, server_addr, name, trust());
      // gtest's own ASSERT macros use a plain return, which a coroutine does not allow.
      CO_ASSERT(d.client.has_value());
      CO_ASSERT(d.server.has_value());
      EXPECT_EQ(d.client->alpn(), cert_bytes("/test-cert/0"));
      // The server proved itself by certificate, so there is no peer key to report and the id
      // keeps its default value.
      EXPECT_EQ(d.client->remote_id(), RemoteId{});
      // A stream both ways: the connection carries data and both sides have measured the path.
      auto bi = co_await d.client->open_bi();
      CO_ASSERT(bi.has_value());
      // The write has to come before accept_bi: opening a QUIC stream sends nothing by itself, and
      // the peer learns of it from its first frame.
      CO_ASSERT((co_await bi->send.write_all(cert_bytes("ping"))).has_value());
      auto peer = co_await d.server->accept_bi();
      CO_ASSERT(peer.has_value());
      std::array<std::uint8_t, 4> got{};
      CO_ASSERT((co_await peer->recv.read_exact(got)).has_value());
      CO_ASSERT((co_await peer->send.write_all(got)).has_value());
      CO_ASSERT((co_await bi->recv.read_exact(got)).has_value());
      EXPECT_TRUE(smoothed_rtt(*d.client).has_value());
      // Each side sees where the other's packets come from.
      auto at_server = watch_source(*d.server);
      CO_ASSERT(at_server.has_value());
      EXPECT_EQ(*at_server->borrow(), std::optional<SocketAddr>(client_addr));
      auto at_client = watch_source(*d.client);
      CO_ASSERT(at_client.has_value());
      EXPECT_EQ(*at_client->borrow(), std::optional<SocketAddr>(server_addr));
      // Both ends export the same key from the TLS session; another label gives another key.
      auto key_c = export_key(*d.client, "pemu path probe v1");
      auto key_s = export_key(*d.server, "pemu path probe v1");
      CO_ASSERT(key_c.has_value());
      CO_ASSERT(key_s.has_value());
      EXPECT_EQ(*key_c, *key_s);
      auto other = export_key(*d.client, "another label");
      CO_ASSERT(other.has_value());
      EXPECT_NE(*other, *key_c);
      d.client->close(0, {});
      // The watch closes once the connection is gone.
      for (;;) {
        // A successful result only reports a new value, so the loop goes on until the watch
        // reports its end. The next name is dialled after this connection is gone.
        auto changed = co_await at_client->changed();
        if (!changed) break;
      }
    }
  }());
}

// All cases share one server and one client, so each refusal must also leave the endpoints able to
// take the next dial. The first case has the right name under the wrong root, the next two the
// right root with a wrong name, and the last fails on the verifier's word alone.
TEST_F(ServerCert, UntrustedOrMisnamedChainsAreRefused) {
  Endpoint server = bind(1, true);
  const SocketAddr server_addr = local_;
  Endpoint client = bind(2, false);
  struct Case {
    const char* what;
    std::string name;
    pemu_base::CaTlsConfig trust;
  };
  std::vector<Case> cases = {
      {"another CA", "127.0.0.1", pemu_base::CaTlsConfig::only_roots({other_ca_.cert_der})},
      {"a name the chain is not for", "other.test", trust()},
      {"an address the chain is not for", "127.0.0.2", trust()},
      {"a verifier that refuses", "127.0.0.1",
       pemu_base::CaTlsConfig::custom_verifier(
           [](std::span<const pemu_base::DerCertificate>, std::string_view) -> std::expected<void, std::string> {
             return std::unexpected("no");
           })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rt_->block_on([&]() -> asio::awaitable<void> {
      Dialled d = co_await dial(client, server, server_addr, c.name, c.trust);
      EXPECT_FALSE(d.client.has_value());
      // Follows from the client's failure, since dial then leaves the server's side unset.
      EXPECT_FALSE(d.server.has_value());
    }());
  }
}

TEST_F(ServerCert, VerifierSeesTheChainAndTheName) {
  Endpoint server = bind(1, true);
  const SocketAddr server_addr = local_;
  Endpoint client = bind(2, false);
  // Shared with the callback, which keeps its own reference. It is read only after block_on
  // returns, when the handshake that called the verifier is over.
  auto seen = std::make_shared<std::pair<std::size_t, std::string>>();
  auto trust = pemu_base::CaTlsConfig::custom_verifier(
      [seen](std::span<const pemu_base::DerCertificate> chain, std::string_view name) -> std::expected<void, std::string> {
        seen->first = chain.size();
        seen->second = std::string(name);
        // Accepts without consulting any root: the test CA is not passed to this dial, yet it must
        // succeed.
        return {};
      });
  rt_->block_on([&]() -> asio::awaitable<void> {
    Dialled d = co_await dial(client, server, server_addr, "relay.test", trust);
    EXPECT_TRUE(d.client.has_value());
  }());
  EXPECT_EQ(seen->first, 2u);  // the leaf and the CA
  EXPECT_EQ(seen->second, "relay.test");
}

// One connection's certificate check, however long, holds up neither another dial's handshake on the same
// endpoint nor the endpoint itself: the check waits (within a bound) for the other handshake to complete.
TEST_F(ServerCert, ACheckInProgressHoldsUpNoOtherHandshake) {
  // Two servers but a single client endpoint, since the client is where the check runs and where a
  // stall would show.
  Endpoint slow_server = bind(1, true);
  const SocketAddr slow_addr = local_;
  Endpoint server = bind(3, true);
  const SocketAddr server_addr = local_;
  Endpoint client = bind(2, false);
  // Orders the two dials: entered tells the test that the check has begun, and other_done tells
  // the check that the second dial has finished.
  struct Gate {
    std::promise<void> entered;
    std::promise<void> other_done;
    bool other_done_first = false;
  };
  auto gate = std::make_shared<Gate>();
  // A shared future can be copied along with the callback; a plain one can only be moved.
  auto other_done = gate->other_done.get_future().share();
  auto check = [gate, other_done](std::span<const pemu_base::DerCertificate>,
                                  std::string_view) -> std::expected<void, std::string> {
    // A promise can be set once and throws on a second attempt, so only one dial may use this
    // verifier.
    gate->entered.set_value();
    // If the second handshake were held up by this check, the wait would time out, false would be
    // recorded and the check would still succeed. The test then fails on its last expectation
    // instead of deadlocking.
    gate->other_done_first = other_done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    return {};
  };
  auto slow_trust = pemu_base::CaTlsConfig::custom_verifier(check);
  auto entered = gate->entered.get_future();
  auto slow = rt_->spawn(dial(client, slow_server, slow_addr, "127.0.0.1", slow_trust));
  // Without this wait the second dial could finish before the check began, and the test would
  // prove nothing.
  entered.wait();
  // While that check runs: a whole handshake, a stream and a byte back through the same client endpoint.
  rt_->block_on([&]() -> asio::awaitable<void> {
    Dialled d = co_await dial(client, server, server_addr, "relay.test", trust());
    CO_ASSERT(d.client.has_value());
    CO_ASSERT(d.server.has_value());
    auto bi = co_await d.client->open_bi();
    CO_ASSERT(bi.has_value());
    CO_ASSERT((co_await bi->send.write_all(cert_bytes("x"))).has_value());
    auto peer = co_await d.server->accept_bi();
    CO_ASSERT(peer.has_value());
    std::array<std::uint8_t, 1> got{};
    CO_ASSERT((co_await peer->recv.read_exact(got)).has_value());
    CO_ASSERT((co_await peer->send.write_all(got)).has_value());
    CO_ASSERT((co_await bi->recv.read_exact(got)).has_value());
  }());
  // Reached even if an assertion ended the coroutine above, so the check is released without
  // sitting out its 20 seconds.
  gate->other_done.set_value();
  auto slow_result = rt_->block_on(std::move(slow).join());
  // This asks whether the spawned task finished; the next expectation asks whether its connection
  // was made.
  ASSERT_TRUE(slow_result.has_value());
  EXPECT_TRUE(slow_result->client.has_value());
  // Read after the join, so it cannot race with the check's write.
  EXPECT_TRUE(gate->other_done_first);
}

// Handshakes to several certificate servers at once from one endpoint, while their connections are asked what
// they know: each completes with its own server (run under the thread sanitizer).
TEST_F(ServerCert, ManyHandshakesAtOnce) {
  constexpr int kServers = 4;
  constexpr int kRounds = 5;
  std::vector<Endpoint> servers;
  std::vector<SocketAddr> addrs;
  for (int i = 0; i < kServers; ++i) {
    // Keys 10 to 13, distinct from one another and from the client's 2.
    servers.push_back(bind(static_cast<std::uint8_t>(10 + i), true));
    addrs.push_back(local_);
  }
  Endpoint client = bind(2, false);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<base::async::JoinHandle<Dialled>> dials;
    for (int i = 0; i < kServers; ++i) {
      // All four dials of a round are started before any is joined, so their handshakes can
      // overlap. Each server gets one dial per round, so the accept inside a dial cannot take
      // another dial's attempt.
      dials.push_back(rt_->spawn(dial(client, servers[i], addrs[i], "127.0.0.1", trust())));
    }
    for (auto& h : dials) {
      auto d = rt_->block_on(std::move(h).join());
      ASSERT_TRUE(d.has_value());
      ASSERT_TRUE(d->client.has_value()) << d->client.error().message();
      EXPECT_EQ(d->client->alpn(), cert_bytes("/test-cert/0"));
      // Asked while later dials of the same round may still be in their handshakes.
      EXPECT_TRUE(smoothed_rtt(*d->client).has_value());
      d->client->close(0, {});
    }
  }
}

// The errors come straight from the call, with no coroutine to wait for. No server is bound for
// this test, so none of the results depends on a peer's answer.
TEST_F(ServerCert, BadNamesAndEmptyTrustFailAtOnce) {
  Endpoint client = bind(2, false);
  const SocketAddr to = ipv4_addr(127, 0, 0, 1, 9);
  EXPECT_EQ(client.connect_to_server(to, "", cert_alpns(), trust()).error().kind(), ConnectError::InvalidServerName);
  EXPECT_EQ(client.connect_to_server(to, "a b", cert_alpns(), trust()).error().kind(),
            ConnectError::InvalidServerName);
  // The name is valid here, which leaves the empty root list as the cause of the failure.
  EXPECT_EQ(client.connect_to_server(to, "relay.test", cert_alpns(), pemu_base::CaTlsConfig::only_roots({})).error().kind(),
            ConnectError::NoDefaultClientConfig);
}

}  // namespace
}  // namespace pemu::quic::net
