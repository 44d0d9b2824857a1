// Applying the kernel's rtnetlink notices (links, addresses, default routes) to the interface state the monitor
// knows, so that a change is published without reading everything again, and what a batch of notices asks
// beyond that: the default route read again, or everything.
#pragma once

#include "pemu/socket/netmon/state.hpp"

#include <optional>

namespace pemu::socket::netmon {

// The default route the monitor chose, as far as notices need it.
struct ChosenRoute {
  int family = 0;                            // AF_INET or AF_INET6
  int oif = 0;                               // its interface's index
  std::optional<pemu_base::IpAddr> prefsrc;  // IPv4: the source address the route names, if any
};

// The state between notices, with the route chosen for it: the kernel removes IPv4 routes without a notice of
// their own when their interface goes down or loses its last IPv4 address, or when the address they name as
// their source goes.
struct KnownState {
  State state;
  std::optional<ChosenRoute> route;
};

struct NoticeEffect {
  bool relevant = false;  // a link, an address or a default route of the main table changed: publish
  bool routes = false;    // the default route may have changed: read it again
  bool full = false;      // a notice could not be applied: read everything again
};

// Applies one datagram of notices (`len` bytes at `data`) to `known` and notes in `effect` what it asks for.
// The interfaces' addresses are left unsorted: derive() the state before publishing it.
void apply_notices(KnownState& known, const char* data, int len, NoticeEffect& effect);

}  // namespace pemu::socket::netmon
