// Relay URLs: the trailing-slash rule and the canonical text that relay authentication signs.
#include "pemu_base/relay_url.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace pemu_base {

RelayUrl RelayUrl::from_url(base::url::Url url) {
  // Every path that is not opaque gets its final "/", the empty one too: a URL without a host whose path
  // dot-segments removed entirely ("ws-http:/.." parses to "ws-http:") becomes "ws-http:/".
  if (!url.has_opaque_path() && !url.pathname().ends_with('/')) {
    url.append_empty_segment();
    base::log::logger("pemu_base::relay_url")->info("Added a trailing slash to the relay URL's path url={}", url.href());
  }
  return RelayUrl(std::make_shared<const base::url::Url>(std::move(url)));
}

std::expected<RelayUrl, base::url::UrlError> RelayUrl::parse(std::string_view text) {
  auto url = base::url::Url::parse(text);
  if (!url) return std::unexpected(url.error());
  return from_url(std::move(*url));
}

std::optional<std::string> RelayUrl::signature_canonical() const {
  const auto& u = *url_;
  std::string scheme;
  uint16_t canonical_port = 0;
  if (u.scheme() == "ws" || u.scheme() == "http") {
    scheme = "http";
    canonical_port = 80;
  } else if (u.scheme() == "wss" || u.scheme() == "https") {
    scheme = "https";
    canonical_port = 443;
  } else {
    return std::nullopt;
  }
  if (!u.host()) return std::nullopt;
  std::string host;
  switch (u.host()->kind) {
    case base::url::HostKind::Domain: {
      std::string_view d = u.host()->text;
      if (d.ends_with('.')) d.remove_suffix(1);
      if (d.empty() || d.ends_with('.')) return std::nullopt;
      host = d;
      break;
    }
    case base::url::HostKind::Ipv4: host = base::url::ipv4_to_string(u.host()->ipv4); break;
    case base::url::HostKind::Ipv6: host = "[" + base::url::ipv6_to_string(u.host()->ipv6, true) + "]"; break;
    case base::url::HostKind::Opaque:
    case base::url::HostKind::Empty: return std::nullopt;
  }
  // The URL keeps no port equal to its own scheme's default, so the default stands in for an absent one.
  const uint16_t port = u.port().value_or(*base::url::Url::default_port(u.scheme()));
  std::string out = scheme + "://" + host;
  if (port != canonical_port) out += ":" + std::to_string(port);
  out += u.pathname();
  if (!out.ends_with('/')) out += "/";
  return out;
}

base::codec::Result<RelayUrl> RelayUrl::decode(base::codec::Reader& r) {
  auto bytes = r.bytes(kMaxRelayUrlLen);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) return std::unexpected(base::codec::CodecError::InvalidValue);
  auto url = parse(text);
  if (!url) return std::unexpected(base::codec::CodecError(base::codec::CodecError::InvalidValue, base::AnyError(url.error())));
  // Parsing may lengthen the text (percent-encoding); the cap holds for what we would write back too.
  if (url->as_str().size() > kMaxRelayUrlLen) return std::unexpected(base::codec::CodecError::LengthTooLarge);
  return *url;
}

}  // namespace pemu_base
