// The file-lock protocol at open.
#include "vorn/tree_store/page_store/file_locks.hpp"

#include <vector>

#include "vorn/tree_store/page_store/file_backend/range_lock.hpp"

namespace vorn::tree_store::page_store {

// Takes the fixed ranges in array order and keeps them only if every one succeeds. A conflict or
// failure gives back those already taken; missing range support leads to one try at the whole file
// instead. Bytes 2^62 + 896 to 2^62 + 1023, which include MARKER_PROBE_BYTE, stay outside all
// three ranges.
std::array<LockRange, 3> database_lock_ranges() {
  return {marker_range(), LockRange::span_inclusive(LOCK_BASE + 2, LOCK_BASE + 895),
          LockRange::span_inclusive(0, LOCK_BASE + 1)};
}

std::expected<void, DatabaseError> acquire_database_locks(CheckedBackend& file) {
  std::vector<LockRange> taken;
  auto release_taken = [&] {
    for (const auto& r : taken) (void)file.unlock_range(r);
    taken.clear();
  };
  for (const LockRange& range : database_lock_ranges()) {
    // True means locked, false means another holder has it, and an error means the attempt itself
    // failed.
    auto r = file.try_lock_range(range);
    if (r && *r) {
      taken.push_back(range);
      continue;
    }
    if (r) {  // held elsewhere
      release_taken();
      return std::unexpected(DatabaseError(DatabaseError::DatabaseAlreadyOpen));
    }
    if (r.error().kind() != StorageError::Unsupported) {
      release_taken();
      return std::unexpected(DatabaseError(r.error()));
    }
    // Support can be found missing after an earlier range succeeded, so nothing is kept when the
    // full range is tried.
    release_taken();
    auto whole = file.try_lock_range(LockRange::full());
    if (whole && !*whole) return std::unexpected(DatabaseError(DatabaseError::DatabaseAlreadyOpen));
    if (!whole && whole.error().kind() != StorageError::Unsupported) return std::unexpected(DatabaseError(whole.error()));
    return {};  // acquired, or no lock support at all
  }
  return {};
}

}  // namespace vorn::tree_store::page_store
