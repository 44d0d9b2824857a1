// Write-slot and transaction-guard tokens.
#include "vorn/transaction_guard.hpp"

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::db {

// Ties a transaction's lifetime to the tracker through move-only tokens. A write holds its slot
// from take until the guard releases it, and freeing the slot also runs a deferred close. A read
// instead gives back its one reference through release_.
WriteSlot WriteSlot::take(std::shared_ptr<TransactionTracker> tracker) {
  tracker->take_write_slot();
  return WriteSlot(std::move(tracker));
}

WriteSlot::~WriteSlot() {
  if (!tracker_) return;
  DeferredClose close = tracker_->end_write_transaction();
  if (!close) return;
  try {
    close(*tracker_);
  } catch (...) {
    // The deferred close's result is discarded, and a destructor does not throw.
  }
}

TransactionGuard TransactionGuard::new_write(TransactionId id, std::shared_ptr<void> writer_lock, WriteSlot slot) {
  TransactionGuard g;
  g.kind_ = Kind::Write;
  g.id_ = id;
  g.writer_lock_ = std::move(writer_lock);
  g.slot_.emplace(std::move(slot));
  return g;
}

// The source becomes Untracked, so its destructor releases nothing.
TransactionGuard::TransactionGuard(TransactionGuard&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::Untracked)),
      id_(other.id_),
      tracker_(std::move(other.tracker_)),
      mem_(std::move(other.mem_)),
      release_(std::exchange(other.release_, nullptr)),
      writer_lock_(std::move(other.writer_lock_)),
      slot_(std::move(other.slot_)) {
  // A moved-from optional still holds a value. The WriteSlot destroyed here has a null tracker_,
  // so its destructor returns early.
  other.slot_.reset();
}

TransactionGuard::~TransactionGuard() {
  switch (kind_) {
    case Kind::Read:
      if (mem_ && release_) release_(*tracker_, mem_.get(), id_);
      break;
    case Kind::Write:
      release_write();
      break;
    case Kind::Untracked:
      break;
  }
}

void TransactionGuard::release_write() {
  if (kind_ != Kind::Write || !slot_) return;
  // The order matters: end_write_transaction rejects a Live slot, and the writer lock handle goes
  // before a waiting writer can take the slot.
  slot_->tracker().begin_finalizing();
  writer_lock_.reset();
  slot_.reset();
}

TransactionId TransactionGuard::id() const {
  if (kind_ == Kind::Untracked) fatal("TransactionGuard::id() called on an untracked guard");
  return id_;
}

}  // namespace vorn::db
