// The vault's file storage in the blob store: a new file's keys, storing an encrypted file under its tag,
// presence, pinning a fetched blob, and reading a file back and decrypting it segment by segment.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "dovecask_core/crypto.hpp"
#include "dovecask_core/ids.hpp"
#include "dovecask_core/keys.hpp"
#include "dovecask_core/records.hpp"
#include "dovecask_core/vault_error.hpp"
#include "pemu_blobs/api/reader.hpp"

namespace dovecask::core {

struct NewFileKeys {
  SecretBytes data_key;
  FileId file_id;
  SealedBox wrapped_key;
};

// A fresh file id and data key, the key wrapped under the folder key for that id.
std::expected<NewFileKeys, VaultError> new_file_keys(const FolderKey& folder_key);

// "dc/file/" and the id's 32 hex digits: the tag that holds a file's blob.
std::string file_tag(const FileId& id);

// The largest sealed segment a read holds: 65,536 plaintext bytes and their tag.
inline constexpr size_t kVaultReadLimit = kDcb1SealedSegmentSize;
// What read_to_vec reserves at most before reading: the recorded size comes from another device. Only when the
// store holds the whole blob at exactly the length that size gives is the result allocated at its full size.
inline constexpr uint64_t kVaultMaxReserve = 64ull << 20;

// The next bytes of `read` (a reader that appends to its buffer and appends nothing at the end), as many as
// `limit` unless it ends first, in a buffer zeroed when released. On a read error the buffer is zeroed.
using AppendRead = std::function<asio::awaitable<std::expected<void, pemu::blobs::api::IoError>>(
    pemu::blobs::api::ReadBuf&)>;
asio::awaitable<std::expected<base::SecretVec, pemu::blobs::api::IoError>> read_up_to(const AppendRead& read,
                                                                                      size_t limit);

// Receives plaintext segment by segment; a failure ends the read with its error.
using PlainSink = std::function<std::expected<void, VaultError>(std::span<const uint8_t>)>;

class Vault {
 public:
  explicit Vault(pemu::blobs::api::Store store) : store_(std::move(store)) {}
  // The blob store whose database is "blobs.db" in `dir` and whose files live under `dir`; the vault's handle
  // keeps the store open. Blocking.
  static std::expected<Vault, VaultError> open(const std::filesystem::path& dir);

  // Encrypts and stores `plaintext`, and tags the blob with file_tag before the import's temp tag goes. A large
  // file is sealed on several threads; the call returns only after they all have.
  asio::awaitable<std::expected<ImportedFile, VaultError>> import_bytes(const NewFileKeys& keys,
                                                                       std::span<const uint8_t> plaintext) const;
  // Whether the store holds the whole blob.
  asio::awaitable<std::expected<bool, VaultError>> contains(const pemu::blobs::Hash& hash) const;
  // Tags a fetched blob with its file's tag.
  asio::awaitable<std::expected<void, VaultError>> pin(const ImportedFile& file) const;

  // The whole plaintext; on failure nothing of it is returned and what was read is zeroed. A large file that the
  // store holds whole is read as several verified exports at once.
  asio::awaitable<std::expected<base::SecretVec, VaultError>> read_to_vec(const ImportedFile& file,
                                                                          const FolderKey& folder_key) const;
  // The plaintext into `sink`, segment by segment; the number of plaintext bytes. The segments share one
  // plaintext buffer, zeroed when the read ends.
  asio::awaitable<std::expected<uint64_t, VaultError>> read_to_writer(const ImportedFile& file,
                                                                      const FolderKey& folder_key,
                                                                      const PlainSink& sink) const;
  // The plaintext into the file `target`: written to a temp file beside it (mode 0600), synced, and renamed
  // over `target` only when the whole read succeeded; the temp file is removed otherwise.
  asio::awaitable<std::expected<uint64_t, VaultError>> read_to_path(const ImportedFile& file,
                                                                    const FolderKey& folder_key,
                                                                    const std::filesystem::path& target) const;

  const pemu::blobs::api::Store& store() const { return store_; }

 private:
  pemu::blobs::api::Store store_;
};

}  // namespace dovecask::core
