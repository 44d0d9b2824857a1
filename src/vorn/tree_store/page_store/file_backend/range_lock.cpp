// Open-file-description record locks through glibc's fcntl.
#include "vorn/tree_store/page_store/file_backend/range_lock.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

namespace vorn::tree_store::page_store {

namespace {
// Turns a lock range into the kernel's lock record and issues it. Both bounds are first reduced to
// a half-open [start, end) in unsigned 64-bit arithmetic, then stored as a start and a length. The
// record then goes through a replaceable call function, which is repeated while signals interrupt
// it.
constexpr uint64_t MAX_U64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t LIMIT = uint64_t{1} << 63;
IoError empty_range() { return IoError::make(IoErrorKind::InvalidInput, "empty or unrepresentable lock range"); }
IoError unrepresentable() { return IoError::make(IoErrorKind::InvalidInput, "unrepresentable lock range"); }
}  // namespace

IoResult<struct flock> flock_struct(short type, const LockRange& range) {
  uint64_t start = 0;
  switch (range.start.kind) {
    case LockBound::Kind::Included: start = range.start.value; break;
    case LockBound::Kind::Excluded:
      // Adding one here would wrap to 0 and lock from the start of the file.
      if (range.start.value == MAX_U64) return std::unexpected(empty_range());
      start = range.start.value + 1;
      break;
    case LockBound::Kind::Unbounded: start = 0; break;
  }
  uint64_t length = 0;
  if (range.end.kind == LockBound::Kind::Unbounded) {
    if (start >= LIMIT) return std::unexpected(unrepresentable());
    length = 0;  // to the end of the file and beyond
  } else {
    uint64_t end = 0;
    if (range.end.kind == LockBound::Kind::Included) {
      if (range.end.value == MAX_U64) return std::unexpected(empty_range());
      end = range.end.value + 1;
    } else {
      end = range.end.value;
    }
    // A length of 0 means "to the end" to the kernel, so an empty range must fail here. For 0 ..=
    // 2^62 + 1, end is 2^62 + 2 and so is the length.
    if (end <= start || end > LIMIT) return std::unexpected(empty_range());
    if (start >= LIMIT) return std::unexpected(unrepresentable());
    length = end - start;
  }
  struct flock record;
  std::memset(&record, 0, sizeof record);
  record.l_type = type;
  record.l_whence = SEEK_SET;
  record.l_start = static_cast<off_t>(start);
  record.l_len = static_cast<off_t>(length);
  // Open-file-description commands reject a record whose pid is not 0.
  record.l_pid = 0;
  return record;
}

int fcntl_lock_call(int fd, int cmd, struct flock* record) { return ::fcntl(fd, cmd, record); }

IoResult<void> fcntl_lock_retrying(LockCall call, int fd, int cmd, struct flock& record) {
  for (;;) {
    if (call(fd, cmd, &record) == 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    IoError err = IoError::from_errno(e);
    // Kernels without these commands answer EINVAL, so it counts as missing support. A lock
    // conflict keeps the kind from_errno gives it.
    if (e == EOPNOTSUPP || e == EINVAL) err.kind = IoErrorKind::Unsupported;
    return std::unexpected(err);
  }
}

}  // namespace vorn::tree_store::page_store
