// The report generator and the report client against the test relay (HTTPS latency probes) and its
// address-discovery service on loopback; the generator's timers on a manual clock where its limits are shown.
#include "pemu/net_report/client.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "fixture_relay.hpp"
#include "pemu/quic/net/adapter.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/static_dns.hpp"
#include "qad_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pemu::net_report {
namespace {

// Members are destroyed in reverse order, so the runtime, declared first, outlives the servers and
// the endpoint that follow it.
struct ReportRunTest : ::testing::Test {
  void SetUp() override {
    // One certificate identity covers both host names, and both resolve to loopback, so a single
    // server can stand for two relays with different URLs.
    auto id = fixture_relay::create_identity({"127.0.0.1", "relay.test", "other.test"});
    ASSERT_TRUE(id) << id.error();
    identity = *id;
    for (const char* n : {"relay.test", "other.test"}) table->names[n] = {pemu::testing::loopback_v4()};
  }
  void TearDown() override {
    if (endpoint) endpoint.close(0, {});
  }

  void start_relay(fixture_relay::Script script = {}) {
    auto s = fixture_relay::Server::start(fixture_relay::Options{.tls = identity, .script = std::move(script)});
    ASSERT_TRUE(s) << s.error();
    relay = std::move(*s);
  }
  void start_qad() {
    auto s = fixture_relay::QadServer::start({.identity = identity});
    ASSERT_TRUE(s) << s.error();
    qad = std::move(*s);
  }
  pemu_base::CaTlsConfig trust() const { return pemu_base::CaTlsConfig::only_roots({identity.ca.cert_der}); }
  // Needs start_relay() to have run, since it reads the relay's port. The address-discovery port
  // is included only if start_qad() ran before this call; a config built earlier would lack it.
  relay::RelayConfig relay_config(const char* host) const {
    return {*pemu_base::RelayUrl::parse("https://" + std::string(host) + ":" + std::to_string(relay->port()) + "/"),
            qad ? std::optional(relay::RelayQuicConfig{qad->port()}) : std::nullopt,
            {}};
  }
  // Exercises the generator alone: HTTPS probes only, IPv4 only, no proxy and no QUIC client.
  // `last` steers the plan: a report with latencies makes the run incremental, none makes it full.
  ReportGenParams params(relay::RelayMap map, std::optional<Report> last, bool captive) {
    return ReportGenParams{std::move(last),
                           std::move(map),
                           ProbeKinds{Probe::Https},
                           captive,
                           IfStateDetails{true, false},
                           base::async::CancellationToken(),
                           SocketState{std::nullopt, pemu::testing::static_dns(table), std::nullopt},
                           trust()};
  }
  // Every message until the generator's queue closes.
  std::vector<ProbeFinished> drain(base::async::Receiver<ProbeFinished>& rx) {
    // The lambda captures by reference, which is fine because block_on returns only when the
    // coroutine has finished. If the generator never closed its queue, this would hang rather than
    // fail.
    return rt->block_on([&]() -> asio::awaitable<std::vector<ProbeFinished>> {
      std::vector<ProbeFinished> out;
      for (;;) {
        auto m = co_await rx.recv();
        if (!m) break;
        out.push_back(std::move(*m));
      }
      co_return out;
    }());
  }
  // Port 0 lets the system pick a free port. The checks are EXPECT because gtest's ASSERT needs a
  // function returning void. The endpoint is also kept in the fixture so that TearDown closes it.
  quic::Endpoint bind_client() {
    auto socket = quic::bind_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
    EXPECT_TRUE(socket);
    quic::net::EndpointConfig config;
    config.key = base::crypto::ed25519::Seed(std::array<std::uint8_t, 32>{9});
    auto ep = quic::net::bind_endpoint(rt->handle(), std::move(*socket), std::move(config), {});
    EXPECT_TRUE(ep);
    endpoint = *ep;
    return endpoint;
  }

  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  fixture_relay::RelayIdentity identity;
  std::shared_ptr<pemu::testing::StaticDnsTable> table = std::make_shared<pemu::testing::StaticDnsTable>();
  std::unique_ptr<fixture_relay::Server> relay;
  std::unique_ptr<fixture_relay::QadServer> qad;
  quic::Endpoint endpoint;
};

// Without `error` counts the probes that succeeded, with it the failures of that kind. Captive
// portal messages are never counted, so the result can be smaller than msgs.size().
std::size_t count_regular(const std::vector<ProbeFinished>& msgs, std::optional<ProbesErrorKind> error = {}) {
  std::size_t n = 0;
  for (const auto& m : msgs) {
    auto* r = std::get_if<ProbeFinished::Regular>(&m.msg);
    if (!r) continue;
    if (!error) {
      n += std::holds_alternative<ProbeReport>(r->outcome);
    } else if (auto* e = std::get_if<ProbesError>(&r->outcome)) {
      n += e->kind() == *error;
    }
  }
  return n;
}

// The latency known for the only relay leaves the plan empty, and no portal check runs although it
// is asked for. The manual clock is never advanced, so the queue must close without any timer
// firing.
TEST_F(ReportRunTest, AnIncrementalRunWithLatenciesStartsNoTask) {
  start_relay();
  pemu::testing::LogCapture logs({"pemu::net_report::reportgen"});
  Report last;
  last.relay_latency.https[relay_config("relay.test").url] = std::chrono::milliseconds(5);
  base::async::ManualClock clock;
  auto [gen, rx] = ReportGen::start(rt->handle(), clock, params(relay::RelayMap({relay_config("relay.test")}), last, true));
  EXPECT_TRUE(drain(rx).empty());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[0].text.find("reportgen actor starting"), std::string::npos);
  EXPECT_NE(records[1].text.find("local interface details"), std::string::npos);
  EXPECT_NE(records[2].text.find("probe plan"), std::string::npos);
  EXPECT_NE(records[2].text.find("ProbePlan {\n}\n"), std::string::npos);
  EXPECT_NE(records[3].text.find("reportgen actor finished"), std::string::npos);
}

// Two relays with three HTTPS probes each give 6 regular messages, and the portal check adds the
// seventh. The relay's ping counter stays at 6, so the portal check doesn't count as a ping.
TEST_F(ReportRunTest, AFullRunWithTwoRelaysStartsSixProbesAndThePortalCheck) {
  start_relay();
  pemu::testing::LogCapture logs({"pemu::net_report::reportgen"});
  auto [gen, rx] = ReportGen::start(
      rt->handle(), base::async::steady_clock(),
      params(relay::RelayMap({relay_config("relay.test"), relay_config("other.test")}), std::nullopt, true));
  const auto msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(count_regular(msgs), 6u);
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const ProbeFinished& m) { return std::holds_alternative<ProbeFinished::CaptivePortal>(m.msg); }),
            1);
  EXPECT_EQ(logs.count("all regular probes done"), 1u);
  EXPECT_EQ(relay->counters().http_pings, 6u);
}

TEST_F(ReportRunTest, ASilentRelaysProbesTimeOutAtThreeSeconds) {
  fixture_relay::Script script;
  // The relay takes the request but doesn't answer, so the probes can end only through their time
  // limit.
  script.stall = fixture_relay::Script::Stall::AfterRequest;
  start_relay(script);
  base::async::ManualClock clock;
  auto [gen, rx] = ReportGen::start(rt->handle(), clock,
                                    params(relay::RelayMap({relay_config("relay.test")}), std::nullopt, false));
  // The generator's limit, three probe limits and three start delays.
  clock.wait_for_sleepers(7);
  // Runs out the three start delays, which leaves 4 of the 7 sleepers: the generator's limit and
  // the three probe limits. Waiting for the sleepers before each advance matters, as a timer set
  // after it would count from the later time.
  clock.advance(std::chrono::milliseconds(400));
  // The requests now hang at the relay; nothing ends before the probes' limit.
  clock.wait_for_sleepers(4);
  EXPECT_TRUE(rx.is_empty());
  // 400 + 2600 = 3000 ms. The probe limits were already set at time 0, so they include the start
  // delays, and all three probes end here together.
  clock.advance(std::chrono::milliseconds(2600));
  const auto msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(count_regular(msgs, ProbesErrorKind::Timeout), 3u);
}

// Covers two runs of one client. The address service is started before the relay configs are
// built, so both carry its port, and only the IPv4 family is enabled.
TEST_F(ReportRunTest, AFullReportHasAddressesLatenciesAndAPreferredRelay) {
  start_qad();
  start_relay();
  auto ep = bind_client();
  Client client(rt->handle(), base::async::steady_clock(), pemu::testing::static_dns(table),
                relay::RelayMap({relay_config("relay.test"), relay_config("other.test")}),
                Options{.tls_config = trust(), .captive_portal_check = false}.with_quic_config(
                    QuicConfig{ep, trust(), true, false}),
                nullptr);
  const Report r = rt->block_on(client.get_report(IfStateDetails{true, false}, false, base::async::CancellationToken()));
  EXPECT_TRUE(r.udp_v4);
  ASSERT_TRUE(r.global_v4);
  EXPECT_EQ(r.global_v4->ip[0], 127);
  // Both relays saw the same public address, so the mapping is known not to vary; the value is set
  // to false rather than left empty.
  EXPECT_EQ(r.mapping_varies_by_dest_ipv4, false);
  // With two relays the address stage wants min(2, 3) = 2 reports, one latency for each relay URL.
  EXPECT_EQ(r.relay_latency.ipv4.size(), 2u);
  EXPECT_TRUE(r.preferred_relay.has_value());
  ASSERT_TRUE(client.reports().last);
  EXPECT_EQ(*client.reports().last, r);
  EXPECT_TRUE(client.qad().conns.v4);
  // The next run is incremental and reuses the kept connection.
  const auto attempts = qad->counters().attempts;
  // `attempts` was read between the runs, so an equal count afterwards proves that no new
  // connection was tried. IPv4 is still reported, this time over the kept connection.
  const Report again =
      rt->block_on(client.get_report(IfStateDetails{true, false}, false, base::async::CancellationToken()));
  EXPECT_EQ(qad->counters().attempts, attempts);
  EXPECT_TRUE(again.udp_v4);
}

// With no relays, zero reports are enough, so the run stops before the merge loop. The message
// must appear exactly once, and no preferred relay can be chosen.
TEST_F(ReportRunTest, AnEmptyRelayMapEndsRightAfterTheAddressStage) {
  pemu::testing::LogCapture logs({"pemu::net_report"});
  Client client(rt->handle(), base::async::steady_clock(), pemu::testing::static_dns(table), relay::RelayMap::empty(),
                Options{.tls_config = trust()}, nullptr);
  const Report r = rt->block_on(client.get_report(IfStateDetails{true, true}, false, base::async::CancellationToken()));
  EXPECT_FALSE(r.preferred_relay);
  EXPECT_EQ(logs.count("have enough probe reports, aborting further probes"), 1u);
}

// The cancellation may land before, during or after the run, so the checks hold for any timing:
// the run returns, and the history holds the very report it returned.
TEST_F(ReportRunTest, ARunRacingItsCancellationEndsAndStoresItsReport) {
  start_qad();
  start_relay();
  auto ep = bind_client();
  Client client(rt->handle(), base::async::steady_clock(), pemu::testing::static_dns(table),
                relay::RelayMap({relay_config("relay.test"), relay_config("other.test")}),
                Options{.tls_config = trust()}.with_quic_config(QuicConfig{ep, trust(), true, false}), nullptr);
  for (int i = 0; i < 3; ++i) {
    // A new token for each round, because a cancelled one stays cancelled. The thread holds its
    // own copy, which refers to the same state.
    base::async::CancellationToken token;
    std::thread canceller([token] { token.cancel(); });
    const Report r = rt->block_on(client.get_report(IfStateDetails{true, false}, true, token));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would terminate the program.
    canceller.join();
    ASSERT_TRUE(client.reports().last);
    EXPECT_EQ(*client.reports().last, r);
  }
}

}  // namespace
}  // namespace pemu::net_report
