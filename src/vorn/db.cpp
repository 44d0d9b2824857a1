// Opening (allocator state loaded, started empty or rebuilt), beginning transactions and the clean close.
#include "vorn/db.hpp"
#include "vorn/db_internals.hpp"

#include "vorn/table_tree.hpp"
#include "vorn/transaction_internals.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

#include "vorn/allocator_state.hpp"
#include "vorn/repair.hpp"
#include "base/log.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"

namespace vorn::db {

using tree_store::page_store::WriterLock;

namespace {

// The saved state when it belongs to the latest commit and decodes; nothing otherwise.
std::expected<bool, StorageError> try_load_saved_state(const std::shared_ptr<TransactionalMemory>& mem) {
  // False means only that there is no usable saved state. The caller then starts empty or
  // rebuilds, while an error makes the whole open fail.
  if (!mem->used_two_phase_commit()) return false;
  auto system = TableTree::open(mem->get_system_root(), ReadHint::MaybeDirty, nullptr, mem);
  if (!system) return std::unexpected(system.error());
  auto def = system->get_table<AllocatorStateKey, ByteString>(ALLOCATOR_STATE_TABLE, TableKind::Normal);
  if (!def) return false;  // a definition that does not match is treated as absent: the state is rebuilt
  // The table may be absent, or present without a root and so without entries. Neither can hold a
  // state to load.
  if (!*def || !(*def)->root()) return false;
  auto view = open_allocator_state_view((*def)->root(), ReadHint::MaybeDirty, nullptr, mem);
  if (!view) return std::unexpected(view.error());
  auto valid = is_valid_allocator_state(*mem, *view);
  // A failed check is treated like a stale id here, so an id entry of the wrong length leads to a
  // rebuild and not to a failed open.
  if (!valid || !*valid) return false;
  auto loaded = load_allocator_state(mem, *view);
  if (!loaded) {
    // Corruption in the saved copy can be cured by a rebuild, so it is not passed on, but other
    // errors are. Since load_allocator_state installs as its last step, a refused state has left
    // no partial allocators behind.
    if (loaded.error().kind() == StorageError::Corrupted) return false;
    return std::unexpected(loaded.error());
  }
  return true;
}

// A failed close is not lost: the next open repairs, and the reason is in the log.
void log_close_error(const std::expected<void, StorageError>& r) {
  if (!r) base::log::logger("vorn::db")->error("closing the database failed: {}", r.error().to_string());
}

TransactionError failed_backend(const std::shared_ptr<TransactionalMemory>& mem) {
  // The file is asked again to obtain the error itself. Should this second check succeed,
  // PreviousIo is used, so a value is never read from an error that does not exist.
  auto ok = mem->storage().file().check_io();
  return TransactionError(ok ? StorageError(StorageError::PreviousIo) : ok.error());
}

}  // namespace

std::expected<std::unique_ptr<Database>, DatabaseError> Builder::create(const std::string& path) const {
  return Database::create(path, options_);
}

std::expected<std::unique_ptr<Database>, DatabaseError> Builder::open(std::unique_ptr<StorageBackend> backend) const {
  return Database::open(std::move(backend), options_);
}

std::expected<std::unique_ptr<Database>, DatabaseError> Database::create(const std::string& path,
                                                                         OpenOptions options) {
  auto backend = tree_store::page_store::FileBackend::open(path);
  if (!backend) return std::unexpected(DatabaseError(StorageError::io(backend.error())));
  return open(std::move(*backend), options);
}

std::expected<std::unique_ptr<Database>, DatabaseError> Database::open(std::unique_ptr<StorageBackend> backend,
                                                                       OpenOptions options) {
  auto opened = TransactionalMemory::open(std::move(backend), true, options.page_size, options.region_size,
                                          options.read_cache_size_bytes);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<TransactionalMemory> mem = std::move(*opened);
  AllocatorStateSource source;
  // The order of the three sources matters: the saved state is tried first, then a file without
  // any commit gets an empty state, and only what remains pays for a repair.
  auto loaded = try_load_saved_state(mem);
  if (!loaded) return std::unexpected(DatabaseError(loaded.error()));
  if (*loaded) {
    source = AllocatorStateSource::Saved;
  } else if (mem->never_committed()) {
    mem->load_empty_allocator_state();
    source = AllocatorStateSource::Empty;
  } else {
    // The repair writes nothing; the file changes only with the commit below, so a failed repair leaves the
    // file as it was.
    if (auto r = report_progress(options.repair_callback, 0.0); !r) return std::unexpected(r.error());
    auto roots = do_repair(mem, options.repair_callback);
    if (!roots) return std::unexpected(roots.error());
    // The repaired roots are committed under a new id. If the last commit was 7, this one is 8 and
    // the tracker created below starts at 9.
    const TransactionId next = mem->get_last_committed_transaction_id().next();
    if (auto r = mem->commit(roots->data_root, roots->system_root, next, true, ShrinkPolicy::Never); !r)
      return std::unexpected(DatabaseError(r.error()));
    // This comes after the commit, so an open that fails before the rebuilt roots are stored does
    // not clear the mark.
    if (auto r = mem->clear_recovery_required(); !r) return std::unexpected(DatabaseError(r.error()));
    source = AllocatorStateSource::Rebuilt;
  }
  if (auto r = mem->begin_writable(); !r) return std::unexpected(DatabaseError(r.error()));
  // The last committed id is read only now because the repair above may have advanced it.
  auto tracker = std::make_shared<TransactionTracker>(mem->get_last_committed_transaction_id().next());

  // Registers the stored persistent savepoints with the tracker, inside one aborted write transaction.
  {
    // Savepoints are read through a write transaction, which is the type that offers access to
    // them. Nothing in it is to be kept, hence the abort at the end of the block.
    auto txn = begin_write_holding(mem, tracker, WriteSlot::take(tracker), mem->lock_writer(),
                                   AllocationPolicy::Normal);
    if (!txn) return std::unexpected(DatabaseError(txn.error().into_storage_error()));
    auto stored = WriteTransactionInternals::persistent_savepoint_transactions(**txn);
    if (!stored) return std::unexpected(DatabaseError(stored.error()));
    std::map<SavepointId, TransactionId> registry;
    for (const auto& [savepoint, id] : *stored) registry.emplace(SavepointId{savepoint}, id);
    if (auto r = tracker->sync_persistent_savepoints(registry); !r) return std::unexpected(DatabaseError(r.error()));
    auto next = WriteTransactionInternals::next_persistent_savepoint_id(**txn);
    if (!next) return std::unexpected(DatabaseError(next.error()));
    // Without a stored next id the tracker keeps the counter it was created with.
    if (*next) tracker->restore_savepoint_counter_state(SavepointId{**next});
    if (auto r = (*txn)->abort(); !r) return std::unexpected(DatabaseError(r.error()));
  }
  return std::unique_ptr<Database>(new Database(std::move(mem), std::move(tracker), source));
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write_holding(
    const std::shared_ptr<TransactionalMemory>& mem, const std::shared_ptr<TransactionTracker>& tracker,
    WriteSlot slot, std::shared_ptr<WriterLock> writer, AllocationPolicy policy) {
  // The caller has already taken the slot and passes it in with the writer lock. On an early
  // return here both parameters are released with the call, so a refused begin does not hold up
  // later writers.
  if (!mem->storage().file().check_io()) return std::unexpected(failed_backend(mem));
  if (mem->allocator_state_invalidated())
    return std::unexpected(TransactionError(StorageError::corrupted(
        "Allocator state was discarded by a failed integrity check or commit; reopen the database to repair it")));
  // The id is issued only after both refusals above, so a transaction that cannot start uses none
  // up.
  const TransactionId id = tracker->issue_write_transaction_id(mem->get_last_committed_transaction_id());
  // From here the guard owns the slot and the writer lock, and passes with them into the
  // transaction, so they are held for as long as it holds the guard.
  auto guard = TransactionGuard::new_write(id, std::move(writer), std::move(slot));
  return std::make_unique<WriteTransaction>(std::move(guard), tracker, mem, policy);
}

std::expected<std::unique_ptr<ReadTransaction>, TransactionError> Database::begin_read() {
  // Registration returns the guard together with the roots to read. Taking the root from this
  // pair, and not from a separate query, keeps the transaction on the commit that was registered.
  auto registered = TransactionGuard::allocate_read(tracker_, mem_);
  if (!registered) return std::unexpected(TransactionError(std::move(registered.error())));
  auto txn = ReadTransaction::create(mem_, std::move(registered->first), registered->second.data_root);
  if (!txn) return std::unexpected(TransactionError(std::move(txn.error())));
  return std::move(*txn);
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write() {
  // A failed file is reported before the slot is taken. begin_write_holding checks again, because
  // the file may fail in between.
  if (!mem_->storage().file().check_io()) return std::unexpected(failed_backend(mem_));
  // The slot gets its own statement because C++ does not fix the order in which arguments are
  // evaluated, and here it must be taken before the writer lock.
  WriteSlot slot = WriteSlot::take(tracker_);
  return begin_write_holding(mem_, tracker_, std::move(slot), mem_->lock_writer(), AllocationPolicy::Normal);
}

std::expected<void, StorageError> close_database(const std::shared_ptr<TransactionalMemory>& mem,
                                                 const std::shared_ptr<TransactionTracker>& tracker) {
  std::expected<void, StorageError> first = mem->storage().file().check_io();
  // After an I/O failure, or while an exception unwinds the stack, no closing commit is attempted.
  // The I/O error is returned in preference to whatever close reports.
  if (!first || std::uncaught_exceptions() > 0) {
    auto closed = mem->close(nullptr);
    if (!first) return first;
    return closed;
  }
  const bool needs_repair = mem->needs_recovery();
  // If recovery is needed and no non-durable commit is waiting, there is nothing for a closing
  // commit to save. The file is closed as it is and the next open deals with it.
  if (needs_repair && !mem->pending_non_durable_commit()) return mem->close(nullptr);
  std::shared_ptr<WriterLock> writer = mem->try_lock_writer();
  bool keep_writer = false;
  {
    // The lock is passed as a copy of the shared pointer, so this function still holds it after
    // the transaction has ended. The block makes sure that the transaction is gone before mem is
    // closed.
    auto txn = begin_write_holding(mem, tracker, WriteSlot::take(tracker), writer, AllocationPolicy::LowestFirst);
    if (!txn) {
      first = std::unexpected(txn.error().into_storage_error());
    } else {
      WriteTransactionInternals::set_closing_options(**txn, !needs_repair);
      auto committed = (*txn)->commit();
      // A cleanup error counts as a failed close as well, even though the commit itself succeeded.
      if (!committed) first = std::unexpected(committed.error().into_storage_error());
      else if (committed->cleanup_error) first = std::unexpected(*committed->cleanup_error);
      // The writer lock is handed to close only after a commit without errors on a file that
      // needed no recovery. In the other cases close gets a null pointer.
      keep_writer = committed && !committed->cleanup_error && !needs_repair;
    }
  }
  auto closed = mem->close(keep_writer ? &writer : nullptr);
  // The commit's error comes first, since a later failure to close may only follow from it.
  if (!first) return first;
  return closed;
}

Database::~Database() {
  if (closed_) return;
  closed_ = true;
  // The callback may run after this object is destroyed, so it captures its own shared pointer to
  // the memory and not this.
  auto mem = mem_;
  const bool deferred = tracker_->defer_close_if_write_transaction_live(
      [mem](TransactionTracker& tracker) {
        // The tracker is held by the transaction that ends; the close runs on its thread.
        std::shared_ptr<TransactionTracker> unowned(&tracker, [](TransactionTracker*) {});
        // The shared pointer has a deleter that does nothing, because it only adapts a borrowed
        // tracker to the signature of close_database. It must not be kept beyond this call.
        log_close_error(close_database(mem, unowned));
      });
  // With no write transaction live, the close runs here on the destroying thread. A destructor
  // cannot return the error, so it goes to the log in both cases.
  if (!deferred) log_close_error(close_database(mem_, tracker_));
}

}  // namespace vorn::db
