// Endpoint keys and signatures.
#include "pemu_base/key.hpp"

#include <sodium.h>

#include "base/base32.hpp"
#include "base/crypto/sodium.hpp"
#include "base/encoding.hpp"
#include "pemu_base/ed25519_point.hpp"

namespace pemu_base {

std::string_view KeyParsingError::message() const {
  switch (kind_) {
    case KeyParsingErrorKind::FailedToDecodeBase32: return "failed to decode base32 string";
    case KeyParsingErrorKind::InvalidKeyData: return "data is not a valid public key";
  }
  // Reached only when kind_ holds neither enumerator.
  return "invalid key";
}

std::string KeyParsingError::debug_alt() const {
  const char* name = kind_ == KeyParsingErrorKind::FailedToDecodeBase32 ? "FailedToDecodeBase32" : "InvalidKeyData";
  return std::string(name) + " { meta: " + meta.debug() + " }";
}

PublicKeyShort::PublicKeyShort(std::span<const uint8_t, 5> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  // The high four bits come first, so the byte 0xd7 becomes 'd' then '7'. Five bytes fill all ten
  // characters and no terminator is stored; view() takes its length from the array.
  for (size_t i = 0; i < 5; ++i) {
    text_[2 * i] = kDigits[bytes[i] >> 4];
    text_[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

std::expected<Signature, SignatureError> Signature::try_from(std::span<const uint8_t> bytes, Meta meta) {
  // This check must come before the copy, which writes as many bytes as it is given into a 64-byte
  // array.
  if (bytes.size() != kSize) return std::unexpected(SignatureError(meta));
  std::array<uint8_t, kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return Signature(a);
}

std::expected<PublicKey, KeyParsingError> PublicKey::from_bytes(std::span<const uint8_t, kSize> bytes, Meta meta) {
  // Keeps the class invariant for bytes from outside: try_from, and through it from_z32 and
  // decode, end up here.
  if (!ed25519::decodes_to_point(bytes)) return std::unexpected(KeyParsingError(KeyParsingErrorKind::InvalidKeyData, meta));
  std::array<uint8_t, kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return PublicKey(a);
}

std::expected<PublicKey, KeyParsingError> PublicKey::try_from(std::span<const uint8_t> bytes, Meta meta) {
  // first<kSize>() requires at least 32 bytes, so the length has to be settled before it is
  // called.
  if (bytes.size() != kSize) return std::unexpected(KeyParsingError(KeyParsingErrorKind::InvalidKeyData, meta));
  return from_bytes(bytes.first<kSize>(), meta);
}

std::expected<PublicKey, KeyParsingError> PublicKey::from_z32(std::string_view text, Meta meta) {
  // A 32-byte key takes 52 characters. Text that decodes to another length gets past this step and
  // is refused by try_from as InvalidKeyData: 26 characters, for example, give 16 bytes.
  auto bytes = base::base32::decode(text, base::base32::Alphabet::ZBase32);
  if (!bytes) return std::unexpected(KeyParsingError(KeyParsingErrorKind::FailedToDecodeBase32, meta));
  return try_from(*bytes, meta);
}

std::expected<void, SignatureError> PublicKey::verify(std::span<const uint8_t> message, const Signature& sig,
                                                      Meta meta) const {
  if (!ed25519::verify(bytes_, message, sig.to_bytes())) return std::unexpected(SignatureError(meta));
  return {};
}

std::string PublicKey::to_z32() const { return base::base32::encode(bytes_, base::base32::Alphabet::ZBase32); }
std::string PublicKey::to_string() const { return base::to_hex(bytes_); }
std::string PublicKey::debug() const { return "PublicKey(" + to_string() + ")"; }

base::codec::Result<PublicKey> PublicKey::decode(base::codec::Reader& r) {
  auto raw = r.raw(kSize);
  if (!raw) return std::unexpected(raw.error());
  auto key = try_from(*raw);
  // The key error is wrapped in the codec error, so the reason for the refusal is kept.
  if (!key) return std::unexpected(base::codec::CodecError(base::codec::CodecError::InvalidValue, base::AnyError(key.error())));
  return *key;
}

SecretKey SecretKey::from_bytes(std::span<const uint8_t, 32> bytes) {
  (void)base::crypto::ensure_sodium();  // draws no random bytes: correct either way
  base::SecretArray<32> secret(bytes);
  // The expanded form (seed || public) lives only for this call; SecretArray wipes it.
  base::SecretArray<64> expanded;
  // Filled by the call below together with the expanded form, so the two halves of the key match.
  std::array<uint8_t, 32> pub;
  crypto_sign_seed_keypair(pub.data(), expanded.data(), secret.data());
  // Uses the private constructor and skips the point check: a public key derived from a seed is
  // the encoding of a curve point by construction.
  return SecretKey(secret, PublicKey(pub));
}

std::expected<SecretKey, base::random::RandomError> SecretKey::generate() {
  base::SecretArray<32> seed;
  // A failed fill returns here, so no key is made from a seed that was not filled.
  if (auto r = base::random::fill(seed.mutable_bytes()); !r) return std::unexpected(r.error());
  return from_bytes(seed.bytes());
}

Signature SecretKey::sign(std::span<const uint8_t> message) const {
  // libsodium signs with seed || public; the prefix and scalar are derived again from the seed on each call.
  base::SecretArray<64> expanded;
  // libsodium expects the seed in bytes 0 to 31 and the public key in bytes 32 to 63. The public
  // half is hashed into the signature, so it must be the one derived from this seed, as from_bytes
  // ensures.
  std::copy(secret_.bytes().begin(), secret_.bytes().end(), expanded.data());
  std::copy(public_.as_bytes().begin(), public_.as_bytes().end(), expanded.data() + 32);
  std::array<uint8_t, 64> sig;
  // The null argument is the optional output for the signature length, which is 64 for Ed25519.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data());
  return Signature::from_bytes(sig);
}

base::codec::Result<SecretKey> SecretKey::decode(base::codec::Reader& r) {
  auto n = r.varint();
  if (!n) return std::unexpected(n.error());
  // The count is checked before any secret byte is read, so 31 fails even if enough bytes follow.
  if (*n != 32) return std::unexpected(base::codec::CodecError::InvalidValue);
  auto raw = r.raw(32);
  if (!raw) return std::unexpected(raw.error());
  // Only the secret is in the stream; the public key is derived from it again.
  return from_bytes(raw->first<32>());
}

}  // namespace pemu_base
