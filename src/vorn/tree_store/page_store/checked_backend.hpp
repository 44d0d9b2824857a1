// The failure latch around a storage backend: after the first failed I/O call every later call fails.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "vorn/storage_backend.hpp"

namespace vorn::tree_store::page_store {

template <class T>
using Result = std::expected<T, StorageError>;

// Three states: healthy; failed (every latched call answers PreviousIo); closed (DatabaseClosed).
// Nothing clears the latch. Every I/O call holds `io_lock_` shared; close holds it exclusive, so no call is in
// flight when the backend is closed.
class CheckedBackend {
 public:
  explicit CheckedBackend(std::unique_ptr<StorageBackend> file) : file_(std::move(file)) {}
  ~CheckedBackend();
  CheckedBackend(const CheckedBackend&) = delete;
  CheckedBackend& operator=(const CheckedBackend&) = delete;

  Result<uint64_t> len() const;
  Result<void> read(uint64_t offset, std::span<uint8_t> out) const;
  Result<void> write(uint64_t offset, std::span<const uint8_t> data);
  Result<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts);
  // A write-out started by a reader: the same checks, but a failure does not latch.
  Result<void> write_unlatched(uint64_t offset, std::span<const uint8_t> data);
  Result<void> set_len(uint64_t len);
  // Skipped (success) when nothing was written or resized since the last successful sync of this object.
  Result<void> sync_data();
  Result<void> close();

  Result<void> lock_range(const LockRange& range);
  Result<void> lock_shared_range(const LockRange& range);
  Result<bool> try_lock_range(const LockRange& range);
  Result<bool> try_lock_shared_range(const LockRange& range);
  Result<void> unlock_range(const LockRange& range);
  Result<bool> query_lock_range(const LockRange& range);
  // Start included, end excluded.
  Result<bool> query_lock_range(uint64_t start, uint64_t end) { return query_lock_range(LockRange::span(start, end)); }

  bool failed() const { return io_failed_.load(); }
  // The latched error (PreviousIo or DatabaseClosed) once the latch is set, else success.
  Result<void> check_io() const {
    if (io_failed_.load()) return std::unexpected(latched_error());
    return {};
  }
  bool closed() const { return is_closed_.load(); }
  StorageBackend& backend() { return *file_; }

 private:
  StorageError latched_error() const;
  template <class F>
  auto latched(F&& call, bool latch) const -> Result<typename std::invoke_result_t<F>::value_type>;

  std::unique_ptr<StorageBackend> file_;
  mutable std::shared_mutex io_lock_;
  mutable std::atomic<bool> io_failed_{false};
  // Set by every write and length change, cleared just before a sync that then succeeds. Starts set: bytes that
  // an earlier holder of the file wrote may still wait for a sync.
  std::atomic<bool> unsynced_{true};
  std::atomic<bool> is_closed_{false};
};

}  // namespace vorn::tree_store::page_store
