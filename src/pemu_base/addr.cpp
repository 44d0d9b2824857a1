// Transport addresses and four-tuples: the source conversion, text forms and hashes.
#include "pemu_base/addr.hpp"

#include <algorithm>
#include <string_view>

#include "base/endian.hpp"
#include "base/url.hpp"

namespace pemu_base {

namespace {

// Joins several lambdas into one callable, so std::visit picks the one for the variant's current
// type. A variant type that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Folds v into h. The result depends on the order of the arguments, so fields have to be mixed in
// the same order each time.
size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

size_t hash_bytes(std::span<const uint8_t> b) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string short_id(const EndpointId& id) { return std::string(id.fmt_short().view()); }

template <class T, class F>
std::string optional_debug(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : "None";
}

}  // namespace

IpAddr IpAddr::v4_of(std::array<uint8_t, 4> ip) {
  IpAddr a;
  // Bytes 4 to 15 keep their zeros from the default initialiser. The defaulted comparison looks at
  // all 16, so two equal IPv4 addresses must agree there too.
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  return a;
}

IpAddr IpAddr::v6_of(std::array<uint8_t, 16> ip) { return IpAddr{true, ip}; }

std::string IpAddr::to_string() const {
  // The bytes are in network order: 127, 0, 0, 1 loads as 0x7f000001.
  if (!v6) return base::url::ipv4_to_string(base::endian::load_be<uint32_t>(ip.data()));
  std::array<uint16_t, 8> pieces;
  // Two bytes make one group, high byte first: 0x20, 0x01 becomes 0x2001.
  for (size_t i = 0; i < 8; ++i) pieces[i] = base::endian::load_be<uint16_t>(ip.data() + 2 * i);
  return base::url::ipv6_to_string(pieces, true);
}

Addr Addr::from_socket_addr(const SocketAddr& addr) {
  if (!addr.v6) return Addr(SocketAddr::v4_of({addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]}, addr.port));
  constexpr std::array<uint8_t, 12> kMappedV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedV4.begin(), kMappedV4.end(), addr.ip.begin()))
    return Addr(SocketAddr::v4_of({addr.ip[12], addr.ip[13], addr.ip[14], addr.ip[15]}, addr.port));
  // Built anew from address and port instead of copied, which is how the flow information and
  // scope id are left behind.
  return Addr(SocketAddr::v6_of(addr.ip, addr.port));
}

std::string Addr::debug() const {
  return std::visit(Overloaded{
                        [](const SocketAddr& a) { return "Ip(" + a.to_string() + ")"; },
                        [](const RelayAddr& a) { return "Relay(" + a.url.to_string() + ", " + short_id(a.endpoint_id) + ")"; },
                        [](const CustomAddr& a) { return "Custom(" + a.debug() + ")"; },
                    },
                    v_);
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  // The variant index gives the order of the kinds. Once the indices are equal, both sides hold
  // the same kind, so the pointers taken from b below are not null.
  if (auto c = a.v_.index() <=> b.v_.index(); c != 0) return c;
  if (auto* i = a.ip()) return *i <=> *b.ip();
  if (auto* r = a.relay()) return *r <=> *b.relay();
  return *a.custom() <=> *b.custom();
}

FourTuple FourTuple::make(const Addr& remote, const LocalTransportAddr& local) {
  if (auto* ip = remote.ip()) {
    // Null when the local side is of another kind; the path then has no local address.
    auto* l = std::get_if<LocalIp>(&local);
    return Ip{*ip, l ? l->ip : std::nullopt};
  }
  if (auto* r = remote.relay()) return Relay{r->url, r->endpoint_id};
  // The remote is neither IP nor relay at this point, so it must be custom and the dereference
  // below is valid.
  auto* l = std::get_if<LocalCustom>(&local);
  return Custom{*remote.custom(), l ? l->addr : std::nullopt};
}

// The local side is dropped, so paths that differ only in their local address give equal results.
Addr FourTuple::remote() const {
  return std::visit(Overloaded{
                        [](const Ip& p) { return Addr(p.remote); },
                        [](const Relay& p) { return Addr(p.url, p.endpoint_id); },
                        [](const Custom& p) { return Addr(p.remote); },
                    },
                    v_);
}

TransportKind FourTuple::kind() const {
  return std::visit(Overloaded{
                        [](const Ip& p) { return p.remote.v6 ? TransportKind::ipv6() : TransportKind::ipv4(); },
                        [](const Relay&) { return TransportKind::relay(); },
                        [](const Custom& p) { return TransportKind::custom(p.remote.id); },
                    },
                    v_);
}

std::string FourTuple::to_string() const {
  return std::visit(
      Overloaded{
          [](const Ip& p) {
            return "Ip(" + (p.local ? p.local->to_string() + "->" : std::string()) + p.remote.to_string() + ")";
          },
          [](const Relay& p) { return "Relay(" + p.url.to_string() + ", " + short_id(p.endpoint_id) + ")"; },
          [](const Custom& p) {
            return "Custom(" + (p.local ? p.local->to_string() + "->" : std::string()) + p.remote.to_string() + ")";
          },
      },
      v_);
}

std::string FourTuple::debug() const {
  return std::visit(Overloaded{
                        [](const Ip& p) {
                          return "Ip { remote: " + p.remote.to_string() + ", local: " +
                                 optional_debug(p.local, [](const IpAddr& a) { return a.to_string(); }) + " }";
                        },
                        [](const Relay& p) {
                          return "Relay { url: " + p.url.debug() + ", endpoint_id: " + p.endpoint_id.debug() + " }";
                        },
                        [](const Custom& p) {
                          return "Custom { remote: " + p.remote.debug() + ", local: " +
                                 optional_debug(p.local, [](const CustomAddr& a) { return a.debug(); }) + " }";
                        },
                    },
                    v_);
}

size_t hash_value(const SocketAddr& a) {
  // IPv4 hashes just its 4 address bytes, and the flow information and scope id count for IPv6
  // only. Leaving fields out can cause collisions but cannot give equal addresses different
  // hashes.
  size_t h = hash_bytes(std::span<const uint8_t>(a.ip.data(), a.v6 ? 16 : 4));
  h = mix(h, a.port);
  if (a.v6) h = mix(mix(h, a.flowinfo), a.scope_id);
  return mix(h, a.v6);
}
size_t hash_value(const CustomAddr& a) { return mix(std::hash<uint64_t>{}(a.id), hash_bytes(a.data.as_bytes())); }
size_t hash_value(const RelayUrl& u) { return std::hash<std::string>{}(u.as_str()); }
size_t hash_value(const RelayAddr& a) { return mix(hash_value(a.url), std::hash<PublicKey>{}(a.endpoint_id)); }
size_t hash_value(const Addr& a) {
  // The index keeps the kinds apart, and the visit calls the hash_value overload of the type held.
  return mix(a.value().index(), std::visit([](const auto& v) { return hash_value(v); }, a.value()));
}
size_t hash_value(const FourTuple& p) {
  return std::visit(Overloaded{
                        [](const FourTuple::Ip& v) {
                          // The innermost 0, 1 or 2 marks the kind of path. Adding 1 to the local
                          // hash separates a local address that hashes to 0 from no local address,
                          // which contributes 0.
                          return mix(mix(0, hash_value(v.remote)), v.local ? hash_bytes(v.local->ip) + 1 : 0);
                        },
                        [](const FourTuple::Relay& v) { return mix(1, hash_value(RelayAddr{v.url, v.endpoint_id})); },
                        [](const FourTuple::Custom& v) {
                          return mix(mix(2, hash_value(v.remote)), v.local ? hash_value(*v.local) + 1 : 0);
                        },
                    },
                    p.value());
}

}  // namespace pemu_base
