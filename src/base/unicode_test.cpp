// White_Space trimming, word splitting and cutting by characters.
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::unicode {
namespace {

// Checks the white space set exhaustively, then trimming, word splitting and character counts on
// small tables that mix valid text with broken UTF-8. The helper gathers words until the first
// empty one, which works because a word found by the cursor has at least one byte.
std::vector<std::string> all_words(std::string_view text) {
  std::vector<std::string> out;
  WordCursor w(text);
  for (auto word = w.next(); !word.empty(); word = w.next()) out.emplace_back(word);
  return out;
}

TEST(UnicodeTest, WhiteSpaceIsExactlyTheListedSet) {
  const std::vector<char32_t> listed = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                        0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                        0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  size_t count = 0;
  // Each hit must be in the list, and the number of hits must equal its 25 distinct entries;
  // together these show that the two sets are the same.
  for (char32_t c = 0; c < 0x110000; ++c)
    if (is_white_space(c)) {
      ++count;
      EXPECT_NE(std::find(listed.begin(), listed.end(), c), listed.end()) << std::hex << uint32_t(c);
    }
  EXPECT_EQ(count, listed.size());
  // Near misses that other definitions of white space include.
  for (char32_t c : {0x1C, 0x1D, 0x1E, 0x1F, 0x180E, 0x200B, 0xFEFF}) EXPECT_FALSE(is_white_space(c));
}

TEST(UnicodeTest, TrimTable) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00a0x\u2029\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\xff \xff", "\xff \xff"},          // invalid bytes are characters, not space
      {"  \xc3", "\xc3"},
  };
  for (const auto& r : rows) EXPECT_EQ(trim(r.in), r.out) << r.in;
}

TEST(UnicodeTest, WordsTable) {
  EXPECT_EQ(all_words(""), std::vector<std::string>{});
  EXPECT_EQ(all_words(" \u3000 "), std::vector<std::string>{});
  EXPECT_EQ(all_words("one  two\tthree\r\nfour"), (std::vector<std::string>{"one", "two", "three", "four"}));
  // U+00A0 and U+2003 separate words, while U+200B stays inside one.
  EXPECT_EQ(all_words("a\u00a0b\u2003c\u200bd"), (std::vector<std::string>{"a", "b", "c\u200bd"}));
  // The unfinished sequence decodes as two one-byte characters, neither of them white space, so
  // both bytes stay together as a word.
  EXPECT_EQ(all_words("Gr\u00fc\u00dfe \xe2\x82"), (std::vector<std::string>{"Gr\u00fc\u00dfe", "\xe2\x82"}));
}

TEST(UnicodeTest, CutAndCountByCharacters) {
  const std::string mixed = "a\u00e9\u20ac\U0001F600b";  // 1, 2, 3, 4 and 1 bytes
  // Eleven bytes, five characters.
  EXPECT_EQ(count_chars(mixed), 5u);
  EXPECT_EQ(cut_chars(mixed, 0), "");
  EXPECT_EQ(cut_chars(mixed, 2), "a\u00e9");
  EXPECT_EQ(cut_chars(mixed, 4), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(cut_chars(mixed, 99), mixed);
  // A truncated sequence counts as one character per byte.
  EXPECT_EQ(count_chars("\xf0\x9f\x98"), 3u);
  // The lead byte lacks a valid fourth byte, so it counts alone and the cut may fall right after
  // 9F.
  EXPECT_EQ(cut_chars("\xf0\x9f\x98x", 2), "\xf0\x9f");
}

}  // namespace
}  // namespace base::unicode
