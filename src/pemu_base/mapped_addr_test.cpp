// Mapped addresses: their bytes, recognition, socket form and the placeholder local address.
#include "pemu_base/mapped_addr.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "base/encoding.hpp"
#include "base/testing/random_sources.hpp"

namespace pemu_base {
namespace {

// Checks mapped addresses from generation to text: the bytes that generate lays down, which
// addresses try_from accepts for each kind, the socket form and the debug strings. The host bytes
// come from base::random, so tests put a scoped source in its place when the outcome depends on
// it. The ip helper turns literals into bytes and reports one that does not parse, with its text,
// as a failure of the calling test.
Ipv6Bytes ip(std::string_view text) {
  Ipv6Bytes b{};
  EXPECT_EQ(inet_pton(AF_INET6, std::string(text).c_str(), b.data()), 1) << text;
  return b;
}

TEST(MappedAddr, GeneratedAddressesArePrefixSubnetAndEightRandomBytes) {
  base::testing::ScopedDeterministic seeded(7);
  auto e = EndpointIdMappedAddr::generate();
  auto r = RelayMappedAddr::generate();
  auto c = CustomMappedAddr::generate();
  // Must stop the test on failure, because the lines below dereference all three results.
  ASSERT_TRUE(e && r && c);
  EXPECT_EQ(base::to_hex(std::span(e->ip()).first(8)), "fd15070a510b0000");
  EXPECT_EQ(base::to_hex(std::span(r->ip()).first(8)), "fd15070a510b0001");
  EXPECT_EQ(base::to_hex(std::span(c->ip()).first(8)), "fd15070a510b0003");
  EXPECT_NE(e->ip(), EndpointIdMappedAddr::generate()->ip());  // the host part is drawn each time
  {
    // generate hands the source only bytes 8 to 15, so i runs from 0 to 7 and the address ends in
    // a0 to a7 behind an untouched prefix and subnet.
    base::random::ScopedSource fixed([](std::span<std::uint8_t> out) -> std::expected<void, base::random::RandomError> {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
      return {};
    });
    EXPECT_EQ(base::to_hex(RelayMappedAddr::generate()->ip()), "fd15070a510b0001a0a1a2a3a4a5a6a7");
  }

  const SocketAddr sa = r->socket_addr();
  EXPECT_TRUE(sa.v6);
  EXPECT_EQ(sa.ip, r->ip());
  EXPECT_EQ(sa.port, 12345);
  EXPECT_EQ(sa.flowinfo, 0u);
  EXPECT_EQ(sa.scope_id, 0u);
  EXPECT_EQ(sa.to_string(), "[" + ipv6_to_string(r->ip()) + "]:12345");
}

TEST(MappedAddr, RecognisesEachKindOnlyInItsOwnSubnet) {
  struct Case {
    std::string_view text;
    bool endpoint, relay, custom;
  };
  // Each row is tried against all three kinds, so acceptance by a second kind fails too. In the
  // row with group 100 the subnet bytes are 01 00, which is 256 in big-endian; read the other way
  // round they would give 1 and pass as Relay.
  const Case cases[] = {
      {"fd15:70a:510b::1", true, false, false},
      {"fd15:70a:510b:0:ffff:ffff:ffff:ffff", true, false, false},
      {"fd15:70a:510b:1:0102:0304:0506:0708", false, true, false},
      {"fd15:70a:510b:3::42", false, false, true},
      {"fd15:70a:510b:2::1", false, false, false},  // subnet 2 is unused
      {"fd15:70a:510c::1", false, false, false},    // outside the prefix
      {"fd15:70a:510b:100::1", false, false, false},
      {"::1", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const Ipv6Bytes b = ip(c.text);
    EXPECT_EQ(EndpointIdMappedAddr::try_from(b).has_value(), c.endpoint);
    EXPECT_EQ(RelayMappedAddr::try_from(b).has_value(), c.relay);
    EXPECT_EQ(CustomMappedAddr::try_from(b).has_value(), c.custom);
    if (auto r = RelayMappedAddr::try_from(b)) {
      EXPECT_EQ(r->ip(), b);  // wraps the address unchanged
    }
  }
  EXPECT_TRUE(CustomMappedAddr::try_from(IpAddr::v6_of(ip("fd15:70a:510b:3::42"))).has_value());
  EXPECT_FALSE(EndpointIdMappedAddr::try_from(IpAddr::v4_of({127, 0, 0, 1})).has_value());
  // Four bytes are turned down by the size check, before the comparison with the six-byte prefix
  // could read past their end.
  const std::uint8_t v4[4] = {127, 0, 0, 1};
  EXPECT_FALSE(EndpointIdMappedAddr::try_from(v4).has_value());
  EXPECT_EQ(RelayMappedAddr::try_from(v4).error().kind(), MappedAddrErrorKind::NotMapped);
}

TEST(MappedAddr, PlaceholderLocalAddressAndDebugForms) {
  EXPECT_EQ(base::to_hex(kPlaceholderLocalAddr.ip), "fd15070a510b0000ffffffffffffffff");
  EXPECT_EQ(ipv6_to_string(kPlaceholderLocalAddr.ip), "fd15:70a:510b:0:ffff:ffff:ffff:ffff");
  EXPECT_TRUE(kPlaceholderLocalAddr.v6);
  EXPECT_EQ(kPlaceholderLocalAddr.port, 12345);
  EXPECT_EQ(kPlaceholderLocalAddr.flowinfo, 0u);
  EXPECT_EQ(kPlaceholderLocalAddr.scope_id, 0u);
  // The placeholder's subnet is 0, so it also parses as an endpoint id address.
  EXPECT_TRUE(EndpointIdMappedAddr::try_from(kPlaceholderLocalAddr.ip).has_value());

  EXPECT_EQ(RelayMappedAddr::try_from(ip("fd15:70a:510b:1::7"))->debug_string(),
            "RelayMappedAddr(fd15:70a:510b:1::7)");
  EXPECT_EQ(EndpointIdMappedAddr::try_from(ip("fd15:70a:510b::7"))->debug_string(),
            "EndpointIdMappedAddr(fd15:70a:510b::7)");
  // With no zero group there is nothing to shorten to a double colon, unlike in the two addresses
  // above.
  EXPECT_EQ(CustomMappedAddr::try_from(ip("fd15:70a:510b:3:1:2:3:4"))->debug_string(),
            "CustomMappedAddr(fd15:70a:510b:3:1:2:3:4)");
}

TEST(MappedAddr, AFailingRandomSourceIsAnErrorValue) {
  // generate returns the source's error before it wraps the bytes, so no address with a zero host
  // part gets out.
  base::testing::ScopedFailing failing;
  EXPECT_FALSE(RelayMappedAddr::generate().has_value());
}

}  // namespace
}  // namespace pemu_base
