// Labelled derivation, key wrapping and sealed boxes.
#include "dovecask_core/keys.hpp"

#include <cstring>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/random.hpp"

namespace dovecask::core {

// Provides the key operations on top of HKDF and XChaCha20-Poly1305. SecretBytes makes 32-byte
// secrets, at random or derived from a parent, and SealedBox encrypts data under such a key with a
// fresh nonce. wrap and unwrap_key restrict boxes to 32-byte secrets, and the folder root and
// folder keys call them with associated data for the kind of key being wrapped. A box opens only
// with the key and associated data it was sealed with, so each wrapping method and its unwrapping
// partner must build the same bytes.
std::string_view describe(KeyErrorKind kind) {
  switch (kind) {
    case KeyErrorKind::Random: return "system random number generator unavailable";
    case KeyErrorKind::Derive: return "key derivation failed";
    case KeyErrorKind::Wrap: return "key wrap failed";
    case KeyErrorKind::Unwrap: return "key unwrap failed: wrong key or corrupted data";
    case KeyErrorKind::InvalidLength: return "wrapped key has invalid length";
  }
  return "key error";
}

std::expected<SecretBytes, KeyError> SecretBytes::generate() {
  SecretBytes s;
  // On failure the error is returned in place of the secret, so a partly filled key never reaches
  // the caller.
  if (auto r = base::random::fill(s.bytes_.mutable_bytes()); !r) return std::unexpected(KeyError(KeyError::Random, r.error()));
  return s;
}

std::expected<SecretBytes, KeyError> SecretBytes::derive(std::span<const uint8_t> label) const {
  SecretBytes child;
  // Derivation is deterministic: the same parent and label give the same child, and another label
  // gives an unrelated one.
  if (!base::crypto::hkdf({}, bytes(), label, child.bytes_.mutable_bytes())) {
    // A failed call may have written part of the output, so it is wiped before returning.
    base::secure_zero(child.bytes_.mutable_bytes());
    return std::unexpected(KeyError::Derive);
  }
  return child;
}

std::expected<SealedBox, KeyError> SealedBox::seal(std::span<const uint8_t, 32> key, std::span<const uint8_t> ad,
                                                   std::span<const uint8_t> plaintext) {
  SealedBox box;
  // Reusing a nonce under one key would break the cipher's guarantees. A 24-byte nonce is long
  // enough to be drawn at random without keeping a counter.
  if (auto r = base::random::fill(box.nonce); !r) return std::unexpected(KeyError(KeyError::Random, r.error()));
  // The cipher writes into this buffer, so it needs room for the tag as well: a 32-byte secret
  // takes 48 bytes.
  box.ciphertext.resize(plaintext.size() + kTagSize);
  base::crypto::XChaCha20Poly1305 cipher;
  if (!cipher.seal(key, box.nonce, ad, plaintext, box.ciphertext)) {
    base::secure_zero(box.ciphertext);
    return std::unexpected(KeyError::Wrap);
  }
  return box;
}

std::expected<base::SecretVec, KeyError> SealedBox::open(std::span<const uint8_t, 32> key,
                                                         std::span<const uint8_t> ad) const {
  // Guards the subtraction below, which is unsigned and would wrap for input shorter than the tag.
  if (ciphertext.size() < kTagSize) return std::unexpected(KeyError::Unwrap);
  base::SecretVec plain(ciphertext.size() - kTagSize);
  base::crypto::XChaCha20Poly1305 cipher;
  // When authentication fails the buffer is dropped, and the caller gets only the error.
  if (!cipher.open(key, nonce, ad, ciphertext, plain.mutable_bytes())) return std::unexpected(KeyError::Unwrap);
  return plain;
}

void SealedBox::encode(base::codec::Writer& w) const {
  // The nonce has a fixed length and goes in raw; the ciphertext varies, so its length is written
  // with it.
  w.raw(nonce);
  w.bytes(ciphertext);
}

// Reads one box and leaves the reader just after it, so a box can be followed by other fields.
base::codec::Result<SealedBox> SealedBox::decode(base::codec::Reader& r) {
  SealedBox box;
  auto n = r.array<kNonceSize>();
  if (!n) return std::unexpected(n.error());
  box.nonce = *n;
  auto c = r.bytes();
  if (!c) return std::unexpected(c.error());
  box.ciphertext.assign(c->begin(), c->end());
  return box;
}

std::vector<uint8_t> SealedBox::to_bytes() const {
  base::codec::Writer w;
  encode(w);
  return w.take();
}

base::codec::Result<SealedBox> SealedBox::from_bytes(std::span<const uint8_t> bytes) {
  base::codec::Reader r(bytes);
  auto box = decode(r);
  if (!box) return box;
  // Here the input must be exactly one box, so leftover bytes are an error.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return box;
}

std::expected<SealedBox, KeyError> wrap(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> secret,
                                        std::span<const uint8_t> ad) {
  // The associated data comes before the plaintext here, the reverse of wrap's own order. Both are
  // plain byte spans, so a swap would still compile.
  return SealedBox::seal(key, ad, secret);
}

std::expected<SecretBytes, KeyError> unwrap_key(std::span<const uint8_t, 32> key, const SealedBox& box,
                                                std::span<const uint8_t> ad) {
  // The plaintext lives in a SecretVec, which wipes its whole capacity on every path.
  auto plain = box.open(key, ad);
  if (!plain) return std::unexpected(plain.error());
  // A box can authenticate and still hold a secret of another length. The check must precede
  // first, which requires at least 32 bytes.
  if (plain->size() != SecretBytes::kSize) return std::unexpected(KeyError::InvalidLength);
  return SecretBytes::from_bytes(plain->bytes().first<SecretBytes::kSize>());
}

std::array<uint8_t, 42> file_dek_ad(const FileId& id) {
  std::array<uint8_t, 42> ad;
  // The array starts uninitialised; this proves that the 26-byte prefix and the 16-byte id cover
  // all of it.
  static_assert(kAdWrapFileDekPrefix.size() + FileId::kSize == ad.size());
  std::memcpy(ad.data(), kAdWrapFileDekPrefix.data(), kAdWrapFileDekPrefix.size());
  std::memcpy(ad.data() + kAdWrapFileDekPrefix.size(), id.bytes().data(), FileId::kSize);
  return ad;
}

std::expected<base::SecretArray<32>, KeyError> AccountRootKey::namespace_secret() const {
  // The label is constant, so one account root key gives the same namespace secret each time.
  auto s = secret().derive(kLabelDocsNamespace);
  if (!s) return std::unexpected(s.error());
  return base::SecretArray<32>(s->bytes());
}

std::expected<SealedBox, KeyError> FolderRootKey::wrap_folder_key(const FolderKey& key) const {
  // unwrap_folder_key must use this same label, or the box fails to authenticate.
  return wrap(bytes(), key.bytes(), label_bytes(kAdWrapFolderKey));
}

std::expected<FolderKey, KeyError> FolderRootKey::unwrap_folder_key(const SealedBox& wrapped) const {
  auto s = unwrap_key(bytes(), wrapped, label_bytes(kAdWrapFolderKey));
  if (!s) return std::unexpected(s.error());
  return FolderKey(std::move(*s));
}

std::expected<SealedBox, KeyError> FolderKey::wrap_file_dek(const SecretBytes& dek, const FileId& id) const {
  // The file's id is part of the associated data, so a box moved to another file fails to unwrap
  // even under the same folder key.
  return wrap(bytes(), dek.bytes(), file_dek_ad(id));
}

std::expected<SecretBytes, KeyError> FolderKey::unwrap_file_dek(const SealedBox& wrapped, const FileId& id) const {
  // The id must be the one given when wrapping; a different one yields Unwrap, just as a wrong key
  // does.
  return unwrap_key(bytes(), wrapped, file_dek_ad(id));
}

}  // namespace dovecask::core
