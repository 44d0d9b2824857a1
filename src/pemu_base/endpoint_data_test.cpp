// Endpoint data: repeat removal, appending, user data, filters and the conversions to and from EndpointAddr.
#include "pemu_base/endpoint_data.hpp"

#include <gtest/gtest.h>

#include "pemu_base/testing/keys.hpp"

namespace pemu_base {
namespace {

// The last byte of the address is n and the port is fixed, so n alone decides whether two of these
// are equal.
TransportAddr ip(uint8_t n) { return SocketAddr::v4_of({10, 0, 0, n}, 7); }
TransportAddr relay(std::string_view host) { return *RelayUrl::parse("https://" + std::string(host) + "/"); }
TransportAddr custom(uint8_t n) { return CustomAddr{42, CustomAddrBytes::copy_from_slice(std::vector<uint8_t>{n})}; }

TEST(EndpointData, RepeatsAreDroppedKeepingTheFirstOccurrence) {
  const TransportAddr a = ip(1), b = relay("b.example"), c = custom(3), d = ip(4);
  struct Case {
    std::vector<TransportAddr> start, added, expected;
  };
  // The rows cover repeats within the start list, repeats across the start and added lists and
  // within the added one, a list of one address twice, and an empty start.
  const Case cases[] = {
      {{a, b, a, c, b}, {}, {a, b, c}},
      {{a, b}, {b, c, c, d}, {a, b, c, d}},
      {{a, a}, {}, {a}},
      {{}, {d, a, d}, {d, a}},
  };
  for (const Case& cs : cases) {
    // The start list goes through the constructor and the added one through add_addrs, so each row
    // exercises both ways of removing repeats.
    EndpointData data(cs.start);
    data.add_addrs(cs.added);
    EXPECT_EQ(data.addrs(), cs.expected) << data.debug();
  }
}

TEST(EndpointData, UserDataIsSetClearedAndBounded) {
  EndpointData data({ip(1)});
  EXPECT_FALSE(data.user_data().has_value());
  auto hello = UserData::try_from("hello");
  ASSERT_TRUE(hello.has_value());
  data.set_user_data(*hello);
  EXPECT_EQ(data.user_data()->as_str(), "hello");
  EXPECT_EQ(data.debug(), "EndpointData { addrs: [Ip(10.0.0.1:7)], user_data: Some(UserData(\"hello\")) }");
  data.set_user_data(std::nullopt);
  EXPECT_FALSE(data.user_data().has_value());

  // Both sides of the limit: 245 bytes pass and 246 fail.
  EXPECT_TRUE(UserData::try_from(std::string(245, 'x')).has_value());
  EXPECT_EQ(UserData::try_from(std::string(246, 'x')).error().kind(), UserDataErrorKind::TooLong);
  // The byte 0xff occurs nowhere in valid UTF-8, so the text passes the length check and fails the
  // second one.
  EXPECT_EQ(UserData::try_from("\xff").error().kind(), UserDataErrorKind::InvalidUtf8);
}

TEST(EndpointData, FiltersBorrowOrMakeNewData) {
  EndpointData data({ip(1), relay("r1.example"), custom(3), relay("r2.example")});
  data.set_user_data(*UserData::try_from("u"));

  auto same = data.apply_filter(AddrFilter());
  EXPECT_TRUE(same.is_borrowed());
  EXPECT_EQ(&same.get(), &data);  // the very same object
  EXPECT_EQ(AddrFilter().debug(), "identity");

  // relay_only returns a list, so the result is new data, with the two relays in their original
  // order and the user data carried over.
  auto relays = data.apply_filter(AddrFilter::relay_only());
  EXPECT_FALSE(relays.is_borrowed());
  EXPECT_EQ(relays.get().addrs(), (std::vector<TransportAddr>{relay("r1.example"), relay("r2.example")}));
  EXPECT_EQ(relays.get().user_data(), data.user_data());
  // Nothing matches here, which must give an empty list and not the original one.
  EXPECT_TRUE(EndpointData({ip(1), custom(2)}).apply_filter(AddrFilter::relay_only()).get().addrs().empty());

  // Counts runs of the keep filter: a borrowed result alone would not show that the function was
  // called at all.
  int calls = 0;
  const AddrFilter keep([&](std::span<const TransportAddr>) -> std::optional<std::vector<TransportAddr>> {
    ++calls;
    return std::nullopt;
  });
  EXPECT_TRUE(data.apply_filter(keep).is_borrowed());
  // Returns the four addresses twice, eight entries, of which apply_filter must leave the first
  // four.
  const AddrFilter doubled([](std::span<const TransportAddr> in) -> std::optional<std::vector<TransportAddr>> {
    std::vector<TransportAddr> out(in.begin(), in.end());
    out.insert(out.end(), in.begin(), in.end());
    return out;
  });
  const AddrFilter copy = doubled;  // shares the function
  EXPECT_EQ(data.apply_filter(copy).get().addrs(), data.addrs());  // the new list loses its repeats too
  EXPECT_EQ(calls, 1);
}

TEST(EndpointInfo, ToAndFromEndpointAddr) {
  const EndpointId id = testing::endpoint_id(9);
  // Given out of order on purpose for the check below: the set puts the relay first and then the
  // IP addresses in ascending order.
  const EndpointAddr addr(id, std::vector<TransportAddr>{ip(2), relay("r.example"), ip(1)});
  EndpointInfo info = EndpointInfo::from_endpoint_addr(addr);
  EXPECT_EQ(info.endpoint_id, id);
  EXPECT_EQ(info.data.addrs(), (std::vector<TransportAddr>{relay("r.example"), ip(1), ip(2)}));  // set order
  EXPECT_FALSE(info.data.user_data().has_value());
  info.data.set_user_data(*UserData::try_from("lost"));
  // Equal although user data was just set, because only the id and the addresses are passed on.
  EXPECT_EQ(info.into_endpoint_addr(), addr);
  EXPECT_EQ(info.debug(), "EndpointInfo { endpoint_id: " + id.debug() +
                              ", data: EndpointData { addrs: [Relay(https://r.example/), Ip(10.0.0.1:7), "
                              "Ip(10.0.0.2:7)], user_data: Some(UserData(\"lost\")) } }");
}

}  // namespace
}  // namespace pemu_base
