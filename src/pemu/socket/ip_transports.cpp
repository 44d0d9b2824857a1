// IP transports: binding the configured sockets, their order and defaults, and the sender choice.
#include "pemu/socket/ip_transports.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <string>

namespace pemu::socket {

namespace {

// Value 1 is the IPv4 text and any other value gives the IPv6 one, matching the values 1 and 2
// used by duplicate_default_error.
class TransportCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pemu.socket"; }
  std::string message(int ev) const override {
    return ev == 1 ? "can only have a single IPv4 default transport" : "can only have a single IPv6 default transport";
  }
};

const TransportCategory& category() {
  // An error_code keeps a pointer to its category and compares categories by address, so there
  // must be a single instance that outlives the codes made from it.
  static const TransportCategory c;
  return c;
}

bool prefix_holds(std::span<const std::uint8_t> net, std::span<const std::uint8_t> ip, unsigned bits) {
  const unsigned whole = bits / 8;
  if (!std::equal(net.begin(), net.begin() + whole, ip.begin())) return false;
  const unsigned rest = bits % 8;
  // This return is needed for full-length prefixes too: with /32, net[4] would lie past the 4-byte
  // span.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (net[whole] & mask) == (ip[whole] & mask);
}

// Matches fe80::/10: the first byte, then the top two bits of the second.
bool is_link_local_v6(const pemu_base::SocketAddr& a) { return a.v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80; }

pemu_base::IpAddr ip_of(const pemu_base::SocketAddr& a) {
  pemu_base::IpAddr ip;
  ip.v6 = a.v6;
  ip.ip = a.ip;
  return ip;
}

// Stability matters: among equal prefix lengths the earlier configuration stays ahead, and choose
// takes the first match.
void sort_family(std::vector<IpConfig>& v) {
  std::stable_sort(v.begin(), v.end(), [](const IpConfig& a, const IpConfig& b) { return a.prefix_len > b.prefix_len; });
}

// The result is an index into the vector as it stands, so the family must be sorted before this is
// called.
std::optional<std::size_t> first_default(const std::vector<IpConfig>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i].is_default) return i;
  return std::nullopt;
}

}  // namespace

std::error_code duplicate_default_error(bool v6) { return {v6 ? 2 : 1, category()}; }
std::string describe_bind_error(const std::error_code& ec) { return ec.message(); }

IpConfig IpConfig::v4(std::array<std::uint8_t, 4> ip, std::uint8_t prefix_len, std::uint16_t port, bool is_required,
                      bool is_default) {
  IpConfig c;
  std::copy(ip.begin(), ip.end(), c.ip.begin());
  // The cap keeps prefix_holds within the address bytes of the family.
  c.prefix_len = std::min<std::uint8_t>(prefix_len, 32);
  c.port = port;
  c.is_required = is_required;
  c.is_default = is_default;
  return c;
}

IpConfig IpConfig::v6_of(std::array<std::uint8_t, 16> ip, std::uint8_t prefix_len, std::uint32_t scope_id,
                         std::uint16_t port, bool is_required, bool is_default) {
  IpConfig c;
  c.v6 = true;
  c.ip = ip;
  c.prefix_len = std::min<std::uint8_t>(prefix_len, 128);
  c.scope_id = scope_id;
  c.port = port;
  c.is_required = is_required;
  c.is_default = is_default;
  return c;
}

pemu_base::SocketAddr IpConfig::bind_addr() const {
  if (!v6) return pemu_base::SocketAddr::v4_of({ip[0], ip[1], ip[2], ip[3]}, port);
  return pemu_base::SocketAddr::v6_of(ip, port, 0, scope_id);
}

bool IpConfig::contains(const pemu_base::IpAddr& other) const {
  if (other.v6 != v6) return false;
  return prefix_holds(std::span(ip).first(v6 ? 16 : 4), std::span(other.ip).first(v6 ? 16 : 4), prefix_len);
}

bool IpConfig::unspecified() const {
  return std::all_of(ip.begin(), ip.begin() + (v6 ? 16 : 4), [](std::uint8_t b) { return b == 0; });
}

SenderTable::SenderTable(std::vector<IpConfig> configs) {
  for (IpConfig& c : configs) (c.v6 ? v6_ : v4_).push_back(c);
  sort_family(v4_);
  sort_family(v6_);
  default_v4_ = first_default(v4_);
  default_v6_ = first_default(v6_);
}

// With a source, the destination's network is not looked at: a configuration fits if it has that
// exact address or is a wildcard. Without one, the first network holding the destination wins,
// which is the most specific because of the sort.
std::optional<IpConfig> SenderTable::choose(const pemu_base::SocketAddr& to,
                                            const std::optional<pemu_base::IpAddr>& source) const {
  const auto& list = to.v6 ? v6_ : v4_;
  for (const IpConfig& c : list) {
    bool valid;
    if (source) {
      valid = source->v6 == c.v6 && (c.unspecified() || std::equal(c.ip.begin(), c.ip.begin() + (c.v6 ? 16 : 4),
                                                                   source->ip.begin()));
    } else {
      // A link-local address is meaningful only on its own link, so an equal scope id is enough
      // even where the prefix does not hold the destination.
      valid = c.contains(ip_of(to)) || (c.v6 && is_link_local_v6(to) && to.scope_id == c.scope_id);
    }
    if (valid) return c;
  }
  const auto def = to.v6 ? default_v6_ : default_v4_;
  if (!def) return std::nullopt;
  const bool family_v6 = source ? source->v6 : to.v6;
  const IpConfig& c = list[*def];
  // The default comes from the destination's family, so a source of the other family, such as an
  // IPv6 source for an IPv4 destination, ends without a sender.
  if (c.v6 != family_v6) return std::nullopt;
  return c;
}

std::expected<IpTransports, std::error_code> IpTransports::bind(std::span<const IpConfig> configs,
                                                                const SocketOpener& open) {
  static const auto log = base::log::logger("pemu::socket::transports::ip");
  IpTransports out;
  bool default_v4 = false, default_v6 = false;
  std::vector<IpConfig> bound;
  for (const IpConfig& c : configs) {
    const pemu_base::SocketAddr addr = c.bind_addr();
    log->debug("binding addr={}", addr.to_string());
    auto s = open ? open(addr) : quic::open_udp(to_quic(addr));
    if (!s) {
      log->debug("failed to bind: {} addr={}", s.error().message(), addr.to_string());
      // Leaving here destroys `out`, which releases the sockets bound so far.
      if (c.is_required) return std::unexpected(s.error());
      log->info("ignoring non required bind failure: {}", s.error().message());
      continue;
    }
    IpTransport t;
    t.config = c;
    // Read back from the socket, so a configured port 0 becomes the port the system assigned.
    t.local = from_quic((*s)->local_addr());
    t.socket = std::shared_ptr<quic::UdpSocket>(std::move(*s));
    log->debug("successfully bound addr={} local_addr={}", addr.to_string(), t.local.to_string());
    // Defaults are counted only after a successful bind, so an optional default that failed to
    // bind does not clash with a later one of the same family.
    if (c.is_default) {
      bool& seen = c.v6 ? default_v6 : default_v4;
      if (seen) return std::unexpected(duplicate_default_error(c.v6));
      seen = true;
    }
    bound.push_back(c);
    out.all_.push_back(std::move(t));
  }
  // IPv4 first, then each family by prefix length, longest first (stable).
  std::stable_sort(out.all_.begin(), out.all_.end(), [](const IpTransport& a, const IpTransport& b) {
    if (a.config.v6 != b.config.v6) return !a.config.v6;
    return a.config.prefix_len > b.config.prefix_len;
  });
  // The table gets only the configurations that were bound, so a skipped one cannot be chosen.
  out.table_.emplace(std::move(bound));
  return out;
}

const IpTransport* IpTransports::choose(const pemu_base::SocketAddr& to) const {
  // A default-constructed object has no table until bind fills it.
  if (!table_) return nullptr;
  const auto c = table_->choose(to);
  if (!c) return nullptr;
  // The table returns a copy of the configuration, so the socket is found again by comparing all
  // fields; of two equal configurations the first transport is used.
  for (const IpTransport& t : all_)
    if (t.config == *c) return &t;
  return nullptr;
}

std::vector<pemu_base::SocketAddr> IpTransports::local_addrs() const {
  std::vector<pemu_base::SocketAddr> out;
  for (const IpTransport& t : all_) out.push_back(from_quic(t.socket->local_addr()));  // changes with a rebind
  return out;
}

quic::SocketAddr to_quic(const pemu_base::SocketAddr& a) {
  quic::SocketAddr q;
  q.port = a.port;
  if (a.v6) {
    q.ip = a.ip;
  } else {
    q.ip[10] = 0xff;
    q.ip[11] = 0xff;
    std::copy(a.ip.begin(), a.ip.begin() + 4, q.ip.begin() + 12);
  }
  return q;
}

// Undoes the mapping by its 12-byte prefix, so an IPv6 address written in the v4-mapped range also
// comes back as IPv4.
pemu_base::SocketAddr from_quic(const quic::SocketAddr& a) {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.ip.begin()))
    return pemu_base::SocketAddr::v4_of({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
  return pemu_base::SocketAddr::v6_of(a.ip, a.port);
}

}  // namespace pemu::socket
