// Tests of UTF-8 checks and cutting at a character boundary.
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // euro sign
      {"\xf0\x9f\x93\x84", true},      // a four-byte character
      {"\xc3", false},                 // cut short
      {"\xa9", false},                 // lone continuation
      {"\xc0\xaf", false},             // overlong
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.ok) << c.text;
}

TEST(Text, CutAtCharBoundary) {
  struct Case {
    std::string text;
    size_t limit;
    size_t expected;
  };
  const Case cases[] = {
      {std::string(10, 'a'), 10, 10},
      {std::string(11, 'a'), 10, 10},
      {std::string(9, 'a') + "\xc3\xa9", 10, 9},        // a 2-byte character straddles the limit
      {std::string(8, 'a') + "\xe2\x82\xac", 10, 8},    // a 3-byte character starting at limit - 2
      {std::string(8, 'a') + "\xc3\xa9" + "b", 10, 10}, // ends exactly at the boundary
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto cut = cut_at_char_boundary(c.text, c.limit);
    EXPECT_EQ(cut.size(), c.expected) << c.text;
    EXPECT_TRUE(is_valid_utf8(cut));
  }
}

}  // namespace
}  // namespace base
