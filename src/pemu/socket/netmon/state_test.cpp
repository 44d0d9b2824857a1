// The interface state: which changes are major, how the local addresses and the families' availability follow
// from the interfaces, and when the network is usable.
#include "pemu/socket/netmon/state.hpp"

#include <gtest/gtest.h>

namespace pemu::socket::netmon {
namespace {

using pemu_base::IpAddr;

IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddr::v4_of({a, b, c, d}); }
// Sets bytes 0, 1 and 15 and leaves the rest zero: (0x20, 0x01, 2) gives 2001::2 and (0, 0, 1)
// gives ::1.
IpAddr v6(std::uint8_t first, std::uint8_t second, std::uint8_t last) {
  std::array<std::uint8_t, 16> b{};
  b[0] = first;
  b[1] = second;
  b[15] = last;
  return IpAddr::v6_of(b);
}

// lo with 127.0.0.1 and ::1; eth0 (up) with 198.18.0.2/24 and 2001:db8::2/64; default route on eth0.
State base_state() {
  State s;
  s.interfaces["lo"] = Interface{"lo", 1, true, true, {{v4(127, 0, 0, 1), 8}, {v6(0, 0, 1), 128}}};
  s.interfaces["eth0"] = Interface{"eth0", 2, true, false, {{v4(198, 18, 0, 2), 24}, {v6(0x20, 0x01, 2), 64}}};
  s.default_route_interface = "eth0";
  // The lists and family flags are empty or false until this runs, and the tests below compare
  // against them.
  derive(s);
  return s;
}

TEST(NetmonState, DerivedAddressesAndFamilies) {
  // Goes through three stages on one state: all up, IPv6 reduced to link-local, then eth0 down.
  // derive() has to run after each edit, and the later stages also show that it clears old results
  // instead of adding to them.
  State s = base_state();
  EXPECT_TRUE(s.have_v4);
  EXPECT_TRUE(s.have_v6);
  EXPECT_EQ(s.local_addresses.regular, (std::vector<IpAddr>{v4(198, 18, 0, 2), v6(0x20, 0x01, 2)}));
  EXPECT_EQ(s.local_addresses.loopback, (std::vector<IpAddr>{v4(127, 0, 0, 1), v6(0, 0, 1)}));
  EXPECT_TRUE(s.has_usable_network());
  // A link-local IPv6 address alone gives no IPv6; a down interface gives nothing.
  s.interfaces["eth0"].addrs = {{v4(198, 18, 0, 2), 24}, {v6(0xfe, 0x80, 2), 64}};
  derive(s);
  EXPECT_TRUE(s.have_v4);
  EXPECT_FALSE(s.have_v6);
  EXPECT_EQ(s.local_addresses.regular, (std::vector<IpAddr>{v4(198, 18, 0, 2)}));
  s.interfaces["eth0"].up = false;
  derive(s);
  EXPECT_FALSE(s.have_v4);
  EXPECT_TRUE(s.local_addresses.regular.empty());
  // The default route is still set here; the network is unusable because no family is left.
  EXPECT_FALSE(s.has_usable_network());
  EXPECT_EQ(s.all_local_ips(), (std::vector<IpAddr>{v4(127, 0, 0, 1), v6(0, 0, 1)}));
}

TEST(NetmonState, UsableNetworkNeedsADefaultRouteAndAFamily) {
  State s = base_state();
  s.default_route_interface.reset();
  EXPECT_FALSE(s.has_usable_network());
  // Starts over, so that this half lacks only the family and the first half only the route.
  s = base_state();
  s.interfaces.erase("eth0");
  derive(s);
  EXPECT_FALSE(s.has_usable_network());  // a default route but only loopback addresses
}

// The changes are made without calling derive(), so a removed address leaves have_v4 and have_v6
// equal on both sides and only the comparison of interfaces can report it. The last case is the
// reverse: the flag differs while the interfaces are the same.
TEST(NetmonState, MajorAndMinorChanges) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*change)(State&);
    bool major;
  };
  const Case cases[] = {
      {"nothing", [](State&) {}, false},
      {"a resume from suspend", [](State& s) { s.last_unsuspend_ms = 5; }, false},
      {"an address removed", [](State& s) { s.interfaces["eth0"].addrs.pop_back(); }, true},
      {"an address added", [](State& s) { s.interfaces["eth0"].addrs.push_back({v4(198, 18, 0, 3), 24}); }, true},
      {"a prefix changed", [](State& s) { s.interfaces["eth0"].addrs[0].prefix = 16; }, true},
      {"an interface down", [](State& s) { s.interfaces["eth0"].up = false; }, true},
      {"an interface added", [](State& s) { s.interfaces["eth1"] = Interface{"eth1", 3, false, false, {}}; }, true},
      {"an interface removed", [](State& s) { s.interfaces.erase("lo"); }, true},
      {"an interface index changed", [](State& s) { s.interfaces["eth0"].index = 9; }, true},
      {"the default route's interface", [](State& s) { s.default_route_interface = "eth1"; }, true},
      {"no default route", [](State& s) { s.default_route_interface.reset(); }, true},
      {"expensive", [](State& s) { s.is_expensive = true; }, true},
      {"IPv6 gone (flag only)", [](State& s) { s.have_v6 = false; }, true},
  };
  for (const auto& c : cases) {
    const State before = base_state();
    // Copied from the same state, so the one change made is the only difference.
    State after = before;
    c.change(after);
    EXPECT_EQ(before.is_major_change(after), c.major) << c.what;
  }
}

TEST(NetmonState, DebugFormNamesTheFields) {
  const std::string d = base_state().debug();
  // Pins the index, the flags and the order of the addresses, IPv4 before IPv6; lo would show ",
  // loopback" after ", up".
  EXPECT_NE(d.find("eth0 (2, up): [198.18.0.2/24, 2001::2/64]"), std::string::npos) << d;
  EXPECT_NE(d.find("default_route_interface: Some(\"eth0\")"), std::string::npos) << d;
}

}  // namespace
}  // namespace pemu::socket::netmon
