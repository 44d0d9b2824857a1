// The engine's own door into a write transaction, kept off its public type: the commit options of the closing
// commit, the system-table operations, and the hooks tests use (the page store, the shrink and deferral options,
// commit faults and system-table listings). Not for applications.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/transactions.hpp"
#include "vorn/tree_store/btree_entries.hpp"

namespace vorn {

class WriteTransactionInternals {
 public:
  // --- used by the engine ---
  // Commit options of the database's closing commit: deferred page release, maximum shrink, and whether the
  // allocator state is saved.
  static void set_closing_options(WriteTransaction& txn, bool save_allocator_state) {
    txn.set_closing_options(save_allocator_state);
  }
  static std::expected<std::optional<uint64_t>, StorageError> next_persistent_savepoint_id(WriteTransaction& txn) {
    return txn.next_persistent_savepoint_id();
  }
  static std::expected<std::map<uint64_t, TransactionId>, StorageError> persistent_savepoint_transactions(
      WriteTransaction& txn) {
    return txn.persistent_savepoint_transactions();
  }
  static std::expected<void, StorageError> store_data_freed_pages_for(WriteTransaction& txn, TransactionId id,
                                                                      std::vector<PageNumber> pages) {
    return txn.store_data_freed_pages_for(id, std::move(pages));
  }
  // Releases every entry of the table whose transaction id is below `bound`, freeing its pages at once.
  static std::expected<std::vector<TransactionId>, StorageError> extract_freed_pages(WriteTransaction& txn,
                                                                                     const char* table,
                                                                                     TransactionId bound) {
    return txn.extract_freed_pages(table, bound);
  }

  // --- test hooks ---
  using CommitStage = WriteTransaction::CommitStage;
  // The commit fails with `error` at that stage.
  static void inject_commit_fault(WriteTransaction& txn, CommitStage stage, StorageError error) {
    txn.fault_.emplace(stage, std::move(error));
  }
  static void set_file_shrink(WriteTransaction& txn, ShrinkPolicy p) { txn.file_shrink_ = p; }
  static void set_defer_page_release(WriteTransaction& txn, bool v) { txn.defer_page_release_ = v; }
  static const std::shared_ptr<TransactionalMemory>& memory(const WriteTransaction& txn) { return txn.mem_; }
  // Entries of a system table in key order; nothing when the table does not exist.
  static std::expected<std::optional<std::vector<tree_store::OwnedEntry>>, StorageError> system_table_entries(
      WriteTransaction& txn, const char* table) {
    return txn.system_table_entries(table);
  }
};

}  // namespace vorn
