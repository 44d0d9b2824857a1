// The builder's rules without a network: dial URLs, ports, TLS or not, server names, log-safe proxy URLs,
// proxy credentials, the offered and selected versions, the bound URL, and the connect errors' texts.
#include "pemu_relay/client/builder.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "pemu_relay/testing/keys.hpp"

namespace pemu::relay::client {
namespace {

base::url::Url bu_url(std::string_view s) { return base::url::Url::parse(s).value(); }

pemu_dns::DnsResolver bu_resolver() {
  return pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).build();
}

TEST(RelayUrlRules, DialUrlPortAndTls) {
  struct Case {
    const char* relay;
    const char* dial;
    std::optional<std::uint16_t> port;
    bool tls;
  };
  const Case cases[] = {
      {"http://relay.test", "ws://relay.test/relay", 80, false},
      {"https://relay.test", "wss://relay.test/relay", 443, true},
      {"ws://relay.test:8080/a/", "ws://relay.test:8080/a/relay", 8080, false},
      {"https://relay.test:80/?q=1#f", "wss://relay.test:80/relay", 80, true},
      {"wss://[::1]:7/", "wss://[::1]:7/relay", 7, true},
      {"foo://relay.test/", "wss://relay.test/relay", 443, true},
  };
  for (const auto& c : cases) {
    auto d = dial_url(pemu_base::RelayUrl::parse(c.relay).value());
    ASSERT_TRUE(d.has_value()) << c.relay;
    EXPECT_EQ(d->href(), c.dial) << c.relay;
    EXPECT_EQ(url_port(*d), c.port) << c.relay;
    EXPECT_EQ(use_tls(*d), c.tls) << c.relay;
  }
  EXPECT_EQ(url_port(bu_url("ftp://relay.test/")), std::nullopt);
  EXPECT_EQ(url_port(bu_url("http://relay.test/")), 80);
  EXPECT_EQ(url_port(bu_url("https://relay.test:8443/")), 8443);
  EXPECT_TRUE(use_tls(bu_url("foo://x/")));
  auto opaque = dial_url(pemu_base::RelayUrl::parse("mailto:relay").value());
  ASSERT_FALSE(opaque.has_value());
  EXPECT_EQ(opaque.error().to_string(), "Invalid relay URL: mailto:relay");
}

TEST(RelayUrlRules, TlsServerNames) {
  EXPECT_EQ(tls_servername(bu_url("wss://relay.test/relay")), "relay.test");
  EXPECT_EQ(tls_servername(bu_url("wss://127.0.0.1:9/relay")), "127.0.0.1");
  EXPECT_EQ(tls_servername(bu_url("wss://[2001:db8::1]/relay")), "2001:db8::1");
  EXPECT_EQ(tls_servername(bu_url("wss://bad_-.test/relay")), std::nullopt);
}

TEST(RelayUrlRules, ProxyUrlsAreLoggedWithTheirPasswordMasked) {
  EXPECT_EQ(with_password_masked(bu_url("http://user:secret@proxy.test:3128/")), "http://user:***@proxy.test:3128/");
  EXPECT_EQ(with_password_masked(bu_url("http://user@proxy.test/")), "http://user@proxy.test/");
  EXPECT_EQ(with_password_masked(bu_url("https://proxy.test/")), "https://proxy.test/");
}

TEST(RelayUrlRules, ProxyCredentialsArePercentDecoded) {
  auto decoded = [](std::string_view proxy) {
    auto b = proxy_basic_credentials(bu_url(proxy));
    if (!b) return std::string("<none>");
    auto raw = base::from_base64(*b).value();
    return std::string(raw.begin(), raw.end());
  };
  EXPECT_EQ(decoded("http://a%40b:p%3Aw%25@proxy.test/"), "a@b:p:w%");
  EXPECT_EQ(decoded("http://user@proxy.test/"), "user:");
  EXPECT_EQ(decoded("http://proxy.test/"), "<none>");
}

TEST(RelayVersions, OfferedSelectedAndBound) {
  const auto key = relay::testing::signing_key(1);
  ClientBuilder b(pemu_base::RelayUrl::parse("https://relay.test./").value(), key, bu_resolver());
  EXPECT_EQ(join(offered_versions(ProtocolVersion::V1)), "pemu-relay-v3, pemu-relay-v2, pemu-relay-v1");
  EXPECT_EQ(join(offered_versions(ProtocolVersion::V2)), "pemu-relay-v3, pemu-relay-v2");
  b.min_protocol_version(ProtocolVersion::V3);
  EXPECT_EQ(b.selected_protocol_version("pemu-relay-v3").value(), ProtocolVersion::V3);
  auto low = b.selected_protocol_version("pemu-relay-v2");
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().to_string(), "Server replied with invalid pemu-relay version header: pemu-relay-v2");
  auto missing = b.selected_protocol_version(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Server replied with invalid pemu-relay version header: <empty>");
  EXPECT_EQ(b.bound_relay_url(ProtocolVersion::V2).value(), std::nullopt);
  EXPECT_EQ(b.bound_relay_url(ProtocolVersion::V3).value(), "https://relay.test/");
  EXPECT_FALSE(b.prefer_ipv6());
  b.address_family_selector([] { return true; });
  EXPECT_TRUE(b.prefer_ipv6());
  ClientBuilder ws(pemu_base::RelayUrl::parse("ws://relay.test/").value(), key, bu_resolver());
  EXPECT_EQ(ws.bound_relay_url(ProtocolVersion::V3).value(), "http://relay.test/");
  ClientBuilder other(pemu_base::RelayUrl::parse("foo://relay.test/").value(), key, bu_resolver());
  auto none = other.bound_relay_url(ProtocolVersion::V3);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "Invalid relay URL: foo://relay.test/");
}

TEST(RelayConnectErrors, Texts) {
  struct Case {
    ConnectError e;
    std::string text;
  };
  const Case cases[] = {
      {ConnectError::invalid_websocket_url("x:"), "Invalid URL for websocket: x:"},
      {ConnectError::invalid_relay_url("x:"), "Invalid relay URL: x:"},
      {ConnectError::no_common_version(ProtocolVersion::V2),
       "Relay server supports none of the offered protocol versions: pemu-relay-v3, pemu-relay-v2"},
      {ConnectError(ConnectError::InvalidAuthToken),
       "Authorization token set to a string that is not a valid HTTP header value"},
      {ConnectError::unexpected_status(200), "Unexpected status during upgrade: 200"},
      {ConnectError(ConnectError::InvalidTlsServername), "Invalid TLS servername"},
      {ConnectError(ConnectError::NoLocalAddr), "No local address available"},
      {ConnectError(ConnectError::Tls, base::AnyError("x")), "tls connection failed: x"},
      {ConnectError::dial(DialError(DialError::InvalidTargetPort)), "Invalid target port"},
      {ConnectError(ConnectError::PlaintextDisabled), "plaintext relay connections are disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

}  // namespace
}  // namespace pemu::relay::client
