// Host parsing and serialisation of the URL standard.
#include "base/url_host.hpp"

#include <optional>
#include <vector>

namespace base::url::detail {
namespace {

// Turns the host text of a URL into a Host and back, and does the percent-encoding and decoding.
// parse_host picks one of three paths: bracketed text goes to parse_ipv6, a host of a non-special
// scheme is checked and encoded as it stands, and the rest is decoded, lower-cased, checked and
// then kept as a domain or passed to parse_ipv4. Decoding comes before the checks, so an escaped
// delimiter is refused like a plain one. The functions share no state; errors travel back as
// UrlError values.
bool is_c0_control(unsigned char c) { return c < 0x20; }

// The sets build on each other: Userinfo contains Path, and Path and SpecialQuery contain Query.
// None contains '%', so escapes already in the text pass through and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (is_c0_control(c) || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These characters would end or split the host when the URL is read again. '%' is not among them,
// so an opaque host may keep its escapes; is_forbidden_domain adds it for decoded domains.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || is_c0_control(c) || c == '%' || c == 0x7f; }

// An IPv4 number: decimal, octal with a leading 0, hexadecimal with 0x. Values saturate above 2^32 so that the
// caller's range checks refuse them.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix alone counts as zero: "0x" leaves no digits and the loop returns 0. A lone "0" is
  // too short for either prefix and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // Capping at 2^33 keeps the next multiplication far inside 64 bits however many digits follow,
    // and still exceeds the largest limit parse_ipv4 tests, 2^32.
    if (v > (uint64_t{1} << 33)) v = uint64_t{1} << 33;
  }
  return v;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, "a.b."
// gives "a", "b" and "". The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a domain must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All-digit labels count even when they are no valid number: "a.08" has a bad octal digit, yet
  // it goes on to parse_ipv4 and is refused instead of becoming a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<uint32_t, UrlError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4);
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::unexpected(UrlError::InvalidIpv4);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4);
  // The last number fills all bytes the earlier ones leave. With two numbers, as in "127.1", it
  // may go up to 2^24 - 1; with four, up to 255.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected(UrlError::InvalidIpv4);
  uint64_t v = numbers.back();
  // Earlier numbers take the bytes from the top down: "127.1" gives 1 + (127 << 24) = 0x7f000001.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

// Fills the pieces from left to right and notes in `compress` the index just after "::". Text
// after the "::" is first stored right behind it and moved to the end once the count is known.
std::expected<std::array<uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  const auto fail = std::unexpected(UrlError(UrlError::InvalidIpv6));
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  // Reading past the end gives -1, which no byte can equal because bytes are widened as unsigned.
  // This lets the code look ahead without bounds checks.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps undetermined.
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && hex_value(static_cast<char>(at(p))) >= 0 && at(p) != -1) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hexadecimal are the first decimal number of an IPv4 tail, so step
      // back and read them again. The tail fills two pieces, hence at most six before it.
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail;
        }
        if (at(p) < '0' || at(p) > '9') return fail;
        while (at(p) >= '0' && at(p) <= '9') {
          const int n = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return fail;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        // Two numbers share a piece: 192 then 0 gives 192 * 0x100 + 0 = 0xc000. The index moves on
        // after the second and fourth.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. In "1::" this step takes the first colon and the
      // loop's start takes the second.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    // Moves the pieces after "::" to the end, last one first, swapping in zeros. For "1::2",
    // `compress` is 2 and `piece` is 3, so one swap puts the 2 from a[2] into a[7].
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return a;
}

}  // namespace

// Appends to `out` and leaves what it already holds.
void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
  Host h;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(UrlError::InvalidIpv6);
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    h.kind = HostKind::Ipv6;
    h.ipv6 = *a;
    return h;
  }
  if (!special) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(UrlError::InvalidHost);
    h.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    // Only control and non-ASCII bytes and 0x7f are encoded; letter case and existing escapes stay
    // as written.
    percent_encode(h.text, input, EncodeSet::C0Control);
    return h;
  }
  std::string domain = base::url::percent_decode(input);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::unexpected(UrlError::UnsupportedHost);
    // Lower-casing before the label check makes "XN--" match too.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto label : split_dots(domain))
    if (label.starts_with("xn--")) return std::unexpected(UrlError::UnsupportedHost);
  if (domain.empty()) return std::unexpected(UrlError::InvalidHost);
  // Decoding happens once, so "%2541" has become "%41" and its remaining '%' is refused here.
  for (char c : domain)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected(UrlError::InvalidHost);
  if (ends_in_a_number(domain)) {
    auto v = parse_ipv4(domain);
    if (!v) return std::unexpected(v.error());
    h.kind = HostKind::Ipv4;
    h.ipv4 = *v;
    return h;
  }
  h.kind = HostKind::Domain;
  h.text = std::move(domain);
  return h;
}

}  // namespace base::url::detail

namespace base::url {

std::string ipv4_to_string(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

std::string ipv6_to_string(const std::array<uint16_t, 8>& a, bool mapped_ipv4) {
  constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](std::string& out, uint16_t v) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 15;
      // Skips leading zeros but writes the last digit regardless: 0x0280 gives "280" and 0 gives
      // "0".
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  };
  const bool mapped = mapped_ipv4 && a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0xffff;
  const size_t pieces = mapped ? 6 : 8;
  // The first longest run of at least two zero pieces.
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < pieces;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < pieces && a[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins; starting from length 1 leaves a single
    // zero piece written out.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (size_t i = 0; i < pieces; ++i) {
    if (i == best) {
      // After an earlier piece its colon is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    hex(out, a[i]);
    if (i + 1 < pieces) out.push_back(':');
  }
  if (mapped) {
    if (!out.ends_with(':')) out.push_back(':');
    out += ipv4_to_string(uint32_t{a[6]} << 16 | a[7]);
  }
  return out;
}

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::Ipv4: return ipv4_to_string(ipv4);
    // Mapped addresses stay hexadecimal in a URL: "[::ffff:c000:280]".
    case HostKind::Ipv6: return "[" + ipv6_to_string(ipv6, false) + "]";
    case HostKind::Domain:
    case HostKind::Opaque: return text;
    case HostKind::Empty: return "";
  }
  return "";
}

std::string percent_decode(std::string_view text) {
  using detail::hex_value;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' that starts no escape is copied alone and the scan resumes at the next character, so
    // "%%41" gives "%A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace base::url
