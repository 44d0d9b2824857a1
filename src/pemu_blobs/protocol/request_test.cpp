// Tests of the blob transfer requests and observe items: exact bytes, the type decoder's limits, the framing of
// each kind and strict decoding.
#include "pemu_blobs/protocol/request.hpp"

#include <gtest/gtest.h>

#include "pemu_blobs/api/proto/bitfield.hpp"

namespace pemu::blobs::protocol::request_tests {

using Bytes = std::vector<uint8_t>;

// Every byte of the hash is n, so two hashes are equal exactly when their n is equal; no blob
// content stands behind them.
Hash hash_n(uint8_t n) {
  std::array<uint8_t, 32> a;
  a.fill(n);
  return Hash(a);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes hash_bytes(const Hash& h) { return Bytes(h.bytes().begin(), h.bytes().end()); }

// The expected 39 bytes are the type 00, the 32 hash bytes and six bytes of ranges. Encoding alone
// would not show that the decoder still sees a whole single blob, so the test also asks the
// decoded ranges with is_blob().
TEST(TransferRequest, WholeBlobGetBytes) {
  const Hash h = hash_n(0x5a);
  const Request q{GetRequest::blob(h)};
  EXPECT_EQ(q.encode(), concat({{0x00}, hash_bytes(h), {0x02, 0x00, 0x01, 0x00, 0x01, 0x00}}));
  auto back = Request::decode(q.encode());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, q);
  EXPECT_TRUE(std::get<GetRequest>(back->value).ranges.is_blob());
}

TEST(TransferRequest, ObserveItemOfAPartlyHeldBlob) {
  const auto bf = api::proto::Bitfield::make(ChunkRanges::range(ChunkNum(0), ChunkNum(16)), 100000);
  const auto item = ObserveItem::from(bf);
  // The size 100000 is the varint A0 8D 06: 32 + 13 * 128 + 6 * 16384. Then come the boundary
  // count 02 and the absolute boundaries 0 and 16, six bytes in all, which is the 06 in front of
  // the prefixed form.
  EXPECT_EQ(encode_body(item), (Bytes{0xA0, 0x8D, 0x06, 0x02, 0x00, 0x10}));
  EXPECT_EQ(item.encode_length_prefixed(), (Bytes{0x06, 0xA0, 0x8D, 0x06, 0x02, 0x00, 0x10}));
  auto back = decode_body<ObserveItem>(encode_body(item));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, item);
}

TEST(TransferRequest, ObserveItemRefusesBoundariesThatDoNotIncrease) {
  // Each input has size 5 and announces two boundaries. The first repeats 3, the second falls from
  // 4 to 1, and the third ends after a single boundary.
  for (const Bytes& in : {Bytes{0x05, 0x02, 0x03, 0x03}, Bytes{0x05, 0x02, 0x04, 0x01}, Bytes{0x05, 0x02, 0x01}}) {
    EXPECT_FALSE(decode_body<ObserveItem>(in).has_value());
  }
}

TEST(TransferRequest, TypeDecoderTable) {
  struct Case {
    Bytes in;
    std::optional<RequestType> want;
  };
  // The value decides, not the number of bytes: 88 00 is 8 + 0 * 128 and so still Push, while 0A
  // is 10, one above the last kind.
  const std::vector<Case> cases = {
      {{0x00}, RequestType::Get},
      {{0x01}, RequestType::Observe},
      {{0x02}, RequestType::Reserved2},
      {{0x07}, RequestType::Reserved7},
      {{0x08}, RequestType::Push},
      {{0x09}, RequestType::GetMany},
      {{0x0A}, std::nullopt},
      {{0x7F}, std::nullopt},
      {{0x80}, std::nullopt},                          // ends inside the varint
      {{0x88, 0x00}, RequestType::Push},               // overlong but within five bytes
      {{0x80, 0x80, 0x80, 0x80, 0x00}, RequestType::Get},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, std::nullopt},  // fifth byte above 15
      {{0x80, 0x80, 0x80, 0x80, 0x80}, std::nullopt},  // fifth byte continues
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::codec::Reader r(c.in);
    auto t = decode_request_type(r);
    // This must be an ASSERT, because the next step dereferences t whenever a kind is wanted.
    ASSERT_EQ(t.has_value(), c.want.has_value()) << testing::PrintToString(c.in);
    if (c.want) {
      EXPECT_EQ(*t, *c.want);
    }
  }
}

TEST(TransferRequest, EveryKindRoundTripsWithItsFraming) {
  const Hash a = hash_n(1), b = hash_n(2);
  const ChunkRanges r = ChunkRanges::range(ChunkNum(2), ChunkNum(5));
  const ChunkRangesSeq seq = ChunkRangesSeq::from_ranges(std::span<const ChunkRanges>(&r, 1));
  // The list includes the edge cases of each framing: empty ranges, a reserved kind that is only
  // its type byte, and a GetMany without hashes.
  const std::vector<Request> requests = {
      Request{GetRequest{a, seq}},
      Request{GetRequest{a, ChunkRangesSeq()}},
      Request{ObserveRequest{a, RangeSpec(r)}},
      Request{ReservedRequest{RequestType::Reserved5}},
      Request{PushRequest{b, ChunkRangesSeq::all()}},
      Request{GetManyRequest{{a, b}, seq}},
      Request{GetManyRequest{{}, seq}},
  };
  for (const auto& q : requests) {
    SCOPED_TRACE(debug(q.type()));
    const Bytes enc = q.encode();
    // Guards both enc[0] and the size() - 1 further down, which would wrap around on an empty
    // vector.
    ASSERT_FALSE(enc.empty());
    EXPECT_EQ(enc[0], static_cast<uint8_t>(q.type()));
    auto back = Request::decode(enc);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, q);
    // Nothing may be missing or left over.
    EXPECT_FALSE(Request::decode(std::span(enc).first(enc.size() - 1)).has_value() && enc.size() > 1);
    // The extra zero lies beyond the body, and for a Push beyond the announced length, so strict
    // decoding has to refuse it.
    Bytes longer = enc;
    longer.push_back(0);
    EXPECT_FALSE(Request::decode(longer).has_value());
  }
  // A Push carries its body's length between the type and the body.
  const Request push{PushRequest{b, ChunkRangesSeq::all()}};
  const Bytes body = encode_body(std::get<PushRequest>(push.value));
  // Casting the length to one byte matches its varint only while the body is shorter than 128
  // bytes.
  EXPECT_EQ(push.encode(), concat({{0x08, static_cast<uint8_t>(body.size())}, body}));
  // GetMany of no hashes: 09 00, then the ranges.
  EXPECT_EQ((Request{GetManyRequest{{}, seq}}.encode()), (Bytes{0x09, 0x00, 0x02, 0x00, 0x02, 0x02, 0x03, 0x01, 0x00}));
}

TEST(TransferRequest, PushLengthAboveTheLimitIsRefused) {
  Bytes in{0x08};
  base::codec::put_varint(in, kMaxRequestSize + 1);
  // The 40 filler bytes are far fewer than the announced 1048577, so the expected LengthTooLarge
  // shows that the limit is checked before the missing bytes are noticed.
  in.resize(in.size() + 40, 0);
  auto r = Request::decode(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), base::codec::CodecError::LengthTooLarge);
}

TEST(TransferRequest, GetManyCountBeyondTheInputIsRefusedBeforeAllocating) {
  Bytes in{0x09};
  // A count of 2^40 hashes at 32 bytes each would need 2^45 bytes, yet no hash follows, so the
  // decoder must not size its vector from the count alone.
  base::codec::put_varint(in, uint64_t{1} << 40);
  EXPECT_FALSE(Request::decode(in).has_value());
}

}  // namespace pemu::blobs::protocol::request_tests
