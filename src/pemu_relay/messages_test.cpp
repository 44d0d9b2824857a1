// Relay frames: the byte layout of every kind, the decoder's checks in their order, and datagram batches.
#include "pemu_relay/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "pemu_relay/testing/keys.hpp"

namespace pemu::relay {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::endpoint_id;

// Joins the pieces of a frame, so that a table row can show type, id and remaining bytes
// separately.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The decoder checks ids as public keys, so frames that must decode need real ones. The same n
// gives the same key as endpoint_id(n) in the expected values.
Bytes id_bytes(std::uint8_t n) {
  auto id = endpoint_id(n);
  return Bytes(id.begin(), id.end());
}
// Filler for bodies whose length matters and whose content does not.
Bytes filled(std::size_t n, std::uint8_t v = 0xab) { return Bytes(n, v); }

// Each call has a new cache, so no case can be answered by a key that an earlier one stored. The
// SharedBytes is a temporary: payloads in the result outlive it by sharing its storage.
std::expected<RelayToClientMsg, proto::Error> decode(const Bytes& frame, ProtocolVersion v = ProtocolVersion::V3) {
  KeyCache keys(KeyCache::kDefaultCapacity);
  return relay_to_client_from_bytes(SharedBytes(frame), keys, v);
}

TEST(RelayFrameType, AcceptsEveryVarintLengthAndRefusesTruncatedOrUnknownTypes) {
  // When a type is given, only the length is compared with it; otherwise the error kind and the
  // tag are.
  struct Case {
    Bytes frame;
    std::optional<FrameType> type;  // none: the error below
    std::size_t length;
    FrameTypeErrorKind error;
    std::uint64_t tag;
  };
  // The top two bits of the first byte give the length of the number: 00, 01, 10 and 11 mean 1, 2,
  // 4 and 8 bytes. So 40 09 is 9 in two bytes, 7f ff is 0x3fff, and 40 alone lacks its second
  // byte. In the last row the value is 2^32, which would become type 0, a known one, if it were
  // cut to 32 bits.
  const Case cases[] = {
      {{0x09}, FrameType::Ping, 1, {}, 0},
      {{0x40, 0x09}, FrameType::Ping, 2, {}, 0},
      {{0x80, 0x00, 0x00, 0x0d}, FrameType::Status, 4, {}, 0},
      {{0xc0, 0, 0, 0, 0, 0, 0, 0x0c}, FrameType::Restarting, 8, {}, 0},
      {{}, std::nullopt, 0, FrameTypeErrorKind::UnexpectedEnd, 0},
      {{0x40}, std::nullopt, 0, FrameTypeErrorKind::UnexpectedEnd, 0},
      {{0x80, 0, 0}, std::nullopt, 0, FrameTypeErrorKind::UnexpectedEnd, 0},
      {{0xc0, 0, 0, 0, 0, 0, 0}, std::nullopt, 0, FrameTypeErrorKind::UnexpectedEnd, 0},
      {{0x0e}, std::nullopt, 0, FrameTypeErrorKind::UnknownFrameType, 14},
      {{0x3f}, std::nullopt, 0, FrameTypeErrorKind::UnknownFrameType, 63},
      {{0x7f, 0xff}, std::nullopt, 0, FrameTypeErrorKind::UnknownFrameType, 0x3fff},
      {{0xc0, 0, 0, 0x01, 0, 0, 0, 0}, std::nullopt, 0, FrameTypeErrorKind::UnknownFrameType, 1ULL << 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::to_hex(c.frame));
    auto t = read_frame_type(c.frame);
    if (c.type) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->type, *c.type);
      EXPECT_EQ(t->length, c.length);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().kind(), c.error);
      // The tag is the number that was read. It stays 0 when the bytes ended before a number was
      // complete.
      EXPECT_EQ(t.error().tag, c.tag);
    }
  }
  EXPECT_EQ(read_frame_type(Bytes{}).error().message(), "not enough bytes to parse frame type");
  EXPECT_EQ(read_frame_type(Bytes{0x0e}).error().message(), "frame type unknown");
}

TEST(RelayFrames, ClientMessagesEncodeToTheirExactBytes) {
  const auto dst = endpoint_id(1);
  struct Case {
    std::string name;
    ClientToRelayMsg msg;
    Bytes want;
  };
  // The byte after the id is the ECN value: 2 for Ect0, 3 for Ce, 0 for none. The batch row has a
  // segment size of 1200, sent as 04 b0, with a single payload byte. The empty payload row ends
  // right after the ECN byte.
  const Case cases[] = {
      {"ping", Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, {0x09, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"pong", Pong{{8, 7, 6, 5, 4, 3, 2, 1}}, {0x0a, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"single datagram", ClientDatagrams{dst, {SharedBytes(Bytes{0xaa, 0xbb}), 0, Ecn::Ect0}},
       cat({{0x04}, id_bytes(1), {0x02, 0xaa, 0xbb}})},
      {"batch", ClientDatagrams{dst, {SharedBytes(Bytes{0xcc}), 0x04b0, Ecn::Ce}},
       cat({{0x05}, id_bytes(1), {0x03, 0x04, 0xb0, 0xcc}})},
      {"empty payload", ClientDatagrams{dst, {SharedBytes(), 0, Ecn::None}}, cat({{0x04}, id_bytes(1), {0x00}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes got = to_bytes(c.msg);
    // Compared as hex text, so that a failure prints both frames in a readable form.
    EXPECT_EQ(base::to_hex(got), base::to_hex(c.want));
    EXPECT_EQ(got.capacity(), got.size());  // allocated once at its exact size
  }
  // The type depends on the segment size alone: 1,200 with 500 bytes is still a batch of 36 + 500 bytes.
  const Bytes batch = to_bytes(ClientDatagrams{dst, {SharedBytes(filled(500)), 1200, Ecn::None}});
  // 1 type byte, 32 for the id, 1 for ECN, 2 for the segment size and 500 of payload.
  EXPECT_EQ(batch.size(), 536u);
  EXPECT_EQ(batch[0], 0x05);
}

TEST(RelayFrames, EveryRelayMessageDecodesFromItsBytes) {
  const auto src = endpoint_id(2);
  struct Case {
    std::string name;
    Bytes frame;
    ProtocolVersion version;
    RelayToClientMsg want;
  };
  // Only the two low bits of the ECN byte count: ff gives 3, which is Ce, and 04 gives 0. A batch
  // frame with segment size 0 decodes to the same value as a single datagram, so encoding it again
  // would change its type. The restarting times are in milliseconds: 0x03e8 is 1000 and 0x7530 is
  // 30,000. The wider types show that the body is found after one, two or four type bytes.
  const Case cases[] = {
      {"datagram", cat({{0x06}, id_bytes(2), {0x01, 0xde, 0xad}}), ProtocolVersion::V3,
       RelayDatagrams{src, {SharedBytes(Bytes{0xde, 0xad}), 0, Ecn::Ect1}}},
      {"batch", cat({{0x07}, id_bytes(2), {0x02, 0x00, 0x02, 1, 2, 3}}), ProtocolVersion::V3,
       RelayDatagrams{src, {SharedBytes(Bytes{1, 2, 3}), 2, Ecn::Ect0}}},
      {"batch without payload", cat({{0x07}, id_bytes(2), {0x00, 0x00, 0x10}}), ProtocolVersion::V3,
       RelayDatagrams{src, {SharedBytes(), 16, Ecn::None}}},
      {"segment size 0 is none", cat({{0x07}, id_bytes(2), {0x00, 0x00, 0x00, 9}}), ProtocolVersion::V3,
       RelayDatagrams{src, {SharedBytes(Bytes{9}), 0, Ecn::None}}},
      {"ecn 0xff is CE", cat({{0x06}, id_bytes(2), {0xff}}), ProtocolVersion::V3,
       RelayDatagrams{src, {SharedBytes(), 0, Ecn::Ce}}},
      {"ecn 0x04 is none", cat({{0x06}, id_bytes(2), {0x04}}), ProtocolVersion::V3,
       RelayDatagrams{src, {SharedBytes(), 0, Ecn::None}}},
      {"endpoint gone", cat({{0x08}, id_bytes(2)}), ProtocolVersion::V3, EndpointGone{src}},
      {"ping", {0x09, 1, 2, 3, 4, 5, 6, 7, 8}, ProtocolVersion::V3, Ping{{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"ping, two-byte type", {0x40, 0x09, 1, 2, 3, 4, 5, 6, 7, 8}, ProtocolVersion::V3,
       Ping{{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"pong, four-byte type", {0x80, 0, 0, 0x0a, 1, 1, 1, 1, 1, 1, 1, 1}, ProtocolVersion::V3,
       Pong{{1, 1, 1, 1, 1, 1, 1, 1}}},
      {"health on v1", {0x0b, 'o', 'k'}, ProtocolVersion::V1, Health{"ok"}},
      {"restarting", {0x0c, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x75, 0x30}, ProtocolVersion::V3,
       Restarting{1s, 30s}},
      {"status healthy", {0x0d, 0x00}, ProtocolVersion::V2, Status{0}},
      {"status, trailing bytes ignored", {0x0d, 0x01, 0x55}, ProtocolVersion::V3, Status{1}},
      {"status unknown", {0x0d, 0x07}, ProtocolVersion::V3, Status{7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version comes from the row because Health decodes only on V1 and Status only on the
    // later versions.
    auto got = decode(c.frame, c.version);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The expected payloads live in buffers of their own, so equality has to compare the bytes and
    // not the storage.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RelayFrames, DecodingRefusesEachMalformedFrameWithItsError) {
  using K = proto::ErrorKind;
  struct Case {
    std::string name;
    Bytes frame;
    ProtocolVersion version;
    K kind;
    std::string message;
  };
  // The rows pin which check answers first. The client datagram has a valid id and still fails on
  // its type. Gone of 33 holds a valid key plus one byte, so its length alone is refused. Batch of
  // 32 + 2 has the ECN byte but just half of the segment size. In c3 28, the first byte opens a
  // two-byte UTF-8 sequence and the second cannot continue it.
  const Case cases[] = {
      {"empty", {}, ProtocolVersion::V3, K::FrameTypeError, "not enough bytes to parse frame type"},
      {"0x40 alone", {0x40}, ProtocolVersion::V3, K::FrameTypeError, "not enough bytes to parse frame type"},
      {"type 14", {0x0e}, ProtocolVersion::V3, K::FrameTypeError, "frame type unknown"},
      {"8-byte type 2^32", {0xc0, 0, 0, 0x01, 0, 0, 0, 0}, ProtocolVersion::V3, K::FrameTypeError,
       "frame type unknown"},
      {"client datagram", cat({{0x04}, id_bytes(1), {0}}), ProtocolVersion::V3, K::InvalidFrameType,
       "Invalid frame type: ClientToRelayDatagram"},
      {"server challenge", cat({{0x00}, filled(16)}), ProtocolVersion::V3, K::InvalidFrameType,
       "Invalid frame type: ServerChallenge"},
      {"ping of 7", cat({{0x09}, filled(7)}), ProtocolVersion::V3, K::InvalidFrame, "Invalid frame encoding"},
      {"ping of 9", cat({{0x09}, filled(9)}), ProtocolVersion::V3, K::InvalidFrame, "Invalid frame encoding"},
      {"pong of 0", {0x0a}, ProtocolVersion::V3, K::InvalidFrame, "Invalid frame encoding"},
      {"gone of 31", cat({{0x08}, filled(31)}), ProtocolVersion::V3, K::InvalidFrame, "Invalid frame encoding"},
      {"gone of 33", cat({{0x08}, id_bytes(2), {0}}), ProtocolVersion::V3, K::InvalidFrame,
       "Invalid frame encoding"},
      {"restarting of 7", cat({{0x0c}, filled(7)}), ProtocolVersion::V3, K::InvalidFrame, "Invalid frame encoding"},
      {"restarting of 9", cat({{0x0c}, filled(9)}), ProtocolVersion::V3, K::InvalidFrame, "Invalid frame encoding"},
      {"batch of 32 + 2", cat({{0x07}, id_bytes(2), {0, 0}}), ProtocolVersion::V3, K::InvalidFrame,
       "Invalid frame encoding"},
      {"datagram of 32 + 0", cat({{0x06}, id_bytes(2)}), ProtocolVersion::V3, K::InvalidFrame,
       "Invalid frame encoding"},
      {"datagram shorter than an id", cat({{0x06}, filled(31)}), ProtocolVersion::V3, K::InvalidFrame,
       "Invalid frame encoding"},
      {"sender no curve point", cat({{0x06}, Bytes(32, 0xff), {0}}), ProtocolVersion::V3, K::InvalidPublicKey,
       "Invalid public key"},
      {"gone no curve point", cat({{0x08}, Bytes(32, 0xff)}), ProtocolVersion::V3, K::InvalidPublicKey,
       "Invalid public key"},
      {"status on v1", {0x0d, 0x00}, ProtocolVersion::V1, K::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"health on v2", {0x0b, 'x'}, ProtocolVersion::V2, K::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"health on v3", {0x0b, 'x'}, ProtocolVersion::V3, K::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"health not utf-8", {0x0b, 0xc3, 0x28}, ProtocolVersion::V1, K::InvalidProtocolMessageEncoding,
       "Invalid protocol message encoding"},
      {"status without code", {0x0d}, ProtocolVersion::V2, K::InvalidFrame, "Invalid frame encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.frame, c.version);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    // message() gives this error's own text without its cause, so the key rows read just "Invalid
    // public key".
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(RelayFrames, ErrorsChainTheirCauses) {
  auto bad_key = decode(cat({{0x08}, Bytes(32, 0xff)}));
  ASSERT_FALSE(bad_key.has_value());
  // to_string() adds the cause after a colon, while message() leaves it out.
  EXPECT_EQ(bad_key.error().to_string(), "Invalid public key: data is not a valid public key");
  auto unknown = decode({0x0e});
  ASSERT_FALSE(unknown.has_value());
  ASSERT_TRUE(unknown.error().frame_type_error.has_value());
  // The source error travels along with its number, so a caller can tell which unknown type
  // arrived.
  EXPECT_EQ(unknown.error().frame_type_error->tag, 14u);
}

TEST(RelayFrames, BodySizeIsCheckedAfterTheTypeAndBeforeTheDirection) {
  // Exactly 65,536 body bytes after a one-byte type are fine.
  Bytes health(1 + kMaxPacketSize, 'a');
  // Health on V1 takes a text of any length up to the limit, and 'a' is valid UTF-8, so the size
  // is all that could refuse this frame.
  health[0] = 0x0b;
  EXPECT_TRUE(decode(health, ProtocolVersion::V1).has_value());
  // One more is too large, for a relay type and for a client type alike: the size is checked first.
  for (std::uint8_t type : {0x0b, 0x04, 0x00}) {
    // One type byte and 65,537 body bytes.
    Bytes frame(1 + kMaxPacketSize + 1, 'a');
    // Types 04 and 00 are not for this direction. If the direction were checked before the size,
    // they would give InvalidFrameType here.
    frame[0] = type;
    auto got = decode(frame, ProtocolVersion::V1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), proto::ErrorKind::FrameTooLarge);
    // The reported length is the body's; the whole frame is 65,538 bytes long.
    EXPECT_EQ(got.error().frame_len, 65'537u);
    EXPECT_EQ(got.error().message(), "Frame is too large, has 65537 bytes");
  }
  // The limit is on the body: a two-byte type does not count against it.
  Bytes wide(2 + kMaxPacketSize, 'a');
  // 40 0b is Health in two bytes. This frame is also 65,538 bytes long, but its body is exactly
  // 65,536 and passes.
  wide[0] = 0x40;
  wide[1] = 0x0b;
  EXPECT_TRUE(decode(wide, ProtocolVersion::V1).has_value());
}

TEST(RelayFrames, DatagramPayloadsAreSlicesOfTheReceivedFrame) {
  // Kept in a variable, because the checks below compare the payload's address with this storage.
  const SharedBytes frame(cat({{0x06}, id_bytes(2), {0x00}, filled(1200)}));
  KeyCache keys(KeyCache::kDefaultCapacity);
  auto got = relay_to_client_from_bytes(frame, keys, ProtocolVersion::V3);
  ASSERT_TRUE(got.has_value());
  const auto& d = std::get<RelayDatagrams>(*got).datagrams;
  EXPECT_TRUE(d.contents.shares_storage_with(frame));
  // The payload starts after 1 type byte, 32 id bytes and 1 ECN byte.
  EXPECT_EQ(d.contents.data(), frame.data() + 34);
  EXPECT_EQ(d.contents.size(), 1200u);
}

TEST(RelayFrames, ClientFramesDecodeOnTheRelaySide) {
  KeyCache keys(KeyCache::kDefaultCapacity);
  // Both datagram layouts are covered: segment size 16 is sent as a batch, 0 as a single datagram.
  const ClientToRelayMsg msgs[] = {
      Ping{{9, 9, 9, 9, 9, 9, 9, 9}},
      ClientDatagrams{endpoint_id(3), {SharedBytes(filled(40)), 16, Ecn::Ect1}},
      ClientDatagrams{endpoint_id(4), {SharedBytes(filled(3)), 0, Ecn::None}},
  };
  for (const auto& m : msgs) {
    // The messages go through to_bytes() and back, so the two sides are checked against each
    // other; the exact bytes are pinned by the encoding test above.
    auto got = client_to_relay_from_bytes(SharedBytes(to_bytes(m)), keys);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, m);
  }
  // 0d is a known type, so the refusal is about its direction and names it, unlike the "frame type
  // unknown" of an unassigned number.
  auto wrong = client_to_relay_from_bytes(SharedBytes(Bytes{0x0d, 0x00}), keys);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Invalid frame type: Status");
}

TEST(RelayStatus, DisplayTexts) {
  // These texts are compared in full, so any change of wording in Status::to_string() has to be
  // made here too.
  EXPECT_EQ(Status{0}.to_string(), "The connection is healthy and has recovered from previous problems");
  EXPECT_EQ(Status{1}.to_string(),
            "Another endpoint connected with the same endpoint id. No more messages will be received.");
  // No documentation address: there is no page to point at.
  EXPECT_EQ(Status{2}.to_string(),
            "The relay is rate-limiting this endpoint; outbound relay traffic is being throttled. Send less data over "
            "the relay, or, if you operate this relay, raise Limits::client_rx.");
  // A code without a meaning of its own still shows its number, which is all a reader has to go
  // by.
  EXPECT_EQ(Status{7}.to_string(), "Unsupported health message (7)");
  EXPECT_EQ(Status{7}.kind(), Status::Kind::Unknown);
}

TEST(Datagrams, TakeSegmentsSplitsBatchesByTheSegmentRules) {
  // A batch of payload bytes, cut into pieces of segment bytes, from which n pieces are taken. The
  // other fields describe the part taken and the part left behind.
  struct Case {
    std::size_t payload;
    std::uint16_t segment;
    std::size_t n;
    std::size_t taken_len;
    std::uint16_t taken_segment;
    std::size_t left_len;
    std::uint16_t left_segment;
  };
  // A part keeps the segment size only while it is longer than one segment; otherwise it is a
  // single datagram with size 0. Taking 2 from 3000 at 1200 gives 2400, still a batch, and leaves
  // 600, a single one. Taking 1 gives 1200 with size 0 and leaves 1800, still a batch. Taking 0
  // leaves the original as it was.
  const Case cases[] = {
      {3000, 1200, 2, 2400, 1200, 600, 0},
      {3000, 1200, 1, 1200, 0, 1800, 1200},
      {1000, 1200, 5, 1000, 0, 0, 0},
      {3000, 1200, 0, 0, 0, 3000, 1200},
      {3000, 1200, 3, 3000, 1200, 0, 0},
      {2400, 1200, 1, 1200, 0, 1200, 0},
      {3000, 1200, SIZE_MAX, 3000, 1200, 0, 0},  // a count far beyond the batch takes all without overflow
      {500, 0, 3, 500, 0, 0, 0},                 // no segment size: one datagram, taken whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.payload << "/" << c.segment << " take " << c.n);
    Datagrams d{SharedBytes(filled(c.payload)), c.segment, Ecn::Ect0};
    // take_segments() changes d, so this second handle keeps the original start address for the
    // checks below.
    const SharedBytes whole = d.contents;
    Datagrams taken = d.take_segments(c.n);
    EXPECT_EQ(taken.contents.size(), c.taken_len);
    EXPECT_EQ(taken.segment_size, c.taken_segment);
    // The ECN value goes with the part taken, whatever its size.
    EXPECT_EQ(taken.ecn, Ecn::Ect0);
    EXPECT_EQ(d.contents.size(), c.left_len);
    EXPECT_EQ(d.segment_size, c.left_segment);
    // Addresses are compared for non-empty parts only; where an empty one points is left open.
    if (c.taken_len) {
      EXPECT_EQ(taken.contents.data(), whole.data());
    }
    if (c.left_len) {
      // What is left starts right where the part taken ends, in the same buffer, so nothing was
      // copied or skipped.
      EXPECT_EQ(d.contents.data(), whole.data() + c.taken_len);
    }
  }
}

TEST(Datagrams, DebugFormShowsEcnAndSegmentSizeButNoPayload) {
  Datagrams d{SharedBytes(Bytes{'s', 'e', 'c', 'r', 'e', 't'}), 1200, Ecn::Ce};
  const std::string s = d.debug_string();
  // The debug text must name both settings, so that a log line still tells a batch from a single
  // datagram.
  EXPECT_NE(s.find("ecn: Ce"), std::string::npos);
  EXPECT_NE(s.find("segment_size: Some(1200)"), std::string::npos);
  EXPECT_EQ(s.find("secret"), std::string::npos);
  // The same six payload bytes as hex digits: the payload must not show up in that form either.
  EXPECT_EQ(s.find("736563726574"), std::string::npos);
}

}  // namespace
}  // namespace pemu::relay
