// Transport addresses and four-tuples: the source conversion, equality, path construction and text forms.
#include "pemu_base/addr.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unordered_set>

#include "pemu_base/testing/keys.hpp"

namespace pemu_base {
namespace {

// Flow and scope default to 0, so a test names them only when they matter. EXPECT_EQ is used
// because the ASSERT macros need a function returning void; a bad literal is reported and the
// helper still returns a value.
SocketAddr v6(std::string_view ip, uint16_t port, uint32_t flow = 0, uint32_t scope = 0) {
  std::array<uint8_t, 16> b{};
  EXPECT_EQ(inet_pton(AF_INET6, std::string(ip).c_str(), b.data()), 1) << ip;
  return SocketAddr::v6_of(b, port, flow, scope);
}
SocketAddr v4(std::array<uint8_t, 4> ip, uint16_t port) { return SocketAddr::v4_of(ip, port); }
// Dereferences the parse result unchecked, so the text must be a valid relay URL.
RelayUrl url(std::string_view text) { return *RelayUrl::parse(text); }
CustomAddr custom(uint64_t id, std::vector<uint8_t> data) { return CustomAddr{id, CustomAddrBytes::copy_from_slice(data)}; }

TEST(Addr, FromSocketAddrKeepsIpAndPortAndFoldsMappedIpv4) {
  struct Case {
    SocketAddr in;
    SocketAddr out;
  };
  const Case cases[] = {
      {v6("::ffff:192.0.2.1", 7), v4({192, 0, 2, 1}, 7)},
      {v6("2001:db8::1", 7), v6("2001:db8::1", 7)},
      {v4({192, 0, 2, 1}, 7), v4({192, 0, 2, 1}, 7)},
      {v6("fe80::1", 7, 0, 3), v6("fe80::1", 7)},         // scope id dropped
      {v6("2001:db8::1", 7, 0x12345, 0), v6("2001:db8::1", 7)},  // flow information dropped
      {v6("::192.0.2.1", 7), v6("::192.0.2.1", 7)},       // IPv4-compatible is not IPv4-mapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_string());
    const Addr a = Addr::from_socket_addr(c.in);
    // Stops the test before the pointer is dereferenced, should the conversion not yield an IP
    // address.
    ASSERT_NE(a.ip(), nullptr);
    EXPECT_EQ(*a.ip(), c.out);
  }
  EXPECT_EQ(Addr::from_socket_addr(v6("fe80::1", 7, 0, 3)).debug(), "Ip([fe80::1]:7)");
}

// The Addr constructor keeps a socket address as given, unlike from_socket_addr. That is why scope
// ids count here, and why an IPv4 address differs from its IPv4-mapped IPv6 form.
TEST(Addr, EqualityFollowsEveryField) {
  const EndpointId a = testing::endpoint_id(1), b = testing::endpoint_id(2);
  struct Case {
    Addr x, y;
    bool equal;
  };
  const Case cases[] = {
      {Addr(v6("fe80::1", 7, 0, 1)), Addr(v6("fe80::1", 7, 0, 2)), false},  // scope id alone
      {Addr(v6("fe80::1", 7, 0, 1)), Addr(v6("fe80::1", 7, 0, 1)), true},
      {Addr(v4({1, 2, 3, 4}, 7)), Addr(v6("::ffff:1.2.3.4", 7)), false},     // not normalised unless converted
      {Addr(url("https://r.example/"), a), Addr(url("https://r.example/"), b), false},
      {Addr(url("https://r.example/"), a), Addr(url("https://s.example/"), a), false},
      {Addr(url("https://r.example/"), a), Addr(url("https://r.example/"), a), true},
      {Addr(custom(1, {1, 2})), Addr(custom(1, {1, 2})), true},
      {Addr(custom(1, {1, 2})), Addr(custom(2, {1, 2})), false},
      {Addr(custom(1, {1, 2})), Addr(custom(1, {1, 3})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x.debug() + " vs " + c.y.debug());
    EXPECT_EQ(c.x == c.y, c.equal);
    // Hashes are compared for equal pairs only: equal values must hash alike, but unequal ones are
    // allowed to collide.
    if (c.equal) {
      EXPECT_EQ(std::hash<Addr>{}(c.x), std::hash<Addr>{}(c.y));
    }
  }
  std::unordered_set<Addr> set;
  for (const Case& c : cases) {
    set.insert(c.x);
    set.insert(c.y);
  }
  // Both sides of each row go in and repeats collapse: two link-local scopes, the IPv4 address and
  // its mapped form, three relay paths and three custom addresses, so 2 + 2 + 3 + 3 = 10.
  EXPECT_EQ(set.size(), 10u);  // the distinct addresses of the table
}

// The remote address picks the kind of path. A local side of another kind is no error: the result
// equals the path made with an empty local side, so a caller gets no sign that it was ignored.
TEST(FourTuple, MakeFollowsTheRemoteAndKeepsOnlyAMatchingLocalSide) {
  const EndpointId id = testing::endpoint_id(5);
  const IpAddr local_ip = IpAddr::v4_of({10, 0, 0, 2});
  const Addr ip_remote(v4({192, 0, 2, 1}, 7));
  const Addr relay_remote(url("https://r.example/"), id);
  const Addr custom_remote(custom(42, {0x01, 0xff}));

  const FourTuple with_local = FourTuple::make(ip_remote, LocalIp{local_ip});
  const FourTuple without_local = FourTuple::make(ip_remote, LocalIp{});
  EXPECT_NE(with_local, without_local);  // two local sides: two paths
  EXPECT_EQ(with_local.remote(), without_local.remote());
  EXPECT_EQ(with_local.remote(), ip_remote);
  // An IP remote with a relay local side compares equal to the path without a local address.
  EXPECT_EQ(FourTuple::make(ip_remote, LocalRelay{url("https://x.example/")}), without_local);  // dropped

  const FourTuple relay_path = FourTuple::make(relay_remote, LocalIp{local_ip});  // ignored
  ASSERT_NE(std::get_if<FourTuple::Relay>(&relay_path.value()), nullptr);
  // The relay path takes both its URL and its endpoint id from the remote; the local IP passed
  // above leaves no trace in it.
  EXPECT_EQ(relay_path, FourTuple(FourTuple::Relay{url("https://r.example/"), id}));
  EXPECT_EQ(relay_path.remote(), relay_remote);

  const FourTuple custom_local = FourTuple::make(custom_remote, LocalCustom{custom(42, {7})});
  EXPECT_NE(custom_local, FourTuple::make(custom_remote, LocalCustom{}));
  // The mismatched local IP is dropped for a custom remote as well, just as if no local side had
  // been given.
  EXPECT_EQ(FourTuple::make(custom_remote, LocalIp{local_ip}), FourTuple::make(custom_remote, LocalCustom{}));
  EXPECT_EQ(custom_local.remote(), custom_remote);

  // For IP paths the kind follows the remote's address family, and for custom paths it carries the
  // remote's id, here 42, so two custom transports with different ids can be told apart.
  EXPECT_EQ(with_local.kind(), TransportKind::ipv4());
  EXPECT_EQ(FourTuple::make(Addr(v6("2001:db8::1", 7)), LocalIp{}).kind(), TransportKind::ipv6());
  EXPECT_EQ(relay_path.kind(), TransportKind::relay());
  EXPECT_EQ(custom_local.kind(), TransportKind::custom(42));
  EXPECT_EQ(custom_local.kind().debug_string(), "Custom(42)");
}

TEST(FourTuple, DisplayAndDebugForms) {
  const EndpointId id = testing::endpoint_id(5);
  // The view comes from a temporary, so its text is copied into a string before that temporary is
  // gone.
  const std::string short_id(id.fmt_short().view());
  const std::string full = id.debug();
  struct Case {
    FourTuple path;
    std::string display, debug;
  };
  // Display puts the local side before the arrow and leaves both out when there is none; debug
  // spells out None or Some. A custom id is hexadecimal in display and decimal in debug, so 42
  // shows as 2a and as 42, with the data bytes in hex in both. Relay paths show the short endpoint
  // id in display and the full one in debug.
  const Case cases[] = {
      {FourTuple::Ip{v4({192, 0, 2, 1}, 7), IpAddr::v4_of({10, 0, 0, 2})}, "Ip(10.0.0.2->192.0.2.1:7)",
       "Ip { remote: 192.0.2.1:7, local: Some(10.0.0.2) }"},
      {FourTuple::Ip{v6("2001:db8::1", 7), std::nullopt}, "Ip([2001:db8::1]:7)",
       "Ip { remote: [2001:db8::1]:7, local: None }"},
      {FourTuple::Relay{url("https://r.example/"), id}, "Relay(https://r.example/, " + short_id + ")",
       "Relay { url: RelayUrl(\"https://r.example/\"), endpoint_id: " + full + " }"},
      {FourTuple::Custom{custom(42, {0x01, 0xff}), std::nullopt}, "Custom(2a_01ff)",
       "Custom { remote: CustomAddr { id: 42, data: [01ff] }, local: None }"},
      {FourTuple::Custom{custom(42, {0x01, 0xff}), custom(42, {0x07})}, "Custom(2a_07->2a_01ff)",
       "Custom { remote: CustomAddr { id: 42, data: [01ff] }, local: Some(CustomAddr { id: 42, data: [07] }) }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.to_string(), c.display);
    EXPECT_EQ(c.path.debug(), c.debug);
  }
  // The debug form of a relay Addr matches the display form of a FourTuple, short id included, and
  // not its debug form.
  EXPECT_EQ(Addr(url("https://r.example/"), id).debug(), "Relay(https://r.example/, " + short_id + ")");
  EXPECT_EQ(Addr(custom(42, {0x01, 0xff})).debug(), "Custom(CustomAddr { id: 42, data: [01ff] })");
  // A bare IPv6 address has no brackets; they appear only where a port follows.
  EXPECT_EQ(IpAddr::v6_of(v6("2001:db8::1", 0).ip).to_string(), "2001:db8::1");
}

}  // namespace
}  // namespace pemu_base
