// Endpoints with a relay transport: the home relay chosen by a network change shows in addr() and watch_addr(),
// two endpoints that know each other only by relay URL connect through the test relay, the accepting side sees
// the dialler as Relay {url, endpoint id}, and after the relay restarts they connect through it again; with hole
// punching they move onto a direct path punched through it.
#include "base/testing/eventually.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"

#include "fixture_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace pemu {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

const fixture_relay::RelayIdentity& re_identity() {
  static const auto id = fixture_relay::create_identity({"127.0.0.1"}).value();
  return id;
}

std::unique_ptr<fixture_relay::Server> re_relay(std::uint16_t port) {
  fixture_relay::Options o;
  o.tls = re_identity();
  o.port = port;
  for (int i = 0;; ++i) {
    auto s = fixture_relay::Server::start(o);
    if (s || i == 50) return std::move(s).value();
    std::this_thread::sleep_for(100ms);  // the old listener's port may take a moment to come free
  }
}

std::function<Builder(Builder)> re_with_relay(const pemu_base::RelayUrl& url) {
  return [url](Builder b) {
    return std::move(b)
        .relay_mode(RelayMode::custom(relay::RelayMap({relay::RelayConfig{url, std::nullopt, std::nullopt}})))
        .ca_tls_config(pemu_base::CaTlsConfig::only_roots({re_identity().ca.cert_der}));
  };
}

// The same, with hole punching off: the connections' traffic stays on the relay.
std::function<Builder(Builder)> re_relay_only(const pemu_base::RelayUrl& url) {
  return [with = re_with_relay(url)](Builder b) {
    quic::TransportSettings t;
    t.nat_traversal = false;
    return with(std::move(b)).transport_config(t);
  };
}

bool re_home_chosen(const Endpoint& ep, const pemu_base::RelayUrl& url) {
  for (int i = 0; i < 20000; ++i) {
    const auto urls = ep.addr().relay_urls();
    if (std::find(urls.begin(), urls.end(), url) != urls.end()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(EndpointFixture, AHomeRelayJoinsTheAddressAndItsWatcher) {
  auto relay = re_relay(0);
  const auto url = pemu_base::RelayUrl::parse(relay->relay_url("127.0.0.1")).value();
  // No network report runs: the home relay is the one relay_network_change chooses, not the report's.
  Endpoint ep = bind(70, [with = re_with_relay(url)](Builder b) { return with(std::move(b)).network_reports(false); });
  EXPECT_TRUE(ep.addr().relay_urls().empty());
  auto watcher = ep.watch_addr();
  ep.relay_network_change(url);
  const auto seen = rt->block_on(watcher.updated());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->relay_urls(), std::vector<pemu_base::RelayUrl>{url});
  EXPECT_EQ(ep.addr().relay_urls(), std::vector<pemu_base::RelayUrl>{url});
  EXPECT_EQ(seen->ip_addrs(), ep.addr().ip_addrs());
  close(ep);
}

TEST_F(EndpointFixture, WithoutARelayModeThereIsNoRelayAddress) {
  Endpoint ep = bind(71);
  ep.relay_network_change(pemu_base::RelayUrl::parse("https://127.0.0.1:9/").value());  // nothing to tell
  EXPECT_TRUE(ep.addr().relay_urls().empty());
  close(ep);
}

TEST_F(EndpointFixture, EndpointsKnownOnlyByRelayUrlConnectThroughTheRelayAndAgainAfterItRestarts) {
  auto relay = re_relay(0);
  const std::uint16_t port = relay->port();
  const auto url = pemu_base::RelayUrl::parse(relay->relay_url("127.0.0.1")).value();
  // Punching off: on loopback it would move the echo off the relay and give the dialler the server's direct address
  // for the second dial, and this test is about the relay carrying connections (punching through it: the next test).
  Endpoint server = bind(72, re_relay_only(url));
  Endpoint client = bind(73, re_relay_only(url));
  server.relay_network_change(url);
  client.relay_network_change(url);
  ASSERT_TRUE(re_home_chosen(server, url));
  ASSERT_TRUE(re_home_chosen(client, url));
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  testing::LogCapture logs({"pemu::_events::conn::incoming"});

  // The ticket carries no direct address: only the relay.
  const auto ticket = pemu_base::EndpointAddr(server.id()).with_relay_url(url);
  auto echoed = rt->block_on(echo_once(client, ticket, "echo/1", 7));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(*echoed, 7);
  const auto via = relay->counters();
  EXPECT_GT(via.datagrams_forwarded, 4u);
  // The accepting side saw the dialler as a relay address: the relay URL and the dialler's id.
  const std::string expected = pemu_base::Addr(pemu_base::RelayAddr{url, client.id()}).debug();
  EXPECT_GE(logs.count(expected, spdlog::level::debug), 1u) << expected;

  // The relay goes away and comes back on the same port: both home relay actors dial again, and a new
  // connection goes through.
  relay.reset();
  relay = re_relay(port);
  for (int attempt = 0; attempt < 20; ++attempt) {
    echoed = rt->block_on(echo_once(client, ticket, "echo/1", 8));
    if (echoed) break;
  }
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(*echoed, 8);
  EXPECT_GT(relay->counters().datagrams_forwarded, 4u);
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

// Hole punching on (the default): endpoints that know each other only by relay URL connect through the relay,
// advertise their direct addresses over it and punch; the direct pair is proven and selected on both sides, and the
// connection's streams go on over it.
TEST_F(EndpointFixture, EndpointsKnownOnlyByRelayUrlPunchADirectPathAndMoveOntoIt) {
  auto relay = re_relay(0);
  const auto url = pemu_base::RelayUrl::parse(relay->relay_url("127.0.0.1")).value();
  Endpoint server = bind(76, re_with_relay(url));
  Endpoint client = bind(77, re_with_relay(url));
  server.relay_network_change(url);
  client.relay_network_change(url);
  ASSERT_TRUE(re_home_chosen(server, url));
  ASSERT_TRUE(re_home_chosen(client, url));
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  testing::LogCapture logs({"pemu::_events::conn::incoming", "pemu::_events::qnt::init"});

  const auto ticket = pemu_base::EndpointAddr(server.id()).with_relay_url(url);
  auto conn = rt->block_on(
      [](Endpoint ep, pemu_base::EndpointAddr to) -> asio::awaitable<std::expected<Connection, ConnectError>> {
        co_return co_await ep.connect(std::move(to), quic::alpn_bytes("echo/1"));
      }(client, ticket));
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  // The handshake came through the relay.
  const std::string via_relay = pemu_base::Addr(pemu_base::RelayAddr{url, client.id()}).debug();
  EXPECT_GE(logs.count(via_relay, spdlog::level::debug), 1u) << via_relay;

  // Each side selects the other's own socket address, proven by a punched pair.
  const auto reached = [](const Endpoint& from, const Endpoint& to) {
    const auto p = from.selected_path(to.id());
    const auto own = to.addr().ip_addrs();
    return p && std::find(own.begin(), own.end(), *p) != own.end();
  };
  EXPECT_TRUE(base::testing::eventually([&] { return reached(client, server); }))
      << (client.selected_path(server.id()) ? client.selected_path(server.id())->to_string() : "none");
  EXPECT_TRUE(base::testing::eventually([&] { return reached(server, client); }))
      << (server.selected_path(client.id()) ? server.selected_path(client.id())->to_string() : "none");
  EXPECT_GE(logs.count("remote=" + std::string(server.id().fmt_short().view()), spdlog::level::debug), 1u);

  // A stream after the move.
  auto echoed = rt->block_on([](Connection c) -> asio::awaitable<std::expected<std::uint8_t, std::string>> {
    auto s = co_await c.open_bi();
    if (!s) co_return std::unexpected(s.error().to_string());
    const std::uint8_t b = 9;
    auto w = co_await s->send.write_all(std::span(&b, 1));
    if (!w) co_return std::unexpected(w.error().to_string());
    (void)s->send.finish();
    std::uint8_t back = 0;
    auto r = co_await s->recv.read_exact(std::span(&back, 1));
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return back;
  }(*conn));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(*echoed, 9);
  conn->close(0, {});
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

TEST_F(EndpointFixture, APlaintextRelayCarriesTheConnectionWithTheTestOptIn) {
  fixture_relay::Options o;  // no TLS identity: plain HTTP and WebSocket
  auto relay = fixture_relay::Server::start(o).value();
  const auto url = pemu_base::RelayUrl::parse(relay->relay_url("127.0.0.1")).value();
  ASSERT_EQ(url.to_string().substr(0, 7), "http://");
  auto plaintext = [url](Builder b) {
    return std::move(b)
        .relay_mode(RelayMode::custom(relay::RelayMap({relay::RelayConfig{url, std::nullopt, std::nullopt}})))
        .relay_allow_plaintext_for_tests(true);
  };
  Endpoint server = bind(74, plaintext);
  Endpoint client = bind(75, plaintext);
  server.relay_network_change(url);
  client.relay_network_change(url);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  auto echoed = rt->block_on(echo_once(client, pemu_base::EndpointAddr(server.id()).with_relay_url(url), "echo/1", 3));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(*echoed, 3);
  EXPECT_GE(relay->counters().upgrades, 2u);
  EXPECT_GT(relay->counters().datagrams_forwarded, 0u);
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

}  // namespace
}  // namespace pemu
