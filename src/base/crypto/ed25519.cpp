// Ed25519 over libsodium (whose verification refuses non-canonical S, small-order and non-canonical points).
#include "base/crypto/ed25519.hpp"

#include <sodium.h>

#include <cstring>

#include "base/crypto/sodium.hpp"

namespace base::crypto::ed25519 {

SigningKey SigningKey::from_seed(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey k;
  crypto_sign_seed_keypair(k.public_.data(), k.expanded_.data(), seed.data());
  return k;
}

Signature SigningKey::sign(std::span<const uint8_t> message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

bool verify_strict(const PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t, 64> signature) {
  ensure_sodium();
  if (!is_valid_public_key(key)) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool is_valid_public_key(std::span<const uint8_t, 32> key) {
  ensure_sodium();
  // crypto_core_ed25519_is_valid_point refuses non-canonical encodings, small-order points and points outside
  // the main subgroup.
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace base::crypto::ed25519
