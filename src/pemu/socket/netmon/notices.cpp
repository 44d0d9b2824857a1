/*
 * Edits the known interface map in place from a batch of rtnetlink messages and records what the
 * batch cannot settle by itself. apply_notices walks the messages in order and passes links to
 * apply_link and addresses to apply_addr, while a default route only sets flags. The map is keyed
 * by name but the kernel refers to links by index, so a link and its IPv4 labels are separate
 * entries sharing one index. Effect flags are only set here, never cleared, so they add up over a
 * batch. Neither the chosen route nor the derived fields are written.
 */
#include "pemu/socket/netmon/notices.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace pemu::socket::netmon {
namespace {

// Stops at the first NUL or at the payload's end: "eth0" sent with its terminator has a payload of
// 5 and gives 4 characters.
std::string attr_text(const rtattr* a) {
  const auto* p = static_cast<const char*>(RTA_DATA(a));
  return std::string(p, ::strnlen(p, RTA_PAYLOAD(a)));
}

// An interface name never holds a colon: an entry whose name has one is an IPv4 address label.
bool is_link_entry(const Interface& i) { return i.name.find(':') == std::string::npos; }

// Labels share the link's index, so the index alone could find "eth0:1". The pointer is into the
// map and dies with its entry.
Interface* link_entry(State& s, int index) {
  for (auto& [name, i] : s.interfaces)
    if (static_cast<int>(i.index) == index && is_link_entry(i)) return &i;
  return nullptr;
}

bool route_through(const KnownState& c, int index) { return c.route && c.route->oif == index; }

void apply_link(KnownState& c, const nlmsghdr* nh, NoticeEffect& e) {
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
    e.full = true;
    return;
  }
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
  // Bridge ports and other families say nothing of the interface itself: read it as it is.
  if (ifi->ifi_family != AF_UNSPEC) {
    e.full = true;
    return;
  }
  const int index = ifi->ifi_index;
  if (nh->nlmsg_type == RTM_DELLINK) {
    // Erasing by index takes the labels along: eth0 and eth0:1, both index 2, go together.
    std::erase_if(c.state.interfaces, [&](const auto& kv) { return static_cast<int>(kv.second.index) == index; });
    if (route_through(c, index)) e.routes = true;
    return;
  }
  std::optional<std::string> name;
  // RTA_NEXT subtracts from alen as it steps, so this must be a variable and be computed afresh
  // for each message.
  int alen = static_cast<int>(IFLA_PAYLOAD(nh));
  for (auto* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
    if (a->rta_type == IFLA_IFNAME && RTA_PAYLOAD(a) > 0) name = attr_text(a);
  if (!name || name->empty()) {
    e.full = true;
    return;
  }
  Interface* link = link_entry(c.state, index);
  if (link && link->name != *name) {  // renamed: its labels too, read them as they are
    e.full = true;
    return;
  }
  const bool up = (ifi->ifi_flags & IFF_UP) != 0, loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
  if (!link) {
    Interface& fresh = c.state.interfaces[*name];
    fresh.name = *name;
    fresh.index = static_cast<std::uint32_t>(index);
    link = &fresh;
  } else if (link->up && !up && route_through(c, index)) {
    e.routes = true;  // IPv4 drops the routes of an interface that goes down without a notice
  }
  // The flags are written only after the test above, which needs the old link->up to see the
  // change from up to down. Labels take the link's flags through the shared index.
  for (auto& [n, i] : c.state.interfaces)
    if (static_cast<int>(i.index) == index) {
      i.up = up;
      i.loopback = loopback;
    }
}

void apply_addr(KnownState& c, const nlmsghdr* nh, NoticeEffect& e) {
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
    e.full = true;
    return;
  }
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
  const int family = ifa->ifa_family;
  if (family != AF_INET && family != AF_INET6) return;
  // Attributes shorter than this are passed over below, so the copies of 4 or 16 bytes stay within
  // the payload.
  const std::size_t bytes = family == AF_INET ? 4 : 16;
  const void* address = nullptr;
  const void* local = nullptr;
  std::optional<std::string> label;
  int alen = static_cast<int>(IFA_PAYLOAD(nh));
  for (auto* a = IFA_RTA(ifa); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
    if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= bytes) address = RTA_DATA(a);
    if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) >= bytes) local = RTA_DATA(a);
    if (a->rta_type == IFA_LABEL && RTA_PAYLOAD(a) > 0) label = attr_text(a);
  }
  // The interface's own address is the local one when the notice has both (the other is the peer's).
  const void* own = local ? local : address;
  const int index = static_cast<int>(ifa->ifa_index);
  Interface* link = link_entry(c.state, index);
  // Without an address, a known link or a usable name there is no entry to edit, even for a
  // removal.
  if (!own || !link || (label && label->empty())) {
    e.full = true;
    return;
  }
  IfAddr addr;
  if (family == AF_INET) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), own, 4);
    addr.ip = pemu_base::IpAddr::v4_of(b);
  } else {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), own, 16);
    addr.ip = pemu_base::IpAddr::v6_of(b);
  }
  addr.prefix = ifa->ifa_prefixlen;
  // IPv6 notices carry no label, so their addresses go under the link's own name.
  const std::string name = label.value_or(link->name);
  if (nh->nlmsg_type == RTM_NEWADDR) {
    const bool up = link->up, loopback = link->loopback;
    Interface& itf = c.state.interfaces[name];
    // An empty name means operator[] has just created the entry; a label's entry then starts with
    // the link's index and flags.
    if (itf.name.empty()) itf = Interface{name, static_cast<std::uint32_t>(index), up, loopback, {}};
    if (std::find(itf.addrs.begin(), itf.addrs.end(), addr) == itf.addrs.end()) itf.addrs.push_back(addr);
    return;
  }
  const std::string link_name = link->name;
  if (auto it = c.state.interfaces.find(name); it != c.state.interfaces.end()) {
    // Matches address and prefix length together, so the same address with another prefix stays.
    std::erase(it->second.addrs, addr);
    // A label exists only through its addresses, but a link without any is still a link and keeps
    // its entry.
    if (it->second.addrs.empty() && name != link_name) c.state.interfaces.erase(it);
  }
  // IPv4 flushes, without a notice, the routes that name the address as their source and, with the
  // interface's last IPv4 address, every route through the interface.
  if (family == AF_INET && route_through(c, index) && c.route->family == AF_INET) {
    bool v4_left = false;
    // Labels count too: if eth0 loses its address while eth0:1 on the same index still has one,
    // v4_left is true.
    for (const auto& [n, i] : c.state.interfaces)
      if (static_cast<int>(i.index) == index)
        for (const auto& a : i.addrs) v4_left = v4_left || !a.ip.v6;
    if (!v4_left || c.route->prefsrc == addr.ip) e.routes = true;
  }
}

}  // namespace

void apply_notices(KnownState& c, const char* data, int len, NoticeEffect& e) {
  // NLMSG_NEXT lowers len by the aligned message size, and NLMSG_OK ends the walk at a message
  // that does not fit in what is left.
  for (auto* nh = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
    switch (nh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        e.relevant = true;
        apply_link(c, nh, e);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        e.relevant = true;
        apply_addr(c, nh, e);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(nh));
        // A destination length of 0 is the default route; a /24 in the main table is ignored.
        if (r->rtm_dst_len == 0 && (r->rtm_table == RT_TABLE_MAIN || r->rtm_table == RT_TABLE_UNSPEC)) {
          e.relevant = true;
          e.routes = true;
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace pemu::socket::netmon
