// Whole-tree walks in key order and removal of entries by rebuilding, for the engine's small trees (table
// trees and system tables, a handful of entries each). Every page is reached through the bounded page walk.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_mut.hpp"
#include "vorn/tree_store/btree_tree.hpp"

namespace vorn::tree_store {

struct OwnedEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};

// Every entry of the tree, copied, in ascending key order (leaves are met left to right by the pre-order walk).
std::expected<std::vector<OwnedEntry>, StorageError> collect_entries(std::optional<BtreeHeader> root,
                                                                     Width fixed_key, Width fixed_value,
                                                                     const std::shared_ptr<TransactionalMemory>& mem,
                                                                     ReadHint hint);

// Every page number of the tree, in walk order.
std::expected<std::vector<PageNumber>, StorageError> collect_pages(std::optional<BtreeHeader> root,
                                                                   Width fixed_key, Width fixed_value,
                                                                   const std::shared_ptr<TransactionalMemory>& mem,
                                                                   ReadHint hint);

using EntryPredicate = std::function<bool(const OwnedEntry&)>;

// Removes every entry the predicate selects and returns them in key order. The tree is rebuilt from the
// entries it keeps: its old pages are freed at once when this transaction wrote them, else queued in the
// shared freed list. When nothing is selected the tree is left untouched. Any error poisons the transaction.
template <BtreeKey K, BtreeValue V>
std::expected<std::vector<OwnedEntry>, StorageError> remove_entries_if(BtreeMut<K, V>& tree, FreedPageList& freed,
                                                                       const EntryPredicate& selected) {
  WriteContext& ctx = tree.context();
  if (ctx.poisoned()) return std::unexpected(WriteContext::poisoned_error());
  auto entries =
      collect_entries(tree.root(), K::fixed_width(), V::fixed_width(), ctx.memory(), ReadHint::MaybeDirty);
  if (!entries) {
    ctx.poison();
    return std::unexpected(entries.error());
  }
  std::vector<OwnedEntry> removed, kept;
  for (auto& e : *entries) (selected(e) ? removed : kept).push_back(std::move(e));
  if (removed.empty()) return removed;
  auto pages = collect_pages(tree.root(), K::fixed_width(), V::fixed_width(), ctx.memory(), ReadHint::MaybeDirty);
  if (!pages) {
    ctx.poison();
    return std::unexpected(pages.error());
  }
  std::vector<PageNumber> later;
  for (const PageNumber& p : *pages) ctx.allocator().conditional_free(p, later, ctx.tracker());
  merge_freed_pages(freed, later);
  tree.reset_root(std::nullopt);
  for (const OwnedEntry& e : kept) {
    if (auto r = tree.insert(e.key, e.value); !r) return std::unexpected(r.error());
  }
  return removed;
}

}  // namespace vorn::tree_store
