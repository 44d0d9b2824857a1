/*
 * Classifies addresses and works out from the interfaces what the rest of a State says about local
 * addresses and families. derive() must run after the interfaces are edited, since it rebuilds the
 * lists and flags from nothing and sorts the addresses. Comparisons between states rely on that
 * order.
 */
#include "pemu/socket/netmon/state.hpp"

#include <algorithm>

namespace pemu::socket::netmon {

bool is_loopback(const pemu_base::IpAddr& ip) {
  if (!ip.v6) return ip.ip[0] == 127;
  return std::all_of(ip.ip.begin(), ip.ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip.ip[15] == 1;
}

bool is_usable(const pemu_base::IpAddr& ip) {
  if (is_loopback(ip)) return false;
  const std::size_t len = ip.v6 ? 16 : 4;
  if (std::all_of(ip.ip.begin(), ip.ip.begin() + len, [](std::uint8_t b) { return b == 0; })) return false;
  if (!ip.v6) return !(ip.ip[0] == 169 && ip.ip[1] == 254);
  // The mask keeps the top two bits, giving fe80::/10: febf matches (0xbf & 0xc0 is 0x80), fec0
  // does not.
  return !(ip.ip[0] == 0xfe && (ip.ip[1] & 0xc0) == 0x80);
}

void derive(State& s) {
  s.local_addresses = {};
  s.have_v4 = s.have_v6 = false;
  for (auto& [name, i] : s.interfaces) {
    std::sort(i.addrs.begin(), i.addrs.end());
    i.addrs.erase(std::unique(i.addrs.begin(), i.addrs.end()), i.addrs.end());
    // Skipped only after sorting, so the addresses of a down interface are in order for
    // comparisons too.
    if (!i.up) continue;
    for (const auto& a : i.addrs) {
      if (is_loopback(a.ip)) {
        s.local_addresses.loopback.push_back(a.ip);
      } else if (is_usable(a.ip)) {
        s.local_addresses.regular.push_back(a.ip);
        // A regular address on a loopback interface is listed but does not make its family
        // available. Link-local ones reach neither list.
        if (!i.loopback) (a.ip.v6 ? s.have_v6 : s.have_v4) = true;
      }
    }
  }
  // The same address on two interfaces is listed once.
  for (auto* l : {&s.local_addresses.regular, &s.local_addresses.loopback}) {
    std::sort(l->begin(), l->end());
    l->erase(std::unique(l->begin(), l->end()), l->end());
  }
}

bool State::is_major_change(const State& next) const {
  if (have_v4 != next.have_v4 || have_v6 != next.have_v6) return true;
  if (is_expensive != next.is_expensive) return true;
  if (default_route_interface != next.default_route_interface) return true;
  // Addresses compare in order, so both states should have been through derive(). A change in
  // last_unsuspend_ms alone is minor.
  return interfaces != next.interfaces;
}

std::vector<pemu_base::IpAddr> State::all_local_ips() const {
  // Regular addresses come first, so the joined list is not sorted as a whole.
  std::vector<pemu_base::IpAddr> out = local_addresses.regular;
  out.insert(out.end(), local_addresses.loopback.begin(), local_addresses.loopback.end());
  return out;
}

std::string State::debug() const {
  std::string out = "State { interfaces: {";
  bool first = true;
  for (const auto& [name, i] : interfaces) {
    out += first ? "" : ", ";
    first = false;
    out += name + " (" + std::to_string(i.index) + (i.up ? ", up" : "") + (i.loopback ? ", loopback" : "") + "): [";
    for (std::size_t k = 0; k < i.addrs.size(); ++k)
      out += (k ? ", " : "") + i.addrs[k].ip.to_string() + "/" + std::to_string(i.addrs[k].prefix);
    out += "]";
  }
  out += "}, have_v4: ";
  out += have_v4 ? "true" : "false";
  out += ", have_v6: ";
  out += have_v6 ? "true" : "false";
  out += ", is_expensive: ";
  out += is_expensive ? "true" : "false";
  out += ", default_route_interface: " + (default_route_interface ? "Some(\"" + *default_route_interface + "\")" : "None");
  return out + " }";
}

}  // namespace pemu::socket::netmon
