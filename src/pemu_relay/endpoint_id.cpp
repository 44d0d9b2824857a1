// Parsing of endpoint ids.
#include "pemu_relay/endpoint_id.hpp"

#include "pemu_base/key.hpp"

namespace pemu::relay {

std::string_view describe(KeyParsingErrorKind kind) {
  switch (kind) {
    case KeyParsingErrorKind::InvalidLength: return "invalid length";
    case KeyParsingErrorKind::InvalidKey: return "data is not a valid public key";
  }
  return "invalid key";
}

std::expected<EndpointIdBytes, KeyParsingError> parse_endpoint_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::unexpected(KeyParsingError::InvalidLength);
  // The endpoint key's own check: the bytes decode to a curve point (small-order points included; verification
  // is where they are refused).
  auto key = pemu_base::PublicKey::from_bytes(bytes.first<32>());
  if (!key) return std::unexpected(KeyParsingError::InvalidKey);
  return key->as_bytes();
}

}  // namespace pemu::relay
