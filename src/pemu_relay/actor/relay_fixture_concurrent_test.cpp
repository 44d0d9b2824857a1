// Two relay transports with the real relay client, through the test relay on loopback: datagrams both ways, and
// after the relay restarts, the home relay's actor reconnects and datagrams flow again.
#include "pemu_relay/actor/relay_transport.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "base/testing/eventually.hpp"
#include "fixture_relay.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_relay/client/builder.hpp"
#include "pemu_relay/testing/keys.hpp"

namespace pemu::relay::actor {
namespace {

using namespace std::chrono_literals;

const fixture_relay::RelayIdentity& rf_identity() {
  static const auto id = fixture_relay::create_identity({"127.0.0.1"}).value();
  return id;
}

std::unique_ptr<fixture_relay::Server> rf_relay(std::uint16_t port) {
  fixture_relay::Options o;
  o.tls = rf_identity();
  o.port = port;
  for (int i = 0;; ++i) {
    auto s = fixture_relay::Server::start(o);
    if (s || i == 50) return std::move(s).value();
    std::this_thread::sleep_for(100ms);  // the old listener's port may take a moment to come free
  }
}

struct RfEnd {
  std::unique_ptr<RelayTransport> transport;
  EndpointIdBytes id;
};

RfEnd rf_end(base::async::Runtime& rt, const pemu_base::RelayUrl& url, std::uint8_t key) {
  auto builder = std::make_shared<client::ClientBuilder>(
      url, relay::testing::signing_key(key),
      pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).build());
  builder->tls_client_config(
      client::TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({rf_identity().ca.cert_der})).value());
  RelayActorConfig config;
  config.clock = &base::async::steady_clock();
  config.make_dialer = [builder](const pemu_base::RelayUrl&) { return client_dialer(builder); };
  const auto id = relay::testing::endpoint_id(key);
  return RfEnd{std::make_unique<RelayTransport>(config, base::async::CancellationToken(), rt.handle(), id), id};
}

bool rf_connected(const RelayTransport& t) {
  for (int i = 0; i < 20000; ++i) {
    auto v = t.home_relay().get();
    if (v && v->state.kind() == RelayConnectionState::Kind::Connected) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The next datagram received, or nothing after 20 s.
asio::awaitable<std::optional<std::pair<RelaySource, std::size_t>>> rf_recv_one(RelayRecvSide& side) {
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(1500));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<RecvMeta> metas(4);
  std::vector<std::optional<RelaySource>> srcs(4);
  for (int tries = 0; tries < 1000; ++tries) {
    auto n = side.poll_recv(std::span<const std::span<std::uint8_t>>(bufs), metas, srcs);
    if (!n) co_return std::nullopt;
    if (*n > 0) co_return std::pair{*srcs[0], metas[0].len};
    auto ready = side.recv_ready();
    auto bounded = base::async::timeout(base::async::steady_clock(), 20s, std::move(ready));
    auto r = co_await std::move(bounded);
    if (!r) co_return std::nullopt;
  }
  co_return std::nullopt;
}

// Sends one datagram from `from` to `to` until `to` receives one (the relay forwards only to connected clients,
// and the first may go out before the peer is there).
bool rf_exchange(base::async::Runtime& rt, RfEnd& from, RfEnd& to, const pemu_base::RelayUrl& url) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto sender = from.transport->sender();
    const bool queued = rt.block_on(sender.send(
        RelaySendItem{to.id, url, Datagrams{SharedBytes(std::vector<std::uint8_t>(1200, 0x42)), 0, Ecn::None}}));
    if (!queued) return false;
    auto got = rt.block_on(rf_recv_one(to.transport->recv()));
    if (got) {
      EXPECT_EQ(got->first.url, url);
      EXPECT_EQ(got->first.endpoint_id, from.id);
      EXPECT_EQ(got->second, 1200u);
      return true;
    }
  }
  return false;
}

TEST(RelayThroughFixture, DatagramsBothWaysAndAgainAfterTheRelayRestarts) {
  auto rt = base::async::testing::make_runtime(2);
  auto relay = rf_relay(0);
  const std::uint16_t port = relay->port();
  const auto url = pemu_base::RelayUrl::parse(relay->relay_url("127.0.0.1")).value();
  RfEnd a = rf_end(*rt, url, 31);
  RfEnd b = rf_end(*rt, url, 32);
  a.transport->network_change_sender().on_network_change(url);
  b.transport->network_change_sender().on_network_change(url);
  ASSERT_TRUE(rf_connected(*a.transport));
  ASSERT_TRUE(rf_connected(*b.transport));
  ASSERT_TRUE(rf_exchange(*rt, a, b, url));
  ASSERT_TRUE(rf_exchange(*rt, b, a, url));
  EXPECT_GE(relay->counters().datagrams_forwarded, 2u);

  // The relay goes away and comes back on the same port: the home relay's actors dial again on their backoff.
  relay.reset();
  for (int i = 0; i < 20000; ++i) {
    auto v = a.transport->home_relay().get();
    if (v && v->state.kind() != RelayConnectionState::Kind::Connected) break;
    std::this_thread::sleep_for(1ms);
  }
  relay = rf_relay(port);
  ASSERT_TRUE(rf_connected(*a.transport));
  ASSERT_TRUE(rf_connected(*b.transport));
  ASSERT_TRUE(rf_exchange(*rt, a, b, url));
  ASSERT_TRUE(rf_exchange(*rt, b, a, url));
  EXPECT_GE(relay->counters().datagrams_forwarded, 2u);
  // Each new connection pings at once; a ping may still be on its way when the datagrams have gone both ways (the
  // actor sends whichever it takes first).
  EXPECT_TRUE(base::testing::eventually([&] { return relay->counters().relay_pings >= 2; }))
      << "pings counted: " << relay->counters().relay_pings;
  EXPECT_EQ(a.transport->metrics()->relay_conns_success.load(), 2u);
  a.transport.reset();
  b.transport.reset();
  rt->shutdown();
}

}  // namespace
}  // namespace pemu::relay::actor
