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
#include "vorn/tree_store/btree_bound.hpp"
#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/page_store/read_hint.hpp"

namespace vorn::tree_store::page_store {
class TransactionalMemory;
}

namespace vorn::tree_store {

class BtreeMut;
using page_store::ReadHint;
using page_store::TransactionalMemory;

struct OwnedEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};

// Both walks read every page checked against the checksum its parent (or the root record) records (UntypedBtree):
// a damaged page read from the file is Corrupted. The pages collect_pages lists are what a tree drop frees.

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
std::expected<std::vector<OwnedEntry>, StorageError> remove_entries_if(BtreeMut& tree, Bound start, Bound end,
                                                                       const EntryPredicate& selected);

}  // namespace vorn::tree_store
