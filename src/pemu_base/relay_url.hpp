// A relay server's URL: a shared, immutable absolute URL whose hierarchical path always ends in "/".
#pragma once

#include <compare>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/url.hpp"

namespace pemu_base {

// The longest relay URL text the compact form accepts, before and after parsing.
inline constexpr size_t kMaxRelayUrlLen = 2048;

class RelayUrl {
 public:
  // Takes a parsed URL. A hierarchical path that is empty or lacks its final "/" gets one, with an info event
  // on the target "pemu_base::relay_url".
  static RelayUrl from_url(base::url::Url url);
  // Parses the text as an absolute URL first.
  static std::expected<RelayUrl, base::url::UrlError> parse(std::string_view text);

  const base::url::Url& url() const { return *url_; }
  const std::string& as_str() const { return url_->href(); }
  // "http" or "https", "://", host (one final "." dropped, IPv6 after RFC 5952 in brackets), ":port" when not
  // the canonical default, the path ending in "/". Nothing for other schemes, no host or a malformed domain.
  std::optional<std::string> signature_canonical() const;

  std::string to_string() const { return as_str(); }
  // "RelayUrl(\"<text>\")", not escaped.
  std::string debug() const { return "RelayUrl(\"" + as_str() + "\")"; }

  // Compact form: the text as a byte string. Decoding parses it and restores the slash invariant; a text, or
  // its parsed form, longer than kMaxRelayUrlLen is refused (LengthTooLarge).
  void encode(base::codec::Writer& w) const { w.str(as_str()); }
  static base::codec::Result<RelayUrl> decode(base::codec::Reader& r);

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.url_ == b.url_ || a.as_str() == b.as_str(); }
  friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) { return a.as_str() <=> b.as_str(); }

 private:
  explicit RelayUrl(std::shared_ptr<const base::url::Url> url) : url_(std::move(url)) {}
  std::shared_ptr<const base::url::Url> url_;
};

}  // namespace pemu_base
