// Absolute URLs parsed after the WHATWG URL standard: special schemes (http, https, ws, wss, ftp) with domain,
// IPv4 and IPv6 hosts, default ports dropped, dot segments resolved and the standard percent-encode sets; other
// schemes keep an opaque host or an opaque path. Internationalised hosts (non-ASCII, also when percent-encoded,
// or labels in their "xn--" form) are refused rather than mapped; "file" URLs are refused too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base::url {

enum class UrlErrorKind {
  InvalidUtf8,
  MissingScheme,    // no "scheme:" at the start (relative references need a base, which this parser never has)
  HostMissing,      // a special URL, or credentials, without a host
  InvalidHost,      // a forbidden code point in the host
  InvalidIpv4,
  InvalidIpv6,
  InvalidPort,
  UnsupportedHost,  // an internationalised domain
  UnsupportedScheme,  // "file"
};
std::string_view describe(UrlErrorKind kind);
struct UrlError : Error<UrlErrorKind> {
  using Error::Error;
  using enum UrlErrorKind;
};

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;                // Domain (lower case ASCII) or Opaque (percent-encoded)
  uint32_t ipv4 = 0;               // Ipv4, as a number
  std::array<uint16_t, 8> ipv6{};  // Ipv6 pieces
  // The host as a URL shows it: dotted IPv4, "[" compressed IPv6 "]", or the text.
  std::string serialize() const;
  friend bool operator==(const Host&, const Host&) = default;
};

// IPv6 text after RFC 5952 (lower case, the first longest run of two or more zero pieces as "::"); with
// mapped_ipv4, an IPv4-mapped address (::ffff:a.b.c.d) ends in dotted decimal.
std::string ipv6_to_string(const std::array<uint16_t, 8>& pieces, bool mapped_ipv4);
std::string ipv4_to_string(uint32_t address);

// The bytes a percent-encoded text stands for: each "%XX" (two hex digits) becomes its byte; anything else, a "%"
// without two hex digits after it included, stays as it is.
std::string percent_decode(std::string_view text);

class Url {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input);

  // The serialisation.
  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The port the URL names; absent when none or the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // The default port of a special scheme.
  static std::optional<uint16_t> default_port(std::string_view scheme);
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The path as the URL shows it ("/a/b", "" for no segments, or the opaque path).
  std::string pathname() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Adds an empty last segment, so that the path ends in "/". Only for hierarchical paths.
  void append_empty_segment();

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  void serialize();

  std::string scheme_, username_, password_;
  std::optional<Host> host_;
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_, fragment_;
  std::string href_;
};

}  // namespace base::url
