// Transactional memory: durable commit, non-durable commit, trimming the file, clearing the recovery flag, close.
#include <exception>

#include "vorn/tree_store/page_store/fatal.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::tree_store::page_store {

// Carries a commit from memory to disk through a header with a primary and a secondary slot. A
// durable commit fills the secondary slot, writes the header, swaps the slots, writes again and
// flushes; a non-durable one changes only the secondary slot in state_, where the next commit
// overwrites it. Trimming first shortens the layout in memory, and the file itself is cut after
// the flush. state_mutex_ guards state_, and header_mutex_ guards header writes. A clean close
// writes the header once more with recovery_required cleared.
bool TransactionalMemory::trim_layout(InMemoryState& state, ShrinkPolicy policy) {
  if (policy == ShrinkPolicy::Never) return false;
  bool changed = false;
  for (;;) {
    Allocators& alloc = state.allocators_mut();
    DatabaseLayout layout = state.header.layout();
    const uint32_t last = layout.num_regions() - 1;
    const BuddyAllocator& a = alloc.region_allocators.at(last);
    const uint32_t free_tail = a.trailing_free_pages();
    const uint32_t pages = a.len();
    if (free_tail == 0) break;
    // With 100 pages and 40 free at the end, Default stops here because 40 < 50; with 60 free it
    // goes on and trims 30.
    if (policy == ShrinkPolicy::Default && free_tail < pages / 2) break;
    uint32_t trim;
    if (layout.num_regions() >= 2 && free_tail == pages) {
      trim = pages;
    } else {
      // Maximum leaves at least one page: a sole region with all 100 pages free loses 99. Halving
      // can give 0, as with one free page out of three, and the loop then ends.
      trim = policy == ShrinkPolicy::Maximum ? std::min(free_tail, pages - 1) : free_tail / 2;
    }
    if (trim == 0) break;
    const uint64_t old_len = layout.len();
    layout.reduce_last_region(trim);
    alloc.resize_to(layout);
    if (layout.len() >= old_len) fatal("trimmed layout is not shorter");
    state.header.set_layout(layout);
    publish_layout();
    changed = true;
    if (policy != ShrinkPolicy::Maximum) break;
  }
  return changed;
}

Result<void> TransactionalMemory::commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                                         TransactionId transaction_id, bool two_phase, ShrinkPolicy shrink,
                                         std::optional<StorageError>* trim_error, const HeaderGuard* held) {
  if (auto r = storage_->file().check_io(); !r) return r;
  DatabaseHeader header;
  bool layout_changed;
  {
    std::lock_guard s(state_mutex_);
    layout_changed = trim_layout(state_, shrink);
    header = state_.header;
  }
  if (transaction_id <= header.primary().transaction_id) fatal("commit transaction id not newer than the primary slot's");
  TransactionHeader& slot = header.secondary_mut();
  const TransactionId previous_secondary = slot.transaction_id;
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  slot.preserved_bytes.reset();
  slot.corrupted = false;

  // std::mutex is not recursive, so a caller that already owns header_mutex_ must pass held.
  // Otherwise the mutex is taken for each write and released before the flush.
  auto staged_write = [&]() -> Result<void> {
    std::unique_lock<std::mutex> g;
    if (!held) g = std::unique_lock(header_mutex_);
    return write_header(header);
  };
  if (auto r = staged_write(); !r) return r;
  if (two_phase) {
    // The data and the new (not yet primary) slot reach the disk before the primary bit moves.
    if (auto r = storage_->flush(); !r) return r;
  }
  // If the primary holds transaction 7 and the secondary 6, commit 8 overwrites 6; after the swap
  // 8 is primary and 7 stays intact as the secondary.
  header.swap_primary_slot();
  header.two_phase_commit = two_phase;
  header.mp_commit_in_progress = false;
  if (auto r = staged_write(); !r) return r;
  if (auto r = storage_->flush(); !r) return r;
  // The commit point: the new slot is the durable primary. The in-memory state follows it whatever comes next.
  if (layout_changed) {
    // The file is cut only now because, until the flush, the header on disk may still describe the
    // longer layout. A failed resize goes to trim_error and the commit still succeeds.
    if (auto r = storage_->resize(header.layout().len()); !r && trim_error) *trim_error = std::move(r.error());
  }
  {
    std::lock_guard u(unpersisted_mutex_);
    unpersisted_.clear();
  }
  std::lock_guard s(state_mutex_);
  // state_mutex_ was released during the I/O. If another commit had filled the slot meanwhile,
  // storing this copy of the header would silently drop it.
  if (state_.header.secondary().transaction_id != previous_secondary) fatal("secondary slot changed during a commit");
  state_.header = std::move(header);
  state_.pending_non_durable_commit = false;
  return {};
}

Result<void> TransactionalMemory::non_durable_commit(std::optional<BtreeHeader> data_root,
                                                     std::optional<BtreeHeader> system_root,
                                                     TransactionId transaction_id, const PageSet& allocated) {
  if (auto r = storage_->file().check_io(); !r) return r;
  {
    std::lock_guard u(unpersisted_mutex_);
    unpersisted_.unpersisted_pages.insert(allocated.begin(), allocated.end());
  }
  storage_->mark_committed_pages_buffered();
  std::lock_guard s(state_mutex_);
  // The primary slot keeps the last durable commit. With 7 as primary, non-durable commits 8 and 9
  // overwrite the same slot in turn, and neither writes the header here.
  TransactionHeader& slot = state_.header.secondary_mut();
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  slot.preserved_bytes.reset();
  slot.corrupted = false;
  state_.pending_non_durable_commit = true;
  return {};
}

bool TransactionalMemory::pending_non_durable_commit() const {
  std::lock_guard s(state_mutex_);
  return state_.pending_non_durable_commit;
}

bool TransactionalMemory::used_two_phase_commit() const {
  std::lock_guard s(state_mutex_);
  return state_.header.two_phase_commit;
}

Result<void> TransactionalMemory::clear_recovery_required() {
  // header_mutex_ is taken before state_mutex_, as in close; the reverse order in one place could
  // deadlock.
  std::lock_guard h(header_mutex_);
  std::lock_guard s(state_mutex_);
  state_.header.recovery_required = false;
  if (auto r = write_header(state_.header); !r) return r;
  return storage_->flush();
}

Result<void> TransactionalMemory::close(const std::shared_ptr<WriterLock>* writer) {
  if (!writer || storage_->file().failed() || std::uncaught_exceptions() > 0) return storage_->close();
  Result<void> result;
  {
    std::lock_guard h(header_mutex_);
    std::lock_guard s(state_mutex_);
    // If this does not hold, result keeps its initial success value and the storage is closed
    // without a header write.
    if (std::holds_alternative<Allocators>(state_.allocators) && !needs_recovery_.load()) {
      // Pages are flushed before the header is written, so the cleared flag cannot reach the disk
      // ahead of the data it vouches for.
      result = storage_->flush();
      if (result) {
        // Only a clean shutdown marks the file clean; every other end leaves it to be repaired at the next open.
        DatabaseHeader header = state_.header;
        header.recovery_required = false;
        result = write_header(header);
        if (result) result = storage_->flush();
        if (result) state_.header = std::move(header);
      }
    }
  }
  // The storage is closed even when the steps above failed, and their error takes precedence over
  // one from closing.
  auto closed = storage_->close();
  if (!result) return result;
  return closed;
}

}  // namespace vorn::tree_store::page_store
