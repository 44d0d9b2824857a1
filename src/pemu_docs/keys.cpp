// Parsing of author and namespace public keys from hex.
#include "pemu_docs/keys.hpp"

namespace pemu::docs {

// Turns 64 hex digits into a checked public key and names the reason when that fails. The checks
// run from cheapest to dearest, and the first that fails decides the error: parity, length,
// digits, then the key itself.
std::string_view describe(KeyTextErrorKind kind) {
  switch (kind) {
    case KeyTextErrorKind::OddLength: return "odd number of digits";
    case KeyTextErrorKind::InvalidLength: return "invalid string length";
    case KeyTextErrorKind::InvalidCharacter: return "invalid character";
    case KeyTextErrorKind::InvalidKey: return "data is not a valid public key";
  }
  return "invalid key";
}

std::expected<pemu_base::PublicKey, KeyTextError> parse_public_key_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(KeyTextError::OddLength);
  if (text.size() != 64) return std::unexpected(KeyTextError::InvalidLength);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Every digit is checked before the conversion below, whose outcome is not looked at.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      // Bytes from 0x80 up fail this test whether char is signed or not, so the message calls them
      // "byte" and does not print them raw.
      const bool printable = c >= 0x20 && c < 0x7f;
      KeyTextError e(KeyTextError::InvalidCharacter,
                     "invalid character " + (printable ? "'" + std::string(1, c) + "'" : std::string("byte")) +
                         " at position " + std::to_string(i));
      e.character = c;
      e.position = i;
      return std::unexpected(e);
    }
  }
  std::array<uint8_t, 32> bytes;
  base::from_hex_into(text, bytes, base::HexCase::Any);
  auto key = pemu_base::PublicKey::from_bytes(bytes);
  if (!key) return std::unexpected(KeyTextError::InvalidKey);
  return *key;
}

}  // namespace pemu::docs
