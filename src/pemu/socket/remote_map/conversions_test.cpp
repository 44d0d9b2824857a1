// Address conversions between the QUIC layer's mapped addresses and real transport addresses.
#include "pemu/socket/remote_map/conversions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"

namespace pemu::socket::remote_map {
namespace {

using pemu_base::Addr;
using pemu_base::FourTuple;
using pemu_base::SocketAddr;

// Goes through a secret key so that the result is a real public key. The same `n` gives the same
// id, which lets cases build an expected value afresh.
pemu_base::EndpointId cv_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  return pemu_base::SecretKey::from_bytes(b).public_key();
}
// Only the first byte varies, so different `n` give unequal addresses and equal `n` compare equal.
pemu_base::CustomAddr cv_custom(std::uint8_t n) {
  const std::uint8_t bytes[] = {n, 0xaa};
  return pemu_base::CustomAddr{42, pemu_base::CustomAddrBytes::copy_from_slice(bytes)};
}
// The port is fixed at 9, so the cases below differ only in address, flow and scope.
SocketAddr cv_v6(std::array<std::uint8_t, 16> ip, std::uint32_t flow, std::uint32_t scope) {
  return SocketAddr::v6_of(ip, 9, flow, scope);
}

// Runs each kind of address through one set of maps and checks both the result and the log: a
// refused address must leave exactly one error line, an accepted one none.
TEST(RemoteMapConversions, ToTransportAddrTable) {
  base::testing::LogCapture logs({"pemu::socket::remote_map"});
  pemu_base::MappedAddrs maps;
  const auto relay_key = pemu_base::RelayAddr{*pemu_base::RelayUrl::parse("https://r.test/"), cv_id(1)};
  // Calling get() enters the key in the map, which is what lets the later lookup turn this address
  // back into `relay_key`.
  const auto relay_mapped = maps.relay_addrs.get(relay_key).value().socket_addr();
  const auto custom_mapped = maps.custom_addrs.get(cv_custom(1)).value().socket_addr();
  const auto eid_mapped = maps.endpoint_addrs.get(cv_id(2)).value().socket_addr();
  // Generated outside `maps`: the address has the right form for its kind, so try_from accepts it,
  // but the lookup finds no key. The custom one below works the same way.
  const auto stray_relay = pemu_base::RelayMappedAddr::generate().value().socket_addr();
  const auto stray_custom = pemu_base::CustomMappedAddr::generate().value().socket_addr();
  // Inside the prefix, subnet 2: no kind of ours.
  const auto other_subnet =
      SocketAddr::v6_of({0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, 12345);
  const auto v4 = SocketAddr::v4_of({192, 0, 2, 1}, 7);
  const auto v6 = SocketAddr::v6_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7);
  struct Case {
    std::string name;
    SocketAddr in;
    std::optional<Addr> want;
    // The end of the expected error message; empty means that nothing may be logged.
    std::string log;
  };
  const Case cases[] = {
      {"ipv4 unchanged", v4, Addr(v4), ""},
      {"ipv6 unchanged", v6, Addr(v6), ""},
      {"endpoint-id mapped: none", eid_mapped, std::nullopt, "Mixed mapped addr has no transport address"},
      {"known relay mapped", relay_mapped, Addr(relay_key), ""},
      {"unknown relay mapped", stray_relay, std::nullopt, "Unknown relay mapped addr"},
      {"known custom mapped", custom_mapped, Addr(cv_custom(1)), ""},
      {"unknown custom mapped", stray_custom, std::nullopt, "Unknown custom mapped addr"},
      {"prefix, unused subnet: plain ip", other_subnet, Addr(other_subnet), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans all cases, so each one compares against the count taken just before its
    // own call.
    const auto before = logs.records().size();
    EXPECT_EQ(to_transport_addr(c.in, maps.relay_addrs, maps.custom_addrs), c.want);
    const auto recs = logs.records();
    if (c.log.empty()) {
      EXPECT_EQ(recs.size(), before);
    } else {
      // Fatal on mismatch, because the checks after it read the last record, which need not exist.
      ASSERT_EQ(recs.size(), before + 1);
      EXPECT_NE(recs.back().text.find("Failed to convert addr to transport addr: " + c.log), std::string::npos);
      EXPECT_EQ(recs.back().level, spdlog::level::err);
    }
  }
}

// Sends each path to the QUIC form and back through the same maps. Relay and custom paths must
// return whole; IP paths return with the flow and scope that normalising left.
TEST(RemoteMapConversions, TupleRoundTrips) {
  pemu_base::MappedAddrs maps;
  // These three addresses are all tested with scope 3, so the prefix alone decides whether the
  // scope survives: fe80::1 and ff02::1 keep it, 2001:db8::1 does not.
  const std::array<std::uint8_t, 16> ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<std::uint8_t, 16> mc = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<std::uint8_t, 16> gl = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto local = pemu_base::IpAddr::v4_of({10, 0, 0, 2});
  struct Case {
    std::string name;
    FourTuple in;
    SocketAddr want_remote;  // for IP paths; mapped paths are checked by kind and port
    bool mapped;
    std::optional<pemu_base::IpAddr> want_local;
  };
  const Case cases[] = {
      {"ipv4 with local", FourTuple::Ip{SocketAddr::v4_of({192, 0, 2, 1}, 7), local}, SocketAddr::v4_of({192, 0, 2, 1}, 7),
       false, local},
      {"link-local keeps scope, loses flow", FourTuple::Ip{cv_v6(ll, 77, 3), std::nullopt}, cv_v6(ll, 0, 3), false,
       std::nullopt},
      {"multicast keeps scope", FourTuple::Ip{cv_v6(mc, 0, 3), std::nullopt}, cv_v6(mc, 0, 3), false, std::nullopt},
      {"global loses scope", FourTuple::Ip{cv_v6(gl, 5, 3), std::nullopt}, cv_v6(gl, 0, 0), false, std::nullopt},
      {"relay", FourTuple::Relay{*pemu_base::RelayUrl::parse("https://r.test/"), cv_id(4)}, {}, true, std::nullopt},
      {"custom without local", FourTuple::Custom{cv_custom(5), std::nullopt}, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = to_mapped_tuple(maps, c.in);
    ASSERT_TRUE(q);
    if (c.mapped) {
      // The mapped address itself is not known beforehand, so the case checks the fixed port that
      // mapped addresses carry and leaves the exact identity to the way back.
      EXPECT_EQ(q->remote.port, pemu_base::kMappedPort);
      EXPECT_FALSE(q->local_ip);
    } else {
      EXPECT_EQ(q->remote, c.want_remote);
      EXPECT_EQ(q->local_ip, c.want_local);
    }
    // For IP cases the result is compared with `want_remote` and not with the input, since a
    // cleared flow or scope cannot be restored.
    auto back = to_transport_tuple(maps, *q);
    ASSERT_TRUE(back);
    if (c.mapped) EXPECT_EQ(*back, c.in);
    else EXPECT_EQ(back->remote(), Addr(c.want_remote));
  }
  // A custom path with a local custom address: the local side travels as a mapped IP and comes back.
  FourTuple both = FourTuple::Custom{cv_custom(6), cv_custom(7)};
  auto q = to_mapped_tuple(maps, both);
  // Both parts are needed: the next checks dereference the tuple and its local IP.
  ASSERT_TRUE(q && q->local_ip);
  EXPECT_TRUE(pemu_base::CustomMappedAddr::try_from(*q->local_ip));
  EXPECT_EQ(to_transport_tuple(maps, *q), both);
  // A relay path's local side is its relay.
  auto relay_back = to_transport_tuple(maps, *to_mapped_tuple(maps, cases[4].in));
  // Index 4 is the "relay" case; a case inserted ahead of it would make this check look at another
  // path.
  EXPECT_EQ(relay_back, cases[4].in);
  // An endpoint-id mapped remote is no path.
  EXPECT_FALSE(to_transport_tuple(maps, QuicPath{maps.endpoint_addrs.get(cv_id(9)).value().socket_addr(), {}}));
}

}  // namespace
}  // namespace pemu::socket::remote_map
