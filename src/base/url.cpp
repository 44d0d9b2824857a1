// The URL standard's basic parser for absolute URLs (no base URL, no state override) and the serialiser.
#include "base/url.hpp"

#include "base/text.hpp"
#include "base/url_host.hpp"

namespace base::url {

using detail::EncodeSet;
using detail::percent_encode;

// Parses an absolute URL with a state machine over cleaned-up bytes, then builds the href from the
// parts found. Url::parse hands the input to Parser::run, which moves one index through the text
// and gathers the current piece in a shared buffer; hosts go to detail::parse_host and other text
// through percent_encode. An error returns at once, without a Url. The href is a stored string, so
// code that changes a part must call serialize() afterwards, as append_empty_segment does.
std::string_view describe(UrlErrorKind kind) {
  switch (kind) {
    case UrlErrorKind::InvalidUtf8: return "invalid UTF-8";
    case UrlErrorKind::MissingScheme: return "relative URL without a base";
    case UrlErrorKind::HostMissing: return "empty host";
    case UrlErrorKind::InvalidHost: return "invalid domain character";
    case UrlErrorKind::InvalidIpv4: return "invalid IPv4 address";
    case UrlErrorKind::InvalidIpv6: return "invalid IPv6 address";
    case UrlErrorKind::InvalidPort: return "invalid port number";
    case UrlErrorKind::UnsupportedHost: return "internationalised domain names are not supported";
    case UrlErrorKind::UnsupportedScheme: return "file URLs are not supported";
  }
  return "invalid URL";
}

// Also serves as the list of special schemes, since is_special() asks only whether a port is
// found: an entry added here changes how slashes, backslashes, empty hosts and queries are parsed.
std::optional<uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return default_port(scheme_).has_value(); }

// Each segment brings its own leading slash, so {"a", ""} gives "/a/", {""} gives "/" and an empty
// list gives "".
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& s : path_) out += "/" + s;
  return out;
}

// Gives the path a trailing slash: {"a"} goes from "/a" to "/a/". An opaque path has no segments
// and is left alone.
void Url::append_empty_segment() {
  if (opaque_path_) return;
  path_.emplace_back();
  serialize();
}

void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) (href_ += ':') += password_;
      href_ += "@";
    }
    href_ += host_->serialize();
    if (port_) (href_ += ':') += std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, the path {"", "x"} would print as "//x" and be read back as an authority.
    // The "/." prevents that, and parsing drops it again as a single-dot segment.
    href_ += "/.";
  }
  href_ += pathname();
  // Tests presence, not content: an empty query still prints its "?", and an empty fragment its
  // "#".
  if (query_) (href_ += '?') += *query_;
  if (fragment_) (href_ += '#') += *fragment_;
}

namespace {

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
// Ignoring case makes "%2E" count as a dot just as "%2e" does.
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}
bool is_single_dot(std::string_view s) { return s == "." || equals_ci(s, "%2e"); }

enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host,
  Port, PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

class Parser {
 public:
  static std::expected<Url, UrlError> run(std::string_view raw) {
    if (!is_valid_utf8(raw)) return std::unexpected(UrlError::InvalidUtf8);
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string in;
    in.reserve(e - b);
    // Removed before any state runs, so a line break inside the scheme or host does not split it.
    for (size_t i = b; i < e; ++i)
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in.push_back(raw[i]);

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    bool special = false;
    const auto n = static_cast<ptrdiff_t>(in.size());
    // Returns -1 outside the text. The cast to unsigned char keeps a byte such as 0xFF from
    // looking like that end mark.
    auto at = [&](ptrdiff_t i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : -1; };

    // A state that does `--p` cancels this increment, so the next state sees the same character
    // again.
    for (ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      switch (state) {
        case State::SchemeStart:
          if (!is_alpha(c)) return std::unexpected(UrlError::MissingScheme);
          buffer.push_back(lower(c));
          state = State::Scheme;
          break;
        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(lower(c));
          } else if (c == ':') {
            url.scheme_ = std::move(buffer);
            // A moved-from string has unspecified content, and later states expect an empty
            // buffer.
            buffer.clear();
            if (url.scheme_ == "file") return std::unexpected(UrlError::UnsupportedScheme);
            special = url.is_special();
            if (special) {
              state = State::SpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
              // For "a:/b" the `++p` steps over the slash, so the next state sees "b" and can tell
              // a path from a second slash.
              state = State::PathOrAuthority;
              ++p;
            } else {
              url.opaque_path_.emplace();
              state = State::OpaquePath;
            }
          } else {
            return std::unexpected(UrlError::MissingScheme);
          }
          break;
        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          // Two slashes are consumed together; otherwise the character is handed back, so "http:h"
          // still reaches the authority.
          if (c == '/' && at(p + 1) == '/') ++p;
          else --p;
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;
        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::Authority:
          if (c == '@') {
            if (at_sign_seen) buffer = "%40" + buffer;
            at_sign_seen = true;
            for (char ch : buffer) {
              // The first colon splits name from password and is dropped; later ones go into the
              // password. The flag outlives the buffer, so text after another "@" continues the
              // password.
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url.password_ : url.username_, std::string_view(&ch, 1),
                             EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::HostMissing);
            p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::Host:
          // Colons inside brackets belong to an IPv6 address, as in "[::1]:80", where only the
          // last one starts the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::unexpected(UrlError::HostMissing);
            auto host = detail::parse_host(buffer, special);
            if (!host) return std::unexpected(host.error());
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            // Only special schemes refuse an empty host here; for others the empty buffer goes on
            // to parse_host.
            if (special && buffer.empty()) return std::unexpected(UrlError::HostMissing);
            auto host = detail::parse_host(buffer, special);
            if (!host) return std::unexpected(host.error());
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::Port:
          if (is_digit(c)) {
            buffer.push_back(static_cast<char>(c));
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<uint32_t>(d - '0');
                // Checking after each digit keeps `port` at 655359 or less, so a long run of
                // digits cannot wrap round to a valid number. Leading zeros are accepted.
                if (port > 65535) return std::unexpected(UrlError::InvalidPort);
              }
              if (Url::default_port(url.scheme_) == port) url.port_.reset();
              else url.port_ = static_cast<uint16_t>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return std::unexpected(UrlError::InvalidPort);
          }
          break;
        case State::PathStart:
          if (special) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != -1) {
            state = State::Path;
            if (c != '/') --p;
          }
          break;
        case State::Path:
          if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special && c == '\\');
            if (is_double_dot(buffer)) {
              // A ".." that finds the path already empty leaves a non-special path empty, as Node's parser does.
              const bool was_empty = url.path_.empty();
              // "/a/../b" drops "a" and gives "/b". When the dots end the path, an empty segment
              // keeps the trailing slash: "/a/b/.." gives "/a/".
              if (!was_empty) url.path_.pop_back();
              if (!slash && (special || !was_empty)) url.path_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) url.path_.emplace_back();
            } else {
              // The buffer was encoded as it was filled, so it is stored unchanged.
              url.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url.query_.emplace();
              state = State::Query;
            } else if (c == '#') {
              url.fragment_.emplace();
              state = State::Fragment;
            }
          } else {
            const char ch = static_cast<char>(c);
            percent_encode(buffer, std::string_view(&ch, 1), EncodeSet::Path);
          }
          break;
        case State::OpaquePath:
          if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != -1) {
            const char ch = static_cast<char>(c);
            percent_encode(*url.opaque_path_, std::string_view(&ch, 1), EncodeSet::C0Control);
          }
          break;
        case State::Query:
          if (c == '#' || c == -1) {
            // The query is gathered raw and encoded once, at its end, with a set that depends on
            // the scheme.
            percent_encode(*url.query_, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (c == '#') {
              url.fragment_.emplace();
              state = State::Fragment;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::Fragment:
          if (c != -1) {
            const char ch = static_cast<char>(c);
            percent_encode(*url.fragment_, std::string_view(&ch, 1), EncodeSet::Fragment);
          }
          break;
      }
      if (c == -1 && p >= n) break;
    }
    url.serialize();
    return url;
  }
};

std::expected<Url, UrlError> Url::parse(std::string_view input) { return Parser::run(input); }

}  // namespace base::url
