// Base64: the RFC 4648 test vectors in both alphabets, with and without padding, and strict refusals.
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include "base/testing/vectors.hpp"

#include <string>

namespace base {
namespace {

using base::testing::bytes;

// The tests compare both directions with fixed texts, then check what the decoder must refuse.
// Padding and alphabet are varied separately from the data, so a decoder that ignored either
// argument would fail.
TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(std::string(plain));
    EXPECT_EQ(to_base64(bytes(plain)), encoded);
    EXPECT_EQ(from_base64(encoded), bytes(plain));
    // Without any '=' find returns npos, and substr then keeps the whole text.
    std::string unpadded(encoded.substr(0, encoded.find('=')));
    // None of the vectors contains '+' or '/', so the URL alphabet gives the same letters.
    EXPECT_EQ(to_base64(bytes(plain), Base64Alphabet::Url, Base64Padding::Without), unpadded);
    EXPECT_EQ(from_base64(unpadded, Base64Alphabet::Url, Base64Padding::Without), bytes(plain));
  }
}

TEST(Base64, AlphabetsDifferInTheirLastTwoSymbols) {
  // These 24 bits split into 62, 63, 62, 63, so only the two differing symbols appear.
  const std::vector<uint8_t> b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(to_base64(b), "+/+/");
  EXPECT_EQ(to_base64(b, Base64Alphabet::Url, Base64Padding::Without), "-_-_");
  EXPECT_FALSE(from_base64("-_-_").has_value());
  EXPECT_FALSE(from_base64("+/+/", Base64Alphabet::Url, Base64Padding::Without).has_value());
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
  // In "Zh" the h is 33, or 100001, whose low four bits belong to no byte and are not zero.
  // "Zm9v\n" already fails on its length of five, before the newline is looked up. In "Zm=v" the
  // '=' is not at the end, so it is not stripped and fails as a symbol.
  const std::pair<std::string_view, Base64Padding> bad[] = {
      {"Zg", Base64Padding::With},      // padding missing
      {"Zg==", Base64Padding::Without}, // padding not expected
      {"Zh==", Base64Padding::With},    // set bits after the last byte
      {"Zh", Base64Padding::Without},
      {"Z", Base64Padding::Without},    // one symbol is no byte
      {"Zm9v\n", Base64Padding::Without},
      {"Zm=v", Base64Padding::With},
  };
  for (const auto& [text, padding] : bad) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(from_base64(text, Base64Alphabet::Standard, padding).has_value());
  }
}

}  // namespace
}  // namespace base
