// HPKE base mode: DHKEM(X25519, HKDF-SHA256), the key schedule, and single-shot seal and open.
#include "base/crypto/hpke.hpp"

#include <sodium.h>

#include <cstring>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/sodium.hpp"
#include "base/random.hpp"

namespace base::crypto::hpke {
namespace {

// Derives a shared secret from an X25519 exchange and turns it into keys for ChaCha20-Poly1305
// messages. The sender's encap and the receiver's decap reach the same secret through dh and
// extract_and_expand; Context::base then expands it into a key, a base nonce and an exporter
// secret. A Context counts its messages, and that count picks each nonce, so both ends must
// process messages in the same order. The KEM steps use kKemSuite as their suite id and the key
// schedule uses kHpkeSuite, which keeps their HKDF inputs apart.
constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', kKemId >> 8, kKemId & 0xff};
// Each id is written as two bytes, high byte first, so the three ids here become 00 20 00 01 00
// 03.
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', kKemId >> 8, kKemId & 0xff, kKdfId >> 8, kKdfId & 0xff,
                                  kAeadId >> 8, kAeadId & 0xff};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr uint8_t kModeBase = 0x00;

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Writes at offset at and moves it on. There is no bounds check: the caller must have sized out
// for all the parts.
void append(SecretVec& out, size_t& at, std::span<const uint8_t> part) {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
  at += part.size();
}

// DH(sk, pk) of X25519; an all-zero output (a small-order peer key) is refused.
std::expected<SecretArray<32>, HpkeError> dh(std::span<const uint8_t, 32> secret, const PublicKey& peer) {
  (void)ensure_sodium();  // draws no random bytes: correct either way
  SecretArray<32> out;
  if (crypto_scalarmult_curve25519(out.data(), secret.data(), peer.data()) != 0) return std::unexpected(HpkeError::Dh);
  return out;
}

// ExtractAndExpand(dh, kem_context) of the DHKEM.
std::expected<SecretArray<kSharedSecretBytes>, HpkeError> extract_and_expand(std::span<const uint8_t> dh_out,
                                                                             const PublicKey& enc,
                                                                             const PublicKey& recipient) {
  // Both sides must hash the same bytes in the same order, the encapsulated key first and the
  // recipient's key second, or their shared secrets differ.
  uint8_t kem_context[2 * kPublicKeyBytes];
  std::memcpy(kem_context, enc.data(), kPublicKeyBytes);
  std::memcpy(kem_context + kPublicKeyBytes, recipient.data(), kPublicKeyBytes);
  auto prk = labeled_extract(kem_suite_id(), {}, "eae_prk", dh_out);
  SecretArray<kSharedSecretBytes> shared;
  if (auto r = labeled_expand(kem_suite_id(), prk.bytes(), "shared_secret", kem_context, shared.mutable_bytes()); !r)
    return std::unexpected(r.error());
  return shared;
}

// The common end of encap and encap_derand, which differ only in where the ephemeral pair comes
// from. The ephemeral public key itself is what gets sent as enc.
std::expected<Encapsulation, HpkeError> encap_with(const PublicKey& recipient, const KeyPair& ephemeral) {
  auto d = dh(ephemeral.secret.bytes(), recipient);
  if (!d) return std::unexpected(d.error());
  Encapsulation e;
  e.enc = ephemeral.public_key;
  auto shared = extract_and_expand(d->bytes(), e.enc, recipient);
  if (!shared) return std::unexpected(shared.error());
  e.shared_secret = *shared;
  return e;
}

}  // namespace

std::string_view describe(HpkeErrorKind kind) {
  switch (kind) {
    case HpkeErrorKind::Random: return "random source failed";
    case HpkeErrorKind::DeriveKeyPair: return "key pair derivation failed";
    case HpkeErrorKind::InvalidPublicKey: return "invalid public key";
    case HpkeErrorKind::Dh: return "key agreement produced an invalid shared value";
    case HpkeErrorKind::Seal: return "encryption failed";
    case HpkeErrorKind::Open: return "decryption failed";
    case HpkeErrorKind::MessageLimit: return "message limit reached";
    case HpkeErrorKind::ExportLength: return "export length too large";
  }
  return "HPKE failed";
}

std::span<const uint8_t> kem_suite_id() { return kKemSuite; }
std::span<const uint8_t> hpke_suite_id() { return kHpkeSuite; }

SecretArray<32> labeled_extract(std::span<const uint8_t> suite_id, std::span<const uint8_t> salt,
                                std::string_view label, std::span<const uint8_t> ikm) {
  // labeled_ikm = "HPKE-v1" || suite_id || label || ikm; it holds the input key material, so it is secret.
  SecretVec labeled(kVersionLabel.size() + suite_id.size() + label.size() + ikm.size());
  size_t at = 0;
  append(labeled, at, as_bytes(kVersionLabel));
  append(labeled, at, suite_id);
  append(labeled, at, as_bytes(label));
  append(labeled, at, ikm);
  // An empty salt is HMAC under an empty key, which equals HMAC under zero bytes: hkdf_extract's default.
  return hkdf_extract(salt, labeled.bytes());
}

std::expected<void, HpkeError> labeled_expand(std::span<const uint8_t> suite_id, std::span<const uint8_t> prk,
                                              std::string_view label, std::span<const uint8_t> info,
                                              std::span<uint8_t> out) {
  // Checked before the length is encoded, so it always fits the two-byte prefix: the maximum,
  // 8160, becomes 1f e0.
  if (out.size() > 255 * 32) return std::unexpected(HpkeError::ExportLength);
  // labeled_info = I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info
  std::vector<uint8_t> labeled;
  labeled.reserve(2 + kVersionLabel.size() + suite_id.size() + label.size() + info.size());
  // The output length is part of the HKDF input, so a shorter request is not a prefix of a longer
  // one. A 32-byte request starts with 00 20.
  labeled.push_back(static_cast<uint8_t>(out.size() >> 8));
  labeled.push_back(static_cast<uint8_t>(out.size()));
  labeled.insert(labeled.end(), kVersionLabel.begin(), kVersionLabel.end());
  labeled.insert(labeled.end(), suite_id.begin(), suite_id.end());
  labeled.insert(labeled.end(), label.begin(), label.end());
  labeled.insert(labeled.end(), info.begin(), info.end());
  if (!hkdf_expand(prk, labeled, out)) {
    secure_zero(out);
    return std::unexpected(HpkeError::ExportLength);
  }
  return {};
}

std::expected<PublicKey, HpkeError> public_key_of(std::span<const uint8_t, kSecretKeyBytes> secret) {
  (void)ensure_sodium();  // draws no random bytes: correct either way
  PublicKey pk;
  if (crypto_scalarmult_curve25519_base(pk.data(), secret.data()) != 0)
    return std::unexpected(HpkeError::DeriveKeyPair);
  return pk;
}

// The same ikm gives the same pair every time. The 32 expanded bytes are kept as the secret
// without clamping, because X25519 clamps its scalar inside the multiplication.
std::expected<KeyPair, HpkeError> derive_key_pair(std::span<const uint8_t> ikm) {
  auto prk = labeled_extract(kem_suite_id(), {}, "dkp_prk", ikm);
  KeyPair kp;
  if (!labeled_expand(kem_suite_id(), prk.bytes(), "sk", {}, kp.secret.mutable_bytes()))
    return std::unexpected(HpkeError::DeriveKeyPair);
  auto pk = public_key_of(kp.secret.bytes());
  if (!pk) return std::unexpected(pk.error());
  kp.public_key = *pk;
  return kp;
}

std::expected<KeyPair, HpkeError> generate_key_pair() {
  // Unlike in dh, a failed initialisation matters here, since random bytes are about to be drawn;
  // the cause is carried inside the Random error.
  if (auto r = ensure_sodium(); !r) return std::unexpected(HpkeError(HpkeError::Random, r.error()));
  SecretArray<kSecretKeyBytes> ikm;
  if (auto r = random::fill(ikm.mutable_bytes()); !r) return std::unexpected(HpkeError(HpkeError::Random, r.error()));
  // The random bytes are only seed material: the private key is what derive_key_pair expands from
  // them.
  return derive_key_pair(ikm.bytes());
}

std::expected<Encapsulation, HpkeError> encap(const PublicKey& recipient) {
  auto eph = generate_key_pair();
  if (!eph) return std::unexpected(eph.error());
  return encap_with(recipient, *eph);
}

std::expected<Encapsulation, HpkeError> encap_derand(const PublicKey& recipient, std::span<const uint8_t> ikm_e) {
  auto eph = derive_key_pair(ikm_e);
  if (!eph) return std::unexpected(eph.error());
  return encap_with(recipient, *eph);
}

// Mirrors encap_with: the recipient's secret times enc equals the ephemeral secret times the
// recipient's public key, so both sides feed the same DH value to the KDF.
std::expected<SecretArray<kSharedSecretBytes>, HpkeError> decap(const PublicKey& enc, const KeyPair& recipient) {
  auto d = dh(recipient.secret.bytes(), enc);
  if (!d) return std::unexpected(d.error());
  // The stored public key is hashed as it stands. If it does not belong to the stored secret, no
  // error arises here, but the shared secret will not match the sender's.
  return extract_and_expand(d->bytes(), enc, recipient.public_key);
}

std::expected<Context, HpkeError> Context::base(std::span<const uint8_t, kSharedSecretBytes> shared_secret,
                                                std::span<const uint8_t> info) {
  const auto suite = hpke_suite_id();
  // key_schedule_context = mode || psk_id_hash || info_hash (the psk and its id are empty in base mode).
  uint8_t ksc[1 + 32 + 32];
  ksc[0] = kModeBase;
  // The psk id is empty in base mode, so its hash is a constant of the suite.
  static const SecretArray<32> psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  auto info_hash = labeled_extract(suite, {}, "info_hash", info);
  // The layout is the mode at byte 0, psk_id_hash at 1 to 32 and info_hash at 33 to 64.
  std::memcpy(ksc + 1, psk_id_hash.data(), 32);
  std::memcpy(ksc + 33, info_hash.data(), 32);
  // The shared secret goes in as the salt, and the input key material is empty because there is no
  // psk.
  auto secret = labeled_extract(suite, shared_secret, "secret", {});
  Context c;
  // The three outputs share one secret and one context and are kept independent by their labels.
  // Their lengths, 32, 12 and 32, come from the destination sizes.
  if (!labeled_expand(suite, secret.bytes(), "key", ksc, c.key_.mutable_bytes()) ||
      !labeled_expand(suite, secret.bytes(), "base_nonce", ksc, c.base_nonce_) ||
      !labeled_expand(suite, secret.bytes(), "exp", ksc, c.exporter_secret_.mutable_bytes()))
    return std::unexpected(HpkeError::DeriveKeyPair);
  return c;
}

std::array<uint8_t, kNonceBytes> Context::nonce() const {
  // base_nonce XOR I2OSP(seq, Nn)
  std::array<uint8_t, kNonceBytes> n = base_nonce_;
  // The counter is folded into the last 8 of the 12 bytes, low byte last, and the first 4 stay as
  // in the base nonce. With seq_ 0 the nonce is the base nonce; with 256, byte 10 is XORed with 1.
  for (size_t i = 0; i < 8; ++i) n[kNonceBytes - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

std::expected<std::vector<uint8_t>, HpkeError> Context::seal(std::span<const uint8_t> aad,
                                                             std::span<const uint8_t> plaintext) {
  // Stopping here keeps the increment from wrapping to 0, which would reuse the first nonce under
  // the same key.
  if (seq_ == UINT64_MAX) return std::unexpected(HpkeError::MessageLimit);
  std::vector<uint8_t> out(plaintext.size() + kTagBytes);
  ChaCha20Poly1305 cipher;
  if (!cipher.seal(key_.bytes(), nonce(), aad, plaintext, out)) return std::unexpected(HpkeError::Seal);
  // Must follow every successful seal, since two messages under one key and nonce would break the
  // cipher's secrecy.
  ++seq_;
  return out;
}

std::expected<SecretVec, HpkeError> Context::open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  if (seq_ == UINT64_MAX) return std::unexpected(HpkeError::MessageLimit);
  // Without this check the subtraction below would wrap to a huge size. Exactly 16 bytes is
  // allowed and stands for an empty plaintext.
  if (ciphertext.size() < kTagBytes) return std::unexpected(HpkeError::Open);
  SecretVec out(ciphertext.size() - kTagBytes);
  ChaCha20Poly1305 cipher;
  if (!cipher.open(key_.bytes(), nonce(), aad, ciphertext, out.mutable_bytes())) return std::unexpected(HpkeError::Open);
  ++seq_;
  return out;
}

// Leaves the sequence number alone, so exports can be mixed with messages; the same context and
// length give the same bytes again.
std::expected<SecretVec, HpkeError> Context::export_secret(std::span<const uint8_t> exporter_context,
                                                           size_t length) const {
  SecretVec out(length);
  if (auto r = labeled_expand(hpke_suite_id(), exporter_secret_.bytes(), "sec", exporter_context, out.mutable_bytes());
      !r)
    return std::unexpected(r.error());
  return out;
}

// Each call makes a new ephemeral key and a new context, so its one message is at sequence 0. The
// receiver needs both enc and the ciphertext, plus the same info and aad.
std::expected<Sealed, HpkeError> seal(const PublicKey& recipient, std::span<const uint8_t> info,
                                      std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  auto e = encap(recipient);
  if (!e) return std::unexpected(e.error());
  auto ctx = Context::base(e->shared_secret.bytes(), info);
  if (!ctx) return std::unexpected(ctx.error());
  auto ct = ctx->seal(aad, plaintext);
  if (!ct) return std::unexpected(ct.error());
  return Sealed{e->enc, std::move(*ct)};
}

std::expected<SecretVec, HpkeError> open(const KeyPair& recipient, const PublicKey& enc,
                                         std::span<const uint8_t> info, std::span<const uint8_t> aad,
                                         std::span<const uint8_t> ciphertext) {
  auto shared = decap(enc, recipient);
  if (!shared) return std::unexpected(shared.error());
  auto ctx = Context::base(shared->bytes(), info);
  if (!ctx) return std::unexpected(ctx.error());
  // The context is fresh, so this opens only a message sealed at sequence 0.
  return ctx->open(aad, ciphertext);
}

}  // namespace base::crypto::hpke
