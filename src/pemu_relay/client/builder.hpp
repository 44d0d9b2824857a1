// Connecting to a relay: the builder's settings, the URL rules (dial URL, port, TLS or not, server name), the
// log-safe URLs, proxy credentials, and connect itself (TCP directly or through an HTTP(S) proxy, TLS,
// the WebSocket upgrade with version negotiation and client authentication, the handshake).
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_dns/resolver.hpp"
#include "pemu_relay/client/client.hpp"
#include "pemu_relay/client/errors.hpp"
#include "pemu_relay/client/tls_stream.hpp"
#include "pemu_relay/handshake.hpp"
#include "pemu_relay/key_cache.hpp"
#include "pemu_relay/protocol_version.hpp"

namespace pemu::relay::client {

// The URL the WebSocket is opened on: the relay URL with "relay" appended to its path, scheme "ws" for a "ws"
// or "http" relay and "wss" otherwise.
std::expected<base::url::Url, ConnectError> dial_url(const pemu_base::RelayUrl& relay);
// The URL's port, or the default of "ws"/"http" (80) and "wss"/"https" (443); nothing for other schemes.
std::optional<std::uint16_t> url_port(const base::url::Url& url);
// No TLS for "ws" and "http", TLS for every other scheme.
bool use_tls(const base::url::Url& url);
// The host as a TLS server name (a DNS name, or an IP literal without brackets), when it is a valid one.
std::optional<std::string> tls_servername(const base::url::Url& url);

// The URL's text with its password, if any, replaced by "***"; the user name stays.
std::string with_password_masked(const base::url::Url& url);

// Basic credentials of a proxy URL: the user name and password percent-decoded ("a%40b" is "a@b"), joined by
// ":" and base64-encoded; nothing when the URL has no user name. The text is a secret: never log it.
std::optional<std::string> proxy_basic_credentials(const base::url::Url& proxy);

class ClientBuilder {
 public:
  // `key` is copied. The key cache starts as a fresh one of KeyCache::kDefaultCapacity entries.
  ClientBuilder(pemu_base::RelayUrl url, const handshake::SigningKey& key, pemu_dns::DnsResolver resolver);

  ClientBuilder& tls_client_config(TlsClientConfig config);
  ClientBuilder& proxy_url(base::url::Url url);
  ClientBuilder& address_family_selector(std::function<bool()> prefer_ipv6);
  ClientBuilder& auth_token(std::string token);
  ClientBuilder& key_cache(std::shared_ptr<const KeyCache> cache);
  ClientBuilder& min_protocol_version(ProtocolVersion v);
  // Lets "ws" and "http" relay URLs (and "http" proxies) be used: plaintext exposes the bearer token and the
  // frames on the wire, so only tests turn this on. Without it such a relay URL fails with PlaintextDisabled
  // before any connection is made.
  ClientBuilder& allow_plaintext_for_tests(bool on);

  bool prefer_ipv6() const;
  std::expected<ProtocolVersion, ConnectError> selected_protocol_version(
      std::optional<std::string_view> header) const;
  // Nothing for versions 1 and 2; the relay URL's canonical text for version 3 (InvalidRelayUrl without one).
  std::expected<std::optional<std::string>, ConnectError> bound_relay_url(ProtocolVersion v) const;

  // The whole connect; a failed attempt leaves nothing behind.
  asio::awaitable<std::expected<Client, ConnectError>> connect() const;

  // The settings, for the connect sequence and for tests. The token and the key have no debug form.
  struct Settings {
    pemu_base::RelayUrl url;
    handshake::SigningKey key;
    pemu_dns::DnsResolver resolver;
    std::shared_ptr<const KeyCache> key_cache;
    std::optional<TlsClientConfig> tls_config;
    std::optional<base::url::Url> proxy_url;
    std::function<bool()> address_family_selector;
    std::optional<std::string> auth_token;
    ProtocolVersion min_protocol_version = ProtocolVersion::V1;
    bool allow_plaintext = false;
  };
  const Settings& settings() const { return s_; }

 private:
  Settings s_;
};

}  // namespace pemu::relay::client
