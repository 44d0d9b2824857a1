// The failure latch around a storage backend.
#include "vorn/tree_store/page_store/checked_backend.hpp"

#include <mutex>

namespace vorn::tree_store::page_store {

// Passes storage calls to file_ while the atomic flag io_failed_ decides whether they may still go
// through. Reads, writes, resizes and syncs run inside latched, which holds io_lock_ shared and
// turns a backend error into a StorageError. Range-lock calls test the flags themselves and take
// no io_lock_, so waiting for a range does not keep close from getting its exclusive lock. close
// sets both flags and then waits for the calls in flight; the destructor closes file_ only if
// close was not called before.
CheckedBackend::~CheckedBackend() {
  if (!is_closed_.load()) (void)file_->close();
}

// Meaningful only once io_failed_ is set: on a healthy object this would answer PreviousIo.
StorageError CheckedBackend::latched_error() const {
  return is_closed_.load() ? StorageError(StorageError::DatabaseClosed) : StorageError(StorageError::PreviousIo);
}

template <class F>
auto CheckedBackend::latched(F&& call, bool latch) const -> Result<typename std::invoke_result_t<F>::value_type> {
  if (io_failed_.load()) return std::unexpected(latched_error());
  std::shared_lock g(io_lock_);
  // close may have set the flags while this thread waited for io_lock_; without a second check the
  // call would reach a backend that is already closed.
  if (io_failed_.load()) return std::unexpected(latched_error());
  auto r = call();
  if (!r) {
    if (latch) io_failed_.store(true);
    return std::unexpected(StorageError::io(std::move(r.error())));
  }
  if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
    return {};
  } else {
    return std::move(*r);
  }
}

Result<uint64_t> CheckedBackend::len() const {
  return latched([&] { return file_->len(); }, true);
}
Result<void> CheckedBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  return latched([&] { return file_->read(offset, out); }, true);
}
Result<void> CheckedBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  unsynced_.store(true);
  return latched([&] { return file_->write(offset, data); }, true);
}
Result<void> CheckedBackend::write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  unsynced_.store(true);
  return latched([&] { return file_->write_vectored(offset, parts); }, true);
}
Result<void> CheckedBackend::write_unlatched(uint64_t offset, std::span<const uint8_t> data) {
  // Set before the outcome is known. A failure here leaves io_failed_ clear, so a later sync_data
  // still runs and must not skip bytes left by a partly finished write.
  unsynced_.store(true);
  return latched([&] { return file_->write(offset, data); }, false);
}
Result<void> CheckedBackend::set_len(uint64_t len) {
  unsynced_.store(true);
  return latched([&] { return file_->set_len(len); }, true);
}
Result<void> CheckedBackend::sync_data() {
  // Checked before unsynced_, or a failed backend with nothing left to sync would report success.
  if (auto r = check_io(); !r) return r;
  // A write that lands after the flag is cleared sets it again, so the next sync covers it.
  if (!unsynced_.exchange(false)) return {};
  auto r = latched([&] { return file_->sync_data(); }, true);
  if (!r) unsynced_.store(true);
  return r;
}

Result<void> CheckedBackend::close() {
  // is_closed_ goes first, so a caller that sees io_failed_ set by this close gets DatabaseClosed,
  // not PreviousIo.
  is_closed_.store(true);
  io_failed_.store(true);
  std::unique_lock g(io_lock_);
  auto r = file_->close();
  if (!r) return std::unexpected(StorageError::io(std::move(r.error())));
  return {};
}

namespace {
template <class T>
Result<T> from_lock(LockResult<T> r) {
  if (!r) return std::unexpected(StorageError::from_lock_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *r;
  }
}
}  // namespace

Result<void> CheckedBackend::lock_range(const LockRange& range) {
  if (io_failed_.load()) return std::unexpected(latched_error());
  return from_lock(file_->lock_range(range));
}
Result<void> CheckedBackend::lock_shared_range(const LockRange& range) {
  if (io_failed_.load()) return std::unexpected(latched_error());
  return from_lock(file_->lock_shared_range(range));
}
Result<bool> CheckedBackend::try_lock_range(const LockRange& range) {
  if (io_failed_.load()) return std::unexpected(latched_error());
  return from_lock(file_->try_lock_range(range));
}
Result<bool> CheckedBackend::try_lock_shared_range(const LockRange& range) {
  if (io_failed_.load()) return std::unexpected(latched_error());
  return from_lock(file_->try_lock_shared_range(range));
}
Result<bool> CheckedBackend::query_lock_range(const LockRange& range) {
  if (io_failed_.load()) return std::unexpected(latched_error());
  return from_lock(file_->query_lock_range(range));
}
Result<void> CheckedBackend::unlock_range(const LockRange& range) {
  // Tests is_closed_ and not io_failed_, so ranges can still be released after an I/O failure. A
  // failed unlock sets the latch; a failed lock attempt does not.
  if (is_closed_.load()) return std::unexpected(StorageError(StorageError::DatabaseClosed));
  auto r = file_->unlock_range(range);
  if (!r) {
    io_failed_.store(true);
    return std::unexpected(StorageError::from_lock_error(r.error()));
  }
  return {};
}

}  // namespace vorn::tree_store::page_store
