// Endpoint addresses and transport addresses.
#include "pemu_base/endpoint_addr.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/endian.hpp"
#include "base/url.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace pemu_base {

// Builds, prints, orders and serialises the addresses an endpoint is reached by. EndpointAddr
// keeps its TransportAddr values in a std::set, so the three-way comparisons here decide which
// addresses are duplicates and in what order they are printed and written. Encoding runs from
// EndpointAddr through TransportAddr to the relay, IP or custom form; decoding takes the same path
// and passes the first error up. An IPv6 scope id survives in text but not in the bytes, and the
// flow label in neither.
SocketAddr SocketAddr::v4_of(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddr a;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6_of(std::array<uint8_t, 16> ip, uint16_t port, uint32_t flowinfo, uint32_t scope_id) {
  return SocketAddr{true, ip, port, flowinfo, scope_id};
}

// Splits the port off and lets inet_pton judge the host, so host names are refused and nothing is
// looked up. A leading bracket selects IPv6; without one only IPv4 can match.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto parse_port = [](std::string_view p) -> std::optional<std::uint16_t> {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "80x"; 65536 does not fit the type and is reported through ec.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    return port;
  };
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string host(text.substr(1, close - 1));
    std::uint32_t scope = 0;
    // The scope id has to come off before inet_pton sees the host: "fe80::1%2" gives scope 2 and
    // leaves "fe80::1". An interface name after the percent sign is refused.
    if (auto pct = host.find('%'); pct != std::string::npos) {
      const std::string_view s = std::string_view(host).substr(pct + 1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), scope);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
      host.resize(pct);
    }
    std::array<std::uint8_t, 16> ip;
    if (::inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return SocketAddr::v6_of(ip, *port, 0, scope);
  }
  // Splitting at the last colon turns "::1:80" into host "::1", which inet_pton refuses as IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  std::array<std::uint8_t, 4> ip;
  if (::inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return SocketAddr::v4_of(ip, *port);
}

std::string SocketAddr::to_string() const {
  if (!v6) {
    return base::url::ipv4_to_string(base::endian::load_be<uint32_t>(ip.data())) + ":" + std::to_string(port);
  }
  std::array<uint16_t, 8> pieces;
  for (size_t i = 0; i < 8; ++i) pieces[i] = base::endian::load_be<uint16_t>(ip.data() + 2 * i);
  std::string out = "[" + base::url::ipv6_to_string(pieces, true);
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

// heap_ is set exactly when the input is longer than kInlineCapacity. The comparison relies on
// that, and on the bytes of inline_ past len_ staying zero.
CustomAddrBytes CustomAddrBytes::copy_from_slice(std::span<const uint8_t> bytes) {
  CustomAddrBytes b;
  if (bytes.size() <= kInlineCapacity) {
    b.len_ = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.inline_.begin());
  } else {
    b.heap_ = true;
    b.heap_bytes_.assign(bytes.begin(), bytes.end());
  }
  return b;
}

// The span points into this object or its vector, so it must not outlive the object or a change to
// it.
std::span<const uint8_t> CustomAddrBytes::as_bytes() const {
  if (heap_) return heap_bytes_;
  return std::span<const uint8_t>(inline_.data(), len_);
}

std::string CustomAddrBytes::debug() const { return "[" + base::to_hex(as_bytes()) + "]"; }
std::string CustomAddrBytes::debug_alt() const { return (heap_ ? "Heap" : "Inline") + debug(); }

// Storage decides first: thirty 0xff bytes sort before thirty-one zero bytes. Heap values then
// compare by bytes before length, unlike inline ones, so 32 bytes starting with 00 precede 31
// bytes starting with 01.
std::strong_ordering operator<=>(const CustomAddrBytes& a, const CustomAddrBytes& b) {
  if (a.heap_ != b.heap_) return a.heap_ ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.heap_) {
    if (auto c = a.len_ <=> b.len_; c != 0) return c;
    return a.inline_ <=> b.inline_;  // equal lengths; the unused tail is zero in both
  }
  return std::lexicographical_compare_three_way(a.heap_bytes_.begin(), a.heap_bytes_.end(), b.heap_bytes_.begin(),
                                                b.heap_bytes_.end());
}

std::string CustomAddr::to_string() const {
  constexpr char kHex[] = "0123456789abcdef";
  std::string id_text;
  uint64_t v = id;
  // The body runs once even for 0, which prints as "0". For 42 it puts down 'a' (42 & 15 = 10),
  // then '2' in front of it.
  do {
    id_text.insert(id_text.begin(), kHex[v & 15]);
    v >>= 4;
  } while (v != 0);
  return id_text + "_" + base::to_hex(data.as_bytes());
}

// Accepts more than to_string writes: the id may have one leading '+', upper-case digits and
// leading zeros, so "+002A_01ff" parses to id 42 and prints as "2a_01ff". A second underscore
// falls into the data and fails there.
std::expected<CustomAddr, CustomAddrParseError> CustomAddr::parse(std::string_view text) {
  const size_t sep = text.find('_');
  if (sep == std::string_view::npos) return std::unexpected(CustomAddrParseError::MissingSeparator);
  std::string_view id_text = text.substr(0, sep);
  if (id_text.starts_with('+')) id_text.remove_prefix(1);
  if (id_text.empty()) return std::unexpected(CustomAddrParseError::InvalidId);
  uint64_t id = 0;
  for (char c : id_text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::unexpected(CustomAddrParseError::InvalidId);
    // Checked before the shift, which would drop the top four bits. Sixteen f digits pass, because
    // id is only 2^60 - 1 when the last one arrives; one more digit is refused.
    if (id >> 60 != 0) return std::unexpected(CustomAddrParseError::InvalidId);  // would pass 2^64 - 1
    id = id << 4 | static_cast<uint64_t>(d);
  }
  auto data = base::from_hex(text.substr(sep + 1), base::HexCase::Lower);
  if (!data) return std::unexpected(CustomAddrParseError::InvalidData);
  return CustomAddr{id, CustomAddrBytes::copy_from_slice(*data)};
}

std::string CustomAddr::debug() const {
  return "CustomAddr { id: " + std::to_string(id) + ", data: " + data.debug() + " }";
}

std::string TransportAddr::debug() const {
  if (auto* r = relay()) return "Relay(" + r->to_string() + ")";
  if (auto* i = ip()) return "Ip(" + i->to_string() + ")";
  return "Custom(" + custom()->debug() + ")";
}

// Once the indexes are equal both sides hold the same alternative, so b's pointer is not null
// wherever a's is not.
std::strong_ordering operator<=>(const TransportAddr& a, const TransportAddr& b) {
  if (auto c = a.v_.index() <=> b.v_.index(); c != 0) return c;
  if (auto* r = a.relay()) return *r <=> *b.relay();
  if (auto* i = a.ip()) return *i <=> *b.ip();
  return *a.custom() <=> *b.custom();
}

// The variant index is also the wire tag, so reordering the alternatives of Value would change the
// byte format as well as the sort order.
void TransportAddr::encode(base::codec::Writer& w) const {
  w.variant(v_.index());
  if (auto* r = relay()) {
    r->encode(w);
  } else if (auto* i = ip()) {
    w.variant(i->v6 ? 1 : 0);
    w.raw(std::span<const uint8_t>(i->ip.data(), i->v6 ? 16 : 4));
    w.varint(i->port);
  } else {
    w.varint(custom()->id);
    w.bytes(custom()->data.as_bytes());
  }
}

base::codec::Result<TransportAddr> TransportAddr::decode(base::codec::Reader& r) {
  auto tag = r.variant(3);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: {
      auto url = RelayUrl::decode(r);
      if (!url) return std::unexpected(url.error());
      return TransportAddr(std::move(*url));
    }
    case 1: {
      auto family = r.variant(2);
      if (!family) return std::unexpected(family.error());
      auto ip = r.raw(*family == 1 ? 16 : 4);
      if (!ip) return std::unexpected(ip.error());
      auto port = r.varint();
      if (!port) return std::unexpected(port.error());
      // Tested before the cast below, which would turn 65536 into port 0.
      if (*port > 0xffff) return std::unexpected(base::codec::CodecError::VarintOverflow);
      SocketAddr a;
      a.v6 = *family == 1;
      // IPv4 fills four bytes and leaves the zeros after them, so the result compares equal to one
      // built by v4_of.
      std::copy(ip->begin(), ip->end(), a.ip.begin());
      a.port = static_cast<uint16_t>(*port);
      return TransportAddr(a);
    }
    default: {
      auto id = r.varint();
      if (!id) return std::unexpected(id.error());
      auto data = r.bytes();
      if (!data) return std::unexpected(data.error());
      return TransportAddr(CustomAddr{*id, CustomAddrBytes::copy_from_slice(*data)});
    }
  }
}

// Callable only on an rvalue, so calls chain on a temporary; a named object must be moved in and
// is left moved from. An address already in the set changes nothing.
EndpointAddr EndpointAddr::with_ip_addr(SocketAddr addr) && {
  addrs_.insert(TransportAddr(addr));
  return std::move(*this);
}

EndpointAddr EndpointAddr::with_relay_url(RelayUrl url) && {
  addrs_.insert(TransportAddr(std::move(url)));
  return std::move(*this);
}

std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs_)
    if (auto* r = a.relay()) out.push_back(*r);
  return out;
}

std::vector<SocketAddr> EndpointAddr::ip_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs_)
    if (auto* i = a.ip()) out.push_back(*i);
  return out;
}

std::string EndpointAddr::debug() const {
  std::string out = "EndpointAddr { id: " + id_.debug() + ", addrs: {";
  bool first = true;
  for (const auto& a : addrs_) {
    out += first ? "" : ", ";
    out += a.debug();
    first = false;
  }
  return out + "} }";
}

void EndpointAddr::encode(base::codec::Writer& w) const {
  id_.encode(w);
  w.varint(addrs_.size());
  for (const auto& a : addrs_) a.encode(w);
}

base::codec::Result<EndpointAddr> EndpointAddr::decode(base::codec::Reader& r) {
  auto id = PublicKey::decode(r);
  if (!id) return std::unexpected(id.error());
  auto n = r.count(2);  // every address takes at least two bytes
  if (!n) return std::unexpected(n.error());
  // Applies even when the input is long enough for the claimed count, which bounds the loop below
  // at kMaxTransportAddrs rounds.
  if (*n > kMaxTransportAddrs) return std::unexpected(base::codec::CodecError::LengthTooLarge);
  EndpointAddr out(*id);
  for (size_t i = 0; i < *n; ++i) {
    auto a = TransportAddr::decode(r);
    if (!a) return std::unexpected(a.error());
    // The input need not be sorted or free of repeats: insert orders the addresses and drops
    // duplicates, so the result can hold fewer than n.
    out.addrs_.insert(std::move(*a));
  }
  return out;
}

}  // namespace pemu_base
