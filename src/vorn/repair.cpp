// Repair at open: checksum verification of both commit slots, the allocator-state rebuild and progress reports.
#include "vorn/repair.hpp"

#include "vorn/allocator_state.hpp"
#include "vorn/system_types.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/btree_entries.hpp"

namespace vorn::db {

using tree_store::page_store::PageNumber;

// Settles which commit slot the repair builds on, then derives the allocator state from it.
// do_repair drives the sequence: it checks the primary, switches slots and checks again if that
// fails, and rebuilds only from roots that verified. The steps share the TransactionalMemory and
// read its current roots afresh, so a switch of slots takes effect without roots being passed
// along. Progress reports sit between the stages, and an abort in one ends the repair there.
std::expected<void, DatabaseError> report_progress(const RepairCallback& callback, double progress) {
  RepairSession session{progress, false};
  // With an empty callback `aborted` stays false, so the repair runs through every report.
  if (callback) callback(session);
  if (session.aborted) return std::unexpected(DatabaseError(DatabaseError::RepairAborted));
  return {};
}

std::expected<std::vector<BtreeHeader>, StorageError> persistent_savepoint_roots(
    const std::shared_ptr<TransactionalMemory>& mem, std::optional<BtreeHeader> system_root) {
  std::vector<BtreeHeader> out;
  auto system = TableTree::open(system_root, ReadHint::MaybeDirty, nullptr, mem);
  if (!system) return std::unexpected(system.error());
  auto def = system->get_table_untyped(SAVEPOINT_TABLE, TableKind::Normal);
  if (!def) {
    // A storage error keeps its own kind, because primary_verifies tells kinds apart; any other
    // table error becomes Corrupted.
    if (const StorageError* s = def.error().storage()) return std::unexpected(*s);
    return std::unexpected(StorageError::corrupted(std::string("Unable to open ") + SAVEPOINT_TABLE));
  }
  // A missing table means no persistent savepoints, which is a valid state and gives an empty
  // list.
  if (!*def) return out;
  auto entries = tree_store::collect_entries((*def)->root(), (*def)->key_width(), (*def)->value_width(), mem,
                                             ReadHint::MaybeDirty);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    auto savepoint = SerializedSavepointValue::from_bytes(e.value);
    if (!savepoint) return std::unexpected(savepoint.error());
    if (savepoint->root) out.push_back(*savepoint->root);
  }
  return out;
}

std::expected<bool, StorageError> verify_checksums(const std::shared_ptr<TransactionalMemory>& mem,
                                                   std::optional<BtreeHeader> data_root,
                                                   std::optional<BtreeHeader> system_root) {
  const auto verify = [&](std::optional<BtreeHeader> root) -> std::expected<bool, StorageError> {
    auto tree = TableTree::open(root, ReadHint::MaybeDirty, nullptr, mem);
    if (!tree) return std::unexpected(tree.error());
    return tree->verify_checksums();
  };
  // The system tree is checked before the savepoint table is read out of it, so the savepoint
  // roots come from a tree that passed. The first error or false result ends the check and is
  // returned unchanged.
  for (const auto& root : {data_root, system_root}) {
    auto ok = verify(root);
    if (!ok || !*ok) return ok;
  }
  auto kept = persistent_savepoint_roots(mem, system_root);
  if (!kept) return std::unexpected(kept.error());
  for (const BtreeHeader& root : *kept) {
    auto ok = verify(root);
    if (!ok || !*ok) return ok;
  }
  return true;
}

std::expected<bool, StorageError> primary_verifies(const std::shared_ptr<TransactionalMemory>& mem) {
  auto ok = verify_checksums(mem, mem->get_data_root(), mem->get_system_root());
  // Only Corrupted becomes false, which lets do_repair try the other slot. Any other error says
  // nothing certain about the slot's contents and stops the repair.
  if (!ok && ok.error().kind() == StorageError::Corrupted) return false;
  return ok;
}

std::expected<RepairedRoots, DatabaseError> rebuild_allocator_state(const std::shared_ptr<TransactionalMemory>& mem,
                                                                    const RepairCallback& callback) {
  // The steps below only add marks, so the old state has to go first; otherwise pages that nothing
  // refers to any more would stay allocated.
  mem->reset_allocator_state();
  const auto mark = [&](tree_store::PagePath path) { return mem->mark_page_allocated(path.back()); };
  RepairedRoots out{mem->get_data_root(), mem->get_system_root()};
  {
    auto tree = TableTree::open(out.data_root, ReadHint::MaybeDirty, nullptr, mem);
    if (!tree) return std::unexpected(DatabaseError(tree.error()));
    if (auto r = tree->visit_all_pages(mark); !r) return std::unexpected(DatabaseError(r.error()));
  }
  if (auto r = report_progress(callback, 0.9); !r) return std::unexpected(r.error());
  auto system = TableTree::open(out.system_root, ReadHint::MaybeDirty, nullptr, mem);
  if (!system) return std::unexpected(DatabaseError(system.error()));
  if (auto r = system->visit_all_pages(mark); !r) return std::unexpected(DatabaseError(r.error()));
  // Pages in these lists have left the trees but still wait to be released, so the tree walks do
  // not find them. Unmarked, they could be handed out again while a list still names them.
  for (const char* table : {DATA_FREED_TABLE, SYSTEM_FREED_TABLE}) {
    auto def = system->get_table_untyped(table, TableKind::Normal);
    if (!def) {
      if (const StorageError* s = def.error().storage()) return std::unexpected(DatabaseError(*s));
      return std::unexpected(DatabaseError(StorageError::corrupted(std::string("Unable to open ") + table)));
    }
    if (!*def) continue;
    auto entries = tree_store::collect_entries((*def)->root(), (*def)->key_width(), (*def)->value_width(), mem,
                                               ReadHint::MaybeDirty);
    if (!entries) return std::unexpected(DatabaseError(entries.error()));
    for (const auto& e : *entries) {
      auto pages = PageList::from_bytes(e.value);
      if (!pages) return std::unexpected(DatabaseError(pages.error()));
      for (const PageNumber& p : *pages)
        if (auto r = mem->mark_page_allocated(p); !r) return std::unexpected(DatabaseError(r.error()));
    }
  }
  // These pages are known to the memory object rather than read from the freed tables, so they are
  // marked separately.
  for (const PageNumber& p : mem->unpersisted_data_freed_pages())
    if (auto r = mem->mark_page_allocated(p); !r) return std::unexpected(DatabaseError(r.error()));
  return out;
}

std::expected<RepairedRoots, DatabaseError> do_repair(const std::shared_ptr<TransactionalMemory>& mem,
                                                      const RepairCallback& callback) {
  auto ok = primary_verifies(mem);
  if (!ok) return std::unexpected(DatabaseError(ok.error()));
  if (!*ok) {
    // After a two-phase commit the other slot is not tried: a damaged primary ends the repair
    // before any progress report.
    if (mem->used_two_phase_commit())
      return std::unexpected(DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    if (auto r = report_progress(callback, 0.3); !r) return std::unexpected(r.error());
    const bool fell_back = mem->repair_primary_corrupted();
    // The first check may have cached pages, so the cache is dropped to make the second check read
    // from storage.
    mem->storage().invalidate_cache_all();
    bool verified = false;
    // Without a switch there is nothing new to check, and `verified` stays false, which leads to
    // the error below.
    if (fell_back) {
      auto again = primary_verifies(mem);
      if (!again) return std::unexpected(DatabaseError(again.error()));
      verified = *again;
    }
    if (!verified)
      return std::unexpected(
          DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
  }
  // Reports run 0.3 (only after a failed first check), 0.6, then 0.9 inside the rebuild. An abort
  // here returns before the allocator state is reset; one at 0.9 leaves it partly marked.
  if (auto r = report_progress(callback, 0.6); !r) return std::unexpected(r.error());
  auto rebuilt = rebuild_allocator_state(mem, callback);
  if (!rebuilt) return rebuilt;
  mem->storage().invalidate_cache_all();
  return rebuilt;
}

}  // namespace vorn::db
