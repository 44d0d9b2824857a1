// Endpoint ids as the relay protocol carries them: the 32 bytes of an Ed25519 public key that passed the
// endpoint key's check, and that check.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "pemu_base/key.hpp"

namespace pemu::relay {

using EndpointIdBytes = std::array<std::uint8_t, 32>;
using pemu_base::KeyParsingError;
using pemu_base::KeyParsingErrorKind;

// The endpoint key's own check (pemu_base::PublicKey::try_from): 32 bytes that decode to a curve point; any
// other length, or no point, is InvalidKeyData ("data is not a valid public key").
std::expected<EndpointIdBytes, KeyParsingError> parse_endpoint_id(std::span<const std::uint8_t> bytes);

}  // namespace pemu::relay
