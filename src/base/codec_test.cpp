// Tests of the compact serialisation.
#include "base/codec.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/secret_codec.hpp"

namespace base::codec {
namespace {

using base::encode_secret;

// The tests pin the byte format with literal encodings, then check that Reader takes back what
// Writer produced and refuses malformed input with the right error kind. This helper gives the
// encoding of one integer through a Writer that owns its buffer. The tables compare exact bytes,
// because a round trip alone would not notice a change made to both sides.
std::vector<uint8_t> varint_bytes(uint64_t v) {
  Writer w;
  w.varint(v);
  return w.take();
}

TEST(Codec, VarintGoldenForms) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // The values sit on both sides of each size step: 127 is the last in one byte, 16383 the last in
  // two. UINT64_MAX needs ten, the tenth carrying only bit 63.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varint_bytes(c.value), c.bytes) << c.value;
    EXPECT_EQ(varint_size(c.value), c.bytes.size());
    Reader r(c.bytes);
    auto v = r.varint();
    ASSERT_TRUE(v.has_value()) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(r.empty());
  }
}

TEST(Codec, VarintRejectsMalformed) {
  struct Case {
    std::vector<uint8_t> bytes;
    CodecErrorKind error;
  };
  // The two overflow rows fail at different checks. A tenth byte of 0x02 has a bit beyond 64,
  // while 0x81 has an acceptable group but asks for another byte.
  const Case cases[] = {
      {{}, CodecError::UnexpectedEnd},
      {{0x80}, CodecError::UnexpectedEnd},
      {{0x80, 0x00}, CodecError::VarintOverlong},
      {{0xff, 0x80, 0x00}, CodecError::VarintOverlong},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, CodecError::VarintOverflow},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00}, CodecError::VarintOverflow},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = r.varint();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), c.error);
  }
}

TEST(Codec, FieldsRoundTripInOrder) {
  const std::vector<uint8_t> blob = {1, 2, 3};
  Writer w;
  w.byte(7).bytes(blob).raw(blob).variant(2).boolean(true).str("hi");
  auto bytes = w.take();
  // The blob appears twice, first behind its count 3 and then bare from raw. After it come variant
  // 2, the flag 1 and the counted "hi".
  EXPECT_EQ(bytes, (std::vector<uint8_t>{7, 3, 1, 2, 3, 1, 2, 3, 2, 1, 2, 'h', 'i'}));
  Reader r(bytes);
  EXPECT_EQ(*r.byte(), 7);
  auto b = r.bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(std::vector<uint8_t>(b->begin(), b->end()), blob);
  // Raw data has no count in the stream, so the reader must supply the size itself.
  EXPECT_EQ((*r.array<3>()), (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(*r.variant(3), 2u);
  EXPECT_TRUE(*r.boolean());
  EXPECT_EQ(r.bytes()->size(), 2u);
  EXPECT_TRUE(r.finish().has_value());
}

// A counter counts exactly what a writer writes, and encode_secret writes once into a buffer of that size.
TEST(Codec, CounterMeasuresTheEncoding) {
  const std::vector<uint8_t> blob(300, 7);
  // One field list runs against every writer, so the sizes can be compared. It encodes to 1 + 2 +
  // 10 + 302 + 300 + 5 = 620 bytes.
  auto fields = [&](Writer& w) { w.byte(1).varint(300).varint(UINT64_MAX).bytes(blob).raw(blob).str("text"); };
  Writer counter = Writer::counter();
  fields(counter);
  Writer w;
  fields(w);
  EXPECT_EQ(counter.counted(), w.buf().size());
  // Counting must leave the writer's own buffer untouched.
  EXPECT_TRUE(counter.buf().empty());
  auto secret = encode_secret(fields);
  EXPECT_EQ(secret, w.buf());
  // Equal capacity and size show that the buffer has no spare room from growing.
  EXPECT_EQ(secret.capacity(), secret.size());
}

TEST(Codec, LengthsAreCheckedAgainstRemainingInput) {
  const std::vector<uint8_t> too_long = {5, 1, 2};
  EXPECT_EQ(Reader(too_long).bytes().error().kind(), CodecError::LengthTooLarge);
  // These five bytes decode to 4294967295 with no input left, so even one-byte elements cannot
  // fit.
  const std::vector<uint8_t> huge_count = {0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_EQ(Reader(huge_count).count(1).error().kind(), CodecError::LengthTooLarge);
  // A count of two elements of 32 bytes is followed by a single byte, and 1 / 32 allows none.
  const std::vector<uint8_t> two_of_32 = {2, 0};
  EXPECT_EQ(Reader(two_of_32).count(32).error().kind(), CodecError::LengthTooLarge);
  const std::vector<uint8_t> bad_variant = {3};
  EXPECT_EQ(Reader(bad_variant).variant(3).error().kind(), CodecError::BadVariant);
  const std::vector<uint8_t> bad_option = {2};
  EXPECT_EQ(Reader(bad_option).boolean().error().kind(), CodecError::BadOption);
  const std::vector<uint8_t> short_array = {1, 2};
  EXPECT_EQ(Reader(short_array).array<3>().error().kind(), CodecError::UnexpectedEnd);
  const std::vector<uint8_t> leftover = {1, 9};
  Reader r(leftover);
  (void)r.byte();
  EXPECT_EQ(r.finish().error().kind(), CodecError::TrailingBytes);
  // The fifth byte adds 16 << 28, which is 2^32, one more than 32 bits can hold.
  const std::vector<uint8_t> big32 = {0x80, 0x80, 0x80, 0x80, 0x10};
  EXPECT_EQ(Reader(big32).varint32().error().kind(), CodecError::VarintOverflow);
}

TEST(Codec, Varint16TakesAtMostThreeBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> value;  // nullopt: refused
    CodecErrorKind error = CodecError::UnexpectedEnd;
    size_t consumed = 0;
  };
  // The last column is the reader's position afterwards, on refusals too. For 0xff, 0xff, 0x83,
  // 0x00 it is 3: the third byte already decides, and the fourth stays unread. 0x04 as third byte
  // would make 65536 or more.
  const Case cases[] = {
      {{0x00}, 0, {}, 1},
      {{0x7f}, 127, {}, 1},
      {{0x80, 0x01}, 128, {}, 2},
      {{0xff, 0x7f}, 16383, {}, 2},
      {{0x80, 0x80, 0x01}, 16384, {}, 3},
      {{0xff, 0xff, 0x03}, 65535, {}, 3},
      {{0xff, 0xff, 0x04}, std::nullopt, CodecError::VarintOverflow, 3},
      {{0xff, 0xff, 0x83, 0x00}, std::nullopt, CodecError::VarintOverflow, 3},
      {{0x80, 0x00}, std::nullopt, CodecError::VarintOverlong, 2},
      {{0x80, 0x80}, std::nullopt, CodecError::UnexpectedEnd, 2},
      {{}, std::nullopt, CodecError::UnexpectedEnd, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = r.varint16();
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v.has_value()) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(v.error().kind(), c.error) << ::testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(r.position(), c.consumed) << ::testing::PrintToString(c.bytes);
  }
  // Every 16-bit value written by the writer reads back, in the writer's size.
  for (uint32_t x = 0; x <= 65535; x += 7) {
    // Steps of seven end at 65534; the table above covers 65535 itself.
    auto bytes = varint_bytes(x);
    Reader r(bytes);
    ASSERT_EQ(r.varint16().value(), x);
    EXPECT_TRUE(r.empty());
  }
}

}  // namespace
}  // namespace base::codec
