// Tests of the hex and base58btc encodings.
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include "base/testing/vectors.hpp"

namespace base {
namespace {

using base::testing::bytes;

// Checks both encodings in both directions: fixed values, round trips over generated bytes, and
// refusal of malformed text. Decoders return an optional, so comparing with a vector tests success
// and content together.
TEST(Hex, RoundTripAndCase) {
  const std::vector<uint8_t> all = [] {
    std::vector<uint8_t> v(256);
    for (size_t i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
  }();
  auto text = to_hex(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Offset 504 is 2 * 252, the start of the last four bytes.
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  EXPECT_EQ(from_hex(text), all);
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
}

TEST(Hex, Strictness) {
  struct Case {
    std::string_view text;
    HexCase accept;
    bool ok;
  };
  // Signs, spaces and an "0x" prefix are things lenient number parsers accept. The last row has an
  // even length, so it is refused for its characters and not its size.
  const Case cases[] = {
      {"0a", HexCase::Lower, true},  {"0A", HexCase::Lower, false}, {"0A", HexCase::Any, true},
      {"0", HexCase::Any, false},    {"0g", HexCase::Any, false},   {"+a", HexCase::Any, false},
      {"-a", HexCase::Any, false},   {" a", HexCase::Any, false},   {"0x", HexCase::Any, false},
      {"0a0", HexCase::Any, false},  {"\xc3\xa9", HexCase::Any, false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_hex(c.text, c.accept).has_value(), c.ok) << c.text;

  std::array<uint8_t, 2> out{};
  EXPECT_TRUE(from_hex_into("beef", out));
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xbe, 0xef}));
  // Two output bytes need exactly four digits; three and six both fail before any decoding.
  EXPECT_FALSE(from_hex_into("bee", out));
  EXPECT_FALSE(from_hex_into("beefee", out));
}

TEST(Base58btc, KnownValues) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string_view text;
  };
  // 0x39 is 57, the highest single digit 'z'; 0x3a is 58 and needs two.
  const Case cases[] = {
      {bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {bytes("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x00}, "111"},
      {{0x39}, "z"},
      {{0x3a}, "21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_base58btc(c.bytes), c.text);
    EXPECT_EQ(from_base58btc(c.text), c.bytes) << c.text;
  }
}

TEST(Base58btc, RefusesCharactersOutsideTheAlphabet) {
  for (std::string_view bad : {"0", "O", "I", "l", "2NEp o7", "+", "\xc3\xa9"})
    EXPECT_FALSE(from_base58btc(bad)) << bad;
}

TEST(Base58btc, RoundTripsWithLeadingZeros) {
  for (size_t zeros = 0; zeros < 4; ++zeros) {
    for (size_t len = 0; len < 40; len += 7) {
      std::vector<uint8_t> v(zeros, 0);
      // The first payload byte is always 1, so the leading zeros are exactly those added above.
      for (size_t i = 0; i < len; ++i) v.push_back(static_cast<uint8_t>(i * 37 + 1));
      auto text = to_base58btc(v);
      // With no payload the text is all '1', hence npos.
      EXPECT_EQ(text.find_first_not_of('1'), len ? zeros : std::string::npos);
      EXPECT_EQ(from_base58btc(text), v);
    }
  }
}

}  // namespace
}  // namespace base
