// Passphrase boxes: Argon2id key derivation, sealing, opening and the serialised form.
#include "dovecask_core/keyfile.hpp"

#include <cstring>
#include <string>

#include "base/crypto/aead.hpp"
#include "base/crypto/argon2.hpp"
#include "base/random.hpp"

namespace dovecask::core {

// Seals a secret under a passphrase and opens it again. Sealing draws a salt, derives a 32-byte
// key and passes it to SealedBox, while opening derives the key again from the stored costs and
// salt and runs the cipher directly. Costs and salt travel unencrypted, but they are also bound as
// associated data, so a change to either makes opening fail. Decoding only parses; the version and
// cost checks run on opening, ahead of the costly derivation.
std::string_view describe(KeyfileErrorKind kind) {
  switch (kind) {
    case KeyfileErrorKind::Random: return "system random number generator unavailable";
    case KeyfileErrorKind::Key: return "";  // transparent: the KeyError's own message
    case KeyfileErrorKind::WrongPassphrase: return "wrong passphrase or damaged key file";
    case KeyfileErrorKind::InvalidParams: return "invalid key file parameters";
    case KeyfileErrorKind::UnsupportedVersion: return "unsupported key file version";
  }
  return "key file error";
}

KeyfileError KeyfileError::unsupported_version(uint8_t found) {
  // to_string promotes the byte to an integer, so version 2 reads as the digit 2 and not as a
  // control character.
  KeyfileError e(UnsupportedVersion, "unsupported key file version " + std::to_string(found));
  e.found_version = found;
  return e;
}

bool KdfParams::in_range() const {
  // The costs may come from a decoded box, so the upper bounds cap the memory and time that stored
  // data can demand. Each lane needs 8 KiB: with 2 lanes, 15 KiB is refused and 16 is accepted.
  return t_cost >= 1 && t_cost <= kMaxPasses && p_cost >= 1 && p_cost <= kMaxLanes && m_cost >= 8 &&
         m_cost <= kMaxMemoryKib && uint64_t{m_cost} >= 8 * uint64_t{p_cost};
}

std::expected<SecretBytes, KeyfileError> KdfParams::derive(std::span<const uint8_t> passphrase,
                                                           std::span<const uint8_t, 16> salt) const {
  if (!in_range()) return std::unexpected(KeyfileError::InvalidParams);
  base::SecretArray<32> key;  // zeroed on every path, including the failure path of argon2id
  // A refusal by argon2id itself is reported with the same kind as costs out of range.
  if (!base::crypto::argon2id({m_cost, t_cost, p_cost}, passphrase, salt, key.mutable_bytes()))
    return std::unexpected(KeyfileError::InvalidParams);
  return SecretBytes::from_bytes(key.bytes());
}

std::array<uint8_t, PassphraseBox::kAdSize> PassphraseBox::associated_data(const KdfParams& params,
                                                                           std::span<const uint8_t, 16> salt) {
  // 19 label bytes, 12 for the costs and 16 of salt make 47, so the copies below fill the array
  // exactly.
  static_assert(kLabel.size() + 12 + kSaltSize == kAdSize);
  std::array<uint8_t, kAdSize> ad{};
  std::memcpy(ad.data(), kLabel.data(), kLabel.size());
  size_t at = kLabel.size();
  // Fixed four-byte fields keep every offset constant, unlike the varints of the stored form:
  // 19456 becomes 00 00 4c 00. Changing the order or width would make existing boxes fail to open.
  for (uint32_t v : {params.m_cost, params.t_cost, params.p_cost})
    for (int shift = 24; shift >= 0; shift -= 8) ad[at++] = static_cast<uint8_t>(v >> shift);
  std::memcpy(ad.data() + at, salt.data(), kSaltSize);
  return ad;
}

std::expected<PassphraseBox, KeyfileError> PassphraseBox::seal(std::span<const uint8_t> passphrase,
                                                               std::span<const uint8_t> secret) {
  return seal_with(KdfParams::default_set(), passphrase, secret);
}

std::expected<PassphraseBox, KeyfileError> PassphraseBox::seal_with(const KdfParams& params,
                                                                    std::span<const uint8_t> passphrase,
                                                                    std::span<const uint8_t> secret) {
  PassphraseBox box;
  box.params = params;
  // A fresh salt for each box means the same passphrase leads to a different key each time.
  if (auto r = base::random::fill(box.salt); !r) return std::unexpected(KeyfileError(KeyfileError::Random, r.error()));
  auto key = params.derive(passphrase, box.salt);
  if (!key) return std::unexpected(key.error());
  // The associated data must come from the same costs and salt that are stored in the box, because
  // open rebuilds it from those fields. SealedBox picks the nonce.
  auto sealed = SealedBox::seal(key->bytes(), associated_data(params, box.salt), secret);
  if (!sealed) return std::unexpected(KeyfileError(KeyfileError::Key, sealed.error()));
  box.nonce = sealed->nonce;
  box.ciphertext = std::move(sealed->ciphertext);
  return box;
}

std::expected<base::SecretVec, KeyfileError> PassphraseBox::open(std::span<const uint8_t> passphrase) const {
  // Checked first, so another version gets its own error instead of looking like a wrong
  // passphrase after a full derivation.
  if (version != kVersion) return std::unexpected(KeyfileError::unsupported_version(version));
  auto key = params.derive(passphrase, salt);
  if (!key) return std::unexpected(key.error());
  // Without this, the unsigned subtraction below would wrap to a huge size for a ciphertext under
  // 16 bytes.
  if (ciphertext.size() < SealedBox::kTagSize) return std::unexpected(KeyfileError::WrongPassphrase);
  base::SecretVec plain(ciphertext.size() - SealedBox::kTagSize);
  base::crypto::XChaCha20Poly1305 cipher;
  // Authentication cannot tell a wrong passphrase from altered data, so both give the same error.
  if (!cipher.open(key->bytes(), nonce, associated_data(params, salt), ciphertext, plain.mutable_bytes()))
    return std::unexpected(KeyfileError::WrongPassphrase);
  return plain;
}

void PassphraseBox::encode(base::codec::Writer& w) const {
  // decode must read the fields in this same order. The salt and nonce have fixed lengths and need
  // no count.
  w.byte(version).varint(params.m_cost).varint(params.t_cost).varint(params.p_cost).raw(salt).raw(nonce).bytes(
      ciphertext);
}

base::codec::Result<PassphraseBox> PassphraseBox::decode(base::codec::Reader& r) {
  PassphraseBox box;
  auto v = r.byte();
  if (!v) return std::unexpected(v.error());
  box.version = *v;
  // The pointers let one loop fill the costs in the order in which encode wrote them.
  for (uint32_t* field : {&box.params.m_cost, &box.params.t_cost, &box.params.p_cost}) {
    auto n = r.varint32();
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  auto s = r.array<kSaltSize>();
  if (!s) return std::unexpected(s.error());
  box.salt = *s;
  auto n = r.array<SealedBox::kNonceSize>();
  if (!n) return std::unexpected(n.error());
  box.nonce = *n;
  auto c = r.bytes();
  if (!c) return std::unexpected(c.error());
  // The box keeps its own copy, independent of the input buffer.
  box.ciphertext.assign(c->begin(), c->end());
  return box;
}

std::vector<uint8_t> PassphraseBox::to_bytes() const {
  base::codec::Writer w;
  encode(w);
  return w.take();
}

base::codec::Result<PassphraseBox> PassphraseBox::from_bytes(std::span<const uint8_t> bytes) {
  base::codec::Reader r(bytes);
  // The reader's finish is not called, which is why trailing bytes pass here, unlike in
  // SealedBox::from_bytes.
  return decode(r);
}

}  // namespace dovecask::core
