// Ed25519 point checks that libsodium's public interface does not offer as such: decoding per RFC 8032 5.1.3
// and the strict verification equation.
#pragma once

#include <cstdint>
#include <span>

namespace pemu_base::ed25519 {

// Whether 32 bytes decode to a curve point per RFC 8032 5.1.3: y below p, x^2 = (y^2 - 1) / (d y^2 + 1) has a
// root, and not x = 0 with the sign bit set. Points of small order and of mixed order decode.
bool decodes_to_point(std::span<const uint8_t, 32> bytes);
// The same answer through libsodium's point decoding (two decodings per call): the cross-check for tests.
bool decodes_to_point_by_library(std::span<const uint8_t, 32> bytes);

// Whether the 32 bytes of s are a little-endian integer below the group order l.
bool scalar_is_canonical(std::span<const uint8_t, 32> s);

// Strict verification with a key that decodes (checked by the caller): s < l, R decodes, neither R nor A is of
// small order, and the encoding of [s]B - [k]A equals R byte for byte, k = SHA-512(R || A || message) mod l.
bool verify(std::span<const uint8_t, 32> key, std::span<const uint8_t> message, std::span<const uint8_t, 64> sig);

}  // namespace pemu_base::ed25519
