// WebSocket frames: lengths at their boundaries, each role's masking rule, the rules for control frames and
// reserved bits, the size limit decided from the header, close payloads and the accept value.
#include "pemu_relay/client/ws_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace pemu::relay::client::ws {
namespace {

// Checks the frame codec and handshake values from three sides: frames encoded by one role and
// decoded by the other, hand-written header bytes for malformed input, and close payloads and key
// values without any frame around them. A decode has three outcomes that the tests keep apart: an
// error, a value holding no frame while bytes are missing, and a complete frame. This is why they
// check the outer result before the inner optional. The helper below supplies filler payloads for
// tests where only the length matters.
std::vector<std::uint8_t> wf_bytes(std::size_t n, std::uint8_t v = 0x5a) { return std::vector<std::uint8_t>(n, v); }

TEST(WsFrame, RoundTripsEveryLengthFormInBothRoles) {
  for (Role sender : {Role::Client, Role::Server}) {
    const Role receiver = sender == Role::Client ? Role::Server : Role::Client;
    // 125, 126, 65535 and 65536 sit on either side of the switches between the 7-bit, 16-bit and
    // 64-bit length fields.
    for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
      std::vector<std::uint8_t> payload(n);
      // The value changes with the index, so a payload shifted by a few bytes would not compare
      // equal as a constant fill would.
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      std::vector<std::uint8_t> out;
      encode_frame_as(out, sender, Opcode::Binary, true, payload);
      // The size is worked out independently of the encoder: 126 bytes from a client need 2 + 2
      // length bytes and a 4-byte key, so a header of 8 and a frame of 134.
      const std::size_t header = (n < 126 ? 2 : n <= 65535 ? 4 : 10) + (sender == Role::Client ? 4 : 0);
      EXPECT_EQ(out.size(), header + n) << n;
      EXPECT_EQ((out[1] & 0x80) != 0, sender == Role::Client);
      auto d = decode_frame(out, receiver, 1 << 20);
      ASSERT_TRUE(d.has_value()) << d.error().to_string();
      ASSERT_TRUE(d->has_value());
      EXPECT_EQ((*d)->payload, payload);
      EXPECT_EQ((*d)->consumed, out.size());
      // Every proper prefix is incomplete, not an error.
      for (std::size_t cut : {std::size_t{0}, std::size_t{1}, header - 1, out.size() - 1}) {
        // The cuts cover no input, half of the two fixed bytes, a header short by one byte and a
        // frame short by one byte. A stream reader depends on this result to wait for more data
        // instead of closing the connection.
        auto p = decode_frame(std::span(out).first(cut), receiver, 1 << 20);
        ASSERT_TRUE(p.has_value()) << cut;
        EXPECT_FALSE(p->has_value()) << cut;
      }
    }
  }
}

TEST(WsFrame, MaskedPayloadIsEachByteXoredWithTheKeyInTurn) {
  // Lengths around the word size the masking works in, and a datagram's.
  const std::array<std::uint8_t, 4> key{0x12, 0xa7, 0x3c, 0xf1};
  for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 1200u, 1203u}) {
    std::vector<std::uint8_t> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 5);
    FrameHeader h;
    h.mask = key;
    std::vector<std::uint8_t> out;
    encode_frame(out, h, payload);
    // The 64-bit length form is left out because the largest payload here is 1203 bytes.
    const std::size_t header = (n < 126 ? 2 : 4) + 4;
    // Fatal on mismatch, since the loop below indexes `out` up to header + n.
    ASSERT_EQ(out.size(), header + n) << n;
    EXPECT_TRUE(std::equal(key.begin(), key.end(), out.begin() + static_cast<std::ptrdiff_t>(header - 4))) << n;
    // The key index restarts at 0 with the payload, not with the frame, so byte 5 is masked with
    // key[1].
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[header + i], payload[i] ^ key[i % 4]) << n << " at " << i;
    auto d = decode_frame(out, Role::Server, 1 << 20);
    ASSERT_TRUE(d.has_value() && d->has_value()) << n;
    EXPECT_EQ((*d)->payload, payload) << n;
  }
}

TEST(WsFrame, EachRoleRefusesTheOthersMaskingRule) {
  std::vector<std::uint8_t> masked, plain;
  encode_frame_as(masked, Role::Client, Opcode::Binary, true, wf_bytes(3));
  encode_frame_as(plain, Role::Server, Opcode::Binary, true, wf_bytes(3));
  // Each frame is handed back to the role that sent it, so the masking bit is the one thing wrong
  // with it.
  auto a = decode_frame(masked, Role::Client, 100);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(), "websocket protocol error: masked server frame");
  auto b = decode_frame(plain, Role::Server, 100);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "websocket protocol error: unmasked client frame");
}

TEST(WsFrame, RefusesMalformedHeaders) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Every case is unmasked and decoded as a client, so the masking rule cannot fail first. Each
  // breaks one rule: 0x92 is FIN, one reserved bit and opcode 2; 0x09 is a ping without FIN; 126
  // as a ping's length is validly encoded but too long for a control frame; 125 and 65535 would
  // have fitted the next shorter length form.
  const Case cases[] = {
      {{0x92, 0x00}, "reserved bits set"},
      {{0x83, 0x00}, "unknown opcode 3"},
      {{0x09, 0x00}, "fragmented control frame"},
      {{0x89, 126, 0x00, 126}, "control frame above 125 bytes"},
      {{0x82, 126, 0x00, 125}, "length not in its shortest form"},
      {{0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, "length not in its shortest form"},
      {{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, "length with the top bit set"},
  };
  for (const auto& c : cases) {
    auto d = decode_frame(c.bytes, Role::Client, 1 << 20);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().to_string(), "websocket protocol error: " + c.text);
  }
}

TEST(WsFrame, SizeLimitIsDecidedFromTheHeaderAlone) {
  // A header announcing 1 MiB + 1 is refused before any payload byte arrived.
  std::vector<std::uint8_t> head = {0x82, 127, 0, 0, 0, 0, 0, 0x10, 0x00, 0x01};
  auto d = decode_frame(head, Role::Client, 1 << 20);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), WsErrorKind::MessageTooLarge);
  // Exactly at the limit is fine (incomplete here).
  head[9] = 0x00;
  auto e = decode_frame(head, Role::Client, 1 << 20);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->has_value());
  // Control frames are bounded by their own rule, not by the data limit.
  std::vector<std::uint8_t> ping;
  encode_frame_as(ping, Role::Server, Opcode::Ping, true, wf_bytes(10));
  // A limit of 0 would refuse any data frame with a payload, yet the 10-byte ping decodes.
  EXPECT_TRUE(decode_frame(ping, Role::Client, 0).has_value());
}

TEST(WsFrame, ClosePayloads) {
  auto p = close_payload(kCloseMessageTooBig, "too big");
  auto c = parse_close_payload(p);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->code, kCloseMessageTooBig);
  EXPECT_EQ(c->reason, "too big");
  // An empty payload is valid and yields no code, whereas the single byte below is half a code and
  // is refused.
  EXPECT_FALSE(parse_close_payload({}).value().code.has_value());
  const std::uint8_t one[] = {0x03};
  EXPECT_FALSE(parse_close_payload(one).has_value());
  for (std::uint16_t bad : {999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    auto b = close_payload(bad, "");
    EXPECT_FALSE(parse_close_payload(b).has_value()) << bad;
  }
  // 0x03e8 is the valid code 1000, so the refusal comes from 0xff, a byte that never occurs in
  // UTF-8.
  const std::uint8_t not_utf8[] = {0x03, 0xe8, 0xff};
  EXPECT_FALSE(parse_close_payload(not_utf8).has_value());
  // A long reason is cut so that the frame stays a valid control frame.
  EXPECT_EQ(close_payload(1000, std::string(300, 'x')).size(), kMaxControlPayload);
}

TEST(WsFrame, AcceptValueOfTheStandardsExample) {
  EXPECT_EQ(accept_for_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string k1 = make_key(), k2 = make_key();
  // 16 bytes in padded base64 take six groups of four characters, hence 24.
  EXPECT_EQ(k1.size(), 24u);
  EXPECT_NE(k1, k2);
}

}  // namespace
}  // namespace pemu::relay::client::ws
