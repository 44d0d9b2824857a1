// What a local import hands to the store once its data is hashed: where the data and the outboard lie now (in
// memory, in temp files the entry owns, or in the caller's own file), and the command that carries it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "base/async/channel.hpp"
#include "hashweave/io.hpp"
#include "pemu_blobs/api/proto/items.hpp"
#include "pemu_blobs/api/proto/request.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/store/fs/file_io.hpp"
#include "pemu_blobs/store/fs/meta/span.hpp"

namespace pemu::blobs::store::fs {

// A temp file that is removed when this goes, unless it was released (after it was renamed into place).
class TempPath {
 public:
  TempPath() = default;
  TempPath(std::shared_ptr<FileSystem> fs, std::filesystem::path path) : fs_(std::move(fs)), path_(std::move(path)) {}
  TempPath(TempPath&& o) noexcept : fs_(std::move(o.fs_)), path_(std::move(o.path_)) { o.fs_.reset(); }
  TempPath& operator=(TempPath&& o) noexcept;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // The file is no longer this object's to remove.
  void release() { fs_.reset(); }
  // Removes the file now (a missing file is no error).
  void remove();

 private:
  std::shared_ptr<FileSystem> fs_;  // empty once released
  std::filesystem::path path_;
};

// Data spooled or copied into a temp file of the store. `file` is open for reading (and syncing).
struct TempFileSource {
  TempPath temp;  // declared first: the file is closed before its removal
  std::unique_ptr<File> file;
  uint64_t size = 0;
};
// The caller's own file, imported in place.
struct ExternalSource {
  std::filesystem::path path;
  std::unique_ptr<File> file;
  uint64_t size = 0;
};
// Data no larger than the inline data limit (or bytes the caller handed over).
struct MemorySource {
  hashweave::Bytes data;
};
using ImportSource = std::variant<TempFileSource, ExternalSource, MemorySource>;

uint64_t source_size(const ImportSource& source);

// An outboard written to a temp file of the store, still open so that it can be synced before it is moved.
struct TempOutboard {
  TempPath temp;
  std::unique_ptr<File> file;
};
// Empty bytes: the blob needs no outboard.
using ImportOutboard = std::variant<hashweave::Bytes, TempOutboard>;

struct ImportEntry {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  api::proto::Scope scope;
  ImportSource source;
  ImportOutboard outboard;

  // "ImportEntry { hash: …, format: Raw, scope: Scope(1), source: TempFile(…), outboard: Mem(64) }".
  std::string debug() const;
};

// The importer's hand-over to the main actor: the entry with the request's progress sender and span. Dropping
// it removes the temp files the entry names.
struct FinishImport {
  ImportEntry entry;
  base::async::Sender<api::proto::AddProgressItem> tx;
  meta::Span span;

  std::string debug() const { return "FinishImport { " + entry.debug() + " }"; }
};

}  // namespace pemu::blobs::store::fs
