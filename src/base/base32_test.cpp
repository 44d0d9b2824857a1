// Tests of base32 (RFC 4648 and z-base-32) against Python's encoder and the strict decoding rules.
#include "base/base32.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"

namespace base::base32 {
namespace {

// These tests pin the encoder to stored vectors and the decoder to its refusals. Each vector row
// runs through both alphabets in both directions, so an error shared by encode and decode still
// shows against the file. The remaining tests feed decode hand-made text and check which error
// wins, where it points and which lengths pass.
TEST(Base32, MatchesPythonForEveryLengthUpTo64) {
  std::ifstream in(std::string(DC_TESTDATA_DIR) + "/base32_vectors.json");
  ASSERT_TRUE(in) << "missing base32_vectors.json";
  const auto rows = nlohmann::json::parse(in);
  ASSERT_EQ(rows.size(), 65u);
  for (const auto& row : rows) {
    const auto bytes = *from_hex(row["hex"].get<std::string>());
    const auto rfc = row["rfc4648"].get<std::string>();
    const auto z = row["zbase32"].get<std::string>();
    EXPECT_EQ(encode(bytes, Alphabet::Rfc4648), rfc);
    EXPECT_EQ(encode(bytes, Alphabet::ZBase32), z);
    EXPECT_EQ(encoded_size(bytes.size()), rfc.size());
    auto d1 = decode(rfc, Alphabet::Rfc4648);
    auto d2 = decode(z, Alphabet::ZBase32);
    ASSERT_TRUE(d1 && d2) << rfc;
    EXPECT_EQ(*d1, bytes);
    EXPECT_EQ(*d2, bytes);
  }
}

TEST(Base32, RefusalsCarryTheirKindAndPosition) {
  struct Case {
    std::string_view text;
    Alphabet alphabet;
    Base32ErrorKind kind;
    size_t position;
  };
  // Each text breaks the rule its row names. The InvalidLength rows use only valid symbols,
  // because a bad symbol would be reported first; "MZXW6YTBM" has nine of them, one beyond a full
  // group. In "yn" the values are 0 and 1, so eight zero bits make a byte and the spare bits are
  // 01.
  const Case cases[] = {
      {"MZXW6YTB=", Alphabet::Rfc4648, Base32ErrorKind::InvalidSymbol, 8},  // padding is not a symbol
      {"mzxw6", Alphabet::Rfc4648, Base32ErrorKind::InvalidSymbol, 0},      // lower case outside the alphabet
      {"MZ W6", Alphabet::Rfc4648, Base32ErrorKind::InvalidSymbol, 2},
      {"M", Alphabet::Rfc4648, Base32ErrorKind::InvalidLength, 1},
      {"MZX", Alphabet::Rfc4648, Base32ErrorKind::InvalidLength, 3},
      {"MZXW6Y", Alphabet::Rfc4648, Base32ErrorKind::InvalidLength, 6},
      {"MZXW6YTBM", Alphabet::Rfc4648, Base32ErrorKind::InvalidLength, 9},
      {"AF", Alphabet::Rfc4648, Base32ErrorKind::TrailingBits, 1},  // "AE" is one byte; F sets a spare bit
      {"yn", Alphabet::ZBase32, Base32ErrorKind::TrailingBits, 1},  // "n" is 1: a spare bit set
      {"YR", Alphabet::ZBase32, Base32ErrorKind::InvalidSymbol, 0},  // z-base-32 is lower case only
      {"y0", Alphabet::ZBase32, Base32ErrorKind::InvalidSymbol, 1},  // '0' and 'l', 'v', '2' are not symbols
  };
  for (const auto& c : cases) {
    auto r = decode(c.text, c.alphabet);
    // Must stop the test here, since error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
    // The constructor appends the position to the text, so the message has to contain it.
    EXPECT_NE(r.error().message().find(std::to_string(c.position)), std::string_view::npos);
  }
}

TEST(Base32, SymbolErrorsComeBeforeLengthErrors) {
  // This text breaks two rules at once: lower case is outside the alphabet, and one character is
  // an impossible length.
  auto r = decode("a", Alphabet::Rfc4648);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Base32ErrorKind::InvalidSymbol);
}

TEST(Base32, ValidLengthsAreThoseThatBytesEncodeTo) {
  for (size_t chars = 0; chars <= 40; ++chars) {
    // 'A' has the value 0, so spare bits cannot be set and the length is the only possible reason
    // for a refusal.
    const std::string text(chars, 'A');
    const bool valid = chars % 8 != 1 && chars % 8 != 3 && chars % 8 != 6;
    auto r = decode(text, Alphabet::Rfc4648);
    EXPECT_EQ(r.has_value(), valid) << chars;
    if (r) {
      // Seven characters give four bytes, and encoded_size(4) is (32 + 4) / 5 = 7 again.
      EXPECT_EQ(encoded_size(r->size()), chars);
    }
  }
}

}  // namespace
}  // namespace base::base32
