// The IP transports: which socket sends where, the order and defaults of bound sockets, bind failures, and the
// address forms the QUIC layer sees.
#include "pemu/socket/ip_transports.hpp"

#include <gtest/gtest.h>

namespace pemu::socket {
namespace {

pemu_base::SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 9) {
  return pemu_base::SocketAddr::v4_of({a, b, c, d}, port);
}

std::array<std::uint8_t, 16> ip6(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
  std::array<std::uint8_t, 16> ip{};
  std::copy(head.begin(), head.end(), ip.begin());
  ip[15] = last;
  return ip;
}

TEST(SenderTable, TheMostSpecificNetworkSendsAndTheDefaultTakesTheRest) {
  const IpConfig wide = IpConfig::v4({10, 0, 0, 0}, 8, 0, false, false);
  const IpConfig narrow = IpConfig::v4({10, 1, 0, 0}, 16, 0, false, false);
  const IpConfig link = IpConfig::v6_of(ip6({0xfd, 0}, 0), 64, 3, 0, false, false);
  const SenderTable table({wide, narrow, link});
  ASSERT_EQ(table.v4().size(), 2u);
  EXPECT_EQ(table.v4()[0], narrow);  // longest prefix first
  struct Row {
    const char* name;
    pemu_base::SocketAddr to;
    std::optional<IpConfig> want;
  };
  const Row rows[] = {
      {"inside the /16", v4(10, 1, 2, 3), narrow},
      {"inside the /8 only", v4(10, 2, 0, 1), wide},
      {"outside both, no default", v4(192, 0, 2, 1), std::nullopt},
      {"IPv6 inside fd00::/64", pemu_base::SocketAddr::v6_of(ip6({0xfd, 0}, 7), 9), link},
      {"link-local with the socket's scope", pemu_base::SocketAddr::v6_of(ip6({0xfe, 0x80}, 1), 9, 0, 3), link},
      {"link-local with another scope", pemu_base::SocketAddr::v6_of(ip6({0xfe, 0x80}, 1), 9, 0, 4), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(table.choose(r.to), r.want) << r.name;

  const IpConfig def = IpConfig::v4({0, 0, 0, 0}, 0, 0, true, true);
  const SenderTable with_default({narrow, def});
  EXPECT_EQ(with_default.choose(v4(10, 1, 0, 1)), narrow);
  EXPECT_EQ(with_default.choose(v4(192, 0, 2, 1)), def);
  // An IPv6 destination finds no IPv4 default.
  EXPECT_EQ(with_default.choose(pemu_base::SocketAddr::v6_of(ip6({0x20, 0x01}, 1), 9)), std::nullopt);
  // A given source picks the socket bound to it (or an unspecified one).
  EXPECT_EQ(with_default.choose(v4(10, 1, 0, 1), pemu_base::IpAddr::v4_of({10, 1, 0, 0})), narrow);
  EXPECT_EQ(SenderTable({narrow}).choose(v4(10, 1, 0, 1), pemu_base::IpAddr::v4_of({10, 9, 9, 9})), std::nullopt);
}

TEST(IpTransports, BindsInOrderWithDefaultsAndFailures) {
  auto refuse_v6 = [](const pemu_base::SocketAddr& a) -> std::expected<std::unique_ptr<quic::UdpSocket>, std::error_code> {
    if (a.v6) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    return quic::open_udp(to_quic(a));
  };
  // A host without IPv6: the IPv6 socket is not required, so the endpoint starts with IPv4 alone.
  const IpConfig any4 = IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false);
  const IpConfig any6 = IpConfig::v6_of({}, 0, 0, 0, false, false);
  auto t = IpTransports::bind(std::vector{any4, any6}, refuse_v6);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->all().size(), 1u);
  EXPECT_NE(t->all()[0].local.port, 0);
  EXPECT_EQ(t->choose(pemu_base::SocketAddr::v6_of(ip6({0, 0}, 1), 9)), nullptr);
  EXPECT_NE(t->choose(v4(127, 0, 0, 1)), nullptr);

  // A required one that fails fails the bind with its error.
  auto required6 = IpTransports::bind(std::vector{IpConfig::v6_of({}, 0, 0, 0, true, false)}, refuse_v6);
  ASSERT_FALSE(required6.has_value());
  EXPECT_EQ(required6.error(), std::errc::address_family_not_supported);

  // Two bound defaults of one family.
  const IpConfig d1 = IpConfig::v4({127, 0, 0, 1}, 0, 0, true, true);
  auto twice = IpTransports::bind(std::vector{d1, d1});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "can only have a single IPv4 default transport");
  // ... unless the first of them failed and was not required.
  const IpConfig taken = IpConfig::v4({192, 0, 2, 200}, 0, 0, false, true);  // not an address of this host
  auto second_wins = IpTransports::bind(std::vector{taken, d1});
  ASSERT_TRUE(second_wins.has_value());
  EXPECT_EQ(second_wins->all().size(), 1u);

  // A port in use, required: the address-in-use error.
  const auto port = t->all()[0].local.port;
  auto in_use = IpTransports::bind(std::vector{IpConfig::v4({127, 0, 0, 1}, 0, port, true, false)});
  ASSERT_FALSE(in_use.has_value());
  EXPECT_EQ(in_use.error(), std::errc::address_in_use);
}

TEST(AddrForms, IPv4TravelsAsV4MappedAndComesBackAsIPv4) {
  const auto a = v4(192, 0, 2, 1, 9);
  const quic::SocketAddr q = to_quic(a);
  EXPECT_EQ(q, quic::ipv4_addr(192, 0, 2, 1, 9));
  EXPECT_EQ(from_quic(q), a);
  const auto b = pemu_base::SocketAddr::v6_of(ip6({0x20, 0x01, 0x0d, 0xb8}, 1), 443);
  EXPECT_EQ(from_quic(to_quic(b)), b);
}

}  // namespace
}  // namespace pemu::socket
