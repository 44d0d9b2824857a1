// The delete set: the store's one list of per-blob files waiting to be removed. The metadata actor queues files
// in a write batch's FileTransaction and removes them only after that batch has committed; entity actors
// withdraw queued removals of files they are about to write. It lives only in memory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/store/fs/options.hpp"

namespace pemu::blobs::store::fs {

// Which of a blob's four files is meant; also the order of removal within one hash.
enum class BlobFileKind : uint8_t { Outboard = 0, Data = 1, Sizes = 2, Bitfield = 3 };
// "Outboard", "Data", "Sizes", "Bitfield".
std::string_view debug(BlobFileKind kind);
std::filesystem::path file_path(const PathOptions& paths, const Hash& hash, BlobFileKind kind);

inline constexpr BlobFileKind kAllFileKinds[] = {BlobFileKind::Outboard, BlobFileKind::Data, BlobFileKind::Sizes,
                                                 BlobFileKind::Bitfield};
inline constexpr BlobFileKind kDataAndOutboard[] = {BlobFileKind::Data, BlobFileKind::Outboard};

class DeleteHandle;
class ProtectHandle;

// Pairs (hash, kind) ordered by the hash bytes, then the kind; one mutex guards it.
class DeleteSet {
 public:
  // A new empty set and its two handles: the one DeleteHandle for the metadata actor, and a ProtectHandle to copy
  // into the store's shared context.
  static std::pair<DeleteHandle, ProtectHandle> pair(PathOptions paths);

 private:
  friend class DeleteHandle;
  friend class ProtectHandle;
  friend class FileTransaction;
  std::mutex mu_;
  std::set<std::pair<Hash, BlobFileKind>> pending_;  // guarded by mu_; empty between write batches
};

// One metadata write batch's access to the set. Commit removes the queued files; dropping it (after a commit or
// instead of one) empties the set and removes nothing.
class FileTransaction {
 public:
  FileTransaction(FileTransaction&& o) noexcept : set_(std::exchange(o.set_, nullptr)), paths_(o.paths_) {}
  FileTransaction& operator=(FileTransaction&&) = delete;
  ~FileTransaction();

  // Queues the files of `kinds` for the hash; pairs already queued stay once.
  void delete_files(const Hash& hash, std::span<const BlobFileKind> kinds);
  void delete_files(const Hash& hash, std::initializer_list<BlobFileKind> kinds) {
    delete_files(hash, std::span<const BlobFileKind>(kinds.begin(), kinds.size()));
  }
  // Removes every queued file in set order, holding the mutex throughout: a missing file is skipped silently,
  // another failure is logged as a warning and skipped. Never fails; the set is empty afterwards.
  void commit() &&;

 private:
  friend class DeleteHandle;
  FileTransaction(DeleteSet* set, const PathOptions* paths) : set_(set), paths_(paths) {}
  DeleteSet* set_;
  const PathOptions* paths_;
};

// The metadata actor's side of the set, with the store's paths.
class DeleteHandle {
 public:
  // Takes and releases the mutex once; changes nothing. requires: the handle outlives the transaction.
  FileTransaction begin_write();
  const PathOptions& paths() const { return *paths_; }

 private:
  friend class DeleteSet;
  DeleteHandle(std::shared_ptr<DeleteSet> set, std::shared_ptr<const PathOptions> paths)
      : set_(std::move(set)), paths_(std::move(paths)) {}
  std::shared_ptr<DeleteSet> set_;
  std::shared_ptr<const PathOptions> paths_;
};

// The entity actors' side: cheap to copy.
class ProtectHandle {
 public:
  // Withdraws queued removals of these files of the hash; pairs not queued are ignored. Marks nothing for the
  // future: a removal queued afterwards is carried out.
  void protect(const Hash& hash, std::span<const BlobFileKind> kinds) const;
  void protect(const Hash& hash, std::initializer_list<BlobFileKind> kinds) const {
    protect(hash, std::span<const BlobFileKind>(kinds.begin(), kinds.size()));
  }

 private:
  friend class DeleteSet;
  explicit ProtectHandle(std::shared_ptr<DeleteSet> set) : set_(std::move(set)) {}
  std::shared_ptr<DeleteSet> set_;
};

}  // namespace pemu::blobs::store::fs
