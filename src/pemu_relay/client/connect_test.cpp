// The whole connect against the test relay and the test proxy on loopback (names through the test DNS server):
// each failure with its exact text, both ways of authenticating as the relay checks them, the proxy's CONNECT
// with percent-decoded Basic credentials, and logs that carry no credentials.
#include "pemu_relay/client/builder.hpp"
#include "pemu_relay/client/http1.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/use_awaitable.hpp>

#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "base/base64.hpp"
#include "base/testing/log_capture.hpp"
#include "fixture_dns.hpp"
#include "fixture_proxy.hpp"
#include "fixture_relay.hpp"
#include "pemu_relay/relay_errors.hpp"
#include "pemu_relay/client/upgrade.hpp"
#include "pemu_relay/testing/keys.hpp"
#include "pemu_relay/testing/loopback.hpp"

namespace pemu::relay::client {
namespace {

using namespace std::chrono_literals;
using Script = fixture_relay::Script;

// Runs ClientBuilder::connect against scripted relays and proxies, then compares the error text,
// the server's counters and the recorded requests with what each script should cause. The
// ConnectTest fixture owns the runtime, DNS server and resolver; relay() starts a server from a
// Script, builder() prepares a matching client, and connect() blocks until the outcome is known.
// One identity, made on first use, ties both sides together: relay() presents its certificate and
// builder() trusts its CA. It covers relay.test but not wrong.test, which the name mismatch case
// relies on.
const fixture_relay::RelayIdentity& cx_identity() {
  static const auto id = fixture_relay::create_identity({"localhost", "127.0.0.1", "relay.test"}).value();
  return id;
}

// Success becomes a fixed marker, so one string comparison covers both outcomes and an unexpected
// error shows its own message in the test output.
std::string cx_text(const std::expected<Client, ConnectError>& r) {
  return r ? std::string("<connected>") : r.error().to_string();
}

// The span views the string's bytes without copying them, so the string must outlive it; callers
// that write asynchronously keep it in a named local.
std::span<const std::uint8_t> cx_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The test DNS server wants one port free for both UDP and TCP; another process can take the TCP side of the
// port it drew, so a few draws are allowed.
std::unique_ptr<fixture_dns::Server> cx_dns() {
  // Up to five draws, i = 0 to 4. The fifth result is unwrapped whether or not it succeeded, so a
  // lasting failure surfaces here instead of looping forever.
  for (int i = 0;; ++i) {
    auto s = fixture_dns::Server::start("127.0.0.1", 0);
    if (s || i == 4) return std::move(s).value();
  }
}

struct ConnectTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::unique_ptr<fixture_dns::Server> dns = cx_dns();
  // Reads dns->addr() during member initialization, so `dns` must stay declared above it. System
  // configuration and fallback are off, which leaves the test server as the one source of answers.
  pemu_dns::DnsResolver resolver = pemu_dns::DnsResolver::builder()
                                       .use_system_config(false)
                                       .fallback_mode(std::nullopt)
                                       .nameservers({pemu_dns::NameserverConfig{dns->addr()}})
                                       .build();

  ConnectTest() {
    // wrong.test resolves as well, so its case gets as far as the TLS handshake and fails on the
    // certificate's name, not on the lookup.
    for (const char* name : {"relay.test", "wrong.test"}) dns->set(name, 1, {fixture_dns::Answer::v4({{127, 0, 0, 1}})});
  }

  // With `tls` false no identity is set and the server speaks plaintext, which the client refuses
  // unless allow_plaintext_for_tests is on.
  static std::unique_ptr<fixture_relay::Server> relay(Script script, bool tls = true) {
    fixture_relay::Options o;
    if (tls) o.tls = cx_identity();
    o.script = std::move(script);
    return fixture_relay::Server::start(std::move(o)).value();
  }

  ClientBuilder builder(const std::string& url) const {
    ClientBuilder b(pemu_base::RelayUrl::parse(url).value(), relay::testing::signing_key(9), resolver);
    // The test CA is the sole root, so replacing this configuration with another CA is enough to
    // make the relay's certificate untrusted.
    b.tls_client_config(TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({cx_identity().ca.cert_der})).value());
    return b;
  }

  // A coroutine's frame keeps the pointer, not the builder, so the builder must live until the
  // connect has finished. Blocking in connect() ensures that; callers that spawn this must join
  // the task first.
  static asio::awaitable<std::expected<Client, ConnectError>> run_connect(const ClientBuilder* b) {
    co_return co_await b->connect();
  }
  std::expected<Client, ConnectError> connect(const ClientBuilder& b) { return rt->block_on(run_connect(&b)); }
};

TEST_F(ConnectTest, EachFailureWithItsText) {
  struct Case {
    const char* what;
    std::optional<Script> relay;  // none: the connect fails before any connection
    std::string host;             // the relay URL's host
    std::function<void(ClientBuilder&)> adjust;
    std::string text;
  };
  Script s426;
  s426.upgrade_status = 426;
  Script no_version;
  // The field is an optional inside an optional. Emplacing nullopt fills the outer one with an
  // empty inner one, meaning "send no header"; assigning nullopt would clear the outer one and
  // leave the script's default.
  no_version.version_header.emplace(std::nullopt);
  Script v2;
  v2.version_header.emplace("pemu-relay-v2");
  Script s200;
  s200.upgrade_status = 200;
  Script deny;
  deny.deny = "not on the list";
  // A second identity for the same name with its own CA. The client that trusts this CA alone
  // still meets cx_identity's certificate, so the name matches and the issuer is what fails.
  const auto other_ca = fixture_relay::create_identity({"relay.test"}).value().ca.cert_der;
  const std::vector<Case> cases = {
      {"no crypto provider", std::nullopt, "relay.test",
       [](ClientBuilder& b) { b = ClientBuilder(b.settings().url, b.settings().key, b.settings().resolver); },
       "no TLS crypto provider is configured for relay connections"},
      {"bad URL", std::nullopt, "relay.test",
       [](ClientBuilder& b) {
         // The rebuilt client has no TLS configuration either, yet the URL error is expected: the
         // URL check comes before the one for a crypto provider.
         b = ClientBuilder(pemu_base::RelayUrl::parse("mailto:relay").value(), b.settings().key, b.settings().resolver);
       },
       "Invalid relay URL: mailto:relay"},
      {"426", s426, "relay.test", nullptr,
       "Relay server supports none of the offered protocol versions: pemu-relay-v3, pemu-relay-v2, pemu-relay-v1"},
      {"no version header", no_version, "relay.test", nullptr,
       "Server replied with invalid pemu-relay version header: <empty>"},
      {"v2 below the minimum", v2, "relay.test", [](ClientBuilder& b) { b.min_protocol_version(ProtocolVersion::V3); },
       "Server replied with invalid pemu-relay version header: pemu-relay-v2"},
      {"status 200", s200, "relay.test", nullptr, "Unexpected status during upgrade: 200"},
      {"deny", deny, "relay.test", nullptr, "The relay denied our authentication (not on the list)"},
      {"wrong name", Script{}, "wrong.test", nullptr,
       "tls connection failed: TLS handshake failed: The certificate is NOT trusted. The name in the certificate "
       "does not match the expected. "},
      {"unknown CA", Script{}, "relay.test",
       [&](ClientBuilder& b) {
         b.tls_client_config(TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({other_ca})).value());
       },
       "tls connection failed: TLS handshake failed: The certificate is NOT trusted. The certificate issuer is "
       "unknown. "},
      {"token that is no header value", Script{}, "relay.test", [](ClientBuilder& b) { b.auth_token("a\r\nb"); },
       "Authorization token set to a string that is not a valid HTTP header value"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<fixture_relay::Server> srv;
    // Stands in the URL of the cases that start no relay; they must fail before anything is
    // dialled, so nothing needs to listen there.
    std::uint16_t port = 1;
    if (c.relay) {
      srv = relay(*c.relay);
      port = srv->port();
    }
    ClientBuilder b = builder("https://" + c.host + ":" + std::to_string(port) + "/");
    // A nullptr in the table makes an empty std::function, and calling one throws, hence the test.
    if (c.adjust) c.adjust(b);
    EXPECT_EQ(cx_text(connect(b)), c.text) << c.what;
    if (srv) {
      // Exactly one connection shows that the failure came after dialling and was not retried.
      // This includes the malformed token, which is rejected once the TCP connection exists.
      EXPECT_EQ(srv->counters().tcp_accepted, 1u) << c.what;
    }
  }
}

TEST_F(ConnectTest, PlaintextRelayWithoutTheOptInFailsBeforeAnyConnection) {
  auto srv = relay(Script{}, false);
  ClientBuilder b = builder(srv->relay_url("127.0.0.1"));
  EXPECT_EQ(cx_text(connect(b)), "plaintext relay connections are disabled");
  // The ws scheme must meet the same refusal, so a plaintext relay cannot be reached just by
  // spelling its URL differently.
  ClientBuilder ws = builder("ws://127.0.0.1:" + std::to_string(srv->port()) + "/");
  EXPECT_EQ(cx_text(connect(ws)), "plaintext relay connections are disabled");
  EXPECT_EQ(srv->counters().tcp_accepted, 0u);
  // With the opt-in the same relay is reached.
  b.allow_plaintext_for_tests(true);
  // The builder that was refused is used again: connecting leaves it unchanged, so the opt-in
  // alone makes the difference.
  EXPECT_EQ(cx_text(connect(b)), "<connected>");
  EXPECT_EQ(srv->counters().tcp_accepted, 1u);
}

TEST_F(ConnectTest, StalledRelayIsEndedByTheCallersDeadline) {
  Script stall;
  stall.stall = Script::Stall::AfterRequest;
  auto srv = relay(stall);
  ClientBuilder b = builder(srv->relay_url("relay.test"));
  // Time moves only through advance(), so the ten seconds cost no real waiting and a slow machine
  // cannot trigger the deadline early.
  base::async::ManualClock clock;
  auto limited = [&]() -> asio::awaitable<std::string> {
    auto op = run_connect(&b);
    auto r = co_await base::async::timeout(clock, 10s, std::move(op));
    if (r) co_return cx_text(*r);
    // This is relay::DialError, whose text names the limit, and not the client namespace's own
    // DialError, whose timeout says "deadline has elapsed".
    co_return relay::DialError::timeout(10s).to_string();
  };
  // Spawned, not blocked on, because this thread has to move the clock while the connect hangs.
  // The lambda captures by reference, so `limited`, `b` and `clock` must stay alive until the join
  // below.
  auto f = rt->spawn(limited());
  // The deadline passes once the relay has the connection (TLS done) and answers nothing more.
  while (srv->counters().tls_handshakes == 0) std::this_thread::yield();
  // The connect runs inside the timeout, so a completed handshake proves that the wait has begun.
  // Advancing before that could start the ten seconds from the later time, and the join would
  // hang.
  clock.advance(10s);
  auto text = rt->block_on(f.join());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "timeout (>10s) trying to establish a connection");
}

TEST_F(ConnectTest, TlsAuthenticatesWithTheKeyMaterialHeaderAlone) {
  auto srv = relay(Script{});
  ClientBuilder b = builder(srv->relay_url("relay.test"));
  b.auth_token("tok-123");
  auto r = connect(b);
  ASSERT_TRUE(r.has_value()) << cx_text(r);
  const auto c = srv->counters();
  // One key material authentication and no challenge: over TLS the header sent with the upgrade
  // request settles the matter without a further round trip.
  EXPECT_EQ(c.key_material_auths, 1u);
  EXPECT_EQ(c.challenges, 0u);
  const auto seen = srv->seen_upgrades();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/relay");
  EXPECT_EQ(seen[0].selected, ProtocolVersion::V3);
  http1::Headers received;
  for (const auto& [k, v] : seen[0].headers) received.add(k, v);
  auto header = [&](std::string_view name) { return std::string(received.get(name).value_or("<none>")); };
  EXPECT_EQ(header("sec-websocket-protocol"), "pemu-relay-v3, pemu-relay-v2, pemu-relay-v1");
  EXPECT_EQ(header("authorization"), "Bearer tok-123");
  EXPECT_EQ(header(handshake::kClientAuthHeader).size(), 151u);
  ASSERT_TRUE(r->local_addr().has_value());
  EXPECT_EQ(r->local_addr()->address().to_string(), "127.0.0.1");
}

TEST_F(ConnectTest, PlainRelayUnderTheOptInTakesTheChallengeBoundToItsUrl) {
  auto srv = relay(Script{}, false);
  ClientBuilder b = builder(srv->relay_url("127.0.0.1"));
  b.allow_plaintext_for_tests(true);
  auto r = connect(b);
  ASSERT_TRUE(r.has_value()) << cx_text(r);
  auto c = srv->counters();
  EXPECT_EQ(c.key_material_auths, 0u);  // no TLS, no key material
  EXPECT_EQ(c.challenges, 1u);
  EXPECT_EQ(c.challenge_auths, 1u);
  // A relay that expects the answer bound to another URL refuses it.
  Script other;
  // The relay really listens on another port, so the client signs for the URL it dialled while the
  // relay checks against this one.
  other.bound_url = "http://127.0.0.1:1/";
  // Swaps the script on the running server, so its counters carry on; `denied` being 1 afterwards
  // means the first connect was not refused.
  srv->set_script(other);
  EXPECT_EQ(cx_text(connect(b)), "The relay denied our authentication (client authentication failed)");
  EXPECT_EQ(srv->counters().denied, 1u);
}

TEST_F(ConnectTest, ProxyGetsDecodedBasicCredentialsAndNoLogShowsThem) {
  // User "a@b", password "s3cr:t". Both hold characters that delimit a URL's userinfo, so the
  // proxy URL spells them a%40b and s3cr%3At, and the client has to decode them before building
  // the header.
  const std::string creds = "a@b:s3cr:t";
  fixture_proxy::Options po;
  // The bytes of "a@b" are 61 40 62 in hex, which encode to "YUBi"; the log check below searches
  // for that prefix.
  po.script.require_authorization = "Basic " + base::to_base64(cx_bytes(creds));
  auto proxy = fixture_proxy::Server::start(po).value();
  auto srv = relay(Script{});

  base::testing::LogCapture logs({"pemu_relay::client"});
  ClientBuilder b = builder(srv->relay_url("localhost"));
  b.proxy_url(base::url::Url::parse(proxy->url("127.0.0.1", "a%40b:s3cr%3At")).value());
  auto r = connect(b);
  ASSERT_TRUE(r.has_value()) << cx_text(r);
  const auto reqs = proxy->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  // The target carries the relay's host name, not an address, so resolving it is left to the
  // proxy.
  EXPECT_EQ(reqs[0].target, "localhost:" + std::to_string(srv->port()));
  EXPECT_EQ(reqs[0].answered, 200);
  EXPECT_EQ(srv->counters().key_material_auths, 1u);  // TLS to the relay runs through the tunnel
  EXPECT_EQ(logs.count("Sending proxy request: CONNECT localhost:"), 1u);
  EXPECT_EQ(logs.count("a%40b:***@127.0.0.1"), 1u);
  for (const auto& l : logs.records()) {
    // The password starts with "s3cr" in both its decoded and its percent-encoded spelling, so
    // this one search catches either form.
    EXPECT_EQ(l.text.find("s3cr"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("Basic"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("YUBi"), std::string::npos) << l.text;  // the start of the credentials' base64
  }

  // Without the right credentials: 407.
  ClientBuilder wrong = builder(srv->relay_url("localhost"));
  wrong.proxy_url(base::url::Url::parse(proxy->url("127.0.0.1", "a%40b:other")).value());
  // The proxy's status travels as a DialError inside a ConnectError of kind Dial, which adds no
  // prefix of its own.
  EXPECT_EQ(cx_text(connect(wrong)), "Failed proxy connection: 407");
}

// A relay that answers the upgrade with 101 but a made-up Sec-WebSocket-Accept (or none of the upgrade fields),
// served on one end of a loopback pair.
asio::awaitable<void> cx_bad_upgrade(asio::ip::tcp::socket sock, http1::ResponseHead answer) {
  TcpStream s(std::move(sock));
  std::vector<std::uint8_t> rest;
  auto req = co_await http1::read_request_head(s, rest);
  if (!req) co_return;
  // Must stay a named local: write_all gets a view of it and may suspend before all bytes are out.
  const auto text = answer.encode().value();
  auto w = co_await s.write_all(cx_bytes(text));
  (void)w;
  std::uint8_t sink[64];
  // Returning right after the write would destroy the socket while the client may still be reading
  // the answer.
  auto n = co_await s.read_some(sink);  // until the client gives up
  (void)n;
}

TEST_F(ConnectTest, UpgradeAnswersThatAreNoWebSocketAreRefused) {
  struct Case {
    const char* what;
    http1::ResponseHead answer;
    std::string text;
  };
  // An empty `accept` leaves the field out altogether, which has to give a different message from
  // a wrong value.
  auto with = [](std::string accept, bool upgrade, bool connection) {
    http1::ResponseHead h;
    h.status = 101;
    h.reason = "Switching Protocols";
    if (upgrade) h.headers.add("Upgrade", "websocket");
    if (connection) h.headers.add("Connection", "Upgrade");
    if (!accept.empty()) h.headers.add("Sec-WebSocket-Accept", accept);
    h.headers.add("Sec-WebSocket-Protocol", "pemu-relay-v3");
    return h;
  };
  // The last case also has a wrong accept value, "x", but expects the message about Upgrade, which
  // pins the order of the client's checks.
  const Case cases[] = {
      {"wrong accept", with("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", true, true),
       "websocket handshake failed: wrong Sec-WebSocket-Accept"},
      {"no accept", with("", true, true), "websocket handshake failed: no Sec-WebSocket-Accept in the answer"},
      {"no upgrade field", with("x", false, true), "websocket handshake failed: no \"Upgrade: websocket\" in the answer"},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client that
    // connects before async_accept runs waits in the backlog.
    asio::ip::tcp::acceptor acc(rt->executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acc.local_endpoint().port();
    ClientBuilder b = builder("http://127.0.0.1:" + std::to_string(port) + "/");
    b.allow_plaintext_for_tests(true);
    auto run = [&]() -> asio::awaitable<std::string> {
      auto connecting = run_connect(&b);
      // The connect needs its own task: awaited here it would wait for an answer that nobody could
      // give, as the accept comes afterwards.
      auto client_task = rt->spawn(std::move(connecting));
      asio::ip::tcp::socket sock(rt->executor());
      co_await acc.async_accept(sock, asio::use_awaitable);
      auto serving = rt->spawn(cx_bad_upgrade(std::move(sock), c.answer));
      // The client is joined first, because its giving up closes the connection and thereby ends
      // the server's last read.
      auto r = co_await client_task.join();
      (void)co_await serving.join();
      co_return r ? cx_text(*r) : std::string("<cancelled>");
    };
    EXPECT_EQ(rt->block_on(run()), c.text) << c.what;
  }
}

}  // namespace
}  // namespace pemu::relay::client
