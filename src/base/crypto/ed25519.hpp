// Ed25519 keys, signatures and strict verification.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/secret.hpp"

namespace base::crypto::ed25519 {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using Seed = SecretArray<32>;

// A signing key: the 32-byte seed with its expanded form. Zeroed when released.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const uint8_t, 32> seed);
  const PublicKey& public_key() const { return public_; }
  std::span<const uint8_t, 32> seed() const { return std::span<const uint8_t, 32>(expanded_.data(), 32); }
  Signature sign(std::span<const uint8_t> message) const;

 private:
  SecretArray<64> expanded_;
  PublicKey public_{};
};

// Strict verification: the signature's S must be canonical (below the group order), the public key and R must
// be canonical encodings of points that are not of small order, and the cofactorless equation must hold.
bool verify_strict(const PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t, 64> signature);

// Whether 32 bytes are a canonical encoding of a curve point that is not of small order.
bool is_valid_public_key(std::span<const uint8_t, 32> key);

// Whether 32 bytes decode as a curve point by RFC 8032's rule: y below p, a square root for x, and no sign bit
// on x = 0. Points of small or mixed order decode; is_valid_public_key and verify_strict refuse them.
bool decodes_to_point(std::span<const uint8_t, 32> bytes);

}  // namespace base::crypto::ed25519
