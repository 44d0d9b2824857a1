// The device registry: the verified certificates and revocations of one account, answering who is a member.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dovecask_core/device_cert.hpp"

namespace dovecask::core {

// Not synchronised: the owner guards it (the node keeps it behind a read-write lock).
// Invariant: every stored certificate and revocation was verified against `account()` when it was added.
class DeviceRegistry {
 public:
  explicit DeviceRegistry(const AccountPublicKey& account) : account_(account) {}

  const AccountPublicKey& account() const { return account_; }

  // Verifies, then stores the certificate unless the stored one lasts at least as long. Returns the device key
  // whether or not it was stored; on error nothing changes.
  std::expected<DevicePublicKey, IdentityError> add_cert(const SignedDeviceCert& cert, uint64_t now);
  // Verifies, then records the revocation unless one is recorded for the device already (the first one stays).
  std::expected<DevicePublicKey, IdentityError> add_revocation(const SignedDeviceRevocation& revocation);

  bool is_revoked(const DevicePublicKey& device) const;
  // Not revoked, certified, and not expired at `now`. Two lookups, no allocation, no signature check.
  bool is_authorized(const DevicePublicKey& device, uint64_t now) const;
  std::vector<SignedDeviceCert> authorized_certs(uint64_t now) const;
  std::vector<DevicePublicKey> authorized_devices(uint64_t now) const;
  std::vector<DeviceCert> all_certs() const;

 private:
  struct Stored {
    DeviceCert cert;
    SignedDeviceCert signed_cert;
  };
  bool admits(const DevicePublicKey& device, const DeviceCert& cert, uint64_t now) const;

  AccountPublicKey account_;
  std::unordered_map<DevicePublicKey, Stored> certs_;
  std::unordered_map<DevicePublicKey, DeviceRevocation> revocations_;
};

}  // namespace dovecask::core
