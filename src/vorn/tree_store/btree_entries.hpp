// Whole-tree walks in key order (copies of every entry or page number) and the removal of the entries of a key
// range that a predicate selects, for the engine's table trees and system tables.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_mut.hpp"
#include "vorn/tree_store/btree_range.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"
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

// Removes, one key at a time, every entry between the bounds that the predicate selects, and returns them in key
// order. Replaced committed pages go to the tree's shared freed list; any error poisons the transaction.
template <BtreeKey K, BtreeValue V>
std::expected<std::vector<OwnedEntry>, StorageError> remove_entries_if(BtreeMut<K, V>& tree, Bound start, Bound end,
                                                                       const EntryPredicate& selected) {
  std::vector<OwnedEntry> chosen;
  {
    auto range = tree.range(std::move(start), std::move(end));
    if (!range) return std::unexpected(range.error());
    for (;;) {
      auto step = range->next();
      if (!step) {
        tree.context().poison();
        return std::unexpected(step.error());
      }
      if (!*step) break;
      OwnedEntry e{to_vec((*step)->key()), to_vec((*step)->value())};
      if (selected(e)) chosen.push_back(std::move(e));
    }
  }
  for (const OwnedEntry& e : chosen) {
    auto removed = tree.remove(e.key);
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) fatal("a listed entry vanished before its removal");
  }
  return chosen;
}

}  // namespace vorn::tree_store
