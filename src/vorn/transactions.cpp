// Write transactions (creation, tables, abort, drop) and read transactions.
#include "vorn/transactions.hpp"

#include <utility>

#include "vorn/table_tree.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {

// The guard moves into shared ownership because both table trees, and later each open tree, keep
// it. Data and system tables share one page allocator but have separate contexts and freed lists.
// The layout is recorded so that an abort can undo file growth.
WriteTransaction::WriteTransaction(db::TransactionGuard guard, std::shared_ptr<TransactionTracker> tracker,
                                   std::shared_ptr<TransactionalMemory> mem, AllocationPolicy policy)
    : guard_(std::make_shared<db::TransactionGuard>(std::move(guard))),
      tracker_(std::move(tracker)),
      mem_(std::move(mem)),
      id_(guard_->id()),
      layout_at_start_(mem_->get_layout()),
      pages_(std::make_shared<PageAllocator>(mem_, policy)),
      btree_pages_(std::make_shared<tree_store::TransactionPageAllocator>(pages_)),
      data_freed_(std::make_shared<FreedPageList>()),
      system_freed_(std::make_shared<FreedPageList>()),
      file_shrink_(ShrinkPolicy::Default) {
  auto data_ctx = std::make_shared<WriteContext>(btree_pages_, mem_);
  tables_ = std::make_unique<TableTreeMut>(mem_->get_data_root(), guard_, std::move(data_ctx), data_freed_);
  auto system_ctx = std::make_shared<WriteContext>(btree_pages_, mem_);
  // Page tracking is off for system tables from the start; for data tables it stays on until
  // set_dirty finds no savepoint.
  system_ctx->tracker().disable();
  system_ = std::make_unique<TableTreeMut>(mem_->get_system_root(), guard_, std::move(system_ctx), system_freed_);
}

// A transaction that was not completed is rolled back here, unless the backend has failed or an
// exception is unwinding; then the pages are left alone.
WriteTransaction::~WriteTransaction() {
  // Cleared first, so an OpenTree that outlives the transaction skips its close instead of calling
  // into a destroyed object.
  live_->store(false, std::memory_order_release);
  if (!completed_) {
    if (!backend_ok()) {
      std::lock_guard g(tables_mutex_);
      tables_->clear_root_updates_and_close();
    } else if (std::uncaught_exceptions() == 0) {
      (void)abort_inner();
    } else {
      // Unwinding: the allocator state can no longer be trusted; the next open rebuilds it.
      mem_->set_needs_recovery(true);
    }
  }
  // Needed for the paths that skip abort_inner. After an abort the lists are already empty, so no
  // reference is dropped twice.
  apply_savepoint_state_on_abort();
}

std::expected<void, StorageError> WriteTransaction::backend_ok() const { return mem_->storage().file().check_io(); }

// Poison can come from three places: a failed table deletion or either tree's context.
bool WriteTransaction::is_poisoned() const {
  return poisoned_ || tables_->context()->poisoned() || system_->context()->poisoned();
}

// Without any savepoint nobody needs the record of allocated pages, so tracking stops at the first
// table operation.
void WriteTransaction::set_dirty() {
  if (!tracker_->any_savepoint_exists()) tables_->context()->tracker().disable();
}

// The name is released even when the root is not staged, so the table can be opened again after a
// skipped update.
void WriteTransaction::close_table(std::string_view name, std::optional<BtreeHeader> root, uint64_t length) {
  std::lock_guard g(tables_mutex_);
  if (auto it = open_tables_.find(name); it != open_tables_.end()) open_tables_.erase(it);
  // A tree half changed by a failed operation is never staged: the table keeps its previous root.
  if (completed_ || is_poisoned()) return;
  tables_->stage_update_table_root(name, root, length);
}

std::expected<OpenTree, TableError> WriteTransaction::open_tree(std::string_view name, TableKind kind,
                                                                const TableTypes& types, SourceLocation at) {
  std::lock_guard g(tables_mutex_);
  if (completed_) return std::unexpected(TableError(StorageError(StorageErrorKind::TransactionCompleted)));
  if (auto it = open_tables_.find(name); it != open_tables_.end())
    return std::unexpected(TableError::already_open(name, it->second));
  // The creation is the last step that can fail: a failed open leaves open_tables and the page tracker as
  // they were.
  auto found = tables_->get_or_create_table(name, kind, types);
  if (!found) return std::unexpected(std::move(found.error()));
  // Drops a root staged by an earlier close of this table; the tree opened now stages its own when
  // it closes.
  tables_->clear_pending_table_update(name);
  // The source location is kept so that a second open of the same name can report where the first
  // one happened.
  open_tables_.emplace(std::string(name), std::move(at));
  set_dirty();
  return OpenTree(*this, live_, std::string(name), found->first, found->second, tables_->context(), data_freed_,
                  guard_);
}

// Emptying txn_ in the source makes its destructor skip the close, so the table is closed once, by
// the new owner.
OpenTree::OpenTree(OpenTree&& other) noexcept
    : txn_(std::exchange(other.txn_, nullptr)), live_(std::move(other.live_)), name_(std::move(other.name_)),
      root_(other.root_),
      length_(other.length_), ctx_(std::move(other.ctx_)), freed_(std::move(other.freed_)),
      guard_(std::move(other.guard_)) {}

OpenTree::~OpenTree() {
  if (txn_) close(root_, length_);
}

// txn_ is cleared before anything else, which turns a second close, or the destructor after an
// explicit close, into a no-op. A transaction that has ended is not called.
void OpenTree::close(std::optional<BtreeHeader> root, uint64_t length) {
  WriteTransaction* txn = std::exchange(txn_, nullptr);
  if (txn && check_live(live_)) txn->close_table(name_, root, length);
}

std::expected<bool, TableError> WriteTransaction::delete_table(std::string_view name) {
  return delete_table_of_kind(name, TableKind::Normal);
}

std::expected<bool, TableError> WriteTransaction::delete_multimap_table(std::string_view name) {
  return delete_table_of_kind(name, TableKind::Multimap);
}

std::expected<bool, TableError> WriteTransaction::delete_table_of_kind(std::string_view name, TableKind kind) {
  std::lock_guard g(tables_mutex_);
  if (completed_) return std::unexpected(TableError(StorageError(StorageError::TransactionCompleted)));
  set_dirty();
  if (auto it = open_tables_.find(name); it != open_tables_.end())
    return std::unexpected(TableError::already_open(name, it->second));
  auto r = tables_->delete_table(name, kind);
  // Only a storage error poisons the transaction, since the tree may be half changed; other
  // errors, such as a wrong table kind, leave it usable.
  if (!r && r.error().kind() == TableError::Storage) poisoned_ = true;
  return r;
}

std::expected<std::vector<std::string>, StorageError> WriteTransaction::list_tables() const {
  std::lock_guard g(tables_mutex_);
  if (completed_) return std::unexpected(StorageError(StorageError::TransactionCompleted));
  return tables_->list_tables(TableKind::Normal);
}

// A repeated call returns success without doing anything. end_write runs even when the rollback
// fails, so a failed abort does not keep the next writer waiting; the error is still returned.
std::expected<void, StorageError> WriteTransaction::abort() {
  if (completed_) return {};
  completed_ = true;
  auto r = abort_inner();
  end_write();
  return r;
}

void WriteTransaction::end_write() {
  // Open trees are cut off before the slot is released, so none can reach this transaction once
  // another writer may start.
  live_->store(false, std::memory_order_release);
  guard_->release_write();
}

// The recovery mark is set before the first change and cleared only after the last step succeeded.
// An early return or a crash in between leaves it set.
std::expected<void, StorageError> WriteTransaction::abort_inner() {
  const bool marked_before = mem_->needs_recovery();
  mem_->set_needs_recovery(true);
  {
    std::lock_guard g(tables_mutex_);
    tables_->clear_root_updates_and_close();
  }
  // Comes before the backend check because these references live in memory and have to be dropped
  // even when the file is unusable.
  apply_savepoint_state_on_abort();
  // After a backend failure nothing is touched: the mark stays and the next open repairs.
  if (auto ok = backend_ok(); !ok) return ok;
  // Pages allocated by this transaction are given back first, then the file returns to the layout
  // it had at the start.
  pages_->rollback_all();
  if (auto r = mem_->rollback_growth(layout_at_start_); !r) return r;
  // A mark that was there before this abort has another cause and must survive it.
  if (!marked_before) mem_->set_needs_recovery(false);
  return {};
}

// Savepoints created here give back their tracker references. Deletions and invalidations were
// only planned, so forgetting the lists is enough to undo them.
void WriteTransaction::apply_savepoint_state_on_abort() {
  std::lock_guard g(savepoint_mutex_);
  for (const auto& [savepoint, txn] : savepoints_.created_persistent)
    tracker_->deallocate_persistent_savepoint(SavepointId{savepoint}, txn);
  savepoints_.created_persistent.clear();
  savepoints_.deleted_persistent.clear();
  savepoints_.to_invalidate.clear();
}

std::expected<std::unique_ptr<ReadTransaction>, StorageError> ReadTransaction::create(
    std::shared_ptr<TransactionalMemory> mem, db::TransactionGuard guard, std::optional<BtreeHeader> data_root) {
  // Read before the guard is moved from, because an emptied guard has no id to give.
  const TransactionId id = guard.id();
  auto shared = std::make_shared<db::TransactionGuard>(std::move(guard));
  auto tree = TableTree::open(data_root, ReadHint::Committed, shared, mem);
  // Returning here drops the shared guard, which releases the read's reference.
  if (!tree) return std::unexpected(tree.error());
  return std::unique_ptr<ReadTransaction>(
      new ReadTransaction(std::move(mem), std::make_unique<TableTree>(std::move(*tree)), id));
}

ReadTransaction::ReadTransaction(std::shared_ptr<TransactionalMemory> mem, std::unique_ptr<TableTree> tree,
                                 TransactionId id)
    : mem_(std::move(mem)), tree_(std::move(tree)), id_(id) {}
ReadTransaction::~ReadTransaction() = default;

std::expected<std::vector<std::string>, StorageError> ReadTransaction::list_tables() const {
  return tree_->list_tables(TableKind::Normal);
}

// The caller chooses only whether the allocator state is saved; deferred page release and maximum
// shrinking always apply to a closing transaction.
void WriteTransaction::set_closing_options(bool save_allocator_state) {
  save_allocator_state_ = save_allocator_state;
  defer_page_release_ = true;
  file_shrink_ = ShrinkPolicy::Maximum;
}

void poison_transaction(WriteTransaction& txn) { txn.poison(); }

}  // namespace vorn
