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
#include "vorn/system_types.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/transaction_guard.hpp"
#include "vorn/transaction_tracker.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/btree_page_source.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {

using tree_store::page_store::AllocationPolicy;
using tree_store::page_store::PageAllocator;
using tree_store::page_store::ShrinkPolicy;

class WriteTransaction;
template <Key K, Key V>
class MultimapTable;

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

// A table opened for writing in a write transaction (the typed table API builds on it). Closing it stages its
// root in the table tree; dropping it closes it.
template <Key K, Value V>
class WriteTable {
 public:
  WriteTable(WriteTransaction& txn, TransactionLiveness live, std::string name, TypedBtreeMut<K, V> tree)
      : txn_(&txn), live_(std::move(live)), name_(std::move(name)), tree_(std::move(tree)) {}
  WriteTable(const WriteTable&) = delete;
  WriteTable& operator=(const WriteTable&) = delete;
  ~WriteTable() { close(); }

  // Size limits are checked before any page is touched (value, then key, then the pair).
  std::expected<void, StorageError> insert(const typename K::value_type& key, const typename V::value_type& value) {
    if (auto ok = usable(); !ok) return ok;
    auto enc = encode_for_insert<K, V>(key, value);
    if (!enc) return std::unexpected(std::move(enc.error()));
    return guarded("inserting into a table", [&]() -> std::expected<void, StorageError> {
      auto r = tree_.insert(Bytes(enc->first), Bytes(enc->second));
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    });
  }
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> get(const typename K::value_type& key) const {
    if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return guarded("reading a table", [&]() -> std::expected<std::optional<std::vector<uint8_t>>, StorageError> {
      auto found = tree_.get(Bytes(*k));
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return std::nullopt;
      auto b = (*found)->bytes();
      return std::vector<uint8_t>(b.begin(), b.end());
    });
  }
  uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }
  void close();
  // TransactionCompleted once the transaction was committed, aborted or dropped: the tree is not to be touched.
  std::expected<void, StorageError> usable() const { return check_live(live_); }
  TypedBtreeMut<K, V>& tree() { return tree_; }
  const TypedBtreeMut<K, V>& tree() const { return tree_; }
  WriteTransaction& transaction() const { return *txn_; }

 private:
  // An exception of a caller-supplied type (its comparison, say) may stop a tree operation half way: it never
  // leaves the engine, and the transaction is poisoned.
  template <class F>
  auto guarded(std::string_view what, F&& f) const -> std::invoke_result_t<F> {
    try {
      return f();
    } catch (...) {
      poison_transaction(*txn_);
      return std::unexpected(StorageError::backend(base::AnyError(std::string(what) + " failed: exception")));
    }
  }

 public:

 private:
  WriteTransaction* txn_;  // valid while *live_
  TransactionLiveness live_;
  std::string name_;
  TypedBtreeMut<K, V> tree_;
  bool closed_ = false;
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

  // Opens (creating when missing) a normal table; TableAlreadyOpen while a handle of that name is open.
  template <Key K, Value V>
  std::expected<std::unique_ptr<WriteTable<K, V>>, TableError> open_table(
      std::string_view name, SourceLocation at = SourceLocation::current());
  // Called by a closing table: stages its root unless the transaction is poisoned.
  void close_table(std::string_view name, std::optional<BtreeHeader> root, uint64_t length);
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

  // Commit options used by the database's closing commit.
  void set_closing_options(bool save_allocator_state) {
    save_allocator_state_ = save_allocator_state;
    defer_page_release_ = true;
    file_shrink_ = ShrinkPolicy::Maximum;
  }
  void set_file_shrink(ShrinkPolicy p) { file_shrink_ = p; }
  void set_defer_page_release(bool v) { defer_page_release_ = v; }

  // --- system tables (commit-time bookkeeping) ---
  std::expected<void, StorageError> store_data_freed_pages_for(TransactionId id, std::vector<PageNumber> pages);
  // Releases every entry of the table whose transaction id is below `bound`, freeing its pages at once.
  std::expected<std::vector<TransactionId>, StorageError> extract_freed_pages(const char* table, TransactionId bound);
  std::expected<std::optional<uint64_t>, StorageError> next_persistent_savepoint_id();
  std::expected<std::map<uint64_t, TransactionId>, StorageError> persistent_savepoint_transactions();
  // Entries of a system table in key order, for checks; nothing when the table does not exist.
  std::expected<std::optional<std::vector<tree_store::OwnedEntry>>, StorageError> system_table_entries(
      const char* table);

  const std::shared_ptr<TransactionalMemory>& memory() const { return mem_; }

  // Fault injection for tests: the commit fails with `error` at that stage (before the commit point: after the
  // system tables are written; after it: in the release of freed pages).
  enum class CommitStage : uint8_t { BeforeCommitPoint, PostCommitRelease };
  void inject_commit_fault(CommitStage stage, StorageError error) { fault_.emplace(stage, std::move(error)); }

 private:
  template <Key K, Value V>
  friend class WriteTable;
  template <Key K, Key V>
  friend class MultimapTable;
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
  std::expected<void, StorageError> write_page_chunks(TypedBtreeMut<TransactionIdWithPagination, PageList>& tree,
                                                      TransactionId id, std::vector<PageNumber> pages);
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
  std::optional<TableTreeMut> tables_;                 // guarded by tables_mutex_
  std::map<std::string, SourceLocation, std::less<>> open_tables_;  // guarded by tables_mutex_
  std::shared_ptr<FreedPageList> data_freed_;

  mutable std::mutex system_mutex_;
  std::optional<TableTreeMut> system_;  // guarded by system_mutex_
  std::shared_ptr<FreedPageList> system_freed_;

  std::mutex savepoint_mutex_;
  SavepointState savepoints_;  // guarded by savepoint_mutex_

  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
  bool completed_ = false;
  bool two_phase_commit_ = false;
  bool save_allocator_state_ = false;
  bool defer_page_release_ = false;
  ShrinkPolicy file_shrink_ = ShrinkPolicy::Default;
  bool poisoned_ = false;
  std::optional<std::pair<CommitStage, StorageError>> fault_;
};

// A table of a read transaction's snapshot.
template <Key K, Value V>
class ReadTable {
 public:
  explicit ReadTable(TypedBtree<K, V> tree) : tree_(std::move(tree)) {}
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> get(const typename K::value_type& key) const {
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    auto found = tree_.get(Bytes(*k));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    auto b = (*found)->bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }

 private:
  TypedBtree<K, V> tree_;
};

class ReadTransaction {
 public:
  // Opens the table tree of the snapshot; on failure the guard is dropped (the read ends) and the error returned.
  static std::expected<std::unique_ptr<ReadTransaction>, StorageError> create(
      std::shared_ptr<TransactionalMemory> mem, db::TransactionGuard guard, std::optional<BtreeHeader> data_root);

  template <Key K, Value V>
  std::expected<ReadTable<K, V>, TableError> open_table(std::string_view name) const {
    auto def = tree_->template get_table<K, V>(name, TableKind::Normal);
    if (!def) return std::unexpected(std::move(def.error()));
    if (!*def) return std::unexpected(TableError::does_not_exist(name));
    auto tree = TypedBtree<K, V>::open((*def)->root(), ReadHint::Committed, tree_->guard(), mem_);
    if (!tree) return std::unexpected(TableError(std::move(tree.error())));
    return ReadTable<K, V>(std::move(*tree));
  }
  std::expected<std::vector<std::string>, StorageError> list_tables() const {
    return tree_->list_tables(TableKind::Normal);
  }
  TransactionId snapshot_id() const { return id_; }
  const TableTree& table_tree() const { return *tree_; }

 private:
  ReadTransaction(std::shared_ptr<TransactionalMemory> mem, std::optional<TableTree> tree, TransactionId id)
      : mem_(std::move(mem)), tree_(std::move(tree)), id_(id) {}
  std::shared_ptr<TransactionalMemory> mem_;
  std::optional<TableTree> tree_;
  TransactionId id_;
};

// --- templates --------------------------------------------------------------------------------------------------

template <Key K, Value V>
void WriteTable<K, V>::close() {
  if (closed_) return;
  closed_ = true;
  if (usable()) txn_->close_table(name_, tree_.root(), len());
}

template <Key K, Value V>
std::expected<std::unique_ptr<WriteTable<K, V>>, TableError> WriteTransaction::open_table(std::string_view name,
                                                                                        SourceLocation at) {
  std::lock_guard g(tables_mutex_);
  if (completed_) return std::unexpected(TableError(StorageError(StorageErrorKind::TransactionCompleted)));
  if (auto it = open_tables_.find(name); it != open_tables_.end())
    return std::unexpected(TableError::already_open(name, it->second));
  // The creation is the last step that can fail: a failed open leaves open_tables and the page tracker as
  // they were.
  auto found = tables_->get_or_create_table<K, V>(name, TableKind::Normal);
  if (!found) return std::unexpected(std::move(found.error()));
  tables_->clear_pending_table_update(name);
  open_tables_.emplace(std::string(name), std::move(at));
  set_dirty();
  TypedBtreeMut<K, V> tree(found->first, tables_->context(), data_freed_, guard_);
  return std::make_unique<WriteTable<K, V>>(*this, live_, std::string(name), std::move(tree));
}

}  // namespace vorn
