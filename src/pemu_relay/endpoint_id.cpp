// Parsing of endpoint ids.
#include "pemu_relay/endpoint_id.hpp"

#include <algorithm>

#include "base/crypto/ed25519.hpp"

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
  if (!base::crypto::ed25519::is_valid_public_key(bytes.first<32>()))
    return std::unexpected(KeyParsingError::InvalidKey);
  EndpointIdBytes id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace pemu::relay
