// The device registry.
#include "dovecask_core/registry.hpp"

namespace dovecask::core {

// Keeps one certificate and one revocation per device and answers membership from these two maps.
// Both add methods verify the signed statement against the account before they touch a map, so
// queries need no signature check. The authorisation queries all go through admits, while
// all_certs skips it and lists revoked and expired devices too. Revocations have their own map and
// are not erased, so one takes effect whether it arrives before or after the certificate.
std::expected<DevicePublicKey, IdentityError> DeviceRegistry::add_cert(const SignedDeviceCert& cert, uint64_t now) {
  auto body = cert.verify(account_, now);
  if (!body) return std::unexpected(body.error());
  const DevicePublicKey device = body->device;
  auto it = certs_.find(device);
  if (it == certs_.end()) {
    certs_.emplace(device, Stored{std::move(*body), cert});
    return device;
  }
  // A missing expiry counts as lasting forever: a stored 100 gives way to 200 or to none, but a
  // stored certificate without expiry is not replaced.
  const auto& stored = it->second.cert.expires_at;
  const auto& fresh = body->expires_at;
  // Keep the stored certificate unless the new one lasts strictly longer.
  const bool replace = stored && (!fresh || *fresh > *stored);
  if (replace) it->second = Stored{std::move(*body), cert};
  return device;
}

std::expected<DevicePublicKey, IdentityError> DeviceRegistry::add_revocation(const SignedDeviceRevocation& revocation) {
  auto body = revocation.verify(account_);
  if (!body) return std::unexpected(body.error());
  const DevicePublicKey device = body->device;
  // try_emplace leaves an existing entry as it is, so a repeated revocation still succeeds and
  // returns the device.
  revocations_.try_emplace(device, std::move(*body));
  return device;
}

bool DeviceRegistry::is_revoked(const DevicePublicKey& device) const { return revocations_.contains(device); }

bool DeviceRegistry::admits(const DevicePublicKey& device, const DeviceCert& cert, uint64_t now) const {
  if (is_revoked(device)) return false;
  // The expiry time itself is already too late: with expiry 100, 99 passes and 100 does not.
  return !cert.expires_at || now < *cert.expires_at;
}

bool DeviceRegistry::is_authorized(const DevicePublicKey& device, uint64_t now) const {
  auto it = certs_.find(device);
  return it != certs_.end() && admits(device, it->second.cert, now);
}

std::vector<SignedDeviceCert> DeviceRegistry::authorized_certs(uint64_t now) const {
  std::vector<SignedDeviceCert> out;
  // The result follows the hash map's order, so callers cannot rely on it.
  for (const auto& [device, stored] : certs_)
    if (admits(device, stored.cert, now)) out.push_back(stored.signed_cert);
  return out;
}

std::vector<DevicePublicKey> DeviceRegistry::authorized_devices(uint64_t now) const {
  std::vector<DevicePublicKey> out;
  for (const auto& [device, stored] : certs_)
    if (admits(device, stored.cert, now)) out.push_back(device);
  return out;
}

std::vector<DeviceCert> DeviceRegistry::all_certs() const {
  std::vector<DeviceCert> out;
  out.reserve(certs_.size());
  for (const auto& [device, stored] : certs_) out.push_back(stored.cert);
  return out;
}

}  // namespace dovecask::core
