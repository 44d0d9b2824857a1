// Device and account keys, the signing convention, strict verification and the account identifier.
#include "dovecask_core/identity.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "base/crypto/sodium.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"

namespace dovecask::core {

// Signs and verifies labelled messages with Ed25519, derives the account key and renders public
// keys as text. Both signers and the verifier build their bytes through signing_input, so a change
// there invalidates existing signatures, and a signature made under one label does not verify
// under another. The account key is derived from the root secret, so the same root gives the same
// account, while a device key comes straight from its seed. The hash for public keys depends on a
// per-process key, so its values must not be stored or sent to another process.
std::string_view describe(IdentityErrorKind kind) {
  switch (kind) {
    case IdentityErrorKind::Random: return "system random number generator unavailable";
    case IdentityErrorKind::Key: return "";  // shows the KeyError unchanged
    case IdentityErrorKind::InvalidPublicKey: return "invalid public key";
    case IdentityErrorKind::InvalidSignature: return "invalid signature";
    case IdentityErrorKind::Encoding: return "identity encoding error";
    case IdentityErrorKind::UnsupportedVersion: return "unsupported identity record version";
    case IdentityErrorKind::WrongIssuer: return "issued by a different account";
    case IdentityErrorKind::Expired: return "device certificate has expired";
    case IdentityErrorKind::NameTooLong: return "device name longer than 128 bytes";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "identity error";
}

IdentityError IdentityError::unsupported_version(uint8_t version) {
  return IdentityError(UnsupportedVersion, "unsupported identity record version " + std::to_string(version));
}

std::string debug_string(const DevicePublicKey& key) {
  return "DevicePublicKey(" + base::to_hex(std::span(key.bytes()).first<8>()) + "\u2026)";
}

std::ostream& operator<<(std::ostream& os, const DevicePublicKey& key) { return os << debug_string(key); }

std::string did_key(const AccountPublicKey& key) {
  std::array<uint8_t, 34> prefixed;
  // 0xed 0x01 is the multicodec varint for an Ed25519 public key, and the "z" in the text is the
  // multibase mark for base58btc. Both are part of the did:key format.
  prefixed[0] = 0xed;
  prefixed[1] = 0x01;
  std::memcpy(prefixed.data() + 2, key.bytes().data(), 32);
  return "did:key:z" + base::to_base58btc(prefixed);
}

// The zero byte keeps label and message apart: without it, label "ab" with message "c" and label
// "a" with message "bc" would give the same bytes. This holds as long as labels contain no zero
// byte.
std::vector<uint8_t> signing_input(std::span<const uint8_t> label, std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  out.reserve(label.size() + 1 + message.size());
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::expected<void, IdentityError> verify_ed25519(std::span<const uint8_t, 32> key, std::string_view label,
                                                  std::span<const uint8_t> message,
                                                  std::span<const uint8_t> signature) {
  // A key that does not decode as a point is not a key. One that decodes but has small order, or a torsion
  // component that no honest key has, fails with the signature checks: verify_strict refuses both.
  if (!base::crypto::ed25519::decodes_to_point(key)) return std::unexpected(IdentityError::InvalidPublicKey);
  // Must come before first<64>(), which needs at least 64 bytes and would silently drop a 65th. A
  // bad key is reported ahead of a bad length because it is tested first.
  if (signature.size() != 64) return std::unexpected(IdentityError::InvalidSignature);
  base::crypto::ed25519::PublicKey pk;
  std::copy(key.begin(), key.end(), pk.begin());
  auto input = signing_input(label_bytes(label), message);
  if (!base::crypto::ed25519::verify_strict(pk, input, signature.first<64>()))
    return std::unexpected(IdentityError::InvalidSignature);
  return {};
}

SignatureBytes DeviceSigningKey::sign(std::string_view label, std::span<const uint8_t> message) const {
  return key_.sign(signing_input(label_bytes(label), message));
}

SignatureBytes AccountSigningKey::sign(std::string_view label, std::span<const uint8_t> message) const {
  return key_.sign(signing_input(label_bytes(label), message));
}

std::expected<AccountSigningKey, IdentityError> AccountSigningKey::from_root(const AccountRootKey& root) {
  auto seed = root.secret().derive(kLabelAccountSign);  // zeroed when released
  if (!seed) return std::unexpected(IdentityError(IdentityError::Key, seed.error()));
  return AccountSigningKey(seed->bytes());
}

std::expected<AccountSigningKey, IdentityError> AccountRootKey::signing_key() const {
  return AccountSigningKey::from_root(*this);
}

namespace detail {

size_t keyed_hash(std::span<const uint8_t> bytes) noexcept {
  // The static is initialised once, on the first call, even when threads race for it. Later calls
  // reuse the key, so equal inputs hash alike for the life of the process.
  static const std::array<uint8_t, crypto_shorthash_KEYBYTES> key = [] {
    (void)base::crypto::ensure_sodium();  // shorthash draws no random bytes
    std::array<uint8_t, crypto_shorthash_KEYBYTES> k{};
    if (!base::random::fill(k)) {
      // Without the random source the maps stay correct, only their order becomes predictable.
      uint64_t fallback = reinterpret_cast<uintptr_t>(&k) ^ 0x9e3779b97f4a7c15ull;
      std::memcpy(k.data(), &fallback, sizeof fallback);
    }
    return k;
  }();
  // crypto_shorthash writes exactly 8 bytes, the size of this variable.
  uint64_t out;
  crypto_shorthash(reinterpret_cast<uint8_t*>(&out), bytes.data(), bytes.size(), key.data());
  return static_cast<size_t>(out);
}

}  // namespace detail

}  // namespace dovecask::core
