// This endpoint's direct addresses: their kinds, why the network is probed again, and how one set is assembled
// from the port mapper's address, the latest network report, the bound sockets with the host's interfaces, and
// the configured addresses.
#pragma once

#include "pemu/net_report/report.hpp"
#include "pemu/socket/netmon/state.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::socket {

enum class DirectAddrKind { Unknown, Local, Qad, Portmapped, Qad4LocalPort, Config };
std::string_view describe(DirectAddrKind kind);  // the variant's name

struct DirectAddr {
  pemu_base::SocketAddr addr;
  DirectAddrKind typ;
  friend bool operator==(const DirectAddr&, const DirectAddr&) = default;
};
// "{DirectAddr { addr: 1.2.3.4:5, typ: Local }, ...}"
std::string debug(const std::vector<DirectAddr>& addrs);

// Why the network is probed again.
enum class UpdateReason { None, Periodic, PortmapUpdated, LinkChangeMajor, LinkChangeMinor, RelayMapChange };
std::string_view describe(UpdateReason reason);  // the variant's name
// A major reason asks the network report for a full run.
bool is_major(UpdateReason reason);

// One IP transport: the address it was configured to bind and the address it is bound to now.
struct BoundIp {
  pemu_base::SocketAddr configured;
  pemu_base::SocketAddr bound;
};

struct DirectAddrInputs {
  std::optional<pemu_base::SocketAddr> portmapped;  // the port mapper's external IPv4 address
  const net_report::Report* report = nullptr;
  std::vector<pemu_base::SocketAddr> ip_bind_addrs;  // the bound IP addresses as taken at bind
  std::vector<BoundIp> transports;                    // now
  netmon::LocalAddresses interfaces;                  // the host's, now
  std::set<pemu_base::SocketAddr> configured;
};

// The set, ordered by address (IPv4 first), each address once with the first kind it was found as, in this
// order: port-mapped; the report's global IPv4 (Qad), with the first non-zero bind port when the mapping varies
// by destination (Qad4LocalPort); its global IPv6 (Qad); for sockets bound to an unspecified address every
// regular interface address of the family (the loopback ones when there is none) with that socket's port, and
// the other sockets' bound addresses (Local); the configured ones (Config).
std::vector<DirectAddr> assemble_direct_addrs(const DirectAddrInputs& in);

}  // namespace pemu::socket
