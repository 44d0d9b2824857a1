// The account's signed statements about devices: certificates that admit a device and revocations that remove it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "dovecask_core/identity.hpp"

namespace dovecask::core {

// The body of a certificate, in serialised field order.
struct DeviceCert {
  uint8_t version = 1;
  AccountPublicKey account;
  DevicePublicKey device;
  std::string device_name;  // UTF-8, at most 128 bytes when issued
  uint64_t issued_at = 0;   // ms since the Unix epoch
  std::optional<uint64_t> expires_at;

  void encode(base::codec::Writer& w) const;
  // Reads the listed fields and ignores what follows; the name must be valid UTF-8.
  static std::expected<DeviceCert, IdentityError> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const DeviceCert&, const DeviceCert&) = default;
};

// A certificate as stored, sent and published: the body exactly as signed, and the account's signature.
struct SignedDeviceCert {
  std::vector<uint8_t> body;
  std::vector<uint8_t> signature;

  // Signature, decoding, version, issuer, then expiry (valid while now < expires_at).
  std::expected<DeviceCert, IdentityError> verify(const AccountPublicKey& account, uint64_t now) const;
  // The certified device as the body names it, without any check of the signature.
  std::expected<DevicePublicKey, IdentityError> claimed_device() const;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<SignedDeviceCert> decode(base::codec::Reader& r);
  std::vector<uint8_t> to_bytes() const;
  static base::codec::Result<SignedDeviceCert> from_bytes(std::span<const uint8_t> bytes);
  friend bool operator==(const SignedDeviceCert&, const SignedDeviceCert&) = default;
};

// The body of a revocation, in serialised field order.
struct DeviceRevocation {
  uint8_t version = 1;
  AccountPublicKey account;
  DevicePublicKey device;
  uint64_t revoked_at = 0;  // ms since the Unix epoch

  void encode(base::codec::Writer& w) const;
  static std::expected<DeviceRevocation, IdentityError> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const DeviceRevocation&, const DeviceRevocation&) = default;
};

// A revocation as stored, sent and published: the body exactly as signed, and the account's signature.
struct SignedDeviceRevocation {
  std::vector<uint8_t> body;
  std::vector<uint8_t> signature;

  // Signature, decoding, version, then issuer.
  std::expected<DeviceRevocation, IdentityError> verify(const AccountPublicKey& account) const;
  // The revoked device as the body names it, without any check of the signature.
  std::expected<DevicePublicKey, IdentityError> claimed_device() const;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<SignedDeviceRevocation> decode(base::codec::Reader& r);
  std::vector<uint8_t> to_bytes() const;
  static base::codec::Result<SignedDeviceRevocation> from_bytes(std::span<const uint8_t> bytes);
  friend bool operator==(const SignedDeviceRevocation&, const SignedDeviceRevocation&) = default;
};

}  // namespace dovecask::core
