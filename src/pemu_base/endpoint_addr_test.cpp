// Tests of endpoint and transport addresses: set order, serialised bytes and the custom-address text.
#include "pemu_base/endpoint_addr.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace pemu_base {
namespace {

// Pins down the sort order, exact bytes, text forms and decoding limits of the address types. The
// helpers here build the inputs: a fixed key, IPv6 bytes, custom addresses and an encoded endpoint
// address. The tests either walk rows of input and wanted result, or encode a value and check what
// comes back from decoding. They share no mutable state, so their order does not matter.
PublicKey test_key() { return SecretKey::from_bytes(std::array<uint8_t, 32>{7}).public_key(); }

// Aligns the values to the end, so {1} gives ::1 and sixteen values give a whole address. More
// than sixteen would start the copy before the array.
std::array<uint8_t, 16> v6_bytes(std::initializer_list<uint8_t> tail) {
  std::array<uint8_t, 16> a{};
  std::copy(tail.begin(), tail.end(), a.end() - tail.size());
  return a;
}

CustomAddr custom_addr(uint64_t id, std::vector<uint8_t> data) { return {id, CustomAddrBytes::copy_from_slice(data)}; }

std::vector<uint8_t> encode(const EndpointAddr& a) {
  base::codec::Writer w;
  a.encode(w);
  return w.take();
}

TEST(SocketAddr, ParsesWhatItWritesAndNothingElse) {
  const std::array<uint8_t, 16> v6_one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<uint8_t, 16> link_local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct {
    std::string_view text;
    std::optional<SocketAddr> want;
  } rows[] = {
      {"1.2.3.4:80", SocketAddr::v4_of({1, 2, 3, 4}, 80)},
      {"[::1]:7", SocketAddr::v6_of(v6_one, 7)},
      {"[fe80::1%2]:7", SocketAddr::v6_of(link_local, 7, 0, 2)},
      {"1.2.3.4:65535", SocketAddr::v4_of({1, 2, 3, 4}, 65535)},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4:80x", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[fe80::1%]:7", std::nullopt},
      {"[fe80::1%x]:7", std::nullopt},
      {"[1.2.3.4]:80", std::nullopt},
      {"host:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = SocketAddr::parse(r.text);
    EXPECT_EQ(got, r.want);
    // Accepted rows must also survive printing and parsing again, which covers the scope id in
    // "[fe80::1%2]:7".
    if (got) {
      EXPECT_EQ(SocketAddr::parse(got->to_string()), got);
    }
  }
}

TEST(EndpointAddr, SerialisesInSetOrderWhateverTheOrderOfAdding) {
  const auto relay = *RelayUrl::parse("https://r.example/");
  EndpointAddr addr(test_key());
  // The addresses go in as the exact reverse of the expected order, so the bytes match only if the
  // set sorts them.
  addr.add(custom_addr(42, {0x01, 0xff}));
  addr.add(SocketAddr::v6_of(v6_bytes({1}), 443, 0, 0));
  addr.add(SocketAddr::v4_of({192, 168, 0, 1}, 80));
  addr.add(relay);
  const auto bytes = encode(addr);

  const PublicKey key = test_key();
  std::vector<uint8_t> expected(key.as_bytes().begin(), key.as_bytes().end());
  // Written out as hex so that a changed tag, length or order shows. Port 443 is 0x1bb: its low
  // seven bits, 0x3b, with the continuation bit give BB, and the remaining 3 gives 03.
  const auto tail = *base::from_hex(
      "04"                                           // four addresses
      "00" "12" "68747470733a2f2f722e6578616d706c652f"  // relay, "https://r.example/"
      "01" "00" "c0a80001" "50"                       // IPv4 192.168.0.1, port 80 in one byte
      "01" "01" "00000000000000000000000000000001" "bb03"  // IPv6 ::1, port 443 as BB 03
      "02" "2a" "02" "01ff");                          // custom id 42, two data bytes
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(base::to_hex(bytes), base::to_hex(expected));

  base::codec::Reader r(bytes);
  auto back = EndpointAddr::decode(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, addr);
  EXPECT_EQ(back->debug(),
            "EndpointAddr { id: " + test_key().debug() +
                ", addrs: {Relay(https://r.example/), Ip(192.168.0.1:80), Ip([::1]:443), "
                "Custom(CustomAddr { id: 42, data: [01ff] })} }");
}

TEST(EndpointAddr, DuplicatesCollapseAndScopeIdIsNotSerialised) {
  const auto ip = SocketAddr::v4_of({10, 0, 0, 1}, 1234);
  auto addr = EndpointAddr(test_key()).with_ip_addr(ip).with_ip_addr(ip);
  EXPECT_EQ(addr.addrs().size(), 1u);
  EXPECT_EQ(addr.ip_addrs(), std::vector<SocketAddr>{ip});

  // Flow label 5 and scope id 3 are both non-zero, so the zeros found after decoding show that
  // neither was carried in the bytes. That is also why the decoded value differs from the
  // original.
  const auto scoped = SocketAddr::v6_of(v6_bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 7, 5, 3);
  const auto with_scope = EndpointAddr(test_key()).with_ip_addr(scoped);
  const auto bytes = encode(with_scope);
  base::codec::Reader r(bytes);
  auto back = EndpointAddr::decode(r);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->ip_addrs().size(), 1u);
  EXPECT_EQ(back->ip_addrs()[0].scope_id, 0u);
  EXPECT_EQ(back->ip_addrs()[0].flowinfo, 0u);
  EXPECT_NE(*back, with_scope);
}

TEST(CustomAddr, InlineAndHeapStorageAndTheirOrder) {
  // The lengths sit on either side of kInlineCapacity, and the fill works against the order:
  // inline 0xff bytes must still precede 0x00 bytes on the heap.
  const std::vector<uint8_t> b30(30, 0xff), b31(31, 0x00), b31b(31, 0x01);
  EXPECT_TRUE(CustomAddrBytes::copy_from_slice(b30).is_inline());
  EXPECT_FALSE(CustomAddrBytes::copy_from_slice(b31).is_inline());
  // Ascending, each before the next.
  const std::vector<CustomAddr> ascending = {
      custom_addr(1, {}),           custom_addr(1, {0xff}),    custom_addr(1, {0x00, 0x00}), custom_addr(1, b30),
      custom_addr(1, b31),          custom_addr(1, b31b),      custom_addr(2, {}),
  };
  // Checks neighbours only. {0xff} before {0x00, 0x00} shows length outranking bytes, and id 2
  // without data after the heap values of id 1 shows the id outranking both.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(TransportAddr(ascending[i]), TransportAddr(ascending[i + 1])) << i;
  }
  EXPECT_EQ(CustomAddrBytes::copy_from_slice(b30).debug_alt(), "Inline[" + std::string(60, 'f') + "]");
  EXPECT_EQ(CustomAddrBytes::copy_from_slice(b31).debug_alt(), "Heap[" + std::string(62, '0') + "]");
  // Relay before Ip before Custom.
  EXPECT_LT(TransportAddr(*RelayUrl::parse("https://z/")), TransportAddr(SocketAddr::v4_of({0, 0, 0, 0}, 0)));
  EXPECT_LT(TransportAddr(SocketAddr::v6_of(v6_bytes({9}), 9)), TransportAddr(custom_addr(0, {})));
  // Address and port alone would give the opposite result here; IPv4 comes first because the v6
  // flag is the first member compared.
  EXPECT_LT(TransportAddr(SocketAddr::v4_of({255, 255, 255, 255}, 9)), TransportAddr(SocketAddr::v6_of(v6_bytes({}), 0)));
}

TEST(CustomAddr, TextForms) {
  EXPECT_EQ(custom_addr(42, {0x01, 0xff}).to_string(), "2a_01ff");
  EXPECT_EQ(custom_addr(42, {}).to_string(), "2a_");
  EXPECT_EQ(custom_addr(0, {0xab}).to_string(), "0_ab");
  struct Case {
    const char* text;
    std::expected<std::string, CustomAddrParseError> result;  // the text form it parses to
  };
  // Spellings that mean the same id share one printed form. The seventeen-digit id is 2^64, one
  // above the largest that fits, and "2a_1ff" fails because its data has an odd number of digits.
  const Case cases[] = {
      {"2a_01ff", "2a_01ff"},
      {"2A_01ff", "2a_01ff"},
      {"+2a_01ff", "2a_01ff"},
      {"002a_01ff", "2a_01ff"},
      {"2a_", "2a_"},
      {"ffffffffffffffff_00", "ffffffffffffffff_00"},
      {"10000000000000000_00", std::unexpected(CustomAddrParseError::InvalidId)},
      {"2a_01FF", std::unexpected(CustomAddrParseError::InvalidData)},
      {"2a_1ff", std::unexpected(CustomAddrParseError::InvalidData)},
      {"2a_01_ff", std::unexpected(CustomAddrParseError::InvalidData)},
      {"_01", std::unexpected(CustomAddrParseError::InvalidId)},
      {"+_01", std::unexpected(CustomAddrParseError::InvalidId)},
      {"-2a_01", std::unexpected(CustomAddrParseError::InvalidId)},
      {"2a01ff", std::unexpected(CustomAddrParseError::MissingSeparator)},
  };
  for (const auto& c : cases) {
    auto r = CustomAddr::parse(c.text);
    if (c.result) {
      // ASSERT leaves the test here on a mismatch, before the next line reads a value or an error
      // that is not held.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->to_string(), *c.result);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.result.error()) << c.text;
    }
  }
}

TEST(TransportAddr, DecodeRefusals) {
  // The short input holds three of the four IPv4 bytes. In the port row, ff ff 07 is 127 + 127 *
  // 128 + 7 * 16384 = 131071, above 65535.
  const char* cases[] = {
      "03",                      // no such tag
      "0102c0a8000150",          // inner tag 2
      "0100c0a800",              // input ends early
      "0100c0a80001ffff07",      // port beyond 16 bits
      "0009" "2f72656c6174697665",  // "/relative": no absolute URL
      "0002ff",                  // invalid UTF-8
  };
  for (const char* h : cases) {
    const auto bytes = *base::from_hex(h);
    base::codec::Reader r(bytes);
    // Any error will do here; the kind is not compared.
    EXPECT_FALSE(TransportAddr::decode(r)) << h;
  }
}

TEST(EndpointAddr, DecodedCountsAndUrlLengthsAreCapped) {
  // n IPv4 addresses (7 bytes each) after a count that may claim more.
  auto addrs = [](uint64_t claimed, size_t present) {
    base::codec::Writer w;
    test_key().encode(w);
    w.varint(claimed);
    // The index fills the last two address bytes, which keeps the addresses distinct; equal ones
    // would collapse in the set.
    for (size_t i = 0; i < present; ++i)
      w.variant(1).variant(0).raw(std::array<uint8_t, 4>{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}).varint(1);
    return w.take();
  };
  auto relay = [](size_t len) {
    base::codec::Writer w;
    // The prefix has 18 characters and the closing slash is one more, hence len - 19; len must be
    // at least 19.
    w.variant(0).str("https://r.example/" + std::string(len - 19, 'a') + "/");
    return w.take();
  };
  using K = base::codec::CodecErrorKind;
  struct Case {
    std::vector<uint8_t> bytes;
    bool address;  // an EndpointAddr, else one TransportAddr
    std::optional<K> error;
  };
  // Both limits are tried at the value itself and one above. With 65 addresses present there are
  // 455 bytes of them, plenty for a minimum of two each, so that refusal has to come from
  // kMaxTransportAddrs. The row claiming 2^40 must fail although only three addresses follow.
  const Case cases[] = {
      {addrs(kMaxTransportAddrs, kMaxTransportAddrs), true, std::nullopt},
      {addrs(kMaxTransportAddrs + 1, kMaxTransportAddrs + 1), true, K::LengthTooLarge},
      {addrs(uint64_t{1} << 40, 3), true, K::LengthTooLarge},
      {relay(kMaxRelayUrlLen), false, std::nullopt},
      {relay(kMaxRelayUrlLen + 1), false, K::LengthTooLarge},
  };
  for (const Case& c : cases) {
    base::codec::Reader r(c.bytes);
    // Stays empty when decoding succeeds, so the one comparison at the end covers accepted rows as
    // well as the error kind of refused ones.
    std::optional<K> got;
    if (c.address) {
      if (auto a = EndpointAddr::decode(r); !a) got = a.error().kind();
    } else {
      if (auto a = TransportAddr::decode(r); !a) got = a.error().kind();
    }
    EXPECT_EQ(got, c.error);
  }
}

}  // namespace
}  // namespace pemu_base
