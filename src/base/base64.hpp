// Base64 (RFC 4648) in the standard and the URL-safe alphabet, with or without padding; strict decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class Base64Alphabet { Standard, Url };
enum class Base64Padding { With, Without };

std::string to_base64(std::span<const uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                      Base64Padding padding = Base64Padding::With);

// Strict: only the alphabet's symbols, padding exactly as asked, no set bits after the last whole byte.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                Base64Padding padding = Base64Padding::With);

}  // namespace base
