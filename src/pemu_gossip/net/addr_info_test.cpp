// Peer address data: golden bytes, order, refusals and the size our own record keeps.
#include "pemu_gossip/net/addr_info.hpp"

#include <gtest/gtest.h>

#include "pemu_base/testing/keys.hpp"

namespace pemu_gossip::net {
namespace {

using pemu_base::EndpointAddr;
using pemu_base::RelayUrl;
using pemu_base::SocketAddr;
using Bs = std::vector<uint8_t>;

// Checks the record's byte form in both directions against hand-written bytes, then malformed
// input, the address cap, the conversions and the trimming of our own record. The helpers build
// the plain encoding and an IPv6 loopback address, from which the tests assemble their records.
// Sizes and orders are chosen so that each expectation depends on one rule, such as sorted order
// or the cap.
Bs bytes_of(const AddrInfo& a) {
  base::codec::Writer w;
  a.encode(w);
  return w.take();
}

SocketAddr v6_loop(uint16_t port) {
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  return SocketAddr::v6_of(ip, port);
}

TEST(AddrInfoCodec, GoldenBytes) {
  struct Case {
    std::string name;
    AddrInfo info;
    Bs bytes;
  };
  AddrInfo both;
  // The IPv6 address is listed first but expected second in the bytes, which shows that the set's
  // order decides and not the order of insertion.
  both.direct_addresses = {v6_loop(80), SocketAddr::v4_of({10, 0, 0, 1}, 65535)};
  AddrInfo relay;
  relay.relay_url = *RelayUrl::parse("https://r.example/");
  const std::string url = "https://r.example/";
  // The URL has 18 characters, and a length below 128 takes a single varint byte.
  Bs relay_bytes{0x01, static_cast<uint8_t>(url.size())};
  relay_bytes.insert(relay_bytes.end(), url.begin(), url.end());
  relay_bytes.push_back(0x00);
  Bs v6{0x01};
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.push_back(1);
  v6.push_back(0x50);
  // The port's varint holds seven bits per byte, lowest first: 127 + 127 * 128 + 3 * 16384 =
  // 65535.
  Bs both_bytes{0x00, 0x02, 0x00, 10, 0, 0, 1, 0xff, 0xff, 0x03};  // IPv4 first, port 65,535 in three bytes
  both_bytes.insert(both_bytes.end(), v6.begin(), v6.end());        // port 80 in one byte
  const Case cases[] = {
      {"empty", AddrInfo{}, {0x00, 0x00}},
      {"both families", both, both_bytes},
      {"relay", relay, relay_bytes},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(c.info), c.bytes) << c.name;
    auto back = decode_peer_data(c.bytes);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.info) << c.name;
    // Trailing bytes are not read.
    Bs longer = c.bytes;
    longer.insert(longer.end(), {0x07, 0x09});
    EXPECT_EQ(decode_peer_data(longer).value(), c.info) << c.name;
    // A record cut anywhere inside is refused.
    for (size_t n = 1; n < c.bytes.size(); ++n)
      EXPECT_FALSE(decode_peer_data(std::span(c.bytes).first(n)).has_value()) << c.name << " cut at " << n;
    // A record already within the limits passes through the trimming unchanged.
    EXPECT_EQ(encode_peer_data(c.info).bytes, proto::Bytes(c.bytes)) << c.name;
  }
  // Zero bytes are a valid record, which is why the cuts above start at one byte.
  EXPECT_EQ(decode_peer_data({}).value(), AddrInfo{});
}

TEST(AddrInfoCodec, MalformedRecords) {
  // Each row breaks at the field its note names. In the last one the port's bytes give 127 + 16256
  // + 65536 = 81919, which does not fit 16 bits.
  const Bs cases[] = {
      {0x02, 0x00},                          // presence byte
      {0x01, 0x03, 'a', 'b', 'c', 0x00},     // not a URL
      {0x01, 0x02, 0xff, 0xfe, 0x00},        // not UTF-8
      {0x00, 0x01, 0x02, 1, 2, 3, 4, 0x50},  // address variant
      {0x00, 0x01, 0x00, 1, 2, 3, 4, 0xff, 0xff, 0x04},  // port above 16 bits
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_peer_data(c).has_value()) << ::testing::PrintToString(c);
}

TEST(AddrInfoCodec, AddressCountIsCapped) {
  for (size_t n : {32u, 33u}) {
    Bs b{0x00, static_cast<uint8_t>(n)};
    // The third octet varies to keep the addresses distinct; repeats would collapse in the set and
    // spoil the size check. All n addresses are really present, so 33 is refused for the cap and
    // not for missing bytes.
    for (size_t i = 0; i < n; ++i) b.insert(b.end(), {0x00, 10, 0, static_cast<uint8_t>(i), 1, 0x50});
    auto r = decode_peer_data(b);
    EXPECT_EQ(r.has_value(), n == 32) << n;
    if (r) {
      EXPECT_EQ(r->direct_addresses.size(), 32u);
    }
  }
}

TEST(AddrInfoCodec, ConversionsWithEndpointAddresses) {
  const auto id = pemu_base::testing::endpoint_id(1);
  EndpointAddr addr(id);
  // Added in the order b, a, so taking the first one added would give the wrong URL.
  addr.add(*RelayUrl::parse("https://b.example/"));
  addr.add(*RelayUrl::parse("https://a.example/"));
  addr.add(v6_loop(1));
  addr.add(SocketAddr::v4_of({1, 2, 3, 4}, 5));
  addr.add(pemu_base::CustomAddr{7, pemu_base::CustomAddrBytes::copy_from_slice(Bs{1, 2})});
  const auto info = AddrInfo::from_endpoint_addr(addr);
  ASSERT_TRUE(info.relay_url.has_value());
  EXPECT_EQ(info.relay_url->as_str(), "https://a.example/");  // the first in the set's order
  EXPECT_EQ(info.direct_addresses.size(), 2u);
  EXPECT_FALSE(info.direct_addresses.begin()->v6);
  EndpointAddr custom_only(id);
  custom_only.add(pemu_base::CustomAddr{7, pemu_base::CustomAddrBytes::copy_from_slice(Bs{1})});
  EXPECT_EQ(AddrInfo::from_endpoint_addr(custom_only), AddrInfo{});
  const auto back = info.to_endpoint_addr(id);
  // One relay URL and two IP addresses come back; the second relay URL and the custom address were
  // left out of the record.
  EXPECT_EQ(back.addrs().size(), 3u);
  EXPECT_EQ(back.id(), id);
  EXPECT_TRUE(decode_peer_data({}).value().to_endpoint_addr(id).addrs().empty());
  EXPECT_EQ(AddrInfo{}.debug(), "AddrInfo { relay_url: None, direct_addresses: {} }");
}

TEST(AddrInfoCodec, OwnRecordIsBuiltToFit) {
  AddrInfo many;
  // Each of these takes 20 bytes: the variant, 16 octets and three bytes for port 40000. The 32
  // allowed by the cap need 640, which does not fit beside the 918-character URL below, so some
  // are dropped and the URL stays.
  for (uint32_t i = 0; i < 60; ++i) {
    std::array<uint8_t, 16> ip{};
    ip[0] = 0x20;
    ip[15] = static_cast<uint8_t>(i);
    many.direct_addresses.insert(SocketAddr::v6_of(ip, 40000));
  }
  many.relay_url = *RelayUrl::parse("https://r.example/" + std::string(900, 'p'));
  auto data = encode_peer_data(many);
  EXPECT_LE(data.size(), proto::kMaxPeerDataSize);
  auto back = decode_peer_data(data.bytes.span());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->relay_url.has_value());
  EXPECT_FALSE(back->direct_addresses.empty());
  EXPECT_EQ(*back->direct_addresses.begin(), *many.direct_addresses.begin());  // dropped from the end
  // A relay URL that alone is too long goes; the addresses stay.
  many.relay_url = *RelayUrl::parse("https://r.example/" + std::string(1100, 'p'));
  back = decode_peer_data(encode_peer_data(many).bytes.span());
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->relay_url.has_value());
  // Without the URL all 32 fit: 640 bytes of addresses plus one for the presence flag and one for
  // the count.
  EXPECT_EQ(back->direct_addresses.size(), kMaxDirectAddresses);
}

}  // namespace
}  // namespace pemu_gossip::net
