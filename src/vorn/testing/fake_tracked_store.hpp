// A page store stand-in for tracker tests: a header lock, a settable newest commit, counted transaction
// locks for other processes, and switches that make each call fail (or throw, inside the tracker's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stdexcept>

#include "vorn/error.hpp"
#include "vorn/transaction_id.hpp"

namespace vorn::testing {

struct FakeSnapshot {
  TransactionId transaction_id;
};

class FakeTrackedStore {
 public:
  explicit FakeTrackedStore(uint64_t committed = 1) : committed_(committed) {}

  std::expected<std::unique_lock<std::mutex>, StorageError> lock_header() {
    if (fail_header) return std::unexpected(StorageError(StorageError::PreviousIo));
    return std::unique_lock<std::mutex>(header_);
  }
  std::expected<FakeSnapshot, StorageError> latest_committed_snapshot() {
    if (throw_snapshot) throw std::runtime_error("snapshot blew up");
    if (fail_snapshot) return std::unexpected(StorageError(StorageError::DatabaseClosed));
    return FakeSnapshot{TransactionId{committed_.load()}};
  }
  std::expected<void, StorageError> lock_mp_transaction(TransactionId) {
    if (fail_mp_lock) return std::unexpected(StorageError(StorageError::Unsupported));
    mp_locks.fetch_add(1);
    return {};
  }
  std::expected<void, StorageError> unlock_mp_transaction(TransactionId) {
    mp_unlocks.fetch_add(1);
    return {};
  }

  // Publishes a new newest commit under the header lock, as a commit does.
  void commit(uint64_t id) {
    std::lock_guard<std::mutex> g(header_);
    committed_.store(id);
  }
  uint64_t committed() const { return committed_.load(); }

  std::atomic<bool> fail_header{false};
  std::atomic<bool> fail_snapshot{false};
  std::atomic<bool> throw_snapshot{false};
  std::atomic<bool> fail_mp_lock{false};
  std::atomic<uint64_t> mp_locks{0};
  std::atomic<uint64_t> mp_unlocks{0};

 private:
  std::mutex header_;
  std::atomic<uint64_t> committed_;
};

}  // namespace vorn::testing
