// Base32 without padding on one core: the RFC 4648 alphabet and z-base-32. Decoding is strict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base::base32 {

enum class Alphabet {
  Rfc4648,  // "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", upper case only
  ZBase32,  // "ybndrfg8ejkmcpqxot1uwisza345h769", lower case only
};

enum class Base32ErrorKind {
  InvalidSymbol,  // a character outside the alphabet (case counts)
  InvalidLength,  // a count that leaves 1, 3 or 6 characters after the last full group of 8
  TrailingBits,   // the unused low bits of the last character are not zero
};
std::string_view describe(Base32ErrorKind kind);

// The fault and where it is: the offending character's index, or the text length for InvalidLength.
struct Base32Error : Error<Base32ErrorKind> {
  Base32Error(Base32ErrorKind kind, size_t position);
  size_t position;
  using enum Base32ErrorKind;
};

// Five bits per character, most significant bit of the first byte first; no padding.
std::string encode(std::span<const uint8_t> bytes, Alphabet alphabet);
// The length of encode's result for n bytes.
constexpr size_t encoded_size(size_t n) { return (n * 8 + 4) / 5; }

// Checks symbols first (the first bad one is reported), then the length, then the trailing bits.
std::expected<std::vector<uint8_t>, Base32Error> decode(std::string_view text, Alphabet alphabet);

}  // namespace base::base32
