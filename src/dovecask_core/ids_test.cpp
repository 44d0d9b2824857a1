// Tests of file and folder identifiers and their text form.
#include "dovecask_core/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <unordered_set>

namespace dovecask::core {
namespace {

// Checks that identifiers convert to text and back without loss, and that malformed text is
// refused. The bytes 0 to 15 and their hex string form a matched pair: one test prints the bytes,
// and the parse table reads back the string and altered copies of it. Both file and folder ids go
// through that table. The remaining tests cover random generation and the length check on raw
// bytes.
constexpr std::string_view kCounting = "000102030405060708090a0b0c0d0e0f";

std::array<uint8_t, 16> counting() {
  std::array<uint8_t, 16> a;
  for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(i);
  return a;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

TEST(Ids, TextFormIsLowerCaseZeroPadded) {
  auto id = FileId::from_bytes(counting());
  EXPECT_EQ(id.to_hex(), kCounting);
  std::ostringstream os;
  os << id;
  EXPECT_EQ(os.str(), kCounting);
}

TEST(Ids, ParseTable) {
  std::string plus(kCounting);
  // Each byte takes two digits, so byte 10 sits at offsets 20 and 21 and the length stays 32.
  plus.replace(20, 2, "+a");  // "0a" written as "+a"
  std::string with_g(kCounting);
  with_g[31] = 'g';
  std::string minus(kCounting);
  minus.replace(20, 2, "-a");
  std::string space(kCounting);
  space[0] = ' ';
  std::string split_utf8(kCounting);
  split_utf8.replace(1, 2, "\xc3\xa9");  // a two-byte character straddling two pairs
  std::string nul(kCounting);
  nul[5] = '\0';

  struct Case {
    // An owning string keeps its length with a NUL inside, so that case fails on the character and
    // not on a shortened text.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(kCounting), true},
      {upper(kCounting), true},
      {"000102030405060708090A0b0C0d0E0f", true},
      {std::string(kCounting.substr(0, 31)), false},
      {std::string(kCounting) + "0", false},
      {"", false},
      {with_g, false},
      {plus, false},  // one id, one text: a sign is never a digit
      {minus, false},
      {space, false},
      {split_utf8, false},
      {nul, false},
  };
  for (const auto& c : cases) {
    auto file = FileId::from_hex(c.text);
    auto folder = FolderId::from_hex(c.text);
    EXPECT_EQ(file.has_value(), c.ok) << c.text;
    EXPECT_EQ(folder.has_value(), c.ok) << c.text;
    if (c.ok && file && folder) {
      EXPECT_EQ(file->bytes(), counting());
      EXPECT_EQ(folder->bytes(), file->bytes());
    }
  }
}

TEST(Ids, GeneratedIdsRoundTripAndDiffer) {
  std::unordered_set<FolderId> seen;
  for (int i = 0; i < 32; ++i) {
    auto id = FolderId::generate();
    ASSERT_TRUE(id);
    // Inserting goes through the std::hash specialisation and equality; second is false if the id
    // was already there.
    EXPECT_TRUE(seen.insert(*id).second);
    auto back = FolderId::from_hex(id->to_hex());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *id);
  }
}

TEST(Ids, FromBytesChecksLength) {
  std::vector<uint8_t> v(15);
  // The span argument selects the overload that can fail; the array overload has its length fixed
  // by type.
  EXPECT_FALSE(FileId::from_bytes(std::span<const uint8_t>(v)));
  v.resize(16);
  EXPECT_TRUE(FileId::from_bytes(std::span<const uint8_t>(v)));
}

}  // namespace
}  // namespace dovecask::core
