// The file-lock protocol at open: exclusive locks on three fixed ranges, or the whole file when the backend
// cannot lock ranges, so that a second opener (this process or another) is refused.
#pragma once

#include <array>
#include <expected>

#include "vorn/error.hpp"
#include "vorn/tree_store/page_store/checked_backend.hpp"

namespace vorn::tree_store::page_store {

// The three ranges locked at open, in order: from 2^62 + 1024 on; 2^62 + 2 ..= 2^62 + 895; 0 ..= 2^62 + 1.
std::array<LockRange, 3> database_lock_ranges();

// Held elsewhere: DatabaseError::DatabaseAlreadyOpen (ranges taken so far are released). A backend without any
// lock support opens unlocked. Other failures: DatabaseError::Storage.
std::expected<void, DatabaseError> acquire_database_locks(CheckedBackend& file);

}  // namespace vorn::tree_store::page_store
