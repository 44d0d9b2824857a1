// The write transaction's operations on the system tables: freed and allocated page lists, the release of
// freed pages, the saved allocator state and the persistent savepoints.
#include <algorithm>

#include "vorn/allocator_state.hpp"
#include "vorn/system_table.hpp"
#include "vorn/transactions.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"
#include "vorn/system_types.hpp"

namespace vorn {

using tree_store::OwnedEntry;
using FreedTree = TypedBtreeMut<TransactionIdWithPagination, PageList>;

namespace {

// Splits lists of freed page numbers into chunks keyed by transaction id and chunk number, and
// later removes those entries to give their pages back to the allocator. The data list comes in as
// an argument, while the system list is shared under system_freed_->mutex and can grow while it is
// being stored. Saving the allocator state therefore calls store_system_freed_pages inside a retry
// loop. The savepoint and entry readers hold system_mutex_ for their whole run and treat a missing
// table as an ordinary answer, not an error.
std::array<uint8_t, 16> chunk_key(TransactionId id, uint64_t chunk) {
  return TransactionIdWithPagination::as_bytes({id.value, chunk});
}

uint64_t key_transaction(const OwnedEntry& e) {
  auto k = TransactionIdWithPagination::from_bytes(e.key);
  return k ? k->transaction_id : UINT64_MAX;
}

// The chunk number after the last one stored for `id`, 0 when none is: the last entry from (id, 0) up to
// (id + 1, 0) exclusive.
std::expected<uint64_t, StorageError> next_pagination_id(FreedTree& tree, TransactionId id) {
  auto range = tree.range(tree_store::Bound::included(chunk_key(id, 0)),
                          tree_store::Bound::excluded(chunk_key(id.next(), 0)));
  if (!range) return std::unexpected(range.error());
  // One step from the back finds the highest chunk without walking the others: with chunks 0, 1
  // and 2 stored for the id, the key read is (id, 2) and the result 3.
  auto last = range->next_back();
  if (!last) return std::unexpected(last.error());
  if (!*last) return 0;
  auto key = TransactionIdWithPagination::from_bytes((*last)->key());
  if (!key) return std::unexpected(key.error());
  return key->pagination_id + 1;
}

}  // namespace

// Numbering starts at 0 on each call, so one call has to bring the whole list for its id. Chunks
// are cut from the end of the vector, which lets resize drop them without moving the rest: 900
// pages become chunk 0 with indexes 500 to 899, chunk 1 with 100 to 499 and chunk 2 with 0 to 99.
std::expected<void, StorageError> WriteTransaction::write_page_chunks(tree_store::BtreeMut& tree, TransactionId id,
                                                                      std::vector<PageNumber> pages) {
  uint64_t chunk = 0;
  while (!pages.empty()) {
    const size_t n = std::min<size_t>(PageList::DATA_CHUNK, pages.size());
    auto value = tree.insert_reserve(chunk_key(id, chunk), PageList::value_len(PageList::DATA_CHUNK));
    if (!value) return std::unexpected(value.error());
    PageList::write_into(value->bytes_mut(), std::span<const PageNumber>(pages).last(n));
    pages.resize(pages.size() - n);
    ++chunk;
  }
  return {};
}

std::expected<void, StorageError> WriteTransaction::store_data_freed_pages_for(TransactionId id,
                                                                               std::vector<PageNumber> pages) {
  std::lock_guard g(system_mutex_);
  return with_system_table<TransactionIdWithPagination, PageList>(
      *system_, DATA_FREED_TABLE, [&](FreedTree& tree) { return write_page_chunks(tree, id, std::move(pages)); });
}

std::expected<bool, StorageError> WriteTransaction::store_system_freed_pages(TransactionId id) {
  {
    std::lock_guard l(system_freed_->mutex);
    if (system_freed_->pages.empty()) return false;
  }
  bool stored = false;
  auto r = system_->open_table_and_flush_table_root<TransactionIdWithPagination, PageList>(
      SYSTEM_FREED_TABLE, [&](FreedTree& tree) -> std::expected<void, StorageError> {
        // Numbering continues after the chunks already stored for this id, since the retry loop of
        // save_allocator_state_table can run this method several times for one transaction.
        auto next = next_pagination_id(tree, id);
        if (!next) return std::unexpected(next.error());
        for (uint64_t chunk = *next;; ++chunk) {
          {
            // The lock covers only the check, because the reservation below may add to the same
            // list and must be free to do so.
            std::lock_guard l(system_freed_->mutex);
            if (system_freed_->pages.empty()) break;
          }
          // Pages this reservation replaces join the list and are stored by the following rounds.
          auto value = tree.insert_reserve(chunk_key(id, chunk), PageList::value_len(PageList::SYSTEM_CHUNK));
          if (!value) return std::unexpected(value.error());
          std::lock_guard l(system_freed_->mutex);
          auto& list = system_freed_->pages;
          // The size is taken after the reservation so that its own replaced pages count too: 150
          // pages plus 3 replaced ones give n = 153, all fitting this chunk, and the next check
          // ends the loop.
          const size_t n = std::min<size_t>(PageList::SYSTEM_CHUNK, list.size());
          PageList::write_into(value->bytes_mut(), std::span<const PageNumber>(list).last(n));
          list.resize(list.size() - n);
          stored = true;
        }
        return {};
      });
  if (!r) return std::unexpected(r.error());
  return stored;
}

std::expected<std::vector<TransactionId>, StorageError> WriteTransaction::extract_freed_pages(const char* table,
                                                                                              TransactionId bound) {
  std::lock_guard g(system_mutex_);
  return extract_freed_pages_locked(table, bound, nullptr);
}

// Takes no lock itself, so the caller must hold system_mutex_. The bound is exclusive: with bound
// 7, chunks of transactions 5 and 6 are removed and those of 7 stay. freed_any may be null and is
// only ever set to true, so the caller has to initialize it.
std::expected<std::vector<TransactionId>, StorageError> WriteTransaction::extract_freed_pages_locked(
    const char* table, TransactionId bound, bool* freed_any) {
  std::vector<TransactionId> ids;
  auto def = system_table_root<TransactionIdWithPagination, PageList>(*system_, table);
  if (!def) return std::unexpected(def.error());
  if (!*def) return ids;
  // Entries are collected here so that pages reach the allocator only after the tree edit has
  // ended.
  std::vector<OwnedEntry> removed;
  auto r = with_system_table<TransactionIdWithPagination, PageList>(
      *system_, table, [&](FreedTree& tree) -> std::expected<void, StorageError> {
        auto taken = tree_store::remove_entries_if(tree, tree_store::Bound::unbounded(),
                                                   tree_store::Bound::excluded(chunk_key(bound, 0)),
                                                   [](const OwnedEntry&) { return true; });
        if (!taken) return std::unexpected(taken.error());
        removed = std::move(*taken);
        return {};
      });
  if (!r) return std::unexpected(r.error());
  tree_store::page_store::PageTracker& untracked = system_->context()->tracker();
  for (const OwnedEntry& e : removed) {
    const TransactionId id{key_transaction(e)};
    // Chunks of one transaction are neighbours in key order, so comparing with the last id is
    // enough to list each id once.
    if (ids.empty() || ids.back() != id) ids.push_back(id);
    auto pages = PageList::from_bytes(e.value);
    if (!pages) return std::unexpected(pages.error());
    for (const PageNumber& p : *pages) {
      // A page number read from the file is checked before the allocator sees it.
      if (auto ok = mem_->check_freeable(p); !ok) return std::unexpected(ok.error());
      pages_->free(p, untracked);
      if (freed_any) *freed_any = true;
    }
  }
  return ids;
}

std::expected<void, StorageError> WriteTransaction::save_allocator_state_table() {
  return system_->create_table_and_flush_table_root<AllocatorStateKey, ByteString>(
      ALLOCATOR_STATE_TABLE, [&](AllocatorStateTree& tree) -> std::expected<void, StorageError> {
        // Reserving entries and storing the freed list can both change which pages are in use, so
        // the state is written last. When try_save_allocator_state reports false, the entries are
        // cleared and the round starts again with an empty table.
        for (;;) {
          auto regions = reserve_allocator_state(*mem_, tree, id_);
          if (!regions) return std::unexpected(regions.error());
          if (auto s = store_system_freed_pages(id_); !s) return std::unexpected(s.error());
          auto saved = try_save_allocator_state(*mem_, tree, *regions);
          if (!saved) return std::unexpected(saved.error());
          if (*saved) return {};
          auto cleared = tree_store::remove_entries_if(tree, tree_store::Bound::unbounded(),
                                                       tree_store::Bound::unbounded(),
                                                       [](const OwnedEntry&) { return true; });
          if (!cleared) return std::unexpected(cleared.error());
        }
      });
}

std::expected<std::optional<uint64_t>, StorageError> WriteTransaction::next_persistent_savepoint_id() {
  std::lock_guard g(system_mutex_);
  auto def = system_table_root<Unit, SavepointIdValue>(*system_, NEXT_SAVEPOINT_TABLE);
  if (!def) return std::unexpected(def.error());
  // A missing table, a table with no root and a table without the entry all give nullopt, so the
  // caller sees one answer for no stored id.
  if (!*def || !(*def)->root()) return std::nullopt;
  auto tree = TypedBtree<Unit, SavepointIdValue>::open((*def)->root(), ReadHint::MaybeDirty, guard_, mem_);
  if (!tree) return std::unexpected(tree.error());
  auto found = tree->get(Bytes{});
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  auto id = SavepointIdValue::from_bytes((*found)->bytes());
  if (!id) return std::unexpected(id.error());
  return *id;
}

// The result is keyed by the id inside each record, not by the table key, and comes out sorted
// because it is a std::map.
std::expected<std::map<uint64_t, TransactionId>, StorageError> WriteTransaction::persistent_savepoint_transactions() {
  std::lock_guard g(system_mutex_);
  std::map<uint64_t, TransactionId> out;
  auto def = system_table_root<SavepointIdValue, SerializedSavepointValue>(*system_, SAVEPOINT_TABLE);
  if (!def) return std::unexpected(def.error());
  if (!*def || !(*def)->root()) return out;
  auto entries = tree_store::collect_entries((*def)->root(), (*def)->key_width(), (*def)->value_width(), mem_,
                                             ReadHint::MaybeDirty);
  if (!entries) return std::unexpected(entries.error());
  for (const OwnedEntry& e : *entries) {
    auto record = SerializedSavepointValue::from_bytes(e.value);
    if (!record) return std::unexpected(record.error());
    out.emplace(record->first, TransactionId{record->second});
  }
  return out;
}

// Returns the raw bytes undecoded. nullopt means the table does not exist, which differs from a
// vector with no entries.
std::expected<std::optional<std::vector<OwnedEntry>>, StorageError> WriteTransaction::system_table_entries(
    const char* table) {
  std::lock_guard g(system_mutex_);
  auto def = system_->get_table_untyped(table, TableKind::Normal);
  if (!def) return std::unexpected(def.error().into_storage_error_or_corrupted(SYSTEM_TABLE_CORRUPTED));
  if (!*def) return std::nullopt;
  auto entries = tree_store::collect_entries((*def)->root(), (*def)->key_width(), (*def)->value_width(), mem_,
                                             ReadHint::MaybeDirty);
  if (!entries) return std::unexpected(entries.error());
  return std::move(*entries);
}

}  // namespace vorn
