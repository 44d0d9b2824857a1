// Write and read transactions. The single write transaction owns the writable table tree (user tables) and the
// writable system table tree (the engine's bookkeeping), each behind its own mutex, the freed-page lists, the
// page allocator and the poison flag; commit turns its changes into the newest durable commit.
//
// Lock order: `tables_mutex_` and `system_mutex_` are never held together; a namespace's mutex is taken before
// the freed-page list it holds; `system_mutex_` before `savepoint_mutex_`. A write transaction is used by one
// thread at a time; read transactions share no mutable state with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/table_definition.hpp"
#include "vorn/transaction_guard.hpp"
#include "vorn/transaction_tracker.hpp"
#include "vorn/tree_store/page_store/layout.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"

// The engine's internals a transaction holds, known here by name only (the public headers do not include them).
namespace vorn::tree_store::page_store {
class TransactionalMemory;
class PageAllocator;
enum class AllocationPolicy : uint8_t;
enum class ShrinkPolicy : uint8_t;
}  // namespace vorn::tree_store::page_store
namespace vorn::tree_store {
struct OwnedEntry;
class WriteContext;
struct FreedPageList;
class BtreeMut;
class TransactionPageAllocator;
}  // namespace vorn::tree_store

namespace vorn {

using tree_store::page_store::AllocationPolicy;
using tree_store::page_store::PageAllocator;
using tree_store::page_store::PageNumber;
using tree_store::page_store::ShrinkPolicy;
using tree_store::page_store::TransactionalMemory;
using tree_store::FreedPageList;
using tree_store::WriteContext;

class WriteTransaction;
class WriteTransactionInternals;
class TableTree;
class TableTreeMut;

// Marks a write transaction poisoned (usable where WriteTransaction is still incomplete).
void poison_transaction(WriteTransaction& txn);

// The result of a commit that reached its commit point: the transaction is durable. When a step after the
// commit point failed (trimming the file, releasing freed pages), `cleanup_error` carries that error: the commit
// must not be retried or reported lost, but the database refuses further writes until it is reopened.
struct Committed {
  std::optional<StorageError> cleanup_error;
};

// Shared by a write transaction and its table handles; cleared when the transaction is committed, aborted or
// dropped, after which a handle no longer reaches into the transaction.
using TransactionLiveness = std::shared_ptr<const std::atomic<bool>>;

// Success while the transaction lives; TransactionCompleted after it ended.
inline std::expected<void, StorageError> check_live(const TransactionLiveness& live) {
  if (live->load(std::memory_order_acquire)) return {};
  return std::unexpected(StorageError(StorageErrorKind::TransactionCompleted));
}

// A table's registration in its write transaction, handed out by WriteTransaction::open_tree for every table
// kind: while it lives the table's name counts as open. `close` stages the tree's final root and entry count in
// the table tree (nothing is staged on a poisoned transaction); dropping it unclosed stages the opening root.
class OpenTree {
 public:
  OpenTree(OpenTree&& other) noexcept;
  OpenTree& operator=(OpenTree&&) = delete;
  ~OpenTree();

  // Root and entry count when the table was opened.
  const std::optional<BtreeHeader>& root() const { return root_; }
  uint64_t length() const { return length_; }
  // What the table's trees share with the transaction's other trees.
  const std::shared_ptr<WriteContext>& context() const { return ctx_; }
  const std::shared_ptr<FreedPageList>& freed() const { return freed_; }
  const std::shared_ptr<const void>& guard() const { return guard_; }
  WriteTransaction& transaction() const { return *txn_; }

  // TransactionCompleted once the transaction was committed, aborted or dropped: the tree is not to be touched.
  std::expected<void, StorageError> usable() const { return check_live(live_); }
  // Stages the final root; does nothing once the transaction has ended.
  void close(std::optional<BtreeHeader> root, uint64_t length);

 private:
  friend class WriteTransaction;
  OpenTree(WriteTransaction& txn, TransactionLiveness live, std::string name, std::optional<BtreeHeader> root,
           uint64_t length, std::shared_ptr<WriteContext> ctx, std::shared_ptr<FreedPageList> freed,
           std::shared_ptr<const void> guard)
      : txn_(&txn), live_(std::move(live)), name_(std::move(name)), root_(root), length_(length),
        ctx_(std::move(ctx)), freed_(std::move(freed)), guard_(std::move(guard)) {}

  WriteTransaction* txn_;  // null once moved from or closed; valid while *live_
  TransactionLiveness live_;
  std::string name_;
  std::optional<BtreeHeader> root_;
  uint64_t length_;
  std::shared_ptr<WriteContext> ctx_;
  std::shared_ptr<FreedPageList> freed_;
  std::shared_ptr<const void> guard_;
};

class WriteTransaction {
 public:
  // Infallible; `guard` is the write slot's guard with the issued id.
  WriteTransaction(db::TransactionGuard guard, std::shared_ptr<TransactionTracker> tracker,
                   std::shared_ptr<TransactionalMemory> mem, AllocationPolicy policy);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Uncommitted: aborted (an error is ignored); after a backend failure only the staged roots are dropped; while
  // an exception unwinds the allocator state is marked as needing repair instead.
  ~WriteTransaction();

  TransactionId id() const { return id_; }
  TransactionLiveness liveness() const { return live_; }

  // The one door for table handles of every kind (table.hpp, multimap_table.hpp): opens, creating when missing,
  // the table `name` of that kind, whose stored definition must match `types`. TableAlreadyOpen while a handle
  // of that name lives; a storage failure poisons the transaction.
  std::expected<OpenTree, TableError> open_tree(std::string_view name, TableKind kind, const TableTypes& types,
                                                SourceLocation at);
  // TableAlreadyOpen while open; a storage failure poisons the transaction.
  std::expected<bool, TableError> delete_table(std::string_view name);
  // The same for a multimap table: the outer tree and every subtree it names are freed.
  std::expected<bool, TableError> delete_multimap_table(std::string_view name);
  std::expected<std::vector<std::string>, StorageError> list_tables() const;

  // Commit (consumes the transaction: later calls give TransactionCompleted). Poisoned, or a table left open:
  // aborted and TransactionPoisoned. A failure before the commit point invalidates the allocator state (reopen
  // to write). Whatever the outcome, the write slot is free when it returns (a deferred close has run).
  std::expected<Committed, CommitError> commit();
  // Undoes the transaction: frees what it allocated and shrinks the file back to its starting layout, then frees
  // the write slot as commit does. A second call does nothing.
  std::expected<void, StorageError> abort();

  void poison() { poisoned_ = true; }
  bool is_poisoned() const;

  // For a commit that removes secrets (a dropped table of keys): once the commit is durable, every page of the
  // file that no tree uses, the pages this transaction stopped using among them, is overwritten with zeros and
  // synced before commit returns, so that none of their bytes stay on disk. The commit is two-phase, so that the
  // older commit slot, which still names the cleared pages, is never taken up again. A page this transaction
  // freed that a live reader or savepoint still sees cannot be cleared: the commit stays durable and reports that
  // as its cleanup error.
  void clear_freed_pages_on_commit() { clear_freed_pages_ = true; }

 private:
  friend class OpenTree;
  // The engine's own door to the commit options, the system tables and the test hooks
  // (transaction_internals.hpp).
  friend class WriteTransactionInternals;

  // Commit options used by the database's closing commit.
  void set_closing_options(bool save_allocator_state);

  // --- system tables (commit-time bookkeeping) ---
  std::expected<void, StorageError> store_data_freed_pages_for(TransactionId id, std::vector<PageNumber> pages);
  // Releases every entry of the table whose transaction id is below `bound`, freeing its pages at once.
  std::expected<std::vector<TransactionId>, StorageError> extract_freed_pages(const char* table, TransactionId bound);
  std::expected<std::optional<uint64_t>, StorageError> next_persistent_savepoint_id();
  std::expected<std::map<uint64_t, TransactionId>, StorageError> persistent_savepoint_transactions();

  // Where an injected commit fault strikes (before the commit point: after the system tables are written; after
  // it: in the release of freed pages).
  enum class CommitStage : uint8_t { BeforeCommitPoint, PostCommitRelease };
  // Entries of a system table in key order, for checks; nothing when the table does not exist.
  std::expected<std::optional<std::vector<tree_store::OwnedEntry>>, StorageError> system_table_entries(
      const char* table);

  // Called by a closing table: stages its root unless the transaction is poisoned.
  void close_table(std::string_view name, std::optional<BtreeHeader> root, uint64_t length);
  std::expected<bool, TableError> delete_table_of_kind(std::string_view name, TableKind kind);
  struct SavepointState {
    std::vector<std::pair<uint64_t, TransactionId>> deleted_persistent;
    std::set<std::pair<uint64_t, TransactionId>> created_persistent;
    std::vector<uint64_t> to_invalidate;
  };

  std::expected<void, StorageError> abort_inner();
  std::expected<Committed, CommitError> commit_or_refuse();
  std::expected<Committed, StorageError> commit_inner();
  // Marks the transaction completed for its table handles and frees the write slot.
  void end_write();
  // The durable commit's phases, in the order commit_inner runs them (transaction_commit.cpp).
  struct CommitProgress;
  std::expected<void, StorageError> flush_user_tables(CommitProgress& progress);
  std::expected<void, StorageError> release_unreachable_freed_pages();
  std::expected<void, StorageError> record_allocated_pages(CommitProgress& progress);
  std::expected<void, StorageError> write_system_tables(CommitProgress& progress);  // requires: system_mutex_
  std::expected<void, StorageError> make_durable(CommitProgress& progress);         // requires: system_mutex_
  void release_replaced_system_pages();                                             // requires: system_mutex_
  void settle_savepoints();
  std::expected<void, StorageError> clear_unused_pages(CommitProgress& progress);
  std::expected<Committed, StorageError> release_freed_pages_after_commit(CommitProgress& progress);
  std::expected<void, StorageError> process_data_freed_pages_after_commit(uint64_t savepoint_cutoff,
                                                                         std::optional<BtreeHeader> data_root);
  void apply_savepoint_state_on_abort();
  void set_dirty();
  // requires: system_mutex_ held.
  std::expected<bool, StorageError> store_system_freed_pages(TransactionId id);
  // requires: system_mutex_ held. Sets *freed_any when a page was freed.
  std::expected<std::vector<TransactionId>, StorageError> extract_freed_pages_locked(const char* table,
                                                                                     TransactionId bound,
                                                                                     bool* freed_any);
  std::expected<void, StorageError> write_page_chunks(tree_store::BtreeMut& tree, TransactionId id,
                                                      std::vector<PageNumber> pages);
  std::expected<void, StorageError> save_allocator_state_table();
  std::expected<std::optional<InternalTableDefinition>, StorageError> system_table_definition(const char* table);
  std::expected<void, StorageError> backend_ok() const;

  // Destroyed last: releasing the guard frees the write slot.
  std::shared_ptr<db::TransactionGuard> guard_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<TransactionalMemory> mem_;
  TransactionId id_;
  tree_store::page_store::DatabaseLayout layout_at_start_;
  std::shared_ptr<PageAllocator> pages_;
  std::shared_ptr<tree_store::TransactionPageAllocator> btree_pages_;

  mutable std::mutex tables_mutex_;
  std::unique_ptr<TableTreeMut> tables_;              // guarded by tables_mutex_
  std::map<std::string, SourceLocation, std::less<>> open_tables_;  // guarded by tables_mutex_
  std::shared_ptr<FreedPageList> data_freed_;

  mutable std::mutex system_mutex_;
  std::unique_ptr<TableTreeMut> system_;  // guarded by system_mutex_
  std::shared_ptr<FreedPageList> system_freed_;

  std::mutex savepoint_mutex_;
  SavepointState savepoints_;  // guarded by savepoint_mutex_

  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
  bool completed_ = false;
  bool two_phase_commit_ = false;
  bool save_allocator_state_ = false;
  bool defer_page_release_ = false;
  bool clear_freed_pages_ = false;
  ShrinkPolicy file_shrink_;  // ShrinkPolicy::Default unless set
  bool poisoned_ = false;
  std::optional<std::pair<CommitStage, StorageError>> fault_;
};

class ReadTransaction {
 public:
  // Opens the table tree of the snapshot; on failure the guard is dropped (the read ends) and the error returned.
  static std::expected<std::unique_ptr<ReadTransaction>, StorageError> create(
      std::shared_ptr<TransactionalMemory> mem, db::TransactionGuard guard, std::optional<BtreeHeader> data_root);

  ~ReadTransaction();

  std::expected<std::vector<std::string>, StorageError> list_tables() const;
  TransactionId snapshot_id() const { return id_; }
  const TableTree& table_tree() const { return *tree_; }

 private:
  ReadTransaction(std::shared_ptr<TransactionalMemory> mem, std::unique_ptr<TableTree> tree, TransactionId id);
  std::shared_ptr<TransactionalMemory> mem_;
  std::unique_ptr<TableTree> tree_;
  TransactionId id_;
};

}  // namespace vorn
