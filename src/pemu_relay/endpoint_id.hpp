// Endpoint ids as the relay protocol carries them: the 32 bytes of an Ed25519 public key, and their parsing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace pemu::relay {

using EndpointIdBytes = std::array<std::uint8_t, 32>;

enum class KeyParsingErrorKind { InvalidLength, InvalidKey };
std::string_view describe(KeyParsingErrorKind kind);
struct KeyParsingError : base::Error<KeyParsingErrorKind> {
  using Error::Error;
  using enum KeyParsingErrorKind;
};

// 32 bytes that decode to an Ed25519 curve point, checked as the endpoint key type checks them. Slices of any
// other length give InvalidLength.
std::expected<EndpointIdBytes, KeyParsingError> parse_endpoint_id(std::span<const std::uint8_t> bytes);

}  // namespace pemu::relay
