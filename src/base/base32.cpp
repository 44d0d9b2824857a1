// Base32 without padding (RFC 4648 and z-base-32 alphabets).
#include "base/base32.hpp"

#include <array>
#include <string>

namespace base::base32 {
namespace {

// Both directions stream bits through a small accumulator: encode shifts in bytes and takes five
// bits at a time from the top, decode shifts in five-bit symbol values and takes whole bytes. The
// alphabet strings map value to character, and the tables built from them at compile time map
// back. decode checks every symbol and the length before it allocates, so its main loop needs no
// error path; only the leftover bits are judged afterwards.
constexpr std::string_view kRfc4648 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kZBase32 = "ybndrfg8ejkmcpqxot1uwisza345h769";

constexpr std::string_view symbols(Alphabet a) { return a == Alphabet::Rfc4648 ? kRfc4648 : kZBase32; }

// Symbol value by character, 0xff for characters outside the alphabet.
constexpr std::array<uint8_t, 256> make_table(std::string_view alphabet) {
  std::array<uint8_t, 256> t{};
  // 0xff cannot clash with a real entry, since symbol values end at 31.
  for (auto& v : t) v = 0xff;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kRfc4648Table = make_table(kRfc4648);
constexpr auto kZBase32Table = make_table(kZBase32);

}  // namespace

std::string_view describe(Base32ErrorKind kind) {
  switch (kind) {
    case Base32ErrorKind::InvalidSymbol: return "invalid symbol";
    case Base32ErrorKind::InvalidLength: return "invalid length";
    case Base32ErrorKind::TrailingBits: return "non-zero trailing bits";
  }
  return "invalid base32";
}

Base32Error::Base32Error(Base32ErrorKind kind, size_t pos)
    : Error(kind, std::string(describe(kind)) + " at " + std::to_string(pos)), position(pos) {}

std::string encode(std::span<const uint8_t> bytes, Alphabet alphabet) {
  const std::string_view sym = symbols(alphabet);
  std::string out;
  out.reserve(encoded_size(bytes.size()));
  uint32_t acc = 0;  // holds fewer than 13 pending bits
  int bits = 0;
  for (uint8_t b : bytes) {
    // Bits already written are not cleared: they drift out of the top of acc, and the & 31 below
    // hides them.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(sym[(acc >> bits) & 31]);
    }
  }
  // Pads the last group with zero bits on the right. The byte 0x66 gives 01100 (M), then the
  // remaining 110 becomes 11000 (Y).
  if (bits > 0) out.push_back(sym[(acc << (5 - bits)) & 31]);
  return out;
}

std::expected<std::vector<uint8_t>, Base32Error> decode(std::string_view text, Alphabet alphabet) {
  const auto& table = alphabet == Alphabet::Rfc4648 ? kRfc4648Table : kZBase32Table;
  for (size_t i = 0; i < text.size(); ++i)
    if (table[static_cast<uint8_t>(text[i])] == 0xff) return std::unexpected(Base32Error(Base32Error::InvalidSymbol, i));
  // Tails of 1, 3 and 6 symbols hold 5, 15 and 30 bits, so the last symbol would complete no byte.
  const size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::unexpected(Base32Error(Base32Error::InvalidLength, text.size()));

  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;  // holds fewer than 13 pending bits
  int bits = 0;
  for (char c : text) {
    acc = (acc << 5) | table[static_cast<uint8_t>(c)];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    // Dropping the used bits is what lets the final test see only the unused ones.
    acc &= (1u << bits) - 1;
  }
  // What is left are the unused low bits of the last character.
  if (acc != 0) return std::unexpected(Base32Error(Base32Error::TrailingBits, text.size() - 1));
  return out;
}

}  // namespace base::base32
