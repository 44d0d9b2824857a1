// Device certificates and revocations: encoding, issuing and verification.
#include "dovecask_core/device_cert.hpp"

#include "base/text.hpp"

namespace dovecask::core {
namespace {

using base::codec::Reader;
using base::codec::Writer;

// Turns device certificates and revocations into signed bytes and checks them on the way back.
// Issuing encodes a body with the account's own public key, signs those bytes under a label for
// that kind of statement, and keeps body and signature together. Verifying checks the signature
// over the stored body first and then decodes it and tests its fields. The body is not encoded
// again on the way, so bytes a decoder ignores still count for the signature. Read errors inside a
// body become IdentityError::Encoding, while those of the outer pair stay codec errors.
IdentityError encoding(base::AnyError cause) { return IdentityError(IdentityError::Encoding, std::move(cause)); }

template <class T>
std::expected<T, IdentityError> read_or_encoding(base::codec::Result<T> r) {
  if (!r) return std::unexpected(encoding(r.error()));
  return std::move(*r);
}

// The fields common to both bodies: version, account, device.
struct Head {
  uint8_t version;
  AccountPublicKey account;
  DevicePublicKey device;
};

// Reads 1 + 32 + 32 bytes in the order both encode methods write them, so a change there must be
// made here too. The version is returned unjudged; the verify methods decide whether they accept
// it.
std::expected<Head, IdentityError> read_head(Reader& r) {
  auto version = read_or_encoding(r.byte());
  if (!version) return std::unexpected(version.error());
  auto account = read_or_encoding(r.array<32>());
  if (!account) return std::unexpected(account.error());
  auto device = read_or_encoding(r.array<32>());
  if (!device) return std::unexpected(device.error());
  return Head{*version, AccountPublicKey(*account), DevicePublicKey(*device)};
}

void encode_signed(Writer& w, const std::vector<uint8_t>& body, const std::vector<uint8_t>& signature) {
  w.bytes(body);
  w.bytes(signature);
}

// Stops right after the signature and leaves the reader there, so a signed statement can stand
// inside a longer message. The signature is not checked here.
template <class Signed>
base::codec::Result<Signed> decode_signed(Reader& r) {
  auto body = r.bytes();
  if (!body) return std::unexpected(body.error());
  auto sig = r.bytes();
  if (!sig) return std::unexpected(sig.error());
  return Signed{{body->begin(), body->end()}, {sig->begin(), sig->end()}};
}

// For input that holds one statement and nothing else: finish turns leftover bytes into an error.
template <class Signed>
base::codec::Result<Signed> signed_from_bytes(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto s = decode_signed<Signed>(r);
  if (!s) return s;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return s;
}

}  // namespace

// The field order is the signed format, so moving a field changes what gets signed and what decode
// reads. Keys are written raw because the reader knows they are 32 bytes long.
void DeviceCert::encode(Writer& w) const {
  w.byte(version);
  w.raw(account.bytes());
  w.raw(device.bytes());
  w.str(device_name);
  w.varint(issued_at);
  // The flag comes first so that decode knows whether an expiry follows; without one, the body
  // ends here.
  w.boolean(expires_at.has_value());
  if (expires_at) w.varint(*expires_at);
}

std::expected<DeviceCert, IdentityError> DeviceCert::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto head = read_head(r);
  if (!head) return std::unexpected(head.error());
  DeviceCert c;
  c.version = head->version;
  c.account = head->account;
  c.device = head->device;
  auto name = read_or_encoding(r.bytes());
  if (!name) return std::unexpected(name.error());
  c.device_name.assign(name->begin(), name->end());
  if (!base::is_valid_utf8(c.device_name)) return std::unexpected(encoding(base::AnyError("device name is not valid UTF-8")));
  auto issued = read_or_encoding(r.varint());
  if (!issued) return std::unexpected(issued.error());
  c.issued_at = *issued;
  auto has_expiry = read_or_encoding(r.boolean());
  if (!has_expiry) return std::unexpected(has_expiry.error());
  if (*has_expiry) {
    auto expires = read_or_encoding(r.varint());
    if (!expires) return std::unexpected(expires.error());
    c.expires_at = *expires;
  }
  return c;
}

std::expected<DeviceCert, IdentityError> SignedDeviceCert::verify(const AccountPublicKey& account,
                                                                  uint64_t now) const {
  // Runs before decoding, so the steps below work on bytes this account has signed. The label must
  // be the one used in issue_device_cert.
  if (auto v = verify_ed25519(account.bytes(), kLabelDeviceCert, body, signature); !v)
    return std::unexpected(v.error());
  auto cert = DeviceCert::decode(body);
  if (!cert) return cert;
  if (cert->version != 1) return std::unexpected(IdentityError::unsupported_version(cert->version));
  // The body names its issuer itself, and that name must agree with the key that verified the
  // signature.
  if (cert->account != account) return std::unexpected(IdentityError::WrongIssuer);
  // The expiry time is already outside the valid range: with expires_at 1000, a now of 999 passes
  // and 1000 gives Expired. Without an expiry the time is not looked at.
  if (cert->expires_at && now >= *cert->expires_at) return std::unexpected(IdentityError::Expired);
  return cert;
}

// Reads just the leading fields, so it can answer even when the name or the times after them do
// not decode, and whatever the version is. Use verify before relying on the answer.
std::expected<DevicePublicKey, IdentityError> SignedDeviceCert::claimed_device() const {
  Reader r(body);
  auto head = read_head(r);
  if (!head) return std::unexpected(head.error());
  return head->device;
}

void SignedDeviceCert::encode(Writer& w) const { encode_signed(w, body, signature); }
base::codec::Result<SignedDeviceCert> SignedDeviceCert::decode(Reader& r) { return decode_signed<SignedDeviceCert>(r); }
std::vector<uint8_t> SignedDeviceCert::to_bytes() const {
  Writer w;
  encode(w);
  return w.take();
}
base::codec::Result<SignedDeviceCert> SignedDeviceCert::from_bytes(std::span<const uint8_t> bytes) {
  return signed_from_bytes<SignedDeviceCert>(bytes);
}

void DeviceRevocation::encode(Writer& w) const {
  w.byte(version);
  w.raw(account.bytes());
  w.raw(device.bytes());
  w.varint(revoked_at);
}

std::expected<DeviceRevocation, IdentityError> DeviceRevocation::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto head = read_head(r);
  if (!head) return std::unexpected(head.error());
  auto revoked = read_or_encoding(r.varint());
  if (!revoked) return std::unexpected(revoked.error());
  return DeviceRevocation{head->version, head->account, head->device, *revoked};
}

// Takes no time, unlike the certificate check: a revocation has no expiry, and revoked_at is
// handed back for the caller to use.
std::expected<DeviceRevocation, IdentityError> SignedDeviceRevocation::verify(const AccountPublicKey& account) const {
  if (auto v = verify_ed25519(account.bytes(), kLabelDeviceRevocation, body, signature); !v)
    return std::unexpected(v.error());
  auto rev = DeviceRevocation::decode(body);
  if (!rev) return rev;
  if (rev->version != 1) return std::unexpected(IdentityError::unsupported_version(rev->version));
  if (rev->account != account) return std::unexpected(IdentityError::WrongIssuer);
  return rev;
}

std::expected<DevicePublicKey, IdentityError> SignedDeviceRevocation::claimed_device() const {
  Reader r(body);
  auto head = read_head(r);
  if (!head) return std::unexpected(head.error());
  return head->device;
}

void SignedDeviceRevocation::encode(Writer& w) const { encode_signed(w, body, signature); }
base::codec::Result<SignedDeviceRevocation> SignedDeviceRevocation::decode(Reader& r) {
  return decode_signed<SignedDeviceRevocation>(r);
}
std::vector<uint8_t> SignedDeviceRevocation::to_bytes() const {
  Writer w;
  encode(w);
  return w.take();
}
base::codec::Result<SignedDeviceRevocation> SignedDeviceRevocation::from_bytes(std::span<const uint8_t> bytes) {
  return signed_from_bytes<SignedDeviceRevocation>(bytes);
}

std::expected<SignedDeviceCert, IdentityError> AccountSigningKey::issue_device_cert(
    const DevicePublicKey& device, std::string_view device_name, uint64_t issued_at,
    std::optional<uint64_t> expires_at) const {
  // The limit counts bytes, not characters: 64 two-byte letters make 128 and pass, 65 make 130 and
  // are refused.
  if (device_name.size() > kMaxDeviceNameBytes) return std::unexpected(IdentityError::NameTooLong);
  // A name no verifier could decode would make a certificate that admits nobody.
  if (!base::is_valid_utf8(device_name)) return std::unexpected(encoding(base::AnyError("device name is not valid UTF-8")));
  // The issuer comes from the signing key itself, so the issuer test in verify holds for each
  // certificate made here.
  DeviceCert cert{1, public_key(), device, std::string(device_name), issued_at, expires_at};
  Writer w;
  cert.encode(w);
  SignedDeviceCert out;
  // The encoded bytes are stored first and signed from there, so the signature covers exactly what
  // is sent.
  out.body = w.take();
  auto sig = sign(kLabelDeviceCert, out.body);
  out.signature.assign(sig.begin(), sig.end());
  return out;
}

std::expected<SignedDeviceRevocation, IdentityError> AccountSigningKey::revoke_device(const DevicePublicKey& device,
                                                                                      uint64_t revoked_at) const {
  DeviceRevocation rev{1, public_key(), device, revoked_at};
  Writer w;
  rev.encode(w);
  SignedDeviceRevocation out;
  out.body = w.take();
  // Uses the revocation label, which SignedDeviceRevocation::verify has to pass as well for the
  // signature to match.
  auto sig = sign(kLabelDeviceRevocation, out.body);
  out.signature.assign(sig.begin(), sig.end());
  return out;
}

}  // namespace dovecask::core
