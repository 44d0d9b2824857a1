// The HTTP client against the test relay's HTTPS server and the test proxy: names through our resolver, trust
// from the test root, body limits, no redirects, exactly the given proxy, a bound on every request.
#include "pemu/http/client.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "fixture_proxy.hpp"
#include "fixture_relay.hpp"
#include "pemu/testing/static_dns.hpp"

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace pemu::http {
namespace {

// Each test runs a real client against a TLS relay on loopback, with a DNS table standing behind
// the resolver. GoogleTest builds a new fixture for each test, so scripts, counters and table
// edits made in one test do not reach the next.
struct HttpClientTest : ::testing::Test {
  void SetUp() override {
    // The certificate covers every name the tests request, so a TLS failure here is not a name
    // mismatch.
    auto id = fixture_relay::create_identity({"relay.test", "other.test", "localhost"});
    ASSERT_TRUE(id.has_value()) << id.error();
    identity = *id;
    auto s = fixture_relay::Server::start(fixture_relay::Options{.tls = identity});
    ASSERT_TRUE(s.has_value()) << s.error();
    relay = std::move(*s);
    table->names["relay.test"] = {pemu::testing::loopback_v4()};
    table->names["other.test"] = {pemu::testing::loopback_v4()};
    table->names["localhost"] = {pemu::testing::loopback_v4()};
    // The resolver is built on the shared table itself, which lets a test add or erase names after
    // SetUp and have later lookups see the change.
    dns = std::make_shared<pemu_dns::DnsResolver>(pemu::testing::static_dns(table));
  }

  // Needs the relay that SetUp started, since the relay's own CA is the sole root. Proxy, timeout
  // and clock stay at their defaults; tests change the returned copy.
  ClientConfig config() const {
    ClientConfig c;
    c.trust = pemu_base::CaTlsConfig::only_roots({relay->ca_der()});
    c.dns = dns;
    return c;
  }
  std::string ping_url() const { return "https://relay.test:" + std::to_string(relay->port()) + "/ping"; }
  // Makes a new client for each call, so a test can vary the config between requests. The client
  // is a local that stays alive until block_on returns.
  std::expected<Response, HttpError> get(const ClientConfig& c, std::string url, BodyLimit limit = {}) {
    auto client = Client::make(rt->executor(), c);
    EXPECT_TRUE(client.has_value());
    if (!client) return std::unexpected(client.error());
    return rt->block_on(client->send(Request{.url = std::move(url), .body_limit = limit}));
  }

  // Declared first and therefore destroyed last, after the relay and the resolver.
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  fixture_relay::RelayIdentity identity;
  std::unique_ptr<fixture_relay::Server> relay;
  std::shared_ptr<pemu::testing::StaticDnsTable> table = std::make_shared<pemu::testing::StaticDnsTable>();
  std::shared_ptr<pemu_dns::DnsResolver> dns;
};

TEST_F(HttpClientTest, NamesGoThroughOurResolverAndStatusesComeBackAsTheyAre) {
  struct Case {
    int status;
  };
  // 404 and 500 must arrive as ordinary responses: an HttpError means that no usable response
  // came, not that the server answered with an error status.
  for (const Case c : {Case{204}, Case{200}, Case{404}, Case{500}}) {
    auto s = fixture_relay::Script{};
    s.ping_status = c.status;
    relay->set_script(s);
    auto r = get(config(), ping_url());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, reason_phrase(c.status));
    EXPECT_TRUE(r->header("content-length").has_value());
  }
  // Four passes give exactly four pings, so a silent retry would show. The lookup count is only a
  // lower bound because one name may be asked for both IPv4 and IPv6.
  EXPECT_EQ(relay->counters().http_pings, 4u);
  EXPECT_GE(table->lookups.load(), 4);
}

TEST_F(HttpClientTest, TheResolverGivesEveryAddressWithPortZeroIpv4First) {
  const auto v6 = pemu_base::IpAddr::v6_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // IPv6 is listed first on purpose, so the IPv4-first result below cannot come from table order.
  table->names["both.test"] = {v6, pemu_base::IpAddr::v4_of({192, 0, 2, 7})};
  auto r = rt->block_on(resolve_host(*dns, "both.test"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].to_string(), "192.0.2.7:0");
  EXPECT_EQ((*r)[1].to_string(), "[2001:db8::1]:0");
}

TEST_F(HttpClientTest, ANameOurResolverDoesNotKnowIsNotResolvedElsewhere) {
  // The system would resolve this one.
  table->names.erase("localhost");
  auto r = get(config(), "https://localhost:" + std::to_string(relay->port()) + "/ping");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HttpError::Resolve);
  // The relay listens on loopback, so a fallback to the system's resolver would have shown up as
  // an accepted connection.
  EXPECT_EQ(relay->counters().tcp_accepted, 0u);
}

TEST_F(HttpClientTest, TrustComesFromTheGivenRootsOnly) {
  auto c = config();
  // The relay's test CA is not among the system roots, so the same request that works with
  // config() must now fail in the handshake.
  c.trust = pemu_base::CaTlsConfig::system_roots();
  auto r = get(c, ping_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HttpError::Tls) << r.error().to_string();
  // This verifier accepts everything, yet it is refused when the client is made, because curl
  // cannot apply a custom verifier.
  c.trust = pemu_base::CaTlsConfig::custom_verifier([](auto, auto) { return std::expected<void, std::string>{}; });
  EXPECT_EQ(Client::make(rt->executor(), c).error(), HttpError::InvalidTrust);
}

TEST_F(HttpClientTest, BodyLimitsStopOrFail) {
  struct Case {
    std::size_t body;
    BodyLimit limit;
    bool ok;
  };
  // The Fail limit is inclusive: 1072 bytes against a limit of 1072 pass, 1073 do not. With Stop,
  // a body over the limit still counts as a success.
  const Case cases[] = {
      {20'000, {8192, BodyLimit::Over::Stop}, true},
      {1072, {1072, BodyLimit::Over::Fail}, true},
      {1073, {1072, BodyLimit::Over::Fail}, false},
      {5000, {0, BodyLimit::Over::Stop}, true},
  };
  for (const auto& c : cases) {
    auto s = fixture_relay::Script{};
    s.ping_body = c.body;
    relay->set_script(s);
    auto r = get(config(), ping_url(), c.limit);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), HttpError::BodyTooLarge);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (c.limit.over == BodyLimit::Over::Fail) {
      EXPECT_EQ(r->body.size(), c.body);
    } else if (c.limit.max == 0) {
      EXPECT_TRUE(r->body.empty());
    } else {
      // Stopped after the chunk that reached the limit, before the whole body.
      EXPECT_GE(r->body_seen, c.limit.max);
      // For the 20'000-byte body this accepts 8192 to 19'999 bytes seen; the exact number depends
      // on chunk sizes.
      EXPECT_LT(r->body_seen, c.body);
    }
  }
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  // The target is a live server whose name resolves, so a client that followed the redirect would
  // reach it and raise its accept count.
  auto other = fixture_relay::Server::start(fixture_relay::Options{.tls = identity});
  ASSERT_TRUE(other.has_value());
  auto s = fixture_relay::Script{};
  s.ping_status = 302;
  s.ping_location = "https://other.test:" + std::to_string((*other)->port()) + "/ping";
  relay->set_script(s);
  auto r = get(config(), ping_url());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), std::optional<std::string_view>(*s.ping_location));
  EXPECT_EQ((*other)->counters().tcp_accepted, 0u);
}

TEST_F(HttpClientTest, ExactlyTheGivenProxyOrNoneWhateverTheEnvironment) {
  auto proxy = fixture_proxy::Server::start(fixture_proxy::Options{});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  const std::string purl = (*proxy)->url("127.0.0.1");
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    setenv(var, purl.c_str(), 1);
  // The test proxy tunnels to loopback names only.
  const std::string url = "https://localhost:" + std::to_string(relay->port()) + "/ping";
  // Runs while the variables all point at the proxy, so the proxy's empty request log shows that
  // they were ignored.
  auto direct = get(config(), url);
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_TRUE((*proxy)->requests().empty());

  auto c = config();
  c.proxy_url = purl;
  auto via = get(c, url);
  // Cleared before the assertion on `via`, which would leave the function on failure and keep the
  // variables set for the whole process.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  ASSERT_TRUE(via.has_value()) << via.error().to_string();
  EXPECT_EQ(via->status, 200);
  const auto seen = (*proxy)->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // The proxy is given the host name, not an address from the DNS table.
  EXPECT_EQ(seen[0].target, "localhost:" + std::to_string(relay->port()));
  // One ping came directly and one through the tunnel. The proxy logged only the CONNECT, as the
  // GET travelled inside TLS.
  EXPECT_EQ(relay->counters().http_pings, 2u);
}

TEST_F(HttpClientTest, AnUnusableProxyUrlIsRefusedAtMake) {
  // In order: no URL at all, two schemes other than http(s), and an http URL without a host.
  for (const char* bad : {"not a url", "ftp://127.0.0.1:21", "socks5://127.0.0.1:1080", "http://"}) {
    auto c = config();
    c.proxy_url = bad;
    auto client = Client::make(rt->executor(), c);
    ASSERT_FALSE(client.has_value()) << bad;
    EXPECT_EQ(client.error(), HttpError::InvalidProxy);
  }
}

TEST_F(HttpClientTest, ARefusedConnectionIsAConnectError) {
  // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
  // block, so the request then finds nobody listening there.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto r = get(config(), "https://relay.test:" + std::to_string(port) + "/ping");
  ASSERT_FALSE(r.has_value());
  // The kind is checked as well as is_connect(), which is also true for Resolve and so could not
  // tell a failed lookup from a refused connection.
  EXPECT_EQ(r.error(), HttpError::Connect) << r.error().to_string();
  EXPECT_TRUE(r.error().is_connect());
}

TEST_F(HttpClientTest, AHungServerTimesOutOnTheClientsClockAndTheRequestIsDropped) {
  auto s = fixture_relay::Script{};
  s.stall = fixture_relay::Script::Stall::AfterRequest;
  relay->set_script(s);
  // Declared before the client, and so destroyed after it: the config holds only a raw pointer,
  // and the clock must outlive the client.
  base::async::ManualClock clock;
  auto c = config();
  c.clock = &clock;
  c.request_timeout = std::chrono::seconds(10);
  auto client = Client::make(rt->executor(), c);
  ASSERT_TRUE(client.has_value());
  // Spawned rather than blocked on, because this thread has to move the clock while the request is
  // pending.
  auto pending = rt->spawn(client->send(Request{.url = ping_url()}));
  // The request is on its way and the deadline is set; the server has the request and says nothing.
  clock.wait_for_sleepers(1);
  while (relay->counters().tls_handshakes == 0 || client->in_flight() == 0) std::this_thread::yield();
  // Time moves only here, by exactly the 10 s bound. Advancing before the request had set its
  // deadline would leave that deadline 10 s past the new time, and the join below would never
  // return.
  clock.advance(std::chrono::seconds(10));
  auto r = rt->block_on(pending.join());
  // There are two layers: the outer result says that the task was joined, the inner one is the
  // request's own outcome.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), HttpError::TimedOut);
  while (client->in_flight() != 0) std::this_thread::yield();
}

// A client whose names curl resolves and whose clock is the steady clock hands the request's bound to curl: the
// hung request ends as TimedOut all the same, and is gone from the client when its result arrives.
TEST_F(HttpClientTest, AHungServerTimesOutWhenCurlKeepsTheBound) {
  auto s = fixture_relay::Script{};
  s.stall = fixture_relay::Script::Stall::AfterRequest;
  relay->set_script(s);
  auto c = config();
  // Without the table, relay.test has no address, so this test uses localhost, which the system
  // resolves and the certificate covers.
  c.dns.reset();
  c.system_resolver = true;
  // This bound passes in real time, so it is kept short.
  c.request_timeout = std::chrono::milliseconds(300);
  auto client = Client::make(rt->executor(), c);
  ASSERT_TRUE(client.has_value());
  auto r = rt->block_on(client->send(Request{.url = "https://localhost:" + std::to_string(relay->port()) + "/ping"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HttpError::TimedOut) << r.error().to_string();
  // Checked once, without the polling of the previous test: the request must already be gone when
  // send returns.
  EXPECT_EQ(client->in_flight(), 0u);
  // A completed handshake shows that the time ran out waiting for the response, not while
  // connecting.
  EXPECT_GE(relay->counters().tls_handshakes, 1u);
}

}  // namespace
}  // namespace pemu::http
