// Link secrets, and the pairing bundle sealed with HPKE to the one-time key pair of a joining device.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "dovecask_core/device_cert.hpp"
#include "dovecask_core/identity.hpp"
#include "dovecask_core/keys.hpp"

namespace dovecask::core {

enum class SealErrorKind { Random, Key, Identity, SealFailed, OpenFailed, Malformed };
std::string_view describe(SealErrorKind kind);
// Random carries the random source's error; Key and Identity their errors, shown unchanged.
struct SealError : base::Error<SealErrorKind> {
  using Error::Error;
  using enum SealErrorKind;
};

inline constexpr std::string_view kHpkeInfoDeviceLink = "dovecask/v1/hpke/device-link";

// What a member device holds instead of the root key: the account's public key and the two keys that open the
// vault's records. The keys are zeroed when released.
struct LinkSecrets {
  static constexpr size_t kBytes = 97;
  static constexpr uint8_t kFormat = 1;

  AccountPublicKey account;
  FolderRootKey folder_root;
  MetaKey meta;

  static std::expected<LinkSecrets, SealError> from_account(const AccountRootKey& root);
  // Format byte 1, account, folder root key, meta key.
  base::SecretArray<kBytes> to_bytes() const;
  // Malformed unless exactly 97 bytes with format byte 1.
  static std::expected<LinkSecrets, SealError> from_bytes(std::span<const uint8_t> bytes);
};

// The joining device's one-time X25519 key pair for this pairing; the private key is zeroed when released.
struct KemSecretKey {
  base::SecretArray<32> secret;
  std::array<uint8_t, 32> public_key{};

  static std::expected<KemSecretKey, SealError> generate();
};

// The joining device's request: device key, KEM public key, device name.
struct PairingRequest {
  DevicePublicKey device;
  std::array<uint8_t, 32> kem_public{};
  std::string device_name;

  static PairingRequest make(const DevicePublicKey& device, std::span<const uint8_t, 32> kem_public,
                             std::string_view device_name);
  void encode(base::codec::Writer& w) const;
  std::vector<uint8_t> to_bytes() const;
  static base::codec::Result<PairingRequest> decode(base::codec::Reader& r);
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

// A sealed bundle as sent: the HPKE encapsulated key and the ciphertext with its tag.
struct SealedKey {
  std::array<uint8_t, 32> enc{};
  std::vector<uint8_t> ciphertext;

  // The 32 enc bytes raw, then the counted ciphertext.
  void encode(base::codec::Writer& w) const;
  std::vector<uint8_t> to_bytes() const;
  static base::codec::Result<SealedKey> decode(base::codec::Reader& r);
  friend bool operator==(const SealedKey&, const SealedKey&) = default;
};

// What the existing device hands to the new one.
struct PairingBundle {
  SignedDeviceCert cert;
  std::vector<SignedDeviceCert> certs;
  std::string ticket;
  LinkSecrets secrets;

  // Seals the bundle to the request's KEM key, bound to the request's device and the context.
  std::expected<SealedKey, SealError> seal_for(const PairingRequest& request, std::span<const uint8_t> context) const;
  // Opens a bundle sealed for this device and context, and verifies its certificate at `now`.
  static std::expected<PairingBundle, SealError> open(const KemSecretKey& kem, const SealedKey& sealed,
                                                      const DevicePublicKey& own_device,
                                                      std::span<const uint8_t> context, uint64_t now);
};

// Single-shot HPKE base-mode seal to an X25519 public key.
std::expected<SealedKey, SealError> seal(std::span<const uint8_t, 32> recipient, std::span<const uint8_t> info,
                                         std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext);

// 32 as 4 bytes big-endian, the device key, the context length as 4 bytes big-endian, the context.
std::vector<uint8_t> bundle_associated_data(const DevicePublicKey& device, std::span<const uint8_t> context);

}  // namespace dovecask::core
