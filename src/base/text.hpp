// UTF-8 checks and cutting text at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The longest prefix of at most `limit` bytes that ends at a character boundary: the cut moves back while the
// byte at the cut is a continuation byte.
std::string_view cut_at_char_boundary(std::string_view text, size_t limit);

}  // namespace base
