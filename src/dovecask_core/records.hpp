// The vault's records: file manifests and folder records, their sealed contents, record signatures, and the
// vault entry that the replicated document carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "dovecask_core/device_cert.hpp"
#include "dovecask_core/identity.hpp"
#include "dovecask_core/ids.hpp"
#include "dovecask_core/keys.hpp"
#include "pemu_blobs/hash.hpp"

namespace dovecask::core {

inline constexpr size_t kMaxFileInfoText = 32768;
inline constexpr size_t kMaxFolderNameBytes = 256;
inline constexpr size_t kMaxThumbnailBytes = 20440;
inline constexpr std::string_view kAdFileInfoPrefix = "dovecask/v1/file-meta/info/";
inline constexpr std::string_view kAdThumbnailPrefix = "dovecask/v1/file-meta/thumbnail/";
inline constexpr std::string_view kAdFolderNamePrefix = "dovecask/v1/folder/name/";

enum class RecordErrorKind { Key, Identity, Encoding, UnsupportedVersion, TooLarge, ThumbnailTooLarge, Inconsistent };
std::string_view describe(RecordErrorKind kind);
// Key and Identity show their cause unchanged; Encoding reads "record encoding error: <cause>".
struct RecordError : base::Error<RecordErrorKind> {
  using Error::Error;
  using enum RecordErrorKind;
  // "unsupported record version <n>"
  static RecordError unsupported_version(uint8_t version);
  // "inconsistent record: <what>"
  static RecordError inconsistent(std::string_view what);
};

inline constexpr std::string_view kInconsistentFolderName = "folder name";
inline constexpr std::string_view kInconsistentModifiedBy = "manifest modified_by \u2260 signer";
inline constexpr std::string_view kInconsistentEntryKey = "document key \u2260 record id";

// The plaintext description of a file; only ever stored sealed. Its text is wiped when it is released or
// replaced (by assignment or a builder).
struct FileInfo {
  std::string name;
  std::string mime;
  std::vector<std::string> tags;
  std::string text;  // at most 32,768 bytes, cut at a character boundary

  FileInfo() = default;
  explicit FileInfo(std::string name) : name(std::move(name)) {}
  FileInfo(const FileInfo&);
  FileInfo(FileInfo&&) noexcept;
  FileInfo& operator=(const FileInfo&);
  FileInfo& operator=(FileInfo&&) noexcept;
  ~FileInfo();

  FileInfo with_mime(std::string_view mime) const&;
  FileInfo with_mime(std::string_view mime) &&;
  FileInfo with_tags(std::vector<std::string> tags) const&;
  FileInfo with_tags(std::vector<std::string> tags) &&;
  FileInfo with_text(std::string_view text) const&;
  FileInfo with_text(std::string_view text) &&;

  void encode(base::codec::Writer& w) const;
  // Reads the four fields and ignores what follows; every string must be valid UTF-8.
  static std::expected<FileInfo, RecordError> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const FileInfo&, const FileInfo&) = default;

 private:
  void wipe();
};

// A stored file's blob with what is needed to fetch, check and decrypt it.
struct ImportedFile {
  SealedBox wrapped_key;
  FileId file_id;
  pemu::blobs::Hash blob_hash;
  uint64_t size = 0;
  uint64_t stored_size = 0;
  friend bool operator==(const ImportedFile&, const ImportedFile&) = default;
};

// The record of one file. Field order is the serialised order.
struct FileManifest {
  uint8_t version = 1;
  FileId file_id;
  FolderId folder_id;
  pemu::blobs::Hash blob_hash;
  uint64_t size = 0;
  uint64_t stored_size = 0;
  SealedBox wrapped_key;
  SealedBox info;
  std::optional<SealedBox> thumbnail;
  uint64_t modified_at = 0;
  DevicePublicKey modified_by;

  static std::expected<FileManifest, RecordError> create(const FolderKey& folder_key, const FolderId& folder_id,
                                                         const ImportedFile& file, const FileInfo& info,
                                                         std::optional<std::span<const uint8_t>> thumbnail,
                                                         uint64_t now_ms, const DevicePublicKey& device);
  // The file metadata key: the data key unwrapped with the folder key, derived with "dovecask/v1/file-meta".
  std::expected<SecretBytes, RecordError> metadata_key(const FolderKey& folder_key) const;
  // The decrypted `info` box.
  std::expected<FileInfo, RecordError> read_info(const FolderKey& folder_key) const;
  // The decrypted `thumbnail` box, or nothing when there is none.
  std::expected<std::optional<base::SecretVec>, RecordError> read_thumbnail(const FolderKey& folder_key) const;
  // A copy with modified_by replaced; modified_at and everything else unchanged.
  FileManifest reattributed(const DevicePublicKey& device) const;
  ImportedFile imported_file() const;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<FileManifest> decode(base::codec::Reader& r);
  friend bool operator==(const FileManifest&, const FileManifest&) = default;
};

// The record of one folder. Field order is the serialised order.
struct FolderRecord {
  FolderId id;
  SealedBox wrapped_key;
  SealedBox name;
  uint64_t created_at = 0;

  // The name is cut to 256 bytes at a character boundary.
  static std::expected<FolderRecord, RecordError> create(const FolderRootKey& root, const FolderId& id,
                                                         const FolderKey& key, std::string_view name,
                                                         uint64_t now_ms);
  // The decrypted name; text that is not UTF-8 is Inconsistent("folder name").
  std::expected<base::SecretString, RecordError> read_name(const FolderKey& key) const;
  std::expected<FolderKey, RecordError> folder_key(const FolderRootKey& root) const;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<FolderRecord> decode(base::codec::Reader& r);
  friend bool operator==(const FolderRecord&, const FolderRecord&) = default;
};

// Case 0 Folder, case 1 File.
struct RecordBody {
  std::variant<FolderRecord, FileManifest> value;

  const FolderRecord* folder() const { return std::get_if<FolderRecord>(&value); }
  const FileManifest* file() const { return std::get_if<FileManifest>(&value); }

  void encode(base::codec::Writer& w) const;
  std::vector<uint8_t> to_bytes() const;
  // Reads one body and ignores what follows.
  static std::expected<RecordBody, RecordError> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const RecordBody&, const RecordBody&) = default;
};

// A record with the device signature over its body's exact bytes.
struct SignedRecord {
  uint8_t version = 1;
  DevicePublicKey signer;
  std::vector<uint8_t> body;
  std::vector<uint8_t> signature;

  static std::expected<SignedRecord, RecordError> sign(const RecordBody& body, const DeviceSigningKey& key);
  // Version, signature under `signer`, decoding, then the manifest's consistency with the signer. Whether the
  // signer is an authorised device is the caller's question.
  std::expected<RecordBody, RecordError> verify() const;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<SignedRecord> decode(base::codec::Reader& r);
  friend bool operator==(const SignedRecord&, const SignedRecord&) = default;
};

// The value sealed into the replicated document: case 0 Record, 1 Cert, 2 Revocation.
struct VaultEntry {
  std::variant<SignedRecord, SignedDeviceCert, SignedDeviceRevocation> value;

  void encode(base::codec::Writer& w) const;
  // Reads one entry and ignores what follows; an unknown case fails.
  static std::expected<VaultEntry, RecordError> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const VaultEntry&, const VaultEntry&) = default;
};

}  // namespace dovecask::core
