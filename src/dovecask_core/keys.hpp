// The vault's key hierarchy: 32-byte secrets, labelled derivation, key wrapping and sealed boxes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "dovecask_core/ids.hpp"

namespace dovecask::core {

// Derivation labels and wrap associated data. ASCII without a terminator; their lengths are part of the formats.
inline constexpr std::string_view kLabelAccountSign = "dovecask/v1/account-sign";
inline constexpr std::string_view kLabelFolderRoot = "dovecask/v1/folder-root";
inline constexpr std::string_view kLabelMeta = "dovecask/v1/meta";
inline constexpr std::string_view kLabelDocsNamespace = "dovecask/v1/docs-namespace";
inline constexpr std::string_view kAdWrapFolderKey = "dovecask/v1/wrap/folder-key";
inline constexpr std::string_view kAdWrapFileDekPrefix = "dovecask/v1/wrap/file-dek/";
inline constexpr std::string_view kLabelFileMeta = "dovecask/v1/file-meta";
inline constexpr std::string_view kLabelFolderNameKey = "dovecask/v1/folder/name-key";
inline constexpr std::string_view kLabelRecordEnc = "dovecask/v1/meta/record-enc";
inline constexpr std::string_view kLabelEntryMac = "dovecask/v1/meta/entry-mac";

inline std::span<const uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

enum class KeyErrorKind { Random, Derive, Wrap, Unwrap, InvalidLength };
std::string_view describe(KeyErrorKind kind);
// KeyError::Random carries the random source's error as its cause; to_string() then reads
// "system random number generator unavailable: <the source's error>".
struct KeyError : base::Error<KeyErrorKind> {
  using Error::Error;
  using enum KeyErrorKind;
};

// Exactly 32 bytes of secret key material, zeroed when released; no text form.
class SecretBytes {
 public:
  static constexpr size_t kSize = 32;

  static SecretBytes from_bytes(std::span<const uint8_t, kSize> bytes) { return SecretBytes(bytes); }
  // 32 fresh random bytes.
  static std::expected<SecretBytes, KeyError> generate();

  // The labelled child key: HKDF-SHA256 with no salt, this key as input keying material, the label as info.
  std::expected<SecretBytes, KeyError> derive(std::span<const uint8_t> label) const;
  std::expected<SecretBytes, KeyError> derive(std::string_view label) const { return derive(label_bytes(label)); }

  std::span<const uint8_t, kSize> bytes() const { return bytes_.bytes(); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, kSize> bytes) : bytes_(bytes) {}
  base::SecretArray<kSize> bytes_;
};

// The result of XChaCha20-Poly1305: a fresh 24-byte nonce and the ciphertext followed by its 16-byte tag.
// Serialised as the raw nonce, then the ciphertext as a counted byte string.
struct SealedBox {
  static constexpr size_t kNonceSize = 24;
  static constexpr size_t kTagSize = 16;
  // A wrapped 32-byte key serialises to 24 + 1 + 48 bytes.
  static constexpr size_t kWrappedKeySize = 73;

  std::array<uint8_t, kNonceSize> nonce{};
  std::vector<uint8_t> ciphertext;

  // Encrypts under a fresh nonce.
  static std::expected<SealedBox, KeyError> seal(std::span<const uint8_t, 32> key, std::span<const uint8_t> ad,
                                                 std::span<const uint8_t> plaintext);
  // Decrypts; any authentication failure is KeyError::Unwrap and no plaintext is returned.
  std::expected<base::SecretVec, KeyError> open(std::span<const uint8_t, 32> key, std::span<const uint8_t> ad) const;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<SealedBox> decode(base::codec::Reader& r);
  std::vector<uint8_t> to_bytes() const;
  // The whole input must be one box.
  static base::codec::Result<SealedBox> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const SealedBox&, const SealedBox&) = default;
};

// Wraps a 32-byte secret under a 32-byte key with the given associated data.
std::expected<SealedBox, KeyError> wrap(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> secret,
                                        std::span<const uint8_t> ad);
// Opens a wrapped key; a plaintext of any length but 32 is KeyError::InvalidLength.
std::expected<SecretBytes, KeyError> unwrap_key(std::span<const uint8_t, 32> key, const SealedBox& box,
                                                std::span<const uint8_t> ad);

// The associated data of a file data key's wrap: the prefix followed by the 16 raw id bytes.
std::array<uint8_t, 42> file_dek_ad(const FileId& id);

// The typed keys: each a SecretBytes and nothing else.
template <class Self>
class TypedKey {
 public:
  explicit TypedKey(SecretBytes secret) : secret_(std::move(secret)) {}
  static Self from_bytes(std::span<const uint8_t, 32> bytes) { return Self(SecretBytes::from_bytes(bytes)); }
  static std::expected<Self, KeyError> generate() {
    auto s = SecretBytes::generate();
    if (!s) return std::unexpected(s.error());
    return Self(std::move(*s));
  }
  const SecretBytes& secret() const { return secret_; }
  std::span<const uint8_t, 32> bytes() const { return secret_.bytes(); }
  friend bool operator==(const TypedKey& a, const TypedKey& b) { return a.secret_ == b.secret_; }

 private:
  SecretBytes secret_;
};

class AccountSigningKey;
struct IdentityError;

// The account's root secret; every other key of the vault descends from it.
class AccountRootKey : public TypedKey<AccountRootKey> {
 public:
  using TypedKey::TypedKey;
  // The account's Ed25519 signing key (defined with the identity module, dovecask_core/identity.hpp).
  std::expected<AccountSigningKey, IdentityError> signing_key() const;
  // The secret of the vault's replicated document ("dovecask/v1/docs-namespace").
  std::expected<base::SecretArray<32>, KeyError> namespace_secret() const;
};

class FolderKey;

// Wraps every folder key.
class FolderRootKey : public TypedKey<FolderRootKey> {
 public:
  using TypedKey::TypedKey;
  std::expected<SealedBox, KeyError> wrap_folder_key(const FolderKey& key) const;
  std::expected<FolderKey, KeyError> unwrap_folder_key(const SealedBox& wrapped) const;
};

// One per folder; wraps the data keys of the folder's files.
class FolderKey : public TypedKey<FolderKey> {
 public:
  using TypedKey::TypedKey;
  std::expected<SealedBox, KeyError> wrap_file_dek(const SecretBytes& dek, const FileId& id) const;
  std::expected<SecretBytes, KeyError> unwrap_file_dek(const SealedBox& wrapped, const FileId& id) const;
};

struct RecordError;
struct RecordBody;
struct VaultEntry;
using EntryKey = std::array<uint8_t, 32>;

// Parent of the record key and the entry MAC key. The entry operations are defined with the records module
// (dovecask_core/entries.hpp); every call derives its keys again.
class MetaKey : public TypedKey<MetaKey> {
 public:
  using TypedKey::TypedKey;

  // HMAC-SHA256 under the entry MAC key of "dovecask/v1/entry/" || kind || "/" || id.
  std::expected<EntryKey, RecordError> entry_key(std::span<const uint8_t> kind, std::span<const uint8_t> id) const;
  std::expected<EntryKey, RecordError> file_entry_key(const FileId& id) const;
  std::expected<EntryKey, RecordError> folder_entry_key(const FolderId& id) const;
  std::expected<EntryKey, RecordError> cert_entry_key(std::span<const uint8_t, 32> device) const;
  std::expected<EntryKey, RecordError> revocation_entry_key(std::span<const uint8_t, 32> device) const;

  // The document key an entry belongs under, from the id it carries: the file or folder id of a record's body,
  // the device of a certificate or revocation. Nothing is verified here.
  std::expected<EntryKey, RecordError> expected_entry_key(const VaultEntry& entry) const;
  std::expected<EntryKey, RecordError> expected_entry_key(const RecordBody& body) const;

  // The envelope: version 1, then the SealedBox of the serialised entry under the record key with associated
  // data "dovecask/v1/record/" || document key. At most 65,536 bytes.
  std::expected<std::vector<uint8_t>, RecordError> seal_entry(std::span<const uint8_t, 32> doc_key,
                                                              const VaultEntry& entry) const;
  std::expected<VaultEntry, RecordError> open_entry(std::span<const uint8_t> doc_key,
                                                    std::span<const uint8_t> value) const;
  // open_entry, then refuses an entry whose own id does not give `doc_key` (a record published under another
  // file's, folder's or device's key) with Inconsistent("document key ≠ record id").
  std::expected<VaultEntry, RecordError> open_entry_checked(std::span<const uint8_t> doc_key,
                                                            std::span<const uint8_t> value) const;
};

}  // namespace dovecask::core
