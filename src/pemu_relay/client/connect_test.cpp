// The whole connect against a scripted relay on loopback (names through the test DNS server): each failure with
// its exact text, both ways of authenticating, the proxy's CONNECT with decoded Basic credentials, and logs that
// carry no credentials.
#include "pemu_relay/client/builder.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "base/base64.hpp"
#include "base/testing/log_capture.hpp"
#include "fixture_dns.hpp"
#include "pemu_relay/relay_errors.hpp"
#include "pemu_relay/testing/keys.hpp"
#include "pemu_relay/testing/relay_rig.hpp"

namespace pemu::relay::client {
namespace {

using relay::testing::Rig;
using relay::testing::RigScript;
using namespace std::chrono_literals;

std::vector<std::uint8_t> cx_file(const std::string& name) {
  return relay::testing::read_file(std::string(DC_TESTDATA_DIR) + "/tls/" + name);
}

TlsServerConfig cx_server(const std::string& stem) {
  return TlsServerConfig::make(cx_file(stem + ".pem"), cx_file(stem + ".key")).value();
}

TlsClientConfig cx_trust() {
  return TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({cx_file("ca.der")})).value();
}

struct ConnectTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::unique_ptr<fixture_dns::Server> dns = fixture_dns::Server::start("127.0.0.1", 0).value();
  pemu_dns::DnsResolver resolver = pemu_dns::DnsResolver::builder()
                                       .use_system_config(false)
                                       .fallback_mode(std::nullopt)
                                       .nameservers({pemu_dns::NameserverConfig{dns->addr()}})
                                       .build();
  handshake::SigningKey key = relay::testing::signing_key(9);

  ConnectTest() {
    for (const char* name : {"relay.test", "wrong.test"}) dns->set(name, 1, {fixture_dns::Answer::v4({{127, 0, 0, 1}})});
  }

  ClientBuilder builder(const std::string& url) {
    ClientBuilder b(pemu_base::RelayUrl::parse(url).value(), key, resolver);
    b.tls_client_config(cx_trust());
    return b;
  }

  static asio::awaitable<std::expected<Client, ConnectError>> run_connect(const ClientBuilder* b) {
    co_return co_await b->connect();
  }

  std::expected<Client, ConnectError> connect(const ClientBuilder& b) { return rt->block_on(run_connect(&b)); }
};

std::string cx_text(const std::expected<Client, ConnectError>& r) { return r ? std::string("<connected>") : r.error().to_string(); }

TEST_F(ConnectTest, FailuresAndTheirTexts) {
  struct Case {
    const char* what;
    RigScript script;
    std::string host;  // "" : no rig needed
    std::function<void(ClientBuilder&)> adjust;
    std::string text;
  };
  auto tls = [](RigScript s, const std::string& stem = "server") {
    s.tls = cx_server(stem);
    return s;
  };
  RigScript s426;
  s426.upgrade_status = 426;
  RigScript no_version;
  no_version.protocol.reset();
  RigScript v2;
  v2.protocol = "pemu-relay-v2";
  RigScript s200;
  s200.upgrade_status = 200;
  RigScript deny;
  deny.auth = RigScript::Auth::Deny;
  deny.deny_reason = "not on the list";
  RigScript wrong_accept;
  wrong_accept.wrong_accept = true;
  const std::string name_mismatch =
      "tls connection failed: TLS handshake failed: The certificate is NOT trusted. The name in the certificate does "
      "not match the expected. ";
  std::vector<Case> cases = {
      {"no crypto provider", {}, "", [](ClientBuilder& b) { b = ClientBuilder(b.settings().url, relay::testing::signing_key(9), b.settings().resolver); },
       "no TLS crypto provider is configured for relay connections"},
      {"bad URL", {}, "", [](ClientBuilder& b) {
         b = ClientBuilder(pemu_base::RelayUrl::parse("mailto:relay").value(), relay::testing::signing_key(9), b.settings().resolver);
       },
       "Invalid relay URL: mailto:relay"},
      {"426", tls(s426), "relay.test", nullptr,
       "Relay server supports none of the offered protocol versions: pemu-relay-v3, pemu-relay-v2, pemu-relay-v1"},
      {"no version header", tls(no_version), "relay.test", nullptr,
       "Server replied with invalid pemu-relay version header: <empty>"},
      {"v2 below the minimum", tls(v2), "relay.test", [](ClientBuilder& b) { b.min_protocol_version(ProtocolVersion::V3); },
       "Server replied with invalid pemu-relay version header: pemu-relay-v2"},
      {"status 200", tls(s200), "relay.test", nullptr, "Unexpected status during upgrade: 200"},
      {"wrong accept", tls(wrong_accept), "relay.test", nullptr, "websocket handshake failed: wrong Sec-WebSocket-Accept"},
      {"deny", tls(deny), "relay.test", nullptr, "The relay denied our authentication (not on the list)"},
      {"wrong name", tls({}), "wrong.test", nullptr, name_mismatch},
      {"unknown CA", tls({}, "other_server"), "relay.test", nullptr,
       "tls connection failed: TLS handshake failed: The certificate is NOT trusted. The certificate issuer is "
       "unknown. "},
      {"bad token", tls({}), "relay.test", [](ClientBuilder& b) { b.auth_token("a\nb"); },
       "Authorization token set to a string that is not a valid HTTP header value"},
      {"plaintext without the opt-in", {}, "", [](ClientBuilder& b) {
         b = ClientBuilder(pemu_base::RelayUrl::parse("http://relay.test:1/").value(), relay::testing::signing_key(9), b.settings().resolver);
         b.tls_client_config(cx_trust());
       },
       "plaintext relay connections are disabled"},
  };
  for (auto& c : cases) {
    std::unique_ptr<Rig> rig;
    std::string url = "https://relay.test:1/";
    if (!c.host.empty()) {
      rig = std::make_unique<Rig>(rt->handle(), c.script);
      url = "https://" + c.host + ":" + std::to_string(rig->port()) + "/";
    }
    ClientBuilder b = builder(url);
    if (c.adjust) c.adjust(b);
    auto r = connect(b);
    EXPECT_EQ(cx_text(r), c.text) << c.what;
    if (rig) EXPECT_EQ(rig->record().connections, 1) << c.what;
  }
}

TEST_F(ConnectTest, StalledRelayIsEndedByTheCallersDeadline) {
  RigScript stall;
  stall.tls = cx_server("server");
  stall.stall = true;
  Rig rig(rt->handle(), stall);
  ClientBuilder b = builder("https://relay.test:" + std::to_string(rig.port()) + "/");
  base::async::ManualClock clock;
  auto limited = [&]() -> asio::awaitable<std::string> {
    auto op = run_connect(&b);
    auto r = co_await base::async::timeout(clock, 10s, std::move(op));
    if (r) co_return cx_text(*r);
    co_return relay::DialError::timeout(10s).to_string();
  };
  auto f = rt->spawn(limited());
  // The deadline passes only once the relay holds the upgrade request and answers nothing.
  for (;;) {
    if (rig.record().stalled_bytes > 0) break;
    std::this_thread::yield();
  }
  clock.advance(10s);
  auto text = rt->block_on(f.join());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "timeout (>10s) trying to establish a connection");
}

TEST_F(ConnectTest, TlsAuthenticatesWithTheKeyMaterialHeaderAlone) {
  RigScript s;
  s.tls = cx_server("server");
  Rig rig(rt->handle(), s);
  ClientBuilder b = builder("https://relay.test:" + std::to_string(rig.port()) + "/");
  b.auth_token("tok-123");
  auto r = connect(b);
  ASSERT_TRUE(r.has_value()) << cx_text(r);
  const auto rec = rig.record();
  EXPECT_TRUE(rec.header_present);
  EXPECT_TRUE(rec.header_verified);
  EXPECT_FALSE(rec.challenge_sent);
  EXPECT_TRUE(rec.confirmed);
  ASSERT_TRUE(rec.request.has_value());
  EXPECT_EQ(rec.request->target, "/relay");
  EXPECT_EQ(rec.request->headers.get("sec-websocket-protocol"), "pemu-relay-v3, pemu-relay-v2, pemu-relay-v1");
  EXPECT_EQ(rec.request->headers.get("authorization"), "Bearer tok-123");
  EXPECT_EQ(rec.request->headers.get(handshake::kClientAuthHeader)->size(), 151u);
  EXPECT_EQ(r->local_addr()->address().to_string(), "127.0.0.1");
}

TEST_F(ConnectTest, PlainRelayUnderTheOptInAnswersTheChallengeBoundToTheUrl) {
  RigScript s;
  s.auth = RigScript::Auth::Challenge;
  s.bound_to_own_url = true;  // the version-3 signature must bind the relay's URL
  s.ping_after_confirm = true;
  Rig rig3(rt->handle(), s);
  ClientBuilder b = builder("http://127.0.0.1:" + std::to_string(rig3.port()) + "/");
  b.allow_plaintext_for_tests(true);
  auto r = connect(b);
  ASSERT_TRUE(r.has_value()) << cx_text(r);
  auto rec = rig3.record();
  EXPECT_FALSE(rec.header_present);  // no TLS, no key material
  EXPECT_TRUE(rec.challenge_sent);
  EXPECT_TRUE(rec.challenge_verified);
  // A signature bound to another URL is refused by a relay that checks the binding.
  RigScript other;
  other.auth = RigScript::Auth::Challenge;
  other.bound_url = "http://127.0.0.1:1/";
  Rig rig_other(rt->handle(), other);
  ClientBuilder b2 = builder("http://127.0.0.1:" + std::to_string(rig_other.port()) + "/");
  b2.allow_plaintext_for_tests(true);
  EXPECT_EQ(cx_text(connect(b2)), "The relay denied our authentication (bad signature)");
  // The ping after the verdict is answered while the client reads: the relay reads in order, so the pong is
  // in before the second datagram comes back.
  auto halves = std::move(*r).split();
  auto echo = [&]() -> asio::awaitable<void> {
    ClientDatagrams d;
    d.dst_endpoint_id = relay::testing::endpoint_id(4);
    d.datagrams.contents = SharedBytes(std::vector<std::uint8_t>(1200, 7));
    for (int i = 0; i < 2; ++i) {
      auto ready = co_await halves.second.ready();
      EXPECT_TRUE(ready.has_value());
      EXPECT_TRUE(halves.second.start_send(d).has_value());
      auto f = co_await halves.second.flush();
      EXPECT_TRUE(f.has_value());
      auto m = co_await halves.first.next();
      EXPECT_TRUE(m.has_value() && m->has_value() && std::holds_alternative<RelayDatagrams>(**m));
    }
  };
  rt->block_on(echo());
  EXPECT_TRUE(rig3.record().pong_seen);
  EXPECT_EQ(rig3.record().datagrams_echoed, 2u);
}

TEST_F(ConnectTest, ProxyConnectCarriesDecodedBasicCredentialsAndNoLogShowsThem) {
  base::testing::LogCapture logs({"pemu_relay::client"});
  RigScript s;
  s.tls = cx_server("server");
  s.proxy_status = 200;
  Rig rig(rt->handle(), s);
  ClientBuilder b = builder("https://relay.test:443/");
  b.proxy_url(base::url::Url::parse("http://a%40b:s3cr%3At@127.0.0.1:" + std::to_string(rig.port()) + "/").value());
  auto r = connect(b);
  ASSERT_TRUE(r.has_value()) << cx_text(r);
  auto rec = rig.record();
  ASSERT_TRUE(rec.proxy_request.has_value());
  EXPECT_EQ(rec.proxy_request->target, "relay.test:443");
  EXPECT_EQ(rec.proxy_request->headers.get("host"), "relay.test");
  EXPECT_EQ(rec.proxy_request->headers.get("proxy-connection"), "Keep-Alive");
  const std::string creds = "a@b:s3cr:t";
  EXPECT_EQ(rec.proxy_request->headers.get("proxy-authorization"),
            "Basic " + base::to_base64(std::span(reinterpret_cast<const std::uint8_t*>(creds.data()), creds.size())));
  EXPECT_TRUE(rec.header_verified);  // TLS to the relay runs through the proxy
  EXPECT_EQ(logs.count("Sending proxy request: CONNECT relay.test:443"), 1u);
  EXPECT_EQ(logs.count("a%40b:***@127.0.0.1"), 1u);
  for (const auto& l : logs.records()) {
    EXPECT_EQ(l.text.find("s3cr"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("Basic"), std::string::npos) << l.text;
  }

  // A proxy that wants other credentials.
  RigScript refusing;
  refusing.proxy_status = 407;
  Rig rig407(rt->handle(), refusing);
  ClientBuilder b407 = builder("https://relay.test/");
  b407.proxy_url(base::url::Url::parse("http://127.0.0.1:" + std::to_string(rig407.port()) + "/").value());
  EXPECT_EQ(cx_text(connect(b407)), "Failed proxy connection: 407");
}

}  // namespace
}  // namespace pemu::relay::client
