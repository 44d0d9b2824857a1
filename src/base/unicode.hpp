// Unicode text helpers over UTF-8: White_Space trimming, word splitting and cutting to a number of scalar values.
// Bytes that do not form a valid UTF-8 sequence count as one character each, never as white space, and are
// never split.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::unicode {

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// One character of `text` from byte `pos`: its scalar value (U+FFFD for a byte that starts no valid sequence)
// and its length in bytes (1 for such a byte).
struct Decoded {
  char32_t value;
  size_t length;
};
// requires: pos < text.size()
Decoded decode_at(std::string_view text, size_t pos);

// `text` without White_Space at either end.
std::string_view trim(std::string_view text);

// The first `n` characters of `text` (all of it when it has fewer); never cut inside a character.
std::string_view cut_chars(std::string_view text, size_t n);
// The number of characters of `text`.
size_t count_chars(std::string_view text);

// The words of `text`, maximal runs without White_Space, in order:
//   for (WordCursor w(text); auto word = w.next();) ...
class WordCursor {
 public:
  explicit WordCursor(std::string_view text) : text_(text) {}
  // The next word, or an empty view when there is none.
  std::string_view next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace base::unicode
