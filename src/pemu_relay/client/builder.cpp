// The relay client's connect sequence and the URL rules it is built from.
#include "pemu_relay/client/builder.hpp"

#include "base/base64.hpp"
#include "base/log.hpp"
#include "pemu_relay/client/chain.hpp"
#include "pemu_relay/client/happy_eyeballs.hpp"
#include "pemu_relay/client/http1.hpp"
#include "pemu_relay/client/upgrade.hpp"
#include "pemu_relay/client/ws_conn.hpp"

namespace pemu::relay::client {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_relay::client");
  return l;
}

// Receive limit and send frame size of the relay's WebSocket.
constexpr ws::WsConfig kRelayWsConfig{4 * 1024 * 1024, 1024 * 1024};

// The host as the Host field and the CONNECT target write it ("[::1]" for IPv6).
std::string host_text(const base::url::Url& url) { return url.host() ? url.host()->serialize() : std::string(); }

std::string authority(const base::url::Url& url, std::uint16_t port) { return host_text(url) + ":" + std::to_string(port); }

// The header value is shown only when it is visible ASCII (and tabs).
std::optional<std::string_view> visible_ascii(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  for (char ch : *v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return v;
}

using StreamPtr = std::unique_ptr<ByteStream>;

}  // namespace

std::expected<base::url::Url, ConnectError> dial_url(const pemu_base::RelayUrl& relay) {
  const base::url::Url& u = relay.url();
  if (u.has_opaque_path()) return std::unexpected(ConnectError::invalid_relay_url(relay.as_str()));
  if (!u.host() || u.host()->kind == base::url::HostKind::Empty)
    return std::unexpected(ConnectError::invalid_websocket_url(relay.as_str()));
  const bool plain = u.scheme() == "ws" || u.scheme() == "http";
  std::string text = plain ? "ws://" : "wss://";
  if (!u.username().empty() || !u.password().empty()) {
    text += u.username();
    if (!u.password().empty()) text += ":" + u.password();
    text += "@";
  }
  text += host_text(u);
  // The relay URL's own port; a scheme's default port is dropped by the parser.
  if (auto p = u.port()) text += ":" + std::to_string(*p);
  std::string path = u.pathname();
  if (path.empty() || path.back() != '/') path += "/";
  text += path + "relay";
  auto parsed = base::url::Url::parse(text);
  if (!parsed) return std::unexpected(ConnectError::invalid_websocket_url(relay.as_str()));
  return *parsed;
}

std::optional<std::uint16_t> url_port(const base::url::Url& url) {
  if (auto p = url.port()) return p;
  const auto& s = url.scheme();
  if (s == "ws" || s == "http") return 80;
  if (s == "wss" || s == "https") return 443;
  return std::nullopt;
}

bool use_tls(const base::url::Url& url) { return !(url.scheme() == "ws" || url.scheme() == "http"); }

std::optional<std::string> tls_servername(const base::url::Url& url) {
  if (!url.host()) return std::nullopt;
  const auto& h = *url.host();
  std::string name;
  switch (h.kind) {
    case base::url::HostKind::Domain: name = h.text; break;
    case base::url::HostKind::Ipv4: name = base::url::ipv4_to_string(h.ipv4); break;
    case base::url::HostKind::Ipv6: name = base::url::ipv6_to_string(h.ipv6, false); break;
    default: return std::nullopt;
  }
  if (!valid_tls_server_name(name)) return std::nullopt;
  return name;
}

std::string with_password_masked(const base::url::Url& url) {
  if (url.password().empty()) return url.href();
  const std::string secret = url.scheme() + "://" + url.username() + ":" + url.password() + "@";
  const std::string masked = url.scheme() + "://" + url.username() + ":***@";
  std::string href = url.href();
  if (href.starts_with(secret)) return masked + href.substr(secret.size());
  // Not the expected shape: rather nothing than the password.
  return url.scheme() + "://" + url.username() + ":***@" + host_text(url);
}

std::optional<std::string> proxy_basic_credentials(const base::url::Url& proxy) {
  if (proxy.username().empty()) return std::nullopt;
  std::string plain = base::url::percent_decode(proxy.username()) + ":" + base::url::percent_decode(proxy.password());
  std::string encoded =
      base::to_base64(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  std::fill(plain.begin(), plain.end(), '\0');
  return encoded;
}

ClientBuilder::ClientBuilder(pemu_base::RelayUrl url, const handshake::SigningKey& key, pemu_dns::DnsResolver resolver)
    : s_{std::move(url), key, std::move(resolver), std::make_shared<const KeyCache>(KeyCache::kDefaultCapacity)} {}

ClientBuilder& ClientBuilder::tls_client_config(TlsClientConfig config) {
  s_.tls_config = std::move(config);
  return *this;
}
ClientBuilder& ClientBuilder::proxy_url(base::url::Url url) {
  s_.proxy_url = std::move(url);
  return *this;
}
ClientBuilder& ClientBuilder::address_family_selector(std::function<bool()> prefer_ipv6) {
  s_.address_family_selector = std::move(prefer_ipv6);
  return *this;
}
ClientBuilder& ClientBuilder::auth_token(std::string token) {
  s_.auth_token = std::move(token);
  return *this;
}
ClientBuilder& ClientBuilder::key_cache(std::shared_ptr<const KeyCache> cache) {
  s_.key_cache = std::move(cache);
  return *this;
}
ClientBuilder& ClientBuilder::min_protocol_version(ProtocolVersion v) {
  s_.min_protocol_version = v;
  return *this;
}
ClientBuilder& ClientBuilder::allow_plaintext_for_tests(bool on) {
  s_.allow_plaintext = on;
  return *this;
}

bool ClientBuilder::prefer_ipv6() const { return s_.address_family_selector ? s_.address_family_selector() : false; }

std::expected<ProtocolVersion, ConnectError> ClientBuilder::selected_protocol_version(
    std::optional<std::string_view> header) const {
  auto v = relay::selected_protocol_version(header, s_.min_protocol_version);
  if (!v) return std::unexpected(ConnectError::bad_version_header(header));
  return *v;
}

std::expected<std::optional<std::string>, ConnectError> ClientBuilder::bound_relay_url(ProtocolVersion v) const {
  if (v != ProtocolVersion::V3) return std::optional<std::string>();
  auto canonical = s_.url.signature_canonical();
  if (!canonical) return std::unexpected(ConnectError::invalid_relay_url(s_.url.as_str()));
  return canonical;
}

namespace {

// TCP to the proxy, TLS to it when its URL asks, the CONNECT exchange; the bytes behind the answer in front.
asio::awaitable<std::expected<StreamPtr, ConnectError>> connect_via_proxy(const ClientBuilder::Settings& s,
                                                                         const base::url::Url& dial, bool prefer_v6) {
  const base::url::Url& proxy = *s.proxy_url;
  const std::string masked = with_password_masked(proxy);
  log()->debug("dial url via proxy url={} proxy_url={}", dial.href(), masked);
  if (!proxy.host() || proxy.host()->kind == base::url::HostKind::Empty)
    co_return std::unexpected(ConnectError::dial(DialError::proxy_invalid_url(masked)));
  HappyEyeballsOptions options;
  auto dialing = dial_happy_eyeballs(s.resolver, proxy, url_port(proxy), prefer_v6, std::move(options));
  auto sock = co_await std::move(dialing);
  if (!sock) co_return std::unexpected(ConnectError::dial(sock.error()));
  StreamPtr stream = std::make_unique<TcpStream>(std::move(*sock));
  if (use_tls(proxy)) {
    auto name = tls_servername(proxy);
    if (!name) co_return std::unexpected(ConnectError::dial(DialError::proxy_invalid_tls_servername(host_text(proxy))));
    auto handshake = TlsStream::connect(std::move(stream), *s.tls_config, std::move(*name));
    auto tls = co_await std::move(handshake);
    if (!tls) co_return std::unexpected(ConnectError(ConnectError::Tls, base::AnyError(tls.error())));
    stream = std::move(*tls);
  }
  auto target_port = url_port(dial);
  if (!target_port) co_return std::unexpected(ConnectError::dial(DialError(DialError::ProxyInvalidTargetPort)));
  http1::RequestHead req;
  req.method = "CONNECT";
  req.target = authority(dial, *target_port);
  req.headers.add("Host", host_text(dial));
  req.headers.add("Proxy-Connection", "Keep-Alive");
  if (auto creds = proxy_basic_credentials(proxy)) req.headers.add("Proxy-Authorization", "Basic " + *creds);
  // Method and target only: the request carries the proxy's credentials.
  log()->debug("Sending proxy request: {}", req.log_form());

  std::vector<std::uint8_t> rest;
  auto exchange = [&]() -> asio::awaitable<std::expected<http1::ResponseHead, http1::HttpError>> {
    auto text = req.encode();
    if (!text) co_return std::unexpected(text.error());
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    auto w = co_await stream->write_all(bytes);
    std::fill(text->begin(), text->end(), '\0');
    if (!w) co_return std::unexpected(http1::HttpError(http1::HttpError::Io, base::AnyError(w.error())));
    co_return co_await http1::read_response_head(*stream, rest);
  };
  auto answer = co_await exchange();
  if (!answer) {
    log()->error("Proxy connection failed: {}", answer.error().to_string());
    co_return std::unexpected(ConnectError::dial(DialError::proxy_connect(base::AnyError(answer.error()))));
  }
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(
        ConnectError::dial(DialError::proxy_connect_invalid_status(static_cast<std::uint16_t>(answer->status))));
  co_return std::make_unique<Chain>(std::move(rest), std::move(stream));
}

}  // namespace

asio::awaitable<std::expected<Client, ConnectError>> ClientBuilder::connect() const {
  const Settings& s = s_;
  auto dial = dial_url(s.url);
  if (!dial) co_return std::unexpected(dial.error());
  log()->debug("Dialing relay by websocket url={}", dial->href());
  const bool tls = use_tls(*dial);
  if (!tls && !s.allow_plaintext) co_return std::unexpected(ConnectError(ConnectError::PlaintextDisabled));
  if (!s.tls_config) co_return std::unexpected(ConnectError(ConnectError::MissingCryptoProvider));
  const bool prefer_v6 = prefer_ipv6();

  StreamPtr stream;
  if (s.proxy_url) {
    auto p = co_await connect_via_proxy(s, *dial, prefer_v6);
    if (!p) co_return std::unexpected(p.error());
    stream = std::move(*p);
  } else {
    HappyEyeballsOptions options;
    auto dialing = dial_happy_eyeballs(s.resolver, *dial, url_port(*dial), prefer_v6, std::move(options));
    auto sock = co_await std::move(dialing);
    if (!sock) co_return std::unexpected(ConnectError::dial(sock.error()));
    stream = std::make_unique<TcpStream>(std::move(*sock));
  }
  if (tls) {
    auto name = tls_servername(*dial);
    if (!name) co_return std::unexpected(ConnectError(ConnectError::InvalidTlsServername));
    auto handshake = TlsStream::connect(std::move(stream), *s.tls_config, std::move(*name));
    auto t = co_await std::move(handshake);
    if (!t) co_return std::unexpected(ConnectError(ConnectError::Tls, base::AnyError(t.error())));
    stream = std::move(*t);
  }
  auto local = stream->local_endpoint();
  if (!local) co_return std::unexpected(ConnectError(ConnectError::NoLocalAddr));

  std::string target = dial->pathname();
  if (dial->query()) target += "?" + *dial->query();
  std::string host = host_text(*dial);
  if (dial->port()) host += ":" + std::to_string(*dial->port());
  const std::string key = ws::make_key();
  http1::RequestHead req = ws::upgrade_request(host, target, key);
  if (target.empty() || target.front() != '/' || !req.encode())
    co_return std::unexpected(ConnectError::invalid_relay_url(dial->href()));
  req.headers.add("sec-websocket-protocol", join(offered_versions(s.min_protocol_version)));
  if (s.auth_token) {
    std::string value = "Bearer " + *s.auth_token;
    if (!http1::valid_header_value(value)) co_return std::unexpected(ConnectError(ConnectError::InvalidAuthToken));
    req.headers.add("authorization", std::move(value));
  }
  if (TlsStream* t = stream->tls()) {
    std::array<std::uint8_t, handshake::kKeyingMaterialLen> exported{};
    const auto& pk = s.key.public_key();
    if (t->export_keying_material(handshake::kKeyingMaterialLabel, pk, exported)) {
      req.headers.add(std::string(handshake::kClientAuthHeader),
                      handshake::KeyMaterialClientAuth::make(s.key, exported).into_header_value());
      log()->debug("Using TLS key export for relay client authentication");
    }
  }

  auto answer = co_await ws::send_upgrade(*stream, req);
  if (!answer) co_return std::unexpected(ConnectError(ConnectError::Websocket, base::AnyError(answer.error())));
  if (answer->head.status == 426) co_return std::unexpected(ConnectError::no_common_version(s.min_protocol_version));
  if (answer->head.status != 101) co_return std::unexpected(ConnectError::unexpected_status(answer->head.status));
  if (auto ok = ws::check_upgrade_answer(answer->head, key); !ok)
    co_return std::unexpected(ConnectError(ConnectError::Websocket, base::AnyError(ok.error())));
  auto version = selected_protocol_version(visible_ascii(answer->head.headers.get("sec-websocket-protocol")));
  if (!version) co_return std::unexpected(version.error());
  auto bound = bound_relay_url(*version);
  if (!bound) co_return std::unexpected(bound.error());

  auto wsc = std::make_unique<ws::WsConnection>(std::move(stream), ws::Role::Client, kRelayWsConfig,
                                                std::move(answer->rest));
  WsBytesFramed framed(std::move(wsc));
  auto handshake = Conn::make(std::move(framed), s.key_cache, s.key, std::move(*bound), *version);
  auto conn = co_await std::move(handshake);
  if (!conn) co_return std::unexpected(ConnectError(ConnectError::Handshake, base::AnyError(conn.error())));
  log()->trace("connect done");
  co_return Client(std::move(*conn), *local);
}

}  // namespace pemu::relay::client
