// How one set of direct addresses is assembled: each address once with its first kind, the kinds in their
// order, the local-port variant of the observed IPv4 address only when the mapping varies, loopback only when
// the host has nothing else.
#include "pemu/socket/direct_addrs.hpp"

#include <gtest/gtest.h>

namespace pemu::socket {
namespace {

using pemu_base::IpAddr;
using pemu_base::SocketAddr;

SocketAddr da_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr::v4_of({a, b, c, d}, port);
}

// One wildcard IPv4 socket, configured with port 0 and bound at `port`, on a host that has both a
// regular and a loopback address. Having both lets a case show that loopback stays out until the
// regular list is cleared.
DirectAddrInputs any_v4_bound_at(std::uint16_t port) {
  DirectAddrInputs in;
  in.ip_bind_addrs = {da_v4(0, 0, 0, 0, port)};
  in.transports = {{da_v4(0, 0, 0, 0, 0), da_v4(0, 0, 0, 0, port)}};
  in.interfaces.regular = {IpAddr::v4_of({192, 168, 1, 5})};
  in.interfaces.loopback = {IpAddr::v4_of({127, 0, 0, 1})};
  return in;
}

TEST(DirectAddrAssembly, KindsAndOrder) {
  struct Case {
    const char* what;
    std::optional<SocketAddr> portmapped;
    std::optional<net_report::Report> report;
    bool loopback_only;
    std::vector<DirectAddr> want;
  };
  net_report::Report observed;
  observed.global_v4 = da_v4(203, 0, 113, 7, 41000);
  net_report::Report varies = observed;
  varies.mapping_varies_by_dest_ipv4 = true;
  net_report::Report varies6 = observed;
  // The IPv4 flag is set to false rather than left empty, so the local-port variant in this case
  // can come only from the IPv6 flag.
  varies6.mapping_varies_by_dest_ipv4 = false;
  varies6.mapping_varies_by_dest_ipv6 = true;
  const auto local = DirectAddr{da_v4(192, 168, 1, 5, 5000), DirectAddrKind::Local};
  const Case cases[] = {
      {"local only", std::nullopt, std::nullopt, false, {local}},
      {"loopback when nothing else", std::nullopt, std::nullopt, true,
       {{da_v4(127, 0, 0, 1, 5000), DirectAddrKind::Local}}},
      {"observed", std::nullopt, observed, false, {local, {da_v4(203, 0, 113, 7, 41000), DirectAddrKind::Qad}}},
      {"port-mapped equal to the observed one appears once, as Portmapped", da_v4(203, 0, 113, 7, 41000), observed,
       false, {local, {da_v4(203, 0, 113, 7, 41000), DirectAddrKind::Portmapped}}},
      {"mapping varies (IPv4): the local-port variant", std::nullopt, varies, false,
       {local, {da_v4(203, 0, 113, 7, 5000), DirectAddrKind::Qad4LocalPort},
        {da_v4(203, 0, 113, 7, 41000), DirectAddrKind::Qad}}},
      {"mapping varies (IPv6 flag)", std::nullopt, varies6, false,
       {local, {da_v4(203, 0, 113, 7, 5000), DirectAddrKind::Qad4LocalPort},
        {da_v4(203, 0, 113, 7, 41000), DirectAddrKind::Qad}}},
  };
  for (const auto& c : cases) {
    DirectAddrInputs in = any_v4_bound_at(5000);
    if (c.loopback_only) in.interfaces.regular.clear();
    in.portmapped = c.portmapped;
    // The report pointer refers into the case table, which outlives the call.
    if (c.report) in.report = &*c.report;
    // Comparing the printed form makes a failure show both lists in readable text.
    EXPECT_EQ(debug(assemble_direct_addrs(in)), debug(c.want)) << c.what;
  }
}

// Covers a socket bound to one specific IPv4 address beside a wildcard IPv6 one. The specific
// address is reached twice, as a bound socket and as a configured address, and the bound step runs
// first.
TEST(DirectAddrAssembly, SpecificBindsConfiguredAndIpv6) {
  DirectAddrInputs in;
  const SocketAddr specific = da_v4(10, 0, 0, 2, 7000);
  // The bytes not listed are zero, so with the last one set to 1 this is 2001:db8::1.
  std::array<std::uint8_t, 16> six{0x20, 0x01, 0x0d, 0xb8};
  six[15] = 1;
  in.ip_bind_addrs = {specific, SocketAddr::v6_of({}, 7001)};
  in.transports = {{da_v4(10, 0, 0, 2, 0), specific}, {SocketAddr::v6_of({}, 0), SocketAddr::v6_of({}, 7001)}};
  in.interfaces.regular = {IpAddr::v4_of({10, 0, 0, 2}), IpAddr::v6_of(six)};
  in.configured = {da_v4(198, 51, 100, 1, 9), specific};
  // The IPv4 interface address has no unspecified IPv4 socket; the configured copy of a bound address stays
  // Local.
  EXPECT_EQ(debug(assemble_direct_addrs(in)),
            debug({{specific, DirectAddrKind::Local},
                   {da_v4(198, 51, 100, 1, 9), DirectAddrKind::Config},
                   {SocketAddr::v6_of(six, 7001), DirectAddrKind::Local}}));
  // A mapping that varies without a non-zero bind port gives no local-port variant.
  net_report::Report r;
  r.global_v4 = da_v4(203, 0, 113, 7, 41000);
  r.mapping_varies_by_dest_ipv4 = true;
  DirectAddrInputs zero;
  // Port 0 is skipped by the search for a usable bind port. With no transports given there are no
  // Local entries either, which leaves the observed address alone.
  zero.ip_bind_addrs = {da_v4(0, 0, 0, 0, 0)};
  zero.report = &r;
  EXPECT_EQ(debug(assemble_direct_addrs(zero)), debug({{da_v4(203, 0, 113, 7, 41000), DirectAddrKind::Qad}}));
}

TEST(UpdateReasons, NamesAndMajor) {
  // Lists each enumerator once; a new reason needs a row here to be checked.
  const std::pair<UpdateReason, bool> all[] = {{UpdateReason::None, false},           {UpdateReason::Periodic, false},
                                               {UpdateReason::PortmapUpdated, false}, {UpdateReason::LinkChangeMajor, true},
                                               {UpdateReason::LinkChangeMinor, false}, {UpdateReason::RelayMapChange, true}};
  for (auto [r, major] : all) EXPECT_EQ(is_major(r), major) << describe(r);
  EXPECT_EQ(describe(UpdateReason::PortmapUpdated), "PortmapUpdated");
}

}  // namespace
}  // namespace pemu::socket
