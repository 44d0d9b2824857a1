// Commit of the write transaction: table roots into the table tree, freed pages recorded and released once no
// reader can see them, system tables stored, the durable commit, then the post-commit release published as a
// non-durable commit that the next durable commit carries to disk.
#include <limits>

#include "vorn/system_table.hpp"
#include "vorn/transactions.hpp"
#include "vorn/tree_store/btree_entries.hpp"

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

std::expected<Committed, StorageError> WriteTransaction::commit_inner() {
  if (save_allocator_state_) two_phase_commit_ = true;

  FlushedTableTree data;
  {
    std::lock_guard g(tables_mutex_);
    auto flushed = tables_->flush_and_close();
    if (!flushed) return std::unexpected(flushed.error());
    data = std::move(*flushed);
  }
  pages_->adopt_unpersisted(mem_->take_post_commit_allocations());
  if (auto r = store_data_freed_pages_for(id_, std::move(data.freed)); !r) return std::unexpected(r.error());
  std::vector<PageNumber> allocated(data.allocated.begin(), data.allocated.end());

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

  uint64_t savepoint_cutoff = NO_SAVEPOINT;
  {
    std::lock_guard g(system_mutex_);
    auto r = with_system_table<TransactionIdWithPagination, PageList>(
        *system_, DATA_ALLOCATED_TABLE,
        [&](TypedBtreeMut<TransactionIdWithPagination, PageList>& tree) -> std::expected<void, StorageError> {
          if (auto w = write_page_chunks(tree, id_, std::move(allocated)); !w) return w;
          std::set<SavepointId> deleted;
          {
            std::lock_guard s(savepoint_mutex_);
            for (const auto& [savepoint, txn] : savepoints_.deleted_persistent) deleted.insert(SavepointId{savepoint});
          }
          if (auto oldest_savepoint = tracker_->oldest_savepoint_excluding(deleted))
            savepoint_cutoff = oldest_savepoint->second.value;
          const auto below = TransactionIdWithPagination::as_bytes({savepoint_cutoff, 0});
          auto removed = tree_store::remove_entries_if(tree, tree_store::Bound::unbounded(),
                                                       tree_store::Bound::excluded(below),
                                                       [](const tree_store::OwnedEntry&) { return true; });
          if (!removed) return std::unexpected(removed.error());
          return {};
        });
    if (!r) return std::unexpected(r.error());
  }

  std::optional<BtreeHeader> system_root;
  std::optional<StorageError> trim_error;
  {
    std::lock_guard g(system_mutex_);
    if (auto r = system_->flush_table_root_updates(); !r) return std::unexpected(r.error());
    auto deleted = system_->delete_table(ALLOCATOR_STATE_TABLE, TableKind::Normal);
    if (!deleted) return std::unexpected(deleted.error().into_storage_error_or_corrupted("Unexpected TableError"));
    if (save_allocator_state_ && !mem_->needs_recovery()) {
      if (auto r = save_allocator_state_table(); !r) return std::unexpected(r.error());
    }
    auto root = system_->finalize();
    if (!root) return std::unexpected(root.error());
    system_root = *root;
    if (fault_ && fault_->first == CommitStage::BeforeCommitPoint) return std::unexpected(fault_->second);

    // The commit point: from here on the transaction is durable.
    if (auto r = mem_->commit(data.root, system_root, id_, two_phase_commit_, file_shrink_, &trim_error); !r)
      return std::unexpected(r.error());

    pages_->take_allocated_since_commit();
    tracker_->clear_pending_non_durable_commits(*mem_);
    // System pages this commit replaced: no reader sees the system tree, so they are free now.
    tree_store::page_store::PageTracker& untracked = system_->context()->tracker();
    std::lock_guard l(system_freed_->mutex);
    for (const PageNumber& p : system_freed_->pages) pages_->free(p, untracked);
    system_freed_->pages.clear();
  }
  {
    std::lock_guard s(savepoint_mutex_);
    for (const auto& [savepoint, txn] : savepoints_.deleted_persistent)
      tracker_->deallocate_persistent_savepoint(SavepointId{savepoint}, txn);
    std::vector<SavepointId> invalid;
    for (uint64_t v : savepoints_.to_invalidate) invalid.push_back(SavepointId{v});
    tracker_->invalidate_savepoints(invalid);
    savepoints_ = {};
  }

  Committed done{std::move(trim_error)};
  if (!defer_page_release_ && !done.cleanup_error) {
    if (auto r = process_data_freed_pages_after_commit(savepoint_cutoff, data.root); !r)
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
