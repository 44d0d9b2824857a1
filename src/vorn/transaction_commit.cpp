// Commit of the write transaction, in named phases (see commit_inner): table roots into the table tree, freed
// pages recorded and released once no reader can see them, allocations recorded, system tables stored, the
// point of durability, then the post-commit release published as a non-durable commit that the next durable
// commit carries to disk.
#include <limits>

#include "vorn/system_table.hpp"
#include "vorn/transactions.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"
#include "vorn/system_types.hpp"

namespace vorn {

namespace {

// Armed for the length of a commit: a commit that stops before its end discards the in-memory allocator state,
// so the database takes no further write until it is reopened (which rebuilds the state).
class AllocatorStateLatch {
 public:
  explicit AllocatorStateLatch(std::shared_ptr<TransactionalMemory> mem) : mem_(std::move(mem)) {}
  ~AllocatorStateLatch() {
    if (mem_) mem_->invalidate_allocator_state();
  }
  void disarm() { mem_.reset(); }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
};

constexpr uint64_t NO_SAVEPOINT = std::numeric_limits<uint64_t>::max();

}  // namespace

std::expected<Committed, CommitError> WriteTransaction::commit() {
  if (completed_) return std::unexpected(CommitError(StorageError(StorageError::TransactionCompleted)));
  completed_ = true;
  auto r = commit_or_refuse();
  end_write();
  return r;
}

std::expected<Committed, CommitError> WriteTransaction::commit_or_refuse() {
  bool refuse = is_poisoned();
  if (!refuse) {
    std::lock_guard g(tables_mutex_);
    refuse = !open_tables_.empty();  // a table handle still open (leaked) would lose its changes
  }
  if (refuse) {
    if (auto r = abort_inner(); !r) return std::unexpected(CommitError(r.error()));
    return std::unexpected(CommitError(CommitError::TransactionPoisoned));
  }
  AllocatorStateLatch latch(mem_);
  auto r = commit_inner();
  if (!r) return std::unexpected(CommitError(r.error()));
  if (!r->cleanup_error) latch.disarm();
  return std::move(*r);
}

// What the phases of a durable commit hand on to each other.
struct WriteTransaction::CommitProgress {
  FlushedTableTree data;                     // the data tree as flushed by the first phase
  uint64_t savepoint_cutoff = NO_SAVEPOINT;  // allocation records below the oldest savepoint are dropped
  std::optional<BtreeHeader> system_root;    // the system tree the commit publishes
  std::optional<StorageError> trim_error;    // trimming the file after the point of durability failed
  std::vector<PageNumber> to_clear;          // data pages this commit freed, kept when they are to be cleared
};

// The durable commit, phase by phase. Everything before make_durable can fail without a trace on disk (the
// allocator latch makes the process reopen to write again); from make_durable on the transaction is durable and
// only the cleanup that follows can still fail.
std::expected<Committed, StorageError> WriteTransaction::commit_inner() {
  if (save_allocator_state_ || clear_freed_pages_) two_phase_commit_ = true;
  CommitProgress progress;
  if (auto r = flush_user_tables(progress); !r) return std::unexpected(r.error());
  if (auto r = release_unreachable_freed_pages(); !r) return std::unexpected(r.error());
  if (auto r = record_allocated_pages(progress); !r) return std::unexpected(r.error());
  {
    std::lock_guard g(system_mutex_);
    if (auto r = write_system_tables(progress); !r) return std::unexpected(r.error());
    if (fault_ && fault_->first == CommitStage::BeforeCommitPoint) return std::unexpected(fault_->second);

    // ---- point of durability: once the header names the new roots, the transaction is committed ----
    if (auto r = make_durable(progress); !r) return std::unexpected(r.error());
    release_replaced_system_pages();
  }
  settle_savepoints();
  if (clear_freed_pages_) {
    if (auto r = clear_unused_pages(progress); !r) return Committed{std::move(r.error())};
  }
  return release_freed_pages_after_commit(progress);
}

// 1. Staged table roots go into the table tree, whose checksums are made final; the pages the data tree stopped
// using are recorded under this transaction's id, and what earlier non-durable commits allocated is adopted.
std::expected<void, StorageError> WriteTransaction::flush_user_tables(CommitProgress& progress) {
  {
    std::lock_guard g(tables_mutex_);
    auto flushed = tables_->flush_and_close();
    if (!flushed) return std::unexpected(flushed.error());
    progress.data = std::move(*flushed);
  }
  if (auto r = pages_->adopt_unpersisted(mem_->take_post_commit_allocations()); !r) return r;
  if (clear_freed_pages_) progress.to_clear = progress.data.freed;
  return store_data_freed_pages_for(id_, std::move(progress.data.freed));
}

// 2. Freed-page entries of transactions that no live reader can see are released, from both freed tables.
std::expected<void, StorageError> WriteTransaction::release_unreachable_freed_pages() {
  std::optional<TransactionId> oldest;
  {
    auto header = mem_->lock_header(true);
    oldest = mem_->oldest_active_transaction(tracker_->oldest_local_referenced_transaction());
  }
  const TransactionId bound = oldest ? oldest->next() : id_;
  std::vector<TransactionId> released;
  for (const char* table : {DATA_FREED_TABLE, SYSTEM_FREED_TABLE}) {
    auto ids = extract_freed_pages(table, bound);
    if (!ids) return std::unexpected(ids.error());
    released.insert(released.end(), ids->begin(), ids->end());
  }
  tracker_->mark_non_durable_freed_pages_processed(released);
  return {};
}

// 3. This transaction's data allocations are recorded (a savepoint restore frees them); records older than the
// oldest remaining savepoint are dropped. Without a savepoint that could restore to before this transaction its
// own record would be dropped at once, so it is not written.
std::expected<void, StorageError> WriteTransaction::record_allocated_pages(CommitProgress& progress) {
  std::set<SavepointId> deleted;
  {
    std::lock_guard s(savepoint_mutex_);
    for (const auto& [savepoint, txn] : savepoints_.deleted_persistent) deleted.insert(SavepointId{savepoint});
  }
  if (auto oldest_savepoint = tracker_->oldest_savepoint_excluding(deleted))
    progress.savepoint_cutoff = oldest_savepoint->second.value;
  std::vector<PageNumber> allocated;
  if (id_.value >= progress.savepoint_cutoff)
    allocated.assign(progress.data.allocated.begin(), progress.data.allocated.end());
  std::lock_guard g(system_mutex_);
  return with_system_table<TransactionIdWithPagination, PageList>(
      *system_, DATA_ALLOCATED_TABLE,
      [&](TypedBtreeMut<TransactionIdWithPagination, PageList>& tree) -> std::expected<void, StorageError> {
        if (auto w = write_page_chunks(tree, id_, std::move(allocated)); !w) return w;
        const auto below = TransactionIdWithPagination::as_bytes({progress.savepoint_cutoff, 0});
        auto removed = tree_store::remove_entries_if(tree, tree_store::Bound::unbounded(),
                                                     tree_store::Bound::excluded(below),
                                                     [](const tree_store::OwnedEntry&) { return true; });
        if (!removed) return std::unexpected(removed.error());
        return {};
      });
}

// 4. Staged system roots are flushed, the stale allocator state dropped (and the current one saved when the
// database is closing), and the system tree's checksums made final. requires: system_mutex_ held.
std::expected<void, StorageError> WriteTransaction::write_system_tables(CommitProgress& progress) {
  if (auto r = system_->flush_table_root_updates(); !r) return r;
  auto deleted = system_->delete_table(ALLOCATOR_STATE_TABLE, TableKind::Normal);
  if (!deleted) return std::unexpected(deleted.error().into_storage_error_or_corrupted("Unexpected TableError"));
  if (save_allocator_state_ && !mem_->needs_recovery()) {
    if (auto r = save_allocator_state_table(); !r) return r;
  }
  auto root = system_->finalize();
  if (!root) return std::unexpected(root.error());
  progress.system_root = *root;
  return {};
}

// 5. The point of durability: the page store writes the new roots into the header (two-phase when asked) and
// syncs. requires: system_mutex_ held.
std::expected<void, StorageError> WriteTransaction::make_durable(CommitProgress& progress) {
  if (auto r = mem_->commit(progress.data.root, progress.system_root, id_, two_phase_commit_, file_shrink_,
                            &progress.trim_error);
      !r)
    return r;
  pages_->forget_allocated_since_commit();
  tracker_->clear_pending_non_durable_commits(*mem_);
  return {};
}

// 6. System pages this commit replaced are free at once: no reader sees the system tree. requires:
// system_mutex_ held.
void WriteTransaction::release_replaced_system_pages() {
  tree_store::page_store::PageTracker& untracked = system_->context()->tracker();
  std::lock_guard l(system_freed_->mutex);
  for (const PageNumber& p : system_freed_->pages) pages_->free(p, untracked);
  system_freed_->pages.clear();
}

// 7. Persistent savepoints deleted by this transaction are deallocated, invalidated ones forgotten.
void WriteTransaction::settle_savepoints() {
  std::lock_guard s(savepoint_mutex_);
  for (const auto& [savepoint, txn] : savepoints_.deleted_persistent)
    tracker_->deallocate_persistent_savepoint(SavepointId{savepoint}, txn);
  std::vector<SavepointId> invalid;
  for (uint64_t v : savepoints_.to_invalidate) invalid.push_back(SavepointId{v});
  tracker_->invalidate_savepoints(invalid);
  savepoints_ = {};
}

// 7b. Asked by clear_freed_pages_on_commit: the data pages this commit freed, which no tree of the durable commit
// names, and every free page are overwritten with zeros and synced, before any of them can be handed out again.
// Pages a live reader or savepoint still sees are not touched: that is the commit's cleanup error.
std::expected<void, StorageError> WriteTransaction::clear_unused_pages(CommitProgress& progress) {
  auto oldest = tracker_->oldest_local_referenced_transaction();
  const bool seen = (oldest && oldest->value < id_.value) ||
                    (progress.savepoint_cutoff != NO_SAVEPOINT && progress.savepoint_cutoff < id_.value);
  if (seen && !progress.to_clear.empty())
    return std::unexpected(StorageError::corrupted(
        "Pages freed by this commit are still seen by a reader or savepoint; they were not cleared"));
  return mem_->clear_unused_pages(progress.to_clear);
}

// 8. Data pages that no reader or savepoint can see any more are released and published as a non-durable
// commit (unless the database is closing or the trim failed). A failure here, or of the trim, is the commit's
// cleanup error, not its result.
std::expected<Committed, StorageError> WriteTransaction::release_freed_pages_after_commit(
    CommitProgress& progress) {
  Committed done{std::move(progress.trim_error)};
  if (!defer_page_release_ && !done.cleanup_error) {
    if (auto r = process_data_freed_pages_after_commit(progress.savepoint_cutoff, progress.data.root); !r)
      done.cleanup_error = std::move(r.error());
  }
  if (!done.cleanup_error) {
    std::lock_guard l(system_freed_->mutex);
    std::lock_guard d(data_freed_->mutex);
    if (!system_freed_->pages.empty() || !data_freed_->pages.empty()) fatal("freed pages left over after a commit");
  }
  return done;
}

std::expected<void, StorageError> WriteTransaction::process_data_freed_pages_after_commit(
    uint64_t savepoint_cutoff, std::optional<BtreeHeader> data_root) {
  if (fault_ && fault_->first == CommitStage::PostCommitRelease) return std::unexpected(fault_->second);
  auto oldest = tracker_->oldest_local_referenced_transaction();
  uint64_t bound = oldest ? oldest->value + 1 : id_.value + 1;
  if (savepoint_cutoff != NO_SAVEPOINT && savepoint_cutoff + 1 < bound) bound = savepoint_cutoff + 1;

  std::lock_guard g(system_mutex_);
  bool freed_any = false;
  auto ids = extract_freed_pages_locked(DATA_FREED_TABLE, TransactionId{bound}, &freed_any);
  if (!ids) return std::unexpected(ids.error());
  if (!freed_any) return {};

  const TransactionId cleanup_id = id_.next();
  if (auto r = system_->flush_table_root_updates(); !r) return r;
  auto stored = store_system_freed_pages(cleanup_id);
  if (!stored) return std::unexpected(stored.error());
  auto system_root = system_->finalize();
  if (!system_root) return std::unexpected(system_root.error());

  const auto allocated = pages_->take_allocated_since_commit();
  mem_->record_post_commit_allocations(allocated);
  if (auto r = mem_->non_durable_commit(data_root, *system_root, cleanup_id, allocated); !r) return r;
  tracker_->reserve_transaction_id(cleanup_id, id_);
  if (auto r = tracker_->register_non_durable_commit(*mem_, cleanup_id, id_, *stored); !r) return r;
  tracker_->mark_non_durable_freed_pages_processed(*ids);
  return {};
}

}  // namespace vorn
