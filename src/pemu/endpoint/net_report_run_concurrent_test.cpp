// The endpoint's network reports against the test relay and its address-discovery service on loopback: the
// socket actor's first re-probe runs a real report through the endpoint's own QUIC endpoint, whose observed
// address becomes a direct address, and whose preferred relay becomes the home relay without anyone choosing it.
#include "pemu/endpoint/builder.hpp"
#include "pemu/testing/endpoint_support.hpp"

#include "fixture_relay.hpp"
#include "qad_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace pemu {
namespace {

using namespace test_support;

TEST_F(EndpointFixture, TheFirstReProbeRunsAReportWhoseAddressAndRelayTheEndpointTakes) {
  auto identity = fixture_relay::create_identity({"127.0.0.1"});
  ASSERT_TRUE(identity) << identity.error();
  auto relay = fixture_relay::Server::start(fixture_relay::Options{.tls = *identity});
  ASSERT_TRUE(relay) << relay.error();
  // The service reports an address of its choosing, which nothing else could have given the endpoint.
  const auto observed = pemu_base::SocketAddr::v4_of({203, 0, 113, 9}, 4567);
  auto qad = fixture_relay::QadServer::start({.identity = *identity, .script = {.fake_addr = observed}});
  ASSERT_TRUE(qad) << qad.error();
  const auto url = pemu_base::RelayUrl::parse((*relay)->relay_url("127.0.0.1")).value();
  const relay::RelayMap map({relay::RelayConfig{url, relay::RelayQuicConfig{(*qad)->port()}, std::nullopt}});

  Endpoint ep = bind(95, [&](Builder b) {
    return std::move(b)
        .relay_mode(RelayMode::custom(map))
        .ca_tls_config(pemu_base::CaTlsConfig::only_roots({identity->ca.cert_der}));
  });
  EXPECT_EQ(ep.net_report_probes(), (Endpoint::NetReportProbes{true, false, true}));
  auto has_observed = [&] {
    const auto ips = ep.addr().ip_addrs();
    return std::find(ips.begin(), ips.end(), observed) != ips.end();
  };
  auto has_home = [&] {
    const auto urls = ep.addr().relay_urls();
    return std::find(urls.begin(), urls.end(), url) != urls.end();
  };
  for (int i = 0; i < 30000 && !(has_observed() && has_home()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(has_observed());
  EXPECT_TRUE(has_home());
  EXPECT_GE((*qad)->counters().records, 1u);
  close(ep);
  EXPECT_EQ(ep.live_tasks(), 0u);
}

}  // namespace
}  // namespace pemu
