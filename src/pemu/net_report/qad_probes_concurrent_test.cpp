// The address-discovery stage against the test relay's address-discovery service on loopback: reported
// addresses, kept connections reused and replaced, the relay limit, the early end, the client's stream limits,
// trust, records that are no record, and a probe that throws.
#include "pemu/net_report/qad_probes.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "pemu/quic/net/adapter.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/static_dns.hpp"
#include "qad_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pemu::net_report {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid literal with a port, and
// an IPv6 address needs its brackets.
pemu_base::SocketAddr stage_addr(const char* s) { return *pemu_base::SocketAddr::parse(s); }

// SetUp gives each test a fresh runtime, relay identity, loopback server and client endpoint. The
// test then sets the server's script if it needs one, calls make_stage to build the stage on top,
// and drives it with run. Counters and kept connections therefore start from zero in each test but
// add up over the runs within one.
struct QadStageTest : ::testing::Test {
  void SetUp() override {
    auto id = fixture_relay::create_identity({"127.0.0.1", "relay.test"});
    ASSERT_TRUE(id) << id.error();
    identity = *id;
    auto s = fixture_relay::QadServer::start({.identity = identity});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    auto socket = quic::bind_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
    ASSERT_TRUE(socket);
    quic::net::EndpointConfig config;
    config.key = base::crypto::ed25519::Seed(std::array<std::uint8_t, 32>{7});
    auto ep = quic::net::bind_endpoint(rt->handle(), std::move(*socket), std::move(config), {});
    ASSERT_TRUE(ep);
    endpoint = *ep;
  }
  void TearDown() override {
    // The stage goes first because it holds connections made on the endpoint; dropping it also
    // aborts their reader tasks through the abort-on-drop handles.
    stage.reset();
    endpoint.close(0, {});
  }

  // Relays https://127.0.0.1:<1..n>/ (distinct URLs), all served by the one address-discovery server.
  void make_stage(std::size_t relays, std::optional<pemu_base::CaTlsConfig> trust = {}) {
    std::vector<relay::RelayConfig> configs;
    for (std::size_t i = 1; i <= relays; ++i) {
      // The port in the URL only makes the relays distinct; the address-discovery port is the one
      // in RelayQuicConfig. All attempts thus land on one server, and its counters are sums over
      // the relays.
      configs.push_back({*pemu_base::RelayUrl::parse("https://127.0.0.1:" + std::to_string(i) + "/"),
                         relay::RelayQuicConfig{server->port()},
                         {}});
    }
    // The DNS table stays empty: the relay hosts are address literals, so there is no name to look
    // up.
    stage.emplace(QadStage{
        .probe = run_probe,
        .rt = rt->handle(),
        .clock = nullptr,
        .quic_client = QuicClient(endpoint, trust.value_or(pemu_base::CaTlsConfig::only_roots({identity.ca.cert_der}))),
        .relay_map = relay::RelayMap(std::move(configs)),
        .resolver = pemu::testing::static_dns(std::make_shared<pemu::testing::StaticDnsTable>()),
        .conns = {}});
  }

  // Blocks the test thread until the stage returns, with a fresh token that nobody cancels. A test
  // that must act while the stage is running has to spawn it instead, as the timeout test does.
  std::vector<ProbeReport> run(bool have_v4, bool have_v6, bool do_full, std::size_t enough) {
    return rt->block_on(spawn_qad_probes(*stage, have_v4, have_v6, do_full, base::async::CancellationToken(), enough));
  }

  // The condition has to come true through work on other threads, as this one only sleeps between
  // checks.
  template <class F>
  void wait_until(F f) {
    while (!f()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the endpoint
  // and the stage, which were given its handle.
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  fixture_relay::RelayIdentity identity;
  std::unique_ptr<fixture_relay::QadServer> server;
  quic::Endpoint endpoint;
  std::optional<QadStage> stage;
};

// std::get throws when the report is of another kind, so this also checks that the report came
// from an IPv4 probe.
const QadProbeReport& v4_of(const ProbeReport& r) { return std::get<QadIpv4Report>(r).r; }

TEST_F(QadStageTest, AMappedAddressIsReportedAsIpv4AndTheConnectionIsKept) {
  // The mapped form has to be turned into plain IPv4 before it is reported. Report::update would
  // otherwise see an IPv6 address in an IPv4 report and leave it out of the address fields.
  server->set_script({.fake_addr = stage_addr("[::ffff:198.51.100.7]:5000")});
  make_stage(1);
  auto reports = run(true, false, true, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(v4_of(reports[0]).addr, stage_addr("198.51.100.7:5000"));
  EXPECT_GT(v4_of(reports[0]).latency.count(), 0);
  ASSERT_TRUE(stage->conns.v4);
  EXPECT_EQ(stage->conns.v4->first.to_string(), "https://127.0.0.1:1/");
  EXPECT_FALSE(stage->conns.v6);
}

TEST_F(QadStageTest, TheRealSourceIsReportedWithoutAScript) {
  make_stage(1);
  auto reports = run(true, false, true, 1);
  ASSERT_EQ(reports.size(), 1u);
  const auto local = endpoint ? v4_of(reports[0]).addr : pemu_base::SocketAddr{};
  EXPECT_EQ(local.ip[0], 127);
  EXPECT_FALSE(local.v6);
  EXPECT_NE(local.port, 0);
}

TEST_F(QadStageTest, KeptConnectionsAreReusedAndAClosedOneIsProbedAgain) {
  make_stage(1);
  ASSERT_EQ(run(true, false, true, 1).size(), 1u);
  EXPECT_EQ(server->counters().attempts, 1u);
  // An incremental run takes the kept connection's observation and starts no probe.
  auto again = run(true, false, false, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(server->counters().attempts, 1u);
  // The relay closes it: the next run forgets it and probes afresh.
  pemu::testing::LogCapture logs({"pemu::net_report"});
  server->close_all(0, "going away");
  // A handle of the test's own, because the next run replaces the stage's. The close must be
  // visible on the client side before that run starts, or the connection would still look usable
  // and no second attempt would follow.
  const quic::Connection kept = stage->conns.v4->second.conn;
  wait_until([&] { return kept.close_reason().has_value(); });
  auto third = run(true, false, false, 1);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(server->counters().attempts, 2u);
  EXPECT_EQ(logs.count("QAD v4 conn closed: "), 1u);
  ASSERT_TRUE(stage->conns.v4);
  EXPECT_FALSE(stage->conns.v4->second.conn.same_connection(kept));
}

TEST_F(QadStageTest, AFullRunClosesTheKeptConnectionFirst) {
  make_stage(1);
  ASSERT_EQ(run(true, false, true, 1).size(), 1u);
  const quic::Connection kept = stage->conns.v4->second.conn;
  // Only do_full differs from an incremental run here: with false, the kept connection would be
  // reused and the attempts would stay at 1.
  ASSERT_EQ(run(true, false, true, 1).size(), 1u);
  EXPECT_EQ(server->counters().attempts, 2u);
  auto why = kept.close_reason();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->kind(), quic::ConnectionError::LocallyClosed);
}

TEST_F(QadStageTest, TwoSuccessesKeepOneAndCloseTheOther) {
  make_stage(2);
  // Enough is set to 3 with only two relays, so the early end cannot cut in and both probes
  // finish.
  auto reports = run(true, false, true, 3);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(stage->conns.v4);
  // The kept connection is the first report's; the second went out with "finished".
  EXPECT_EQ(stage->conns.v4->first, v4_of(reports[0]).relay);
  // The relay learns of the close only when it arrives, so the count of open connections falls
  // from 2 to 1 some time after the stage has returned.
  wait_until([&] { return server->counters().open == 1; });
  EXPECT_FALSE(stage->conns.v4->second.conn.close_reason());
}

TEST_F(QadStageTest, OnlyTheFirstFiveRelaysAreProbed) {
  make_stage(6);
  // Enough is 10, more than the six relays could give, so it is kQadRelayLimit that holds the
  // reports at 5.
  auto reports = run(true, false, true, 10);
  EXPECT_EQ(reports.size(), 5u);
  EXPECT_EQ(server->counters().attempts, 5u);
}

TEST_F(QadStageTest, ThreeRelaysEndWithEnoughProbes) {
  pemu::testing::LogCapture logs({"pemu::net_report"});
  make_stage(3);
  auto reports = run(true, false, true, 2);
  // The third probe may or may not finish before the stage stops, so 2 and 3 reports are both
  // right; the log line is what proves the early end.
  EXPECT_GE(reports.size(), 2u);
  EXPECT_EQ(logs.count("enough probes: "), 1u);
}

TEST_F(QadStageTest, AStreamOpenedByTheRelayIsRefusedByTheLimits) {
  server->set_script({.open_stream = true});
  make_stage(1);
  ASSERT_EQ(run(true, false, true, 1).size(), 1u);
  stage->conns.clear();
  // The relay's open waited for stream credit that never came; it fails when the connection ends.
  wait_until([&] { return server->counters().server_streams_refused == 1; });
  EXPECT_EQ(server->counters().server_streams_refused, 1u);
}

TEST_F(QadStageTest, AWrongCaFailsTheProbe) {
  // The relay is up and answers, but its certificate comes from identity's CA while the client
  // trusts only this other one. The failure shows as a log line and an empty result, not as an
  // error from the stage.
  auto other = fixture_relay::TestCa::create("not the relay's CA");
  ASSERT_TRUE(other);
  pemu::testing::LogCapture logs({"pemu::net_report"});
  make_stage(1, pemu_base::CaTlsConfig::only_roots({other->cert_der}));
  EXPECT_TRUE(run(true, false, true, 1).empty());
  EXPECT_FALSE(stage->conns.v4);
  EXPECT_EQ(logs.count("probe failed: QUIC connection failed"), 1u);
}

TEST_F(QadStageTest, BytesThatAreNoRecordCloseTheConnectionAndKeepTheLastObservation) {
  // After a valid first record the relay sends sequence 0 and family byte 9. decode_qad_record
  // answers that with BadFamily instead of asking for more bytes, so waiting longer could not mend
  // the stream.
  server->set_script({.fake_addr = stage_addr("192.0.2.1:40000"),
                      .raw_after_first = std::vector<std::uint8_t>{0x00, 9, 1, 2, 3, 4, 0, 1}});
  make_stage(1);
  ASSERT_EQ(run(true, false, true, 1).size(), 1u);
  ASSERT_TRUE(stage->conns.v4);
  const quic::Connection kept = stage->conns.v4->second.conn;
  wait_until([&] { return kept.close_reason().has_value(); });
  EXPECT_EQ(kept.close_reason()->kind(), quic::ConnectionError::LocallyClosed);
  // The observer still holds its last value after the connection has closed; the bad bytes must
  // not have reset it.
  auto last = *stage->conns.v4->second.observer.borrow();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->addr, stage_addr("192.0.2.1:40000"));
}

TEST_F(QadStageTest, AChangedAddressReachesTheObserver) {
  // The address changes 1 ms after the first record, so the first run may report either port. The
  // test therefore checks no address there and waits on the observer for 40001.
  server->set_script({.fake_addr = stage_addr("192.0.2.1:40000"),
                      .change = fixture_relay::QadScript::Change{std::chrono::milliseconds(1),
                                                                  stage_addr("192.0.2.1:40001")}});
  make_stage(1);
  ASSERT_EQ(run(true, false, true, 1).size(), 1u);
  auto observer = stage->conns.v4->second.observer;
  wait_until([&] {
    auto v = *observer.borrow();
    return v && v->addr == stage_addr("192.0.2.1:40001");
  });
  // An incremental run reports what the observer holds now, not what the first probe returned.
  auto again = run(true, false, false, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(v4_of(again[0]).addr, stage_addr("192.0.2.1:40001"));
}

TEST_F(QadStageTest, AProbeThatThrowsIsAFailedProbeAndTheStageGoesOn) {
  pemu::testing::LogCapture logs({"pemu::net_report"});
  make_stage(2);
  // The lambda is a coroutine, so the throw surfaces when the probe is awaited, not when it is
  // called. It captures nothing and takes its parameters by value, so its frame does not depend on
  // the lambda object.
  stage->probe = [](bool v6, std::shared_ptr<const relay::RelayConfig> relay, pemu_dns::DnsResolver resolver,
                    QuicClient client, base::async::RuntimeHandle rt, base::async::CancellationToken reader_token)
      -> asio::awaitable<std::expected<QadProbeResult, QadProbeError>> {
    if (relay->url.to_string() == "https://127.0.0.1:1/") throw std::runtime_error("probe bug");
    co_return co_await run_probe(v6, std::move(relay), std::move(resolver), std::move(client), std::move(rt),
                                 std::move(reader_token));
  };
  auto reports = run(true, false, true, 3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(v4_of(reports[0]).relay.to_string(), "https://127.0.0.1:2/");
  EXPECT_EQ(logs.count("probe panicked: ", spdlog::level::err), 1u);
}

TEST_F(QadStageTest, ARefusingRelayFailsTheProbe) {
  server->set_script({.refuse = true});
  pemu::testing::LogCapture logs({"pemu::net_report"});
  make_stage(1);
  EXPECT_TRUE(run(true, false, true, 1).empty());
  // A refusal gives the same log line as an untrusted certificate, since both fail the connection
  // before any address is observed.
  EXPECT_EQ(logs.count("probe failed: QUIC connection failed"), 1u);
  EXPECT_FALSE(stage->conns.v4);
}

TEST_F(QadStageTest, ASilentRelaysProbeTimesOutAtThreeSeconds) {
  server->set_script({.silent = true});
  pemu::testing::LogCapture logs({"pemu::net_report"});
  make_stage(1);
  base::async::ManualClock clock;
  stage->clock = &clock;
  // Spawned instead of going through run, because this thread has to move the clock while the
  // stage waits.
  auto task = rt->spawn(spawn_qad_probes(*stage, true, false, true, base::async::CancellationToken(), 1));
  // The probe must be asleep on the clock before time moves; a sleep begun after the advance would
  // count its 3 s from the later time and outlast the test's steps.
  clock.wait_for_sleepers(1);  // the probe's limit
  wait_until([&] { return server->counters().attempts >= 1; });  // the attempt reached the relay, unanswered
  // 2999 ms is one short of kQadProbeTimeout, so nothing may be logged yet; the next millisecond
  // reaches the limit exactly.
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(logs.count("probe timed out"), 0u);
  clock.advance(std::chrono::milliseconds(1));
  auto reports = rt->block_on(task.join());
  ASSERT_TRUE(reports.has_value());
  EXPECT_TRUE(reports->empty());
  EXPECT_EQ(logs.count("probe timed out"), 1u);
  EXPECT_EQ(server->counters().accepted, 0u);
}

TEST_F(QadStageTest, TheIpv6ProbeGoesToTheRelaysIpv6Address) {
  // This first server only finds out whether IPv6 loopback exists. The shared identity does not
  // name ::1, so the server is replaced below by one whose certificate does.
  auto v6_server = fixture_relay::QadServer::start({.listen_ip = "::1", .identity = identity});
  if (!v6_server) GTEST_SKIP() << "no IPv6 loopback here: " << v6_server.error();
  quic::SocketAddr any6;
  // Setting the last byte alone makes the address ::1.
  any6.ip[15] = 1;
  auto socket = quic::bind_udp(any6);
  if (!socket) GTEST_SKIP() << "no IPv6 loopback here";
  quic::net::EndpointConfig config;
  config.key = base::crypto::ed25519::Seed(std::array<std::uint8_t, 32>{8});
  auto ep6 = quic::net::bind_endpoint(rt->handle(), std::move(*socket), std::move(config), {});
  ASSERT_TRUE(ep6);
  auto id6 = fixture_relay::create_identity({"::1"});
  ASSERT_TRUE(id6);
  (*v6_server).reset();
  v6_server = fixture_relay::QadServer::start({.listen_ip = "::1", .identity = *id6});
  ASSERT_TRUE(v6_server);
  std::vector<relay::RelayConfig> configs = {
      {*pemu_base::RelayUrl::parse("https://[::1]:1/"), relay::RelayQuicConfig{(*v6_server)->port()}, {}}};
  QadStage s6{.probe = run_probe,
              .rt = rt->handle(),
              .clock = nullptr,
              .quic_client = QuicClient(*ep6, pemu_base::CaTlsConfig::only_roots({id6->ca.cert_der})),
              .relay_map = relay::RelayMap(std::move(configs)),
              .resolver = pemu::testing::static_dns(std::make_shared<pemu::testing::StaticDnsTable>()),
              .conns = {}};
  auto reports = rt->block_on(spawn_qad_probes(s6, false, true, true, base::async::CancellationToken(), 1));
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = std::get<QadIpv6Report>(reports[0]).r;
  EXPECT_TRUE(r.addr.v6);
  EXPECT_EQ(r.addr.ip[15], 1);
  ASSERT_TRUE(s6.conns.v6);
  EXPECT_FALSE(s6.conns.v4);
  // TearDown knows nothing of this local stage and endpoint, so the test closes them itself,
  // connections before endpoint.
  s6.conns.clear();
  ep6->close(0, {});
}

TEST_F(QadStageTest, NoClientNoProbes) {
  make_stage(1);
  // Both families are wanted and a relay is ready, so the missing client alone accounts for the
  // absence of attempts.
  stage->quic_client.reset();
  EXPECT_TRUE(run(true, true, true, 1).empty());
  EXPECT_EQ(server->counters().attempts, 0u);
}

}  // namespace
}  // namespace pemu::net_report
