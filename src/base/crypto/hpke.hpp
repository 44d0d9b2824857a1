// HPKE (RFC 9180) base mode for the suite DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / ChaCha20-Poly1305.
//
// Every secret intermediate (DH outputs, pseudo-random keys, shared secrets, the context's key and exporter
// secret) lives in a zeroing container or is wiped before return, on success and on failure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace base::crypto::hpke {

inline constexpr uint16_t kKemId = 0x0020;   // DHKEM(X25519, HKDF-SHA256)
inline constexpr uint16_t kKdfId = 0x0001;   // HKDF-SHA256
inline constexpr uint16_t kAeadId = 0x0003;  // ChaCha20-Poly1305
inline constexpr size_t kPublicKeyBytes = 32;  // Npk = Nenc
inline constexpr size_t kSecretKeyBytes = 32;  // Nsk
inline constexpr size_t kSharedSecretBytes = 32;
inline constexpr size_t kKeyBytes = 32;    // Nk
inline constexpr size_t kNonceBytes = 12;  // Nn
inline constexpr size_t kTagBytes = 16;    // Nt

enum class HpkeErrorKind { Random, DeriveKeyPair, InvalidPublicKey, Dh, Seal, Open, MessageLimit, ExportLength };
std::string_view describe(HpkeErrorKind kind);
struct HpkeError : Error<HpkeErrorKind> {
  using Error::Error;
  using enum HpkeErrorKind;
};

using PublicKey = std::array<uint8_t, kPublicKeyBytes>;

struct KeyPair {
  SecretArray<kSecretKeyBytes> secret;
  PublicKey public_key{};
};

// The suite ids that the labelled HKDF steps are bound to: the KEM's ("KEM" || kem_id) and the whole
// suite's ("HPKE" || kem_id || kdf_id || aead_id).
std::span<const uint8_t> kem_suite_id();
std::span<const uint8_t> hpke_suite_id();

// LabeledExtract and LabeledExpand (RFC 9180 section 4).
SecretArray<32> labeled_extract(std::span<const uint8_t> suite_id, std::span<const uint8_t> salt,
                                std::string_view label, std::span<const uint8_t> ikm);
std::expected<void, HpkeError> labeled_expand(std::span<const uint8_t> suite_id, std::span<const uint8_t> prk,
                                              std::string_view label, std::span<const uint8_t> info,
                                              std::span<uint8_t> out);

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256) (RFC 9180 section 7.1.3).
std::expected<KeyPair, HpkeError> derive_key_pair(std::span<const uint8_t> ikm);
// A key pair from 32 bytes of the random source.
std::expected<KeyPair, HpkeError> generate_key_pair();
// The public key of a private key.
std::expected<PublicKey, HpkeError> public_key_of(std::span<const uint8_t, kSecretKeyBytes> secret);

struct Encapsulation {
  PublicKey enc{};
  SecretArray<kSharedSecretBytes> shared_secret;
};

// Encap with a fresh ephemeral key, or with the ephemeral key pair derived from ikm_e (for known answers).
std::expected<Encapsulation, HpkeError> encap(const PublicKey& recipient);
std::expected<Encapsulation, HpkeError> encap_derand(const PublicKey& recipient, std::span<const uint8_t> ikm_e);
std::expected<SecretArray<kSharedSecretBytes>, HpkeError> decap(const PublicKey& enc, const KeyPair& recipient);

// An encryption context after the base-mode key schedule. Not shareable between threads.
class Context {
 public:
  // KeySchedule(mode_base, shared_secret, info, "", "").
  static std::expected<Context, HpkeError> base(std::span<const uint8_t, kSharedSecretBytes> shared_secret,
                                                std::span<const uint8_t> info);

  // Seals under the next nonce; the result is the ciphertext followed by the 16-byte tag.
  std::expected<std::vector<uint8_t>, HpkeError> seal(std::span<const uint8_t> aad,
                                                      std::span<const uint8_t> plaintext);
  // Opens under the next nonce; the sequence number advances only on success.
  std::expected<SecretVec, HpkeError> open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);
  // Secret export (RFC 9180 section 5.3), at most 255 * 32 bytes.
  std::expected<SecretVec, HpkeError> export_secret(std::span<const uint8_t> exporter_context, size_t length) const;

  std::span<const uint8_t, kKeyBytes> key() const { return key_.bytes(); }
  const std::array<uint8_t, kNonceBytes>& base_nonce() const { return base_nonce_; }
  std::span<const uint8_t, 32> exporter_secret() const { return exporter_secret_.bytes(); }
  uint64_t sequence() const { return seq_; }

 private:
  Context() = default;
  std::array<uint8_t, kNonceBytes> nonce() const;

  SecretArray<kKeyBytes> key_;
  std::array<uint8_t, kNonceBytes> base_nonce_{};
  SecretArray<32> exporter_secret_;
  uint64_t seq_ = 0;
};

struct Sealed {
  PublicKey enc{};
  std::vector<uint8_t> ciphertext;
};

// SetupBaseS then one Seal, and SetupBaseR then one Open.
std::expected<Sealed, HpkeError> seal(const PublicKey& recipient, std::span<const uint8_t> info,
                                      std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
std::expected<SecretVec, HpkeError> open(const KeyPair& recipient, const PublicKey& enc,
                                         std::span<const uint8_t> info, std::span<const uint8_t> aad,
                                         std::span<const uint8_t> ciphertext);

}  // namespace base::crypto::hpke
