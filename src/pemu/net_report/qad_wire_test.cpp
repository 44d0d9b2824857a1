// The address-discovery record: round trips, records that have not wholly arrived, and bytes that are no record.
#include "pemu/net_report/qad_wire.hpp"

#include <gtest/gtest.h>

namespace pemu::net_report {
namespace {

QadRecord wire_record(std::uint64_t seq, const char* addr) { return {seq, *pemu_base::SocketAddr::parse(addr)}; }

TEST(QadWire, RecordsRoundTripAndEveryShorterPrefixNeedsMore) {
  // The sequences sit at the varint's length steps: 127 is the last to fit one byte, 128 the first
  // to need two, and ~0ull takes all ten. The mapped address must come back as IPv6 with its 16
  // bytes, not as IPv4.
  for (const QadRecord& r : {wire_record(0, "198.51.100.7:5000"), wire_record(127, "[2001:db8::1]:443"),
                             wire_record(128, "[::ffff:198.51.100.7]:5000"), wire_record(~0ull, "0.0.0.0:0")}) {
    SCOPED_TRACE(r.addr.to_string());
    const auto bytes = encode_qad_record(r);
    EXPECT_LE(bytes.size(), kQadRecordMax);
    auto d = decode_qad_record(bytes);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ((*d)->record, r);
    EXPECT_EQ((*d)->used, bytes.size());
    // Starts at the empty input, which counts as incomplete and not as an error.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto part = decode_qad_record(std::span(bytes).first(n));
      ASSERT_TRUE(part.has_value()) << n;
      EXPECT_FALSE(part->has_value()) << n;
    }
  }
}

TEST(QadWire, TheWireFormIsFixed) {
  // Port 5000 is 0x1388, written high byte first.
  const std::vector<std::uint8_t> v4 = {0x01, 4, 198, 51, 100, 7, 0x13, 0x88};
  EXPECT_EQ(encode_qad_record(wire_record(1, "198.51.100.7:5000")), v4);
  const auto v6 = encode_qad_record(wire_record(300, "[2001:db8::1]:443"));
  // 300 is 2 * 128 + 44, so the low seven bits go out first as 44 with the continuation bit, 0xac,
  // followed by 0x02.
  const std::vector<std::uint8_t> head = {0xac, 0x02, 6, 0x20, 0x01, 0x0d, 0xb8};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), v6.begin()));
  EXPECT_EQ(v6.size(), 2u + 1 + 16 + 2);
  EXPECT_EQ(v6[v6.size() - 2], 0x01);
  EXPECT_EQ(v6.back(), 0xbb);
}

TEST(QadWire, TwoRecordsInARowAreTakenOneByOne) {
  auto bytes = encode_qad_record(wire_record(1, "192.0.2.1:40000"));
  const auto second = encode_qad_record(wire_record(2, "192.0.2.1:40001"));
  // Taken before the insert, which makes bytes longer than the first record.
  const std::size_t first_len = bytes.size();
  bytes.insert(bytes.end(), second.begin(), second.end());
  auto d = decode_qad_record(bytes);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->used, first_len);
  auto e = decode_qad_record(std::span(bytes).subspan(first_len));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->record, wire_record(2, "192.0.2.1:40001"));
}

TEST(QadWire, BytesThatCanBeNoRecordAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    QadRecordErrorKind kind;
  };
  // The two-byte case shows that a bad family wins over incomplete input. In the last case nine
  // bytes already carry 63 bits, so the tenth may add only one more; 0x7f adds seven.
  const std::vector<Case> cases = {
      {"family 5", {0x00, 5, 1, 2, 3, 4, 0, 1}, QadRecordErrorKind::BadFamily},
      {"family 0 before its bytes arrive", {0x00, 0}, QadRecordErrorKind::BadFamily},
      {"an eleven-byte varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 4, 1, 2, 3, 4, 0, 1},
       QadRecordErrorKind::BadSequence},
      {"a varint beyond 64 bits", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 4, 1, 2, 3, 4, 0, 1},
       QadRecordErrorKind::BadSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = decode_qad_record(c.bytes);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), c.kind);
  }
}

}  // namespace
}  // namespace pemu::net_report
