// Open-file-description record locks: lock records from lock ranges and the retrying fcntl call.
#pragma once

#include <fcntl.h>

#include "vorn/storage_backend.hpp"

namespace vorn::tree_store::page_store {

// The fixed lock ranges of the open protocol. The marker range is locked first and carries the whole-file
// flock; the probe byte tells whether another holder also locks by byte ranges.
inline constexpr uint64_t LOCK_BASE = uint64_t{1} << 62;
inline constexpr uint64_t MARKER_RANGE_START = LOCK_BASE + 1024;
inline constexpr uint64_t MARKER_PROBE_BYTE = LOCK_BASE + 896;
inline LockRange marker_range() { return LockRange::from(MARKER_RANGE_START); }

// Lock record of the given type (F_RDLCK, F_WRLCK, F_UNLCK) for the range; whence SEEK_SET, pid 0.
// Fails with an invalid-input error "empty or unrepresentable lock range" or "unrepresentable lock range".
IoResult<struct flock> flock_struct(short type, const LockRange& range);

// The fcntl call that issues a lock command (F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW).
using LockCall = int (*)(int fd, int cmd, struct flock* record);
int fcntl_lock_call(int fd, int cmd, struct flock* record);

// Issues the command through `call`, retrying on EINTR. EOPNOTSUPP and EINVAL become an unsupported-kind error;
// any other errno is returned. F_OFD_GETLK rewrites the record in place.
IoResult<void> fcntl_lock_retrying(LockCall call, int fd, int cmd, struct flock& record);

}  // namespace vorn::tree_store::page_store
