// The interface monitor's notices applied to the state it knows: addresses with and without labels, links up,
// down, new, gone and renamed, default routes, and what each asks beyond that (the route read again, or
// everything), as a table of kernel messages built here.
#include "pemu/socket/netmon/notices.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace pemu::socket::netmon {
namespace {

using pemu_base::IpAddr;

// One rtnetlink message: its header, the family header `H` and attributes.
class Message {
 public:
  template <class H>
  Message(std::uint16_t type, const H& head) {
    // The resize zero-fills, so header fields not set here stay 0. The length stays 0 as well
    // until bytes() fills it in, because attributes still to come make the message longer.
    bytes_.resize(NLMSG_LENGTH(sizeof(H)));
    auto* nh = reinterpret_cast<nlmsghdr*>(bytes_.data());
    nh->nlmsg_type = type;
    std::memcpy(NLMSG_DATA(nh), &head, sizeof(H));
  }
  Message& attr(std::uint16_t type, const void* data, std::size_t len) {
    // Attributes start on a 4-byte boundary. The text "eth0" is 5 bytes with its NUL: rta_len
    // becomes 9, while the buffer grows by 12 to leave room for the padding.
    const std::size_t at = NLMSG_ALIGN(bytes_.size());
    bytes_.resize(at + RTA_SPACE(len));
    // Taken after the resize, which may move the buffer and leave earlier pointers dangling.
    auto* a = reinterpret_cast<rtattr*>(bytes_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    return *this;
  }
  // The size passed includes the terminating NUL, as the kernel sends names.
  Message& text(std::uint16_t type, const std::string& s) { return attr(type, s.c_str(), s.size() + 1); }
  Message& ip(std::uint16_t type, const IpAddr& ip) { return attr(type, ip.ip.data(), ip.v6 ? 16 : 4); }
  std::vector<char> bytes() const {
    // Works on a copy, so the message itself is unchanged and can be turned into bytes again.
    std::vector<char> out = bytes_;
    reinterpret_cast<nlmsghdr*>(out.data())->nlmsg_len = static_cast<std::uint32_t>(out.size());
    // Pads the end so that messages can be laid one after another: the reader steps by the aligned
    // length.
    out.resize(NLMSG_ALIGN(out.size()));
    return out;
  }

 private:
  std::vector<char> bytes_;
};

// Without a label the message has the form of an IPv6 notice, which apply_addr files under the
// link's name.
Message addr_msg(std::uint16_t type, int index, const IpAddr& ip, int prefix, const char* label = nullptr) {
  ifaddrmsg h{};
  h.ifa_family = ip.v6 ? AF_INET6 : AF_INET;
  h.ifa_prefixlen = static_cast<unsigned char>(prefix);
  h.ifa_index = static_cast<unsigned>(index);
  Message m(type, h);
  m.ip(IFA_ADDRESS, ip);
  // IPv4 gets both attributes with the same address; IPv6 gets IFA_ADDRESS alone, which exercises
  // the fallback used when no local address is present.
  if (!ip.v6) m.ip(IFA_LOCAL, ip);
  if (label) m.text(IFA_LABEL, label);
  return m;
}

// Flags of 0 stand for a link that is down. A family other than AF_UNSPEC makes apply_link ask for
// a full read before it looks at the name.
Message link_msg(std::uint16_t type, int index, const std::string& name, unsigned flags,
                 unsigned char family = AF_UNSPEC) {
  ifinfomsg h{};
  h.ifi_family = family;
  h.ifi_index = index;
  h.ifi_flags = flags;
  Message m(type, h);
  m.text(IFLA_IFNAME, name);
  return m;
}

// Carries no attributes: apply_notices decides from the destination length and the table in the
// header alone.
Message route_msg(std::uint16_t type, int dst_len, unsigned char table) {
  rtmsg h{};
  h.rtm_family = AF_INET;
  h.rtm_dst_len = static_cast<unsigned char>(dst_len);
  h.rtm_table = table;
  h.rtm_type = RTN_UNICAST;
  return Message(type, h);
}

const IpAddr kLo4 = IpAddr::v4_of({127, 0, 0, 1});
const IpAddr kEth4 = IpAddr::v4_of({192, 0, 2, 10});
const IpAddr kEth4b = IpAddr::v4_of({192, 0, 2, 11});
const IpAddr kOther4 = IpAddr::v4_of({198, 51, 100, 7});
const IpAddr kEth6 = IpAddr::v6_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10});
const IpAddr kNew6 = IpAddr::v6_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20});

// lo (1) and eth0 (2) with a default route through eth0.
KnownState host() {
  KnownState k;
  k.state.interfaces["lo"] = Interface{"lo", 1, true, true, {{kLo4, 8}}};
  k.state.interfaces["eth0"] = Interface{"eth0", 2, true, false, {{kEth4, 24}, {kEth6, 64}}};
  k.state.default_route_interface = "eth0";
  // No preferred source, so removing an address asks for the route again only when it was the last
  // IPv4 one, unless a case sets prefsrc.
  k.route = ChosenRoute{AF_INET, 2, std::nullopt};
  // Needed so that have_v4 and have_v6 start out true; cases that expect them false then show a
  // real change.
  derive(k.state);
  return k;
}

// Compares the address alone, not its prefix, and gives false for an interface that is not there,
// so a negative check on a missing name passes.
bool has(const State& s, const std::string& name, const IpAddr& ip) {
  auto it = s.interfaces.find(name);
  if (it == s.interfaces.end()) return false;
  return std::any_of(it->second.addrs.begin(), it->second.addrs.end(), [&](const IfAddr& a) { return a.ip == ip; });
}

struct Case {
  const char* what;
  std::function<void(KnownState&)> before;  // changes the starting state
  std::vector<Message> batch;
  bool routes, full;
  std::function<bool(const State&)> holds;  // on the state after (not checked when everything is read again)
};

// Each case starts from a fresh host(), applies its batch in one call and compares both requests,
// then the state if it is still to be relied on.
TEST(NetmonNotices, AppliedToTheKnownState) {
  const std::vector<Case> cases = {
      {"an IPv4 address goes, another stays: the route stays",
       [](KnownState& k) {
         // With a second IPv4 address on index 2, removing it leaves kEth4, so the interface still
         // has IPv4 and the route stands.
         k.state.interfaces["eth0"].addrs.push_back({kEth4b, 24});
       },
       {addr_msg(RTM_DELADDR, 2, kEth4b, 24, "eth0")},
       false,
       false,
       [](const State& s) { return !has(s, "eth0", kEth4b) && has(s, "eth0", kEth4) && s.have_v4; }},
      {"the route's interface loses its last IPv4 address: the route is read again",
       nullptr,
       {addr_msg(RTM_DELADDR, 2, kEth4, 24, "eth0")},
       true,
       false,
       [](const State& s) { return !has(s, "eth0", kEth4) && s.interfaces.contains("eth0") && !s.have_v4; }},
      {"the address the route names as its source goes: the route is read again",
       [](KnownState& k) {
         k.state.interfaces["eth0"].addrs.push_back({kEth4b, 24});
         // Here kEth4 also remains, so it is the match with prefsrc alone that asks for the route.
         k.route->prefsrc = kEth4b;
       },
       {addr_msg(RTM_DELADDR, 2, kEth4b, 24, "eth0")},
       true,
       false,
       [](const State& s) { return !has(s, "eth0", kEth4b) && has(s, "eth0", kEth4); }},
      {"an address with a label of its own is an entry of its own, which goes with its last address",
       nullptr,
       {addr_msg(RTM_NEWADDR, 2, kOther4, 24, "eth0:1")},
       false,
       false,
       [](const State& s) {
         // The notice itself holds no link flags: index 2 and up show that the new entry was
         // filled from eth0.
         const auto it = s.interfaces.find("eth0:1");
         return it != s.interfaces.end() && it->second.index == 2 && it->second.up && has(s, "eth0:1", kOther4) &&
                !has(s, "eth0", kOther4);
       }},
      {"a labelled address removed",
       [](KnownState& k) {
         // The label loses its only address and its entry goes, but eth0 keeps kEth4 on the same
         // index, so no route is asked for.
         k.state.interfaces["eth0:1"] = Interface{"eth0:1", 2, true, false, {{kOther4, 24}}};
       },
       {addr_msg(RTM_DELADDR, 2, kOther4, 24, "eth0:1")},
       false,
       false,
       [](const State& s) { return !s.interfaces.contains("eth0:1") && s.interfaces.contains("eth0"); }},
      {"an IPv6 address comes (no label); one announced twice is kept once",
       nullptr,
       {addr_msg(RTM_NEWADDR, 2, kNew6, 64), addr_msg(RTM_NEWADDR, 2, kNew6, 64)},
       false,
       false,
       [](const State& s) { return has(s, "eth0", kNew6) && s.interfaces.at("eth0").addrs.size() == 3; }},
      {"a point-to-point address: the local one is the interface's",
       nullptr,
       {[] {
         // Built by hand because addr_msg gives both attributes the same address, and this case
         // needs the peer's to differ from the local one.
         ifaddrmsg h{};
         h.ifa_family = AF_INET;
         h.ifa_prefixlen = 32;
         h.ifa_index = 2;
         Message m(RTM_NEWADDR, h);
         m.ip(IFA_ADDRESS, kOther4).ip(IFA_LOCAL, kEth4b).text(IFA_LABEL, "eth0");
         return m;
       }()},
       false,
       false,
       [](const State& s) { return has(s, "eth0", kEth4b) && !has(s, "eth0", kOther4); }},
      {"a new link, down",
       nullptr,
       {link_msg(RTM_NEWLINK, 3, "eth1", 0)},
       false,
       false,
       [](const State& s) {
         // Index 3 was unknown before, so the entry is created from the link notice and has no
         // addresses yet.
         const auto it = s.interfaces.find("eth1");
         return it != s.interfaces.end() && it->second.index == 3 && !it->second.up && it->second.addrs.empty();
       }},
      {"the route's interface goes down, its labels with it: the route is read again",
       [](KnownState& k) {
         // Shares index 2 with eth0 but is not named in the notice; it must go down all the same,
         // or its address would keep have_v4 true.
         k.state.interfaces["eth0:1"] = Interface{"eth0:1", 2, true, false, {{kOther4, 24}}};
       },
       {link_msg(RTM_NEWLINK, 2, "eth0", 0)},
       true,
       false,
       [](const State& s) {
         // Only lo is still up, and loopback addresses never set the family flags, so both are
         // false after derive().
         return !s.interfaces.at("eth0").up && !s.interfaces.at("eth0:1").up && !s.have_v4 && !s.have_v6;
       }},
      {"another interface goes down: the route stays",
       [](KnownState& k) {
         // Its index is 3 while the route leaves through 2, so going down asks for nothing.
         k.state.interfaces["eth1"] = Interface{"eth1", 3, true, false, {{kOther4, 24}}};
       },
       {link_msg(RTM_NEWLINK, 3, "eth1", 0)},
       false,
       false,
       [](const State& s) { return !s.interfaces.at("eth1").up && s.interfaces.at("eth0").up; }},
      {"the route's interface is removed",
       nullptr,
       {link_msg(RTM_DELLINK, 2, "eth0", 0)},
       true,
       false,
       [](const State& s) { return !s.interfaces.contains("eth0") && s.interfaces.contains("lo"); }},
      {"a default route of the main table changes",
       nullptr,
       {route_msg(RTM_NEWROUTE, 0, RT_TABLE_MAIN)},
       true,
       false,
       [](const State& s) { return s.interfaces.contains("eth0"); }},
      {"a renamed link is read again", nullptr, {link_msg(RTM_NEWLINK, 2, "wan0", IFF_UP)}, false, true, nullptr},
      {"a bridge port's notice is read again",
       nullptr,
       {link_msg(RTM_NEWLINK, 2, "eth0", IFF_UP, AF_BRIDGE)},
       false,
       true,
       nullptr},
      {"an address of an unknown link is read again",
       nullptr,
       {addr_msg(RTM_NEWADDR, 9, kOther4, 24, "x9")},
       false,
       true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KnownState k = host();
    // Cases with nullptr hold an empty function, and calling that would throw.
    if (c.before) {
      c.before(k);
      // The change edits the interfaces only, so addresses have to be sorted and the derived
      // fields filled again.
      derive(k.state);
    }
    // The messages are joined end to end as in one datagram, so a case with two of them also tests
    // the step from one to the next.
    std::vector<char> batch;
    for (const auto& m : c.batch) {
      const auto b = m.bytes();
      batch.insert(batch.end(), b.begin(), b.end());
    }
    NoticeEffect e;
    apply_notices(k, batch.data(), static_cast<int>(batch.size()), e);
    EXPECT_TRUE(e.relevant);
    EXPECT_EQ(e.routes, c.routes);
    EXPECT_EQ(e.full, c.full);
    // After a request for a full read the state may be only partly updated, and these cases have
    // no check to call.
    if (c.full) continue;
    // apply_notices appends addresses unsorted and leaves have_v4 and have_v6 as they were; the
    // checks need both brought up to date.
    derive(k.state);
    EXPECT_TRUE(c.holds(k.state)) << k.state.debug();
  }
}

// Each pair fails one part of the condition: a /24 in the main table is no default route, and the
// other two are default routes in other tables. RTM_DELROUTE is used here, RTM_NEWROUTE in the
// table above.
TEST(NetmonNotices, RoutesOfOtherTablesAndPrefixesAreNotRelevant) {
  for (const auto& [dst_len, table] :
       std::vector<std::pair<int, unsigned char>>{{24, RT_TABLE_MAIN}, {0, RT_TABLE_LOCAL}, {0, 100}}) {
    KnownState k = host();
    const State before = k.state;
    const auto b = route_msg(RTM_DELROUTE, dst_len, table).bytes();
    NoticeEffect e;
    apply_notices(k, b.data(), static_cast<int>(b.size()), e);
    EXPECT_FALSE(e.relevant) << dst_len << " " << int(table);
    EXPECT_FALSE(e.routes);
    // Compares whole states, so an edit anywhere in the interfaces or derived fields would show.
    EXPECT_EQ(k.state, before);
  }
}

}  // namespace
}  // namespace pemu::socket::netmon
