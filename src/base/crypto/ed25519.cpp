// Ed25519 over libsodium (whose verification refuses non-canonical S, small-order and non-canonical points).
#include "base/crypto/ed25519.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "base/crypto/sodium.hpp"

namespace base::crypto::ed25519 {

namespace {

// Keys found valid lately. The check multiplies the point by the group order (about 45 us), and the same few keys
// come back on every connection to a peer: the dialler's expected key and each side's view of the other. Only
// valid keys are kept, whole, so that no answer depends on what was checked before; a key pushed out of its slot
// is checked again.
class ValidKeys {
 public:
  bool contains(std::span<const uint8_t, 32> key) {
    const Slot& s = slots_[slot_of(key)];
    std::lock_guard g(mu_);
    return s.used && std::memcmp(s.key.data(), key.data(), 32) == 0;
  }
  void add(std::span<const uint8_t, 32> key) {
    Slot& s = slots_[slot_of(key)];
    std::lock_guard g(mu_);
    std::memcpy(s.key.data(), key.data(), 32);
    s.used = true;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Slot {
    std::array<uint8_t, 32> key{};
    bool used = false;
  };
  // Honest keys are uniform; one that crowds another out costs that key a check, nothing more.
  static size_t slot_of(std::span<const uint8_t, 32> key) { return key[0] % kSlots; }

  std::mutex mu_;
  std::array<Slot, kSlots> slots_{};
};

// Nothing to destroy at exit, so that a check made while the process ends finds the table intact.
static_assert(std::is_trivially_destructible_v<ValidKeys>);

ValidKeys& valid_keys() {
  static ValidKeys keys;
  return keys;
}

}  // namespace

// None of these draws random bytes, so they are correct whether or not libsodium could start.

SigningKey SigningKey::from_seed(std::span<const uint8_t, 32> seed) {
  (void)ensure_sodium();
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
  (void)ensure_sodium();
  if (!is_valid_public_key(key)) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool is_valid_public_key(std::span<const uint8_t, 32> key) {
  (void)ensure_sodium();
  if (valid_keys().contains(key)) return true;
  // crypto_core_ed25519_is_valid_point refuses non-canonical encodings, small-order points and points outside
  // the main subgroup.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return false;
  valid_keys().add(key);
  return true;
}

bool decodes_to_point(std::span<const uint8_t, 32> bytes) {
  (void)ensure_sodium();
  // y >= p = 2^255 - 19: the low 255 bits are 0x7fff...ffed or above.
  bool y_at_least_p = (bytes[31] & 0x7f) == 0x7f && bytes[0] >= 0xed;
  for (size_t i = 1; i < 31 && y_at_least_p; ++i) y_at_least_p = bytes[i] == 0xff;
  if (y_at_least_p) return false;
  // x = 0 exactly when y = 1 or y = p - 1; its sign bit must then be clear.
  if (bytes[31] & 0x80) {
    std::array<uint8_t, 32> y;
    std::memcpy(y.data(), bytes.data(), 32);
    y[31] &= 0x7f;
    std::array<uint8_t, 32> one{1}, p_minus_1;
    p_minus_1.fill(0xff);
    p_minus_1[0] = 0xec;
    p_minus_1[31] = 0x7f;
    if (y == one || y == p_minus_1) return false;
  }
  // libsodium's point addition decodes both operands (lenient only in the two cases refused above) and fails
  // when no x satisfies the curve equation; it refuses no point for its order.
  std::array<uint8_t, 32> sum;
  return crypto_core_ed25519_add(sum.data(), bytes.data(), bytes.data()) == 0;
}

}  // namespace base::crypto::ed25519
