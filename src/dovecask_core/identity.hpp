// Device and account identity: Ed25519 keys, the labelled signing convention and strict verification.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/error.hpp"
#include "dovecask_core/keys.hpp"

namespace dovecask::core {

inline constexpr std::string_view kLabelDeviceCert = "dovecask/v1/device-cert";
inline constexpr std::string_view kLabelDeviceRevocation = "dovecask/v1/device-revocation";
inline constexpr std::string_view kLabelRecordSignature = "dovecask/v1/record-signature";
inline constexpr size_t kMaxDeviceNameBytes = 128;

enum class IdentityErrorKind {
  Random,
  Key,
  InvalidPublicKey,
  InvalidSignature,
  Encoding,
  UnsupportedVersion,
  WrongIssuer,
  Expired,
  NameTooLong,
};
std::string_view describe(IdentityErrorKind kind);
// Random carries the random source's error, Key a KeyError (shown unchanged), Encoding the serialisation's error.
struct IdentityError : base::Error<IdentityErrorKind> {
  using Error::Error;
  using enum IdentityErrorKind;
  // "unsupported identity record version <n>"
  static IdentityError unsupported_version(uint8_t version);
};

// A 32-byte compressed Ed25519 public key; Tag keeps device and account keys apart as types.
template <class Tag>
class Ed25519PublicKey {
 public:
  static constexpr size_t kSize = 32;
  constexpr Ed25519PublicKey() = default;
  constexpr explicit Ed25519PublicKey(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  static Ed25519PublicKey from_bytes(std::span<const uint8_t, kSize> bytes) {
    std::array<uint8_t, kSize> a;
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return Ed25519PublicKey(a);
  }
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  friend constexpr auto operator<=>(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

struct DevicePublicKeyTag;
struct AccountPublicKeyTag;
using DevicePublicKey = Ed25519PublicKey<DevicePublicKeyTag>;
using AccountPublicKey = Ed25519PublicKey<AccountPublicKeyTag>;

// "DevicePublicKey(" + the first 8 bytes in hex + "…)"; the full key is never printed this way.
std::string debug_string(const DevicePublicKey& key);
std::ostream& operator<<(std::ostream& os, const DevicePublicKey& key);
// The account's identifier: "did:key:z" + base58btc of 0xED 0x01 and the key (always 56 characters).
std::string did_key(const AccountPublicKey& key);

// label || 0x00 || message: the bytes every signature of the vault covers.
std::vector<uint8_t> signing_input(std::span<const uint8_t> label, std::span<const uint8_t> message);
// Strict Ed25519 verification over the signing input: canonical S, canonical points, no small-order R or key,
// cofactorless equation. An undecodable key is InvalidPublicKey; everything else InvalidSignature.
std::expected<void, IdentityError> verify_ed25519(std::span<const uint8_t, 32> key, std::string_view label,
                                                  std::span<const uint8_t> message,
                                                  std::span<const uint8_t> signature);

using SignatureBytes = base::crypto::ed25519::Signature;

// A device's Ed25519 key; the same 32 secret bytes are the device's endpoint identity. Zeroed when released.
class DeviceSigningKey {
 public:
  static DeviceSigningKey from_bytes(std::span<const uint8_t, 32> seed) { return DeviceSigningKey(seed); }
  DevicePublicKey public_key() const { return DevicePublicKey(key_.public_key()); }
  std::span<const uint8_t, 32> seed() const { return key_.seed(); }
  SignatureBytes sign(std::string_view label, std::span<const uint8_t> message) const;

 private:
  explicit DeviceSigningKey(std::span<const uint8_t, 32> seed)
      : key_(base::crypto::ed25519::SigningKey::from_seed(seed)) {}
  base::crypto::ed25519::SigningKey key_;
};

struct SignedDeviceCert;
struct SignedDeviceRevocation;

// The account's Ed25519 key, derived from the account root key ("dovecask/v1/account-sign").
class AccountSigningKey {
 public:
  static std::expected<AccountSigningKey, IdentityError> from_root(const AccountRootKey& root);
  AccountPublicKey public_key() const { return AccountPublicKey(key_.public_key()); }
  SignatureBytes sign(std::string_view label, std::span<const uint8_t> message) const;

  std::expected<SignedDeviceCert, IdentityError> issue_device_cert(const DevicePublicKey& device,
                                                                   std::string_view device_name, uint64_t issued_at,
                                                                   std::optional<uint64_t> expires_at) const;
  std::expected<SignedDeviceRevocation, IdentityError> revoke_device(const DevicePublicKey& device,
                                                                     uint64_t revoked_at) const;

 private:
  explicit AccountSigningKey(std::span<const uint8_t, 32> seed)
      : key_(base::crypto::ed25519::SigningKey::from_seed(seed)) {}
  base::crypto::ed25519::SigningKey key_;
};

namespace detail {
// SipHash-2-4 under a key drawn once per process, so map order and collisions are not predictable.
size_t keyed_hash(std::span<const uint8_t> bytes) noexcept;
}  // namespace detail

}  // namespace dovecask::core

template <class Tag>
struct std::hash<dovecask::core::Ed25519PublicKey<Tag>> {
  size_t operator()(const dovecask::core::Ed25519PublicKey<Tag>& key) const noexcept {
    return dovecask::core::detail::keyed_hash(key.bytes());
  }
};
