// The host's network as the socket sees it: its interfaces with their addresses, the local addresses split into
// regular and loopback ones, which families are usable and the default route's interface. The interface monitor
// (monitor.hpp) publishes a new State on every change; the socket actor compares it with the last one it saw.
#pragma once

#include "pemu_base/addr.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pemu::socket::netmon {

// An address of an interface with its prefix length.
struct IfAddr {
  pemu_base::IpAddr ip;
  std::uint8_t prefix = 0;
  friend auto operator<=>(const IfAddr&, const IfAddr&) = default;
};

struct Interface {
  std::string name;
  std::uint32_t index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<IfAddr> addrs;  // sorted
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct LocalAddresses {
  std::vector<pemu_base::IpAddr> regular;   // sorted; neither loopback nor link-local
  std::vector<pemu_base::IpAddr> loopback;  // sorted
  friend bool operator==(const LocalAddresses&, const LocalAddresses&) = default;
};

struct State {
  std::map<std::string, Interface> interfaces;  // by name
  LocalAddresses local_addresses;
  bool have_v4 = false;  // an up, non-loopback interface has a usable IPv4 address
  bool have_v6 = false;  // ... a usable IPv6 address (not link-local)
  bool is_expensive = false;
  std::optional<std::string> default_route_interface;
  std::optional<std::int64_t> last_unsuspend_ms;  // never set on this platform
  friend bool operator==(const State&, const State&) = default;

  // A default route and a usable family.
  bool has_usable_network() const { return default_route_interface && (have_v4 || have_v6); }
  // Whether going from this state to `next` is a major change: a family's availability, the expensive flag or
  // the default route's interface differs, or an interface was added, removed or changed (flags, index or
  // addresses). Everything else (nothing at all included) is minor.
  bool is_major_change(const State& next) const;
  // Every local address, regular and loopback.
  std::vector<pemu_base::IpAddr> all_local_ips() const;
  std::string debug() const;
};

// Fills local_addresses, have_v4 and have_v6 from the interfaces (sorting their addresses).
void derive(State& s);

// Whether an address is usable for reaching peers: not loopback, not link-local, not unspecified.
bool is_usable(const pemu_base::IpAddr& ip);
bool is_loopback(const pemu_base::IpAddr& ip);

}  // namespace pemu::socket::netmon
