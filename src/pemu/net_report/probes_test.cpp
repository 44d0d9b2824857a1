// The HTTPS latency probe and the captive-portal check against the test relay (HTTPS from the test CA; plain HTTP
// on port 80 of a random 127.x.y.z for the portal check) and the test proxy.
#include "pemu/net_report/probes.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "fixture_proxy.hpp"
#include "fixture_relay.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/static_dns.hpp"

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace pemu::net_report {
namespace {

// Every relay a test starts shares one identity, and trust() accepts only that identity's CA, so a
// second relay started with it passes the certificate check just as the first does.
struct HttpsProbeTest : ::testing::Test {
  void SetUp() override {
    auto id = fixture_relay::create_identity({"relay.test", "other.test", "localhost"});
    ASSERT_TRUE(id.has_value()) << id.error();
    identity = *id;
    auto s = fixture_relay::Server::start(fixture_relay::Options{.tls = identity});
    ASSERT_TRUE(s.has_value()) << s.error();
    relay = std::move(*s);
    // Each name in the certificate also gets a loopback address here; a name missing from either
    // list would fail before the relay saw a request.
    for (const char* n : {"relay.test", "other.test", "localhost"}) table->names[n] = {pemu::testing::loopback_v4()};
  }
  pemu_base::CaTlsConfig trust() const { return pemu_base::CaTlsConfig::only_roots({identity.ca.cert_der}); }
  // The parse result is dereferenced unchecked, so the host must give a valid URL. It must also be
  // one of the names SetUp registers, or the probe cannot resolve it.
  pemu_base::RelayUrl relay_url(const std::string& host = "relay.test") const {
    return *pemu_base::RelayUrl::parse(relay->relay_url(host));
  }
  // With no arguments this probes the relay of SetUp directly, without a proxy. relay_url() is
  // evaluated even when url is given, so that relay must be running in either case.
  std::expected<base::async::Duration, MeasureHttpsLatencyError> probe(std::optional<std::string> proxy = {},
                                                                        std::optional<pemu_base::RelayUrl> url = {}) {
    return rt->block_on(run_https_probe(pemu::testing::static_dns(table), url.value_or(relay_url()), std::move(proxy),
                                        trust()));
  }

  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  fixture_relay::RelayIdentity identity;
  std::unique_ptr<fixture_relay::Server> relay;
  std::shared_ptr<pemu::testing::StaticDnsTable> table = std::make_shared<pemu::testing::StaticDnsTable>();
};

TEST_F(HttpsProbeTest, StatusesGiveALatencyOrTheExactError) {
  struct Case {
    int status;
    std::size_t body;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {204, 0, std::nullopt},
      {200, 20'000, std::nullopt},  // the body is read up to the chunk reaching 8,192 bytes, then dropped
      {404, 0, "Error response from server 404 Not Found: Some(\"Not Found\")"},
      {599, 0, "Error response from server 599 <unknown status code>: None"},
  };
  // One relay serves all the cases and is given a new script before each probe, so its counters
  // add up over the whole loop.
  for (const auto& c : cases) {
    fixture_relay::Script s;
    s.ping_status = c.status;
    s.ping_body = c.body;
    relay->set_script(s);
    auto r = probe();
    // The latency is real time and cannot be predicted, so a success is only required to be above
    // zero.
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.status << ": " << r.error().to_string();
      EXPECT_GT(r->count(), 0);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error(), MeasureHttpsLatencyError::InvalidResponse);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().to_string(), *c.error);
  }
  // Four cases and four pings: each probe sent exactly one request, so an error status is not
  // retried.
  EXPECT_EQ(relay->counters().http_pings, 4u);
}

// The second relay has a valid certificate and a resolvable name, so a client that followed the
// redirect would get through. Only the refusal to follow keeps it untouched.
TEST_F(HttpsProbeTest, ARedirectIsAnInvalidResponseAndItsTargetSeesNothing) {
  auto other = fixture_relay::Server::start(fixture_relay::Options{.tls = identity});
  ASSERT_TRUE(other.has_value());
  fixture_relay::Script s;
  s.ping_status = 302;
  s.ping_location = (*other)->relay_url("other.test") + "ping";
  relay->set_script(s);
  auto r = probe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MeasureHttpsLatencyError::InvalidResponse);
  EXPECT_EQ(r.error().status, 302);
  // Counting accepted connections rather than pings also catches a client that connected without
  // sending a request.
  EXPECT_EQ((*other)->counters().tcp_accepted, 0u);
}

TEST_F(HttpsProbeTest, AnUnreachableRelayIsAFailedRequest) {
  // Binding to port 0 makes the system pick a free port. The acceptor closes at the end of the
  // inner scope, so nothing listens on that port when the probe dials it.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto r = probe(std::nullopt, *pemu_base::RelayUrl::parse("https://relay.test:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MeasureHttpsLatencyError::HttpRequest);
  EXPECT_TRUE(r.error().to_string().starts_with("HTTP request failed: could not connect")) << r.error().to_string();
}

TEST_F(HttpsProbeTest, TheProxySeesTheRequestOnlyWhenGivenWhateverTheEnvironment) {
  auto proxy = fixture_proxy::Server::start(fixture_proxy::Options{});
  ASSERT_TRUE(proxy.has_value());
  const std::string purl = (*proxy)->url("127.0.0.1");
  // All the spellings name the same proxy, so a client that read any of them would show up in the
  // proxy's request list.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) setenv(var, purl.c_str(), 1);
  // The test proxy tunnels to loopback names only.
  auto direct = probe(std::nullopt, relay_url("localhost"));
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_TRUE((*proxy)->requests().empty());
  auto via = probe(purl, relay_url("localhost"));
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  ASSERT_TRUE(via.has_value()) << via.error().to_string();
  ASSERT_EQ((*proxy)->requests().size(), 1u);
  // The proxy is handed the relay's name and port, not an address resolved beforehand.
  EXPECT_EQ((*proxy)->requests()[0].target, "localhost:" + std::to_string(relay->port()));
  // A proxy the client cannot use fails the probe instead of going direct.
  auto bad = probe("socks5://127.0.0.1:1", relay_url("localhost"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), MeasureHttpsLatencyError::CreateHttpClient);
  // The direct and the proxied probe make two pings; the probe with the unusable proxy never
  // reached the relay.
  EXPECT_EQ(relay->counters().http_pings, 2u);
}

// The portal check always goes to port 80: the relay listens on port 80 of a random 127.x.y.z (root only).
struct CaptivePortalTest : ::testing::Test {
  void SetUp() override {
    std::random_device rd;
    // The second part is 1 to 250 and the third 0 to 255. The last part also stays within 1 to
    // 250, which leaves room for a valid neighbour address.
    prefix = "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(rd() % 256) + ".";
    last = static_cast<int>(1 + rd() % 250);
    ip = prefix + std::to_string(last);
    auto s = fixture_relay::Server::start(fixture_relay::Options{.listen_ip = ip, .port = 80});
    // A skip in SetUp leaves relay null, but the test body does not run then. TearDown still does,
    // and touches only rt.
    if (!s) GTEST_SKIP() << "cannot listen on " << ip << ":80 (needs root): " << s.error();
    relay = std::move(*s);
  }
  // Members are destroyed in reverse order, so clock would go before rt. Shutting the runtime down
  // first matters because a spawned task holds the clock by reference.
  void TearDown() override { rt->shutdown(); }
  // Plays one whole task on the manual clock. A failed join also returns nullopt, so the
  // expectation on r is what tells it from an unknown outcome.
  std::optional<bool> run(std::vector<pemu_base::RelayUrl> relays) {
    auto pending = rt->spawn(captive_portal_task(clock, token, pemu::testing::static_dns(table), std::move(relays),
                                                 pemu_base::CaTlsConfig::system_roots(), std::nullopt));
    // The task must be asleep before the clock moves; otherwise it would start its wait after the
    // advance and never wake.
    clock.wait_for_sleepers(1);
    // The clock moves by the delay alone, so the time limit cannot expire and the check's own
    // answer decides the outcome.
    clock.advance(kCaptivePortalDelay);
    auto r = rt->block_on(pending.join());
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  pemu_base::RelayUrl url_of(const std::string& host) const {
    // The relay URL's own port plays no part in the check.
    auto url = pemu_base::RelayUrl::parse("https://" + host + ":8443/");
    if (!url) throw std::invalid_argument("not a relay URL: " + host);
    return *url;
  }

  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::string prefix;  // the first three parts of ip, with their dots
  int last = 0;        // ip's last part, 1 to 250
  std::string ip;
  std::unique_ptr<fixture_relay::Server> relay;
  std::shared_ptr<pemu::testing::StaticDnsTable> table = std::make_shared<pemu::testing::StaticDnsTable>();
  // Time stands still until a test advances it, so delays and limits take no real time.
  base::async::ManualClock clock;
  base::async::CancellationToken token;
};

// Both conditions must hold for "no portal": status 204 and the right echo. The other cases break
// one of them at a time.
TEST_F(CaptivePortalTest, TheAnswerDecidesTheOutcome) {
  using Echo = fixture_relay::Script::Echo;
  struct Case {
    int status;
    Echo echo;
    std::optional<bool> outcome;
  };
  const Case cases[] = {
      {204, Echo::Right, false},
      {200, Echo::Right, true},
      {204, Echo::Missing, true},
      {204, Echo::Wrong, true},
  };
  pemu::testing::LogCapture logs({"pemu::net_report::reportgen"});
  for (const auto& c : cases) {
    fixture_relay::Script s;
    s.generate_204_status = c.status;
    s.generate_204_echo = c.echo;
    relay->set_script(s);
    EXPECT_EQ(run({url_of(ip)}), c.outcome) << c.status;
  }
  EXPECT_EQ(relay->counters().http_generate_204, 4u);
  EXPECT_EQ(logs.count("check started after 200ms"), 4u);
  // Only the first case logs this line: the second has status 200, and the last two have 204
  // without a valid echo.
  EXPECT_EQ(logs.count("check_captive_portal url=http://" + ip + "/generate_204 status_code=204 No Content valid_response=true"), 1u);
}

TEST_F(CaptivePortalTest, ARefusedConnectionIsUnknownAndNoRelayIsNoPortal) {
  pemu::testing::LogCapture logs({"pemu::net_report::reportgen"});
  // Nothing listens on port 80 of this address: the fixture's neighbour, a valid address whatever ip is.
  const std::string other = prefix + std::to_string(last == 250 ? 249 : last + 1);
  EXPECT_EQ(run({url_of(other)}), std::nullopt);
  EXPECT_EQ(logs.count("check_captive_portal failed: could not connect"), 1u);
  // An empty list is a known "no portal", not an unknown outcome. The task still waits out the
  // delay first, since run() needs a sleeper to wake.
  EXPECT_EQ(run({}), std::optional<bool>(false));
  EXPECT_EQ(logs.count("No suitable relay for captive portal check"), 1u);
}

TEST_F(CaptivePortalTest, ARelayThatDoesNotAnswerTimesOutAsUnknown) {
  pemu::testing::LogCapture logs({"pemu::net_report::reportgen"});
  fixture_relay::Script s;
  s.stall = fixture_relay::Script::Stall::AfterRequest;
  relay->set_script(s);
  // The task is driven by hand instead of through run(), because the clock must move a second time
  // while the check is still pending.
  auto pending = rt->spawn(captive_portal_task(clock, token, pemu::testing::static_dns(table), {url_of(ip)},
                                               pemu_base::CaTlsConfig::system_roots(), std::nullopt));
  clock.wait_for_sleepers(1);
  clock.advance(kCaptivePortalDelay);
  // This sleeper is the time limit, which starts only once the delay is over.
  clock.wait_for_sleepers(1);
  while (relay->counters().tcp_accepted == 0) std::this_thread::yield();
  // By now the relay has accepted the connection, so the limit strikes a check that waits for an
  // answer, not one still connecting.
  clock.advance(kCaptivePortalTimeout);
  auto r = rt->block_on(pending.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(logs.count("probe timed out"), 1u);
}

}  // namespace
}  // namespace pemu::net_report
