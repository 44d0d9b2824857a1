// TXT attributes: record names, every ParseError, value splitting, the EndpointInfo round trip, lossy text.
#include "pemu_dns/txt_attrs.hpp"

#include <gtest/gtest.h>

namespace pemu_dns {
namespace {

pemu_base::SecretKey ta_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return pemu_base::SecretKey::from_bytes(b);
}

// Each text gets a record of its own, because the strings inside one record are joined before
// parsing: "addr=x" and "relay=" in a single record would read as the one text "addr=xrelay=".
std::vector<TxtRecordData> ta_records(std::initializer_list<std::string> texts) {
  std::vector<TxtRecordData> out;
  for (const auto& t : texts) out.push_back(TxtRecordData{{t}});
  return out;
}

TEST(TxtAttrsNames, EndpointIdFromTxtName) {
  const auto id = ta_key(1).public_key();
  const std::string z = id.to_z32();
  EXPECT_EQ(endpoint_id_from_txt_name("_pemu." + z + ".dns.example.test.").value(), id);
  // The origin is optional; two labels are enough.
  EXPECT_EQ(endpoint_id_from_txt_name("_pemu." + z).value(), id);

  struct Case {
    std::string name;
    ParseErrorKind kind;
    std::string message;
  };
  // The empty name counts as one label because splitting it yields one empty piece. `_PEMU` pins
  // that the first label is compared by case, although DNS names in general are not.
  const std::vector<Case> cases = {
      {"_pemu", ParseErrorKind::NumLabels, "Expected 2 labels, received 1"},
      {"", ParseErrorKind::NumLabels, "Expected 2 labels, received 1"},
      {"_other." + z, ParseErrorKind::NotAnPemuRecord, "Record is not an `pemu` record, expected `_pemu`, got `_other`"},
      {"_PEMU." + z, ParseErrorKind::NotAnPemuRecord, "Record is not an `pemu` record, expected `_pemu`, got `_PEMU`"},
      {"_pemu.abc.example", ParseErrorKind::DecodingError, ""},
  };
  for (const auto& c : cases) {
    auto r = endpoint_id_from_txt_name(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // An empty message marks the case whose text comes from the key decoder; it is compared with
    // its cause further down instead of being spelled out here.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
  // DecodingError is transparent: its text is its cause's.
  auto d = endpoint_id_from_txt_name("_pemu.abc");
  // An ASSERT, since the next line dereferences the cause.
  ASSERT_NE(d.error().cause(), nullptr);
  EXPECT_EQ(d.error().to_string(), d.error().cause()->to_string());
  EXPECT_EQ(endpoint_id_from_txt_name("_pemu").error().num_labels_value, 1u);
}

TEST(TxtAttrsParse, EachTextErrorEndsTheWholeParse) {
  const std::string name = "_pemu." + ta_key(2).public_key().to_z32() + ".example.";
  struct Case {
    std::vector<TxtRecordData> records;
    ParseErrorKind kind;
    std::string field;
    std::string message;
  };
  // The first and third cases put a valid `addr` before the bad text, which shows that attributes
  // already collected are not returned. In the third, the valid `user-data` after `foo` does not
  // rescue the parse either.
  const std::vector<Case> cases = {
      {ta_records({"addr=1.2.3.4:5", "relay"}), ParseErrorKind::UnexpectedFormat, "relay",
       "Expected format `key=value`, received `relay`"},
      {ta_records({"Relay=x"}), ParseErrorKind::AttrFromString, "Relay", "Could not convert key to Attr"},
      {ta_records({"addr=1.2.3.4:5", "foo=bar", "user-data=x"}), ParseErrorKind::AttrFromString, "foo",
       "Could not convert key to Attr"},
  };
  for (const auto& c : cases) {
    auto r = TxtAttrs::from_txt_lookup(name, c.records);
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().field, c.field);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(TxtAttrsParse, AValueIsEverythingAfterTheFirstEquals) {
  const std::string name = "_pemu." + ta_key(3).public_key().to_z32();
  // "user-data=a=b" is cut at its first `=`, leaving "a=b". "relay=" is well formed with an empty
  // value.
  auto a = TxtAttrs::from_txt_lookup(name, ta_records({"user-data=a=b", "relay=", "addr=x=y"})).value();
  EXPECT_EQ(a.values(PemuAttr::UserData), std::vector<std::string>{"a=b"});
  // One empty string is expected, not an empty list: the parser keeps the entry, and only the
  // conversion to EndpointInfo drops it.
  EXPECT_EQ(a.values(PemuAttr::Relay), std::vector<std::string>{""});
  const auto info = endpoint_info_from_attrs(a);
  ASSERT_TRUE(info.data.user_data().has_value());
  EXPECT_EQ(info.data.user_data()->as_str(), "a=b");
  EXPECT_TRUE(info.data.addrs().empty());  // "" is no URL and "x=y" no address: both skipped
}

TEST(TxtAttrsInfo, AddressesUserDataAndRepeats) {
  const auto id = ta_key(4).public_key();
  TxtAttrs a(id);
  a.push(PemuAttr::Relay, "not a url");
  a.push(PemuAttr::Relay, "https://relay.example.test/");
  a.push(PemuAttr::Addr, "1.2.3.4:5");
  a.push(PemuAttr::Addr, "[::1]:7");
  a.push(PemuAttr::Addr, "1.2.3.4:5");
  a.push(PemuAttr::Addr, "2a_01ff");
  a.push(PemuAttr::Addr, "neither");
  a.push(PemuAttr::UserData, std::string(246, 'u'));
  a.push(PemuAttr::UserData, "short");
  const auto info = endpoint_info_from_attrs(a);
  EXPECT_EQ(info.endpoint_id, id);
  // An ASSERT, because the lines below index up to element 3. The relay comes first, then the Addr
  // values in the order they were pushed.
  ASSERT_EQ(info.data.addrs().size(), 4u);
  EXPECT_EQ(info.data.addrs()[0].relay()->to_string(), "https://relay.example.test/");
  EXPECT_EQ(*info.data.addrs()[1].ip(), pemu_base::SocketAddr::v4_of({1, 2, 3, 4}, 5));
  // The sixteen bytes of ::1 are all zero but the last.
  std::array<std::uint8_t, 16> lo{};
  lo[15] = 1;
  EXPECT_EQ(*info.data.addrs()[2].ip(), pemu_base::SocketAddr::v6_of(lo, 7));
  EXPECT_EQ(info.data.addrs()[3].custom()->to_string(), "2a_01ff");
  EXPECT_FALSE(info.data.user_data().has_value());  // the first value is too long; the second is not looked at

  // The counterpart to the refused value above: with a valid first value, the second is still
  // ignored.
  TxtAttrs b(id);
  b.push(PemuAttr::UserData, "first");
  b.push(PemuAttr::UserData, "second");
  EXPECT_EQ(endpoint_info_from_attrs(b).data.user_data()->as_str(), "first");
}

TEST(TxtAttrsInfo, RoundTripThroughBothContainers) {
  const auto key = ta_key(5);
  // The relay is deliberately placed second. Attributes are grouped by key with relays first, so
  // the result is compared with `relay_first` and not with the input.
  pemu_base::EndpointData data({pemu_base::SocketAddr::v4_of({192, 0, 2, 1}, 9),
                                pemu_base::RelayUrl::parse("https://relay.example.test/").value(),
                                pemu_base::CustomAddr::parse("2a_01ff").value()});
  // The `=` signs and spaces would expose a split at any `=` but the first.
  data.set_user_data(pemu_base::UserData::try_from("user=data with = signs").value());
  const pemu_base::EndpointInfo info{key.public_key(), data};
  pemu_base::EndpointData relay_first({pemu_base::RelayUrl::parse("https://relay.example.test/").value(),
                                       pemu_base::SocketAddr::v4_of({192, 0, 2, 1}, 9),
                                       pemu_base::CustomAddr::parse("2a_01ff").value()});
  relay_first.set_user_data(data.user_data());
  const pemu_base::EndpointInfo want{key.public_key(), relay_first};

  EXPECT_EQ(endpoint_info_from_attrs(to_attrs(info)), want);

  auto packet = to_signed_packet(info, key, 30).value();
  // Going through as_bytes and from_bytes checks the serialized packet, not just the object in
  // memory.
  EXPECT_EQ(endpoint_info_from_signed_packet(SignedPacket::from_bytes(packet.as_bytes()).value()).value(), want);

  std::vector<TxtRecordData> records;
  // The same texts now travel as lookup records, where the id has to come from the name instead of
  // the packet's key.
  for (const auto& t : to_attrs(info).to_txt_strings()) records.push_back(TxtRecordData{{t}});
  const std::string name = "_pemu." + key.public_key().to_z32() + ".dns.example.test.";
  EXPECT_EQ(endpoint_info_from_txt_lookup(name, records).value(), want);
}

TEST(TxtAttrsInfo, PacketTooLargeShowsThroughTheEncodingError) {
  TxtAttrs a(ta_key(6).public_key());
  // Each text is 210 bytes, 10 for "user-data=" and 200 for the value, so five make 1050 bytes
  // before any DNS overhead, more than a packet may hold.
  for (int i = 0; i < 5; ++i) a.push(PemuAttr::UserData, std::string(200, 'x'));
  auto r = a.to_signed_packet(ta_key(6), 30);
  ASSERT_FALSE(r.has_value());
  // EncodingError's own description is empty, so the text seen here is that of the packet error it
  // wraps. Only the start is pinned.
  EXPECT_TRUE(r.error().to_string().starts_with("DNS packet too large: ")) << r.error().to_string();
}

TEST(TxtRecordText, StringsJoinedAndInvalidUtf8Replaced) {
  struct Case {
    std::vector<std::string> strings;
    std::string want;
  };
  // A byte that cannot continue a sequence is examined again as a possible start. In
  // "\xed\xa0\x80" the lead 0xed allows a second byte only up to 0x9f, so it is replaced alone;
  // 0xa0 and 0x80 cannot start a sequence, which makes three. 0xc0 is no valid lead byte, so
  // "\xc0\xaf" gives two.
  const std::vector<Case> cases = {
      {{"a", "b"}, "ab"},
      {{"a\xff", "b"}, "a\uFFFD" "b"},
      {{"\xe2\x82"}, "\uFFFD"},                       // a truncated three-byte sequence is one replacement
      {{"\xe2\x82", "\xac"}, "\uFFFD\uFFFD"},         // strings are decoded on their own
      {{"\xed\xa0\x80"}, "\uFFFD\uFFFD\uFFFD"},       // a surrogate: three
      {{"\xf0\x9f\x98\x80 ok"}, "\xf0\x9f\x98\x80 ok"},
      {{"\xc0\xaf"}, "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(TxtRecordData{c.strings}.text(), c.want);
}

}  // namespace
}  // namespace pemu_dns
