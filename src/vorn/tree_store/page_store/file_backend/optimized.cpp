// The file storage backend.
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

namespace vorn::tree_store::page_store {

namespace {
IoError last_error() { return IoError::from_errno(errno); }

constexpr size_t WRITEBACK_FROM = size_t{1} << 20;

// The most bytes one write call carries. The page cache builds a file's folios as large as the write that creates
// them (up to 2 MiB), and every later one-page write into a large folio makes the file system walk all of the
// folio's blocks: after a commit that wrote the file in calls of megabytes, each single-row commit's scattered
// one-page writes cost about twice as much. Calls of 64 KiB write a large commit as fast.
constexpr size_t WRITE_CALL_BYTES = size_t{64} << 10;

// Whole-file flock: acquired (true), would block (false), or another error.
IoResult<bool> flock_call(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) return false;
    return std::unexpected(IoError::from_errno(e));
  }
}
}  // namespace

std::unique_ptr<FileBackend> FileBackend::from_file(int fd) {
  return std::unique_ptr<FileBackend>(new FileBackend(fd, fcntl_lock_call));
}

std::unique_ptr<FileBackend> FileBackend::from_file_with_lock_call(int fd, LockCall call) {
  return std::unique_ptr<FileBackend>(new FileBackend(fd, call));
}

IoResult<std::unique_ptr<FileBackend>> FileBackend::open(const std::string& path) {
  // A new database file is readable by its owner only, whatever the umask: it holds the user's private data.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return from_file(fd);
}

FileBackend::~FileBackend() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileBackend::debug() const {
  std::string ranges;
  {
    std::lock_guard g(ranges_mutex_);
    for (const auto& r : locked_ranges_) ranges += (ranges.empty() ? "" : ", ") + r.debug();
  }
  return fmt::format("FileBackend {{ whole_file_locked: {}, locked_ranges: {{{}}}, file: File {{ fd: {} }} }}",
                     whole_file_locked_.load(), ranges, fd_);
}

IoResult<uint64_t> FileBackend::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return static_cast<uint64_t>(st.st_size);
}

IoResult<void> FileBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t len = std::min(data.size() - done, WRITE_CALL_BYTES);
    ssize_t n = ::pwrite(fd_, data.data() + done, len, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(IoError::make(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> FileBackend::write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  size_t next = 0;  // the first part not yet (wholly) written
  size_t skip = 0;  // bytes of parts[next] already written
  uint64_t writeback_from = offset;  // the first byte not yet handed to the disk early
  while (next < parts.size()) {
    iov.clear();
    size_t total = 0;
    for (size_t i = next; i < parts.size() && iov.size() < IOV_MAX && total < WRITE_CALL_BYTES; ++i) {
      const size_t from = i == next ? skip : 0;
      const size_t len = std::min(parts[i].size() - from, WRITE_CALL_BYTES - total);
      iov.push_back(iovec{const_cast<uint8_t*>(parts[i].data()) + from, len});
      total += len;
    }
    if (total == 0) {  // only empty parts in this batch
      next += iov.size();
      skip = 0;
      continue;
    }
    ssize_t n = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    size_t left = static_cast<size_t>(n);
    if (left == 0) return std::unexpected(IoError::make(IoErrorKind::WriteZero, "failed to write whole buffer"));
    offset += left;
    // A large write (a commit's pages) starts going to the disk a megabyte at a time while the rest is copied, so
    // that the sync that follows waits for less. Failure changes nothing: the pages stay dirty and the sync writes
    // them.
    if (offset - writeback_from >= WRITEBACK_FROM) {
      (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from), static_cast<off_t>(offset - writeback_from),
                              SYNC_FILE_RANGE_WRITE);
      writeback_from = offset;
    }
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return {};
}

IoResult<void> FileBackend::set_len(uint64_t len) {
  if (len > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "file length out of range"));
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(len)) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoResult<void> FileBackend::sync_data() {
  for (;;) {
    if (::fdatasync(fd_) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

void FileBackend::insert_range(const LockRange& range) {
  std::lock_guard g(ranges_mutex_);
  locked_ranges_.insert(range);
}

IoResult<void> FileBackend::release_whole_file() {
  auto r = flock_call(fd_, LOCK_UN);
  if (!r) return std::unexpected(r.error());
  whole_file_locked_.store(false);
  return {};
}

IoResult<void> FileBackend::lock(const LockRange& range, bool shared) {
  auto record = flock_struct(shared ? F_RDLCK : F_WRLCK, range);
  if (!record) return std::unexpected(record.error());
  auto r = fcntl_lock_retrying(lock_call_, fd_, F_OFD_SETLKW, *record);
  if (r) {
    insert_range(range);
    return {};
  }
  if (r.error().kind == IoErrorKind::Unsupported && range.is_whole_file()) {
    auto f = flock_call(fd_, shared ? LOCK_SH : LOCK_EX);
    if (!f) return std::unexpected(f.error());
    whole_file_locked_.store(true);
    return {};
  }
  return std::unexpected(r.error());
}

IoResult<bool> FileBackend::try_lock(const LockRange& range, bool shared) {
  auto record = flock_struct(shared ? F_RDLCK : F_WRLCK, range);
  if (!record) return std::unexpected(record.error());
  const bool is_marker = range == marker_range();
  if (is_marker) {
    auto f = flock_call(fd_, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    if (f && !*f) return false;  // another opener holds the whole file
    if (f && *f) {
      whole_file_locked_.store(true);
      auto probe = flock_struct(F_WRLCK, LockRange::span_inclusive(MARKER_PROBE_BYTE, MARKER_PROBE_BYTE));
      bool keep = false;
      if (probe) {
        auto q = fcntl_lock_retrying(lock_call_, fd_, F_OFD_GETLK, *probe);
        keep = q && probe->l_type == F_UNLCK;
      }
      if (!keep) {
        auto u = release_whole_file();
        if (!u) return std::unexpected(u.error());
      }
    }
    // Any other flock failure is forgotten: the record lock decides.
  }
  auto r = fcntl_lock_retrying(lock_call_, fd_, F_OFD_SETLK, *record);
  if (r) {
    insert_range(range);
    return true;
  }
  const int e = r.error().os_code;
  if (e == EAGAIN || e == EACCES) {
    if (is_marker && whole_file_locked_.load()) {
      auto u = release_whole_file();
      if (!u) return std::unexpected(u.error());
    }
    return false;
  }
  if (is_marker && whole_file_locked_.load()) {
    auto u = release_whole_file();
    if (!u) return std::unexpected(u.error());
  }
  if (r.error().kind == IoErrorKind::Unsupported && range.is_whole_file()) {
    auto f = flock_call(fd_, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    if (!f) return std::unexpected(f.error());
    if (*f) whole_file_locked_.store(true);
    return *f;
  }
  return std::unexpected(r.error());
}

IoResult<void> FileBackend::unlock(const LockRange& range) {
  if (range.is_whole_file() && whole_file_locked_.load()) {
    bool recorded;
    {
      std::lock_guard g(ranges_mutex_);
      recorded = locked_ranges_.contains(range);
    }
    if (!recorded) return release_whole_file();  // taken through the flock fallback
  }
  auto record = flock_struct(F_UNLCK, range);
  if (!record) return std::unexpected(record.error());
  {
    std::lock_guard g(ranges_mutex_);
    auto r = fcntl_lock_retrying(lock_call_, fd_, F_OFD_SETLK, *record);
    if (!r) return std::unexpected(r.error());
    locked_ranges_.erase(range);
  }
  if (range == marker_range() && whole_file_locked_.load()) return release_whole_file();
  return {};
}

IoResult<bool> FileBackend::query(const LockRange& range) {
  auto record = flock_struct(F_WRLCK, range);
  if (!record) return std::unexpected(record.error());
  auto r = fcntl_lock_retrying(lock_call_, fd_, F_OFD_GETLK, *record);
  if (!r) return std::unexpected(r.error());
  return record->l_type != F_UNLCK;
}

IoResult<void> FileBackend::close() {
  std::optional<IoError> first;
  {
    std::lock_guard g(ranges_mutex_);
    for (const auto& range : locked_ranges_) {
      auto record = flock_struct(F_UNLCK, range);
      IoResult<void> r = record ? fcntl_lock_retrying(lock_call_, fd_, F_OFD_SETLK, *record)
                                : IoResult<void>(std::unexpected(record.error()));
      if (!r && !first) first = r.error();
    }
    locked_ranges_.clear();
  }
  if (whole_file_locked_.load()) {
    auto r = release_whole_file();
    if (!r && !first) first = r.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

namespace {
template <class T>
LockResult<T> map_lock(IoResult<T> r) {
  if (r) return std::move(*r);
  return std::unexpected(BackendError::from_lock_io(r.error()));
}
LockResult<void> map_lock(IoResult<void> r) {
  if (r) return {};
  return std::unexpected(BackendError::from_lock_io(r.error()));
}
}  // namespace

LockResult<bool> FileBackend::try_lock_range(const LockRange& range) { return map_lock(try_lock(range, false)); }
LockResult<bool> FileBackend::try_lock_shared_range(const LockRange& range) { return map_lock(try_lock(range, true)); }
LockResult<void> FileBackend::lock_range(const LockRange& range) { return map_lock(lock(range, false)); }
LockResult<void> FileBackend::lock_shared_range(const LockRange& range) { return map_lock(lock(range, true)); }
LockResult<void> FileBackend::unlock_range(const LockRange& range) { return map_lock(unlock(range)); }
LockResult<bool> FileBackend::query_lock_range(const LockRange& range) { return map_lock(query(range)); }

}  // namespace vorn::tree_store::page_store
