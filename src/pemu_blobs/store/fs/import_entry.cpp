// Import entries: their temp files' removal, sizes and debug forms.
#include "pemu_blobs/store/fs/import_entry.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace pemu::blobs::store::fs {

// Removes the file this object still owns before taking over the other's path; once path_ is
// overwritten, nothing here could remove the old one.
TempPath& TempPath::operator=(TempPath&& o) noexcept {
  if (this != &o) {
    remove();
    fs_ = std::move(o.fs_);
    path_ = std::move(o.path_);
    o.fs_.reset();
  }
  return *this;
}

void TempPath::remove() {
  if (!fs_) return;
  // A set fs_ marks ownership, so it is cleared before the removal: a second call, or the
  // destructor after it, returns at once.
  auto fs = std::move(fs_);
  fs_.reset();
  auto r = fs->remove_file(path_);
  // Runs from the destructor and the noexcept move, so a failure is only logged, not returned.
  if (!r && r.error().kind() != IoKind::NotFound)
    base::log::logger("pemu_blobs::store::fs")->warn("removing temp file {}: {}", path_.string(), r.error().to_string());
}

// For both file kinds this is the size recorded in the source; the disk is not asked.
uint64_t source_size(const ImportSource& source) {
  if (const auto* t = std::get_if<TempFileSource>(&source)) return t->size;
  if (const auto* e = std::get_if<ExternalSource>(&source)) return e->size;
  return std::get<MemorySource>(source).data.size();
}

std::string ImportEntry::debug() const {
  std::string src;
  if (const auto* t = std::get_if<TempFileSource>(&source)) src = fmt::format("TempFile(\"{}\", {})", t->temp.path().string(), t->size);
  else if (const auto* e = std::get_if<ExternalSource>(&source)) src = fmt::format("External(\"{}\", {})", e->path.string(), e->size);
  else src = fmt::format("Memory({})", std::get<MemorySource>(source).data.size());
  std::string ob;
  // A blob that needs no outboard holds empty bytes and shows as Mem(0).
  if (const auto* b = std::get_if<hashweave::Bytes>(&outboard)) ob = fmt::format("Mem({})", b->size());
  else ob = fmt::format("File(\"{}\")", std::get<TempOutboard>(outboard).temp.path().string());
  return fmt::format("ImportEntry {{ hash: {}, format: {}, scope: {}, source: {}, outboard: {} }}", hash.to_hex(),
                     blobs::debug(format), scope.debug(), src, ob);
}

}  // namespace pemu::blobs::store::fs
