// The delete set's handles and the removal of queued files after a commit.
#include "pemu_blobs/store/fs/delete_set.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

// Queues blob files for deletion and unlinks them on commit. The delete and protect handles share
// one pending set under a mutex: a transaction adds to it, protecting a file takes it out again,
// and a transaction destroyed without a commit empties it.
std::string_view debug(BlobFileKind kind) {
  switch (kind) {
    case BlobFileKind::Outboard: return "Outboard";
    case BlobFileKind::Data: return "Data";
    case BlobFileKind::Sizes: return "Sizes";
    case BlobFileKind::Bitfield: return "Bitfield";
  }
  return "?";
}

std::filesystem::path file_path(const PathOptions& paths, const Hash& hash, BlobFileKind kind) {
  switch (kind) {
    case BlobFileKind::Outboard: return paths.outboard_path(hash);
    case BlobFileKind::Data: return paths.data_path(hash);
    case BlobFileKind::Sizes: return paths.sizes_path(hash);
    case BlobFileKind::Bitfield: return paths.bitfield_path(hash);
  }
  return {};
}

std::pair<DeleteHandle, ProtectHandle> DeleteSet::pair(PathOptions paths) {
  auto set = std::make_shared<DeleteSet>();
  return {DeleteHandle(set, std::make_shared<const PathOptions>(std::move(paths))), ProtectHandle(set)};
}

FileTransaction DeleteHandle::begin_write() {
  { std::lock_guard l(set_->mu_); }
  // The transaction is handed plain pointers, so the shared set and the paths must outlive it.
  return FileTransaction(set_.get(), paths_.get());
}

FileTransaction::~FileTransaction() {
  if (!set_) return;
  std::lock_guard l(set_->mu_);
  set_->pending_.clear();
}

void FileTransaction::delete_files(const Hash& hash, std::span<const BlobFileKind> kinds) {
  std::lock_guard l(set_->mu_);
  for (BlobFileKind k : kinds) set_->pending_.emplace(hash, k);
}

void FileTransaction::commit() && {
  // Held across all the unlinks, so a concurrent protect takes effect either before the first one
  // or after the last, when it no longer saves a file.
  std::lock_guard l(set_->mu_);
  for (const auto& [hash, kind] : set_->pending_) {
    log()->debug("deleting {} for {}", debug(kind), hash.to_hex());
    const std::filesystem::path path = file_path(*paths_, hash, kind);
    if (::unlink(path.c_str()) == 0) continue;
    // Saved at once, since the logging below may overwrite errno. A file that is already missing
    // counts as deleted; other failures are logged and the loop goes on.
    const int err = errno;
    if (err != ENOENT)
      log()->warn("failed to delete {} {}: {}", debug(kind), path.string(),
                  std::error_code(err, std::system_category()).message());
  }
  set_->pending_.clear();
}

void ProtectHandle::protect(const Hash& hash, std::span<const BlobFileKind> kinds) const {
  std::lock_guard l(set_->mu_);
  for (BlobFileKind k : kinds) set_->pending_.erase({hash, k});
}

}  // namespace pemu::blobs::store::fs
