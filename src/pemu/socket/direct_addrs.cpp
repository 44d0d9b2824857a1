/*
 * Merges what the endpoint knows of its own addresses into one sorted list without duplicates, and
 * gives printable names to address kinds and probe reasons. The assembly feeds a map step by step,
 * so the order of the steps decides which kind an address found twice keeps, while the map's key
 * order alone decides the order of the result. The functions keep no state between calls.
 */
#include "pemu/socket/direct_addrs.hpp"

#include <algorithm>
#include <map>

namespace pemu::socket {

std::string_view describe(DirectAddrKind kind) {
  switch (kind) {
    case DirectAddrKind::Unknown: return "Unknown";
    case DirectAddrKind::Local: return "Local";
    case DirectAddrKind::Qad: return "Qad";
    case DirectAddrKind::Portmapped: return "Portmapped";
    case DirectAddrKind::Qad4LocalPort: return "Qad4LocalPort";
    case DirectAddrKind::Config: return "Config";
  }
  return "Unknown";
}

std::string debug(const std::vector<DirectAddr>& addrs) {
  std::string out = "{";
  for (const auto& d : addrs) {
    // The opening brace is the one character already there, so the first entry gets no separator.
    if (out.size() > 1) out += ", ";
    out += "DirectAddr { addr: " + d.addr.to_string() + ", typ: " + std::string(describe(d.typ)) + " }";
  }
  return out + "}";
}

std::string_view describe(UpdateReason reason) {
  switch (reason) {
    case UpdateReason::None: return "None";
    case UpdateReason::Periodic: return "Periodic";
    case UpdateReason::PortmapUpdated: return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor: return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor: return "LinkChangeMinor";
    case UpdateReason::RelayMapChange: return "RelayMapChange";
  }
  return "None";
}

bool is_major(UpdateReason reason) {
  return reason == UpdateReason::LinkChangeMajor || reason == UpdateReason::RelayMapChange;
}

namespace {

bool unspecified(const pemu_base::SocketAddr& a) {
  const std::size_t len = a.v6 ? 16 : 4;
  return std::all_of(a.ip.begin(), a.ip.begin() + len, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::vector<DirectAddr> assemble_direct_addrs(const DirectAddrInputs& in) {
  std::map<pemu_base::SocketAddr, DirectAddrKind> set;  // emplace keeps an address's first kind
  if (in.portmapped) set.emplace(*in.portmapped, DirectAddrKind::Portmapped);
  if (in.report) {
    const net_report::Report& r = *in.report;
    if (r.global_v4) {
      set.emplace(*r.global_v4, DirectAddrKind::Qad);
      auto first = std::find_if(in.ip_bind_addrs.begin(), in.ip_bind_addrs.end(),
                                [](const pemu_base::SocketAddr& a) { return a.port != 0; });
      const bool varies = r.mapping_varies_by_dest_ipv4.value_or(false) || r.mapping_varies_by_dest_ipv6.value_or(false);
      if (first != in.ip_bind_addrs.end() && varies) {
        pemu_base::SocketAddr local_port = *r.global_v4;
        local_port.port = first->port;
        set.emplace(local_port, DirectAddrKind::Qad4LocalPort);
      }
    }
    if (r.global_v6) set.emplace(*r.global_v6, DirectAddrKind::Qad);
  }
  // A wildcard address cannot be dialled, so only the port is kept here, from the first such
  // socket of each family, and joined to the interface addresses below.
  std::optional<std::uint16_t> any_v4, any_v6;
  for (const auto& t : in.transports) {
    if (!unspecified(t.bound)) continue;
    auto& port = t.bound.v6 ? any_v6 : any_v4;
    if (!port) port = t.bound.port;
  }
  if (any_v4 || any_v6) {
    const auto& ips = in.interfaces.regular.empty() ? in.interfaces.loopback : in.interfaces.regular;
    for (const auto& ip : ips) {
      if (!ip.v6 && any_v4) set.emplace(pemu_base::SocketAddr::v4_of({ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3]}, *any_v4),
                                        DirectAddrKind::Local);
      if (ip.v6 && any_v6) set.emplace(pemu_base::SocketAddr::v6_of(ip.ip, *any_v6), DirectAddrKind::Local);
    }
  }
  for (const auto& t : in.transports)
    if (!unspecified(t.configured)) set.emplace(t.bound, DirectAddrKind::Local);
  for (const auto& a : in.configured) set.emplace(a, DirectAddrKind::Config);
  std::vector<DirectAddr> out;
  out.reserve(set.size());
  for (const auto& [a, k] : set) out.push_back({a, k});
  return out;
}

}  // namespace pemu::socket
