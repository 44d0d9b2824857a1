// The tokens that tie transactions to the tracker: WriteSlot (the single write slot, held from taking it
// until the write transaction's resources are released) and TransactionGuard (read, write or untracked).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "vorn/transaction_tracker.hpp"

namespace vorn::db {

class WriteSlot {
 public:
  // Blocks until the write slot is free, then holds it (Initializing).
  static WriteSlot take(std::shared_ptr<TransactionTracker> tracker);

  WriteSlot(WriteSlot&& other) noexcept : tracker_(std::move(other.tracker_)) {}
  WriteSlot& operator=(WriteSlot&&) = delete;
  WriteSlot(const WriteSlot&) = delete;
  // Frees the slot; a close deferred meanwhile runs now, on this thread, after the tracker's lock is released.
  ~WriteSlot();

  TransactionTracker& tracker() const { return *tracker_; }
  const std::shared_ptr<TransactionTracker>& shared_tracker() const { return tracker_; }

 private:
  explicit WriteSlot(std::shared_ptr<TransactionTracker> tracker) : tracker_(std::move(tracker)) {}
  std::shared_ptr<TransactionTracker> tracker_;
};

class TransactionGuard {
 public:
  // Registers a read of the newest commit; the guard holds its id, the page store and the tracker.
  template <TrackedPageStore M>
  static std::expected<std::pair<TransactionGuard, SnapshotOf<M>>, StorageError> allocate_read(
      std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<M> mem);

  // The guard of a live write transaction: its id, the page store's shared writer-lock handle and the slot.
  static TransactionGuard new_write(TransactionId id, std::shared_ptr<void> writer_lock, WriteSlot slot);

  // For trees the engine opens for itself while repairing and verifying.
  static TransactionGuard untracked() { return TransactionGuard(); }

  TransactionGuard(TransactionGuard&& other) noexcept;
  TransactionGuard& operator=(TransactionGuard&&) = delete;
  TransactionGuard(const TransactionGuard&) = delete;
  // Read: the tracker drops one reference to the id. Write: the slot begins finalizing, the writer lock is
  // released, then the slot is freed. Untracked: nothing.
  ~TransactionGuard();

  // Write: ends the write transaction's hold now, as the destructor would (a deferred close runs here); the id
  // stays readable. Later calls, and the destructor, do nothing more. Other kinds: nothing.
  void release_write();

  // Fatal on an untracked guard.
  TransactionId id() const;
  bool is_tracked() const { return kind_ != Kind::Untracked; }

 private:
  enum class Kind { Untracked, Read, Write };
  using Release = void (*)(TransactionTracker&, void* mem, TransactionId);

  TransactionGuard() = default;

  Kind kind_ = Kind::Untracked;
  TransactionId id_;
  std::shared_ptr<TransactionTracker> tracker_;  // read
  std::shared_ptr<void> mem_;                    // read
  Release release_ = nullptr;                    // read
  std::shared_ptr<void> writer_lock_;            // write
  std::optional<WriteSlot> slot_;                // write; empty once released
};

template <TrackedPageStore M>
std::expected<std::pair<TransactionGuard, SnapshotOf<M>>, StorageError> TransactionGuard::allocate_read(
    std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<M> mem) {
  auto snapshot = tracker->register_read_transaction(*mem);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  TransactionGuard g;
  g.kind_ = Kind::Read;
  g.id_ = detail::snapshot_transaction_id(*snapshot);
  g.tracker_ = std::move(tracker);
  g.release_ = [](TransactionTracker& t, void* m, TransactionId id) {
    t.deallocate_read_transaction(*static_cast<M*>(m), id);
  };
  g.mem_ = std::move(mem);
  return std::pair<TransactionGuard, SnapshotOf<M>>{std::move(g), std::move(*snapshot)};
}

}  // namespace vorn::db
