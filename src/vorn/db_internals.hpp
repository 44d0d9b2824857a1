// The engine's and tests' door to an open database's page store and transaction tracker, kept off its public
// type, with the engine's own steps of beginning a write transaction and closing. Not for applications.
#pragma once

#include <expected>
#include <memory>

#include "vorn/db.hpp"

namespace vorn::tree_store::page_store {
class WriterLock;
}  // namespace vorn::tree_store::page_store

namespace vorn::db {

class DatabaseInternals {
 public:
  static const std::shared_ptr<TransactionalMemory>& memory(const Database& d) { return d.mem_; }
  static const std::shared_ptr<TransactionTracker>& tracker(const Database& d) { return d.tracker_; }
};

// Begins a write transaction on the slot's holder; `writer` is the writer lock to use.
std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write_holding(
    const std::shared_ptr<TransactionalMemory>& mem, const std::shared_ptr<TransactionTracker>& tracker,
    WriteSlot slot, std::shared_ptr<tree_store::page_store::WriterLock> writer, AllocationPolicy policy);

// The clean close of a database; the first error met is the result.
std::expected<void, StorageError> close_database(const std::shared_ptr<TransactionalMemory>& mem,
                                                 const std::shared_ptr<TransactionTracker>& tracker);

}  // namespace vorn::db
