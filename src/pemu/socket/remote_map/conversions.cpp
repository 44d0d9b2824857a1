/*
 * Translates a path's two ends in both directions, with the mapped-address tables as shared state.
 * Outward, to_mapped_tuple normalises plain IP addresses and swaps relay and custom ones for table
 * entries. Inward, to_transport_tuple resolves the remote through to_transport_addr, then derives
 * the local side from the kind of address that came back. Both directions need the same tables,
 * since a mapped address can be resolved only where it was entered.
 */
#include "pemu/socket/remote_map/conversions.hpp"

#include <algorithm>
#include <span>

#include "base/log.hpp"

namespace pemu::socket::remote_map {
namespace {

const std::shared_ptr<spdlog::logger>& conversions_log() {
  static const auto l = base::log::logger("pemu::socket::remote_map");
  return l;
}

// The span points into `a`, so it must not outlive the address passed in.
std::span<const std::uint8_t> ip_bytes(const pemu_base::SocketAddr& a) {
  return std::span<const std::uint8_t>(a.ip.data(), a.v6 ? 16 : 4);
}

// Meant for IPv6 only, as an IPv4 address starting with 255 would match the multicast test. The
// mask keeps the top two bits of the second byte, so fe80 to febf count as link-local and fec0
// does not.
bool link_local_or_multicast(const pemu_base::SocketAddr& a) {
  return (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) || a.ip[0] == 0xff;
}

pemu_base::IpAddr ip_of(const pemu_base::Ipv6Bytes& b) { return pemu_base::IpAddr::v6_of(b); }

}  // namespace

std::optional<pemu_base::Addr> to_transport_addr(const pemu_base::SocketAddr& addr,
                                                 const pemu_base::RelayAddrMap& relay_addrs,
                                                 const pemu_base::CustomAddrMap& custom_addrs) {
  const auto bytes = ip_bytes(addr);
  if (pemu_base::EndpointIdMappedAddr::try_from(bytes)) {
    conversions_log()->error("Failed to convert addr to transport addr: Mixed mapped addr has no transport address");
    return std::nullopt;
  }
  if (auto relay = pemu_base::RelayMappedAddr::try_from(bytes)) {
    if (auto key = relay_addrs.lookup(*relay)) return pemu_base::Addr(*key);
    conversions_log()->error("Failed to convert addr to transport addr: Unknown relay mapped addr");
    return std::nullopt;
  }
  if (auto custom = pemu_base::CustomMappedAddr::try_from(bytes)) {
    if (auto key = custom_addrs.lookup(*custom)) return pemu_base::Addr(*key);
    conversions_log()->error("Failed to convert addr to transport addr: Unknown custom mapped addr");
    return std::nullopt;
  }
  // No mapped kind claimed the bytes, so this is a real IP address and goes through unchanged.
  return pemu_base::Addr(addr);
}

std::optional<QuicPath> to_mapped_tuple(const pemu_base::MappedAddrs& maps, const pemu_base::FourTuple& path) {
  const auto& v = path.value();
  if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&v)) {
    QuicPath out{ip->remote, ip->local};
    if (out.remote.v6) {
      out.remote.flowinfo = 0;
      // Link-local and multicast addresses are ambiguous without their interface, so they keep the
      // scope: fe80::1 with flow 77 and scope 3 becomes flow 0, scope 3, while 2001:db8::1 loses
      // both.
      if (!link_local_or_multicast(out.remote)) out.remote.scope_id = 0;
    }
    return out;
  }
  if (auto* r = std::get_if<pemu_base::FourTuple::Relay>(&v)) {
    auto m = maps.relay_addrs.get(pemu_base::RelayAddr{r->url, r->endpoint_id});
    if (!m) return std::nullopt;
    return QuicPath{m->socket_addr(), std::nullopt};
  }
  const auto& c = std::get<pemu_base::FourTuple::Custom>(v);
  auto m = maps.custom_addrs.get(c.remote);
  if (!m) return std::nullopt;
  QuicPath out{m->socket_addr(), std::nullopt};
  // A local address that cannot be mapped fails the whole path instead of being dropped silently.
  if (c.local) {
    auto l = maps.custom_addrs.get(*c.local);
    if (!l) return std::nullopt;
    out.local_ip = ip_of(l->ip());
  }
  return out;
}

std::optional<pemu_base::FourTuple> to_transport_tuple(const pemu_base::MappedAddrs& maps, const QuicPath& path) {
  auto remote = to_transport_addr(path.remote, maps.relay_addrs, maps.custom_addrs);
  if (!remote) return std::nullopt;
  pemu_base::LocalTransportAddr local = pemu_base::LocalIp{path.local_ip};
  if (auto* r = remote->relay()) {
    local = pemu_base::LocalRelay{r->url};
  } else if (remote->custom()) {
    std::optional<pemu_base::CustomAddr> l;
    // A local IP that is not a known custom mapped address leaves `l` empty; the path is still
    // returned, without a local side.
    if (path.local_ip)
      if (auto m = pemu_base::CustomMappedAddr::try_from(*path.local_ip))
        if (auto key = maps.custom_addrs.lookup(*m)) l = *key;
    local = pemu_base::LocalCustom{l};
  }
  return pemu_base::FourTuple::make(*remote, local);
}

}  // namespace pemu::socket::remote_map
