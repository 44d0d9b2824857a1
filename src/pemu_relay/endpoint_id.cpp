// Parsing of endpoint ids.
#include "pemu_relay/endpoint_id.hpp"

namespace pemu::relay {

std::expected<EndpointIdBytes, KeyParsingError> parse_endpoint_id(std::span<const std::uint8_t> bytes) {
  // Small-order points are valid values here; verification is where they are refused.
  auto key = pemu_base::PublicKey::try_from(bytes);
  if (!key) return std::unexpected(key.error());
  return key->as_bytes();
}

}  // namespace pemu::relay
