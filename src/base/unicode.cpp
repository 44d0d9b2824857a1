// Unicode White_Space trimming, word splitting and cutting by characters.
#include "base/unicode.hpp"

#include <cstdint>

namespace base::unicode {

// Decodes UTF-8 forward one character at a time and builds trimming, cutting, counting and word
// splitting on that step. decode_at consumes at least one byte even on bad input, so the loops
// over it end. The returned views point into the caller's text, which must outlive them;
// WordCursor also keeps its byte position between calls.
bool is_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

Decoded decode_at(std::string_view text, size_t pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint8_t c = s[pos];
  if (c < 0x80) return {c, 1};
  size_t len;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // Given pos < n the subtraction cannot wrap. A sequence cut short takes one byte, so its
  // remaining bytes are decoded again as characters of their own.
  if (n - pos < len) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const uint8_t b = s[pos + k];
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return {0xFFFD, 1};
  return {cp, len};
}

namespace {

// The start of the white space that ends `text` (text.size() when it ends with none). Walks forward, since
// UTF-8 cannot be decoded backwards unambiguously when invalid bytes may be present.
size_t trailing_space_start(std::string_view text) {
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    i += d.length;
    // `end` sits just past the last character that is not white space: for "a b  " it goes 1,
    // stays, then 3, and the final spaces leave it there.
    if (!is_white_space(d.value)) end = i;
  }
  return end;
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const auto d = decode_at(text, start);
    if (!is_white_space(d.value)) break;
    start += d.length;
  }
  // Once the front is gone, text that was all white space is empty and the second step returns an
  // empty view.
  text.remove_prefix(start);
  return text.substr(0, trailing_space_start(text));
}

std::string_view cut_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) {
    const auto c = static_cast<uint8_t>(text[i]);
    // The ASCII shortcut gives the same length as decode_at without the call.
    i += c < 0x80 ? 1 : decode_at(text, i).length;
  }
  return text.substr(0, i);
}

size_t count_chars(std::string_view text) {
  size_t k = 0;
  for (size_t i = 0; i < text.size(); ++k) {
    const auto c = static_cast<uint8_t>(text[i]);
    i += c < 0x80 ? 1 : decode_at(text, i).length;
  }
  return k;
}

std::string_view WordCursor::next() {
  const size_t n = text_.size();
  // Skip white space.
  while (pos_ < n) {
    const auto c = static_cast<uint8_t>(text_[pos_]);
    if (c < 0x80) {
      if (!((c >= 0x09 && c <= 0x0D) || c == 0x20)) break;
      ++pos_;
      continue;
    }
    const auto d = decode_at(text_, pos_);
    if (!is_white_space(d.value)) break;
    pos_ += d.length;
  }
  // At the end of the text `start` equals n, so this call and later ones return an empty view.
  const size_t start = pos_;
  while (pos_ < n) {
    const auto c = static_cast<uint8_t>(text_[pos_]);
    if (c < 0x80) {
      if ((c >= 0x09 && c <= 0x0D) || c == 0x20) break;
      ++pos_;
      continue;
    }
    const auto d = decode_at(text_, pos_);
    if (is_white_space(d.value)) break;
    pos_ += d.length;
  }
  return text_.substr(start, pos_ - start);
}

}  // namespace base::unicode
