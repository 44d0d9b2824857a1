// Repair at open: verification of the committed trees' checksums, fallback to the older commit slot, the rebuild
// of the allocator state from every reachable page, and progress reports to the caller's callback.
//
// Runs on the opening thread before the database is handed out; nothing else uses the page store meanwhile.
// Nothing is written to the file here: the open commits the returned roots afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/repair_callback.hpp"
#include "vorn/tree_store/btree_header.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::db {

using tree_store::BtreeHeader;
using tree_store::page_store::TransactionalMemory;

struct RepairedRoots {
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
};

// Calls the callback with a fresh session at `progress`; RepairAborted when it set `aborted`.
std::expected<void, DatabaseError> report_progress(const RepairCallback& callback, double progress);

// The data roots that the persistent savepoints of the system table tree at `system_root` record, in savepoint-id
// order (savepoints without one are skipped).
std::expected<std::vector<BtreeHeader>, StorageError> persistent_savepoint_roots(
    const std::shared_ptr<TransactionalMemory>& mem, std::optional<BtreeHeader> system_root);

// Whether every page reachable from the two roots passes its checksum check: the data table tree, the system
// table tree, and the table trees of the data roots that persistent savepoints keep.
std::expected<bool, StorageError> verify_checksums(const std::shared_ptr<TransactionalMemory>& mem,
                                                   std::optional<BtreeHeader> data_root,
                                                   std::optional<BtreeHeader> system_root);
// The primary slot's trees verify; a Corrupted error counts as a failed check.
std::expected<bool, StorageError> primary_verifies(const std::shared_ptr<TransactionalMemory>& mem);

// Marks every page reachable from the primary slot (and every page waiting in a freed list) allocated.
std::expected<RepairedRoots, DatabaseError> rebuild_allocator_state(const std::shared_ptr<TransactionalMemory>& mem,
                                                                    const RepairCallback& callback);

// Verifies, falls back to the older slot when the newer one is damaged, rebuilds the allocator state.
std::expected<RepairedRoots, DatabaseError> do_repair(const std::shared_ptr<TransactionalMemory>& mem,
                                                      const RepairCallback& callback);

}  // namespace vorn::db
