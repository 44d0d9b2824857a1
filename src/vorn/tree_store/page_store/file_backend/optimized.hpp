// The file storage backend: positioned I/O on a file descriptor, OFD byte-range locks with a flock fallback.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "vorn/storage_backend.hpp"
#include "vorn/tree_store/page_store/file_backend/range_lock.hpp"

namespace vorn::tree_store::page_store {

class FileBackend final : public StorageBackend {
 public:
  // Takes ownership of an open read-write descriptor; closed when the backend is destroyed.
  static std::unique_ptr<FileBackend> from_file(int fd);
  // Opens (creating with mode 0666 under the umask) the file for reading and writing.
  static IoResult<std::unique_ptr<FileBackend>> open(const std::string& path);
  // For tests: the record-lock call is replaced (to play a file system without OFD locks).
  static std::unique_ptr<FileBackend> from_file_with_lock_call(int fd, LockCall call);

  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::string debug() const override;
  IoResult<uint64_t> len() const override;
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) const override;
  IoResult<void> set_len(uint64_t len) override;
  IoResult<void> sync_data() override;
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override;
  // pwritev, at most IOV_MAX parts a call, resumed after short writes.
  IoResult<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override;
  // Releases every lock; does not close the descriptor.
  IoResult<void> close() override;

  LockResult<bool> try_lock_range(const LockRange& range) override;
  LockResult<bool> try_lock_shared_range(const LockRange& range) override;
  LockResult<void> lock_range(const LockRange& range) override;
  LockResult<void> lock_shared_range(const LockRange& range) override;
  LockResult<void> unlock_range(const LockRange& range) override;
  LockResult<bool> query_lock_range(const LockRange& range) override;

  bool whole_file_locked() const { return whole_file_locked_.load(); }
  int fd() const { return fd_; }

 private:
  FileBackend(int fd, LockCall call) : fd_(fd), lock_call_(call) {}

  IoResult<bool> try_lock(const LockRange& range, bool shared);
  IoResult<void> lock(const LockRange& range, bool shared);
  IoResult<void> unlock(const LockRange& range);
  IoResult<bool> query(const LockRange& range);
  IoResult<void> release_whole_file();
  void insert_range(const LockRange& range);

  std::atomic<bool> whole_file_locked_{false};
  mutable std::mutex ranges_mutex_;
  std::unordered_set<LockRange, LockRangeHash> locked_ranges_;  // guarded by ranges_mutex_
  int fd_;
  LockCall lock_call_;
};

}  // namespace vorn::tree_store::page_store
