// The saved page-allocator state in the "allocator_state" system table: reserving room for it, writing it in
// place, checking that it belongs to the latest commit, and loading it at open instead of a rebuild.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "vorn/btree_types.hpp"
#include "vorn/error.hpp"
#include "vorn/system_types.hpp"
#include "vorn/tree_store/btree_mut.hpp"
#include "vorn/tree_store/btree_tree.hpp"

namespace vorn {

using AllocatorStateTree = tree_store::BtreeMutOf<AsBtreeKey<AllocatorStateKey>, AsBtreeValue<ByteString>>;
using AllocatorStateView = tree_store::Btree;
// Opens the allocator-state table's tree for reading.
std::expected<AllocatorStateView, StorageError> open_allocator_state_view(
    std::optional<tree_store::BtreeHeader> root, tree_store::ReadHint hint, std::shared_ptr<const void> guard,
    std::shared_ptr<tree_store::page_store::TransactionalMemory> mem);

// Inserts zero-filled values as long as each region's, the tracker's serialised state measured now, and the
// transaction id; returns the number of regions measured. The inserts may change the state measured.
std::expected<uint32_t, StorageError> reserve_allocator_state(tree_store::page_store::TransactionalMemory& mem,
                                                              AllocatorStateTree& tree, TransactionId id);

// Overwrites the reserved values in place with the current state; false when the region count changed or a
// serialised form outgrew its reservation (the caller empties the table and starts again).
std::expected<bool, StorageError> try_save_allocator_state(tree_store::page_store::TransactionalMemory& mem,
                                                           AllocatorStateTree& tree, uint32_t regions);

// True when the saved transaction id is the latest commit's. A missing id entry is false; an id value that is
// not 8 bytes is Corrupted.
std::expected<bool, StorageError> is_valid_allocator_state(const tree_store::page_store::TransactionalMemory& mem,
                                                           const AllocatorStateView& tree);

// Decodes every region and the tracker, checks them against the current layout and installs them: a state saved
// for a longer file is cut to the layout over free pages only (the closing trim), one saved for a shorter file is
// grown (a write that grew the file never committed). "Malformed allocator state" for anything that does not
// decode or fit; "Allocator state is stale" when the saved id is not the latest commit's.
std::expected<void, StorageError> load_allocator_state(
    const std::shared_ptr<tree_store::page_store::TransactionalMemory>& mem, const AllocatorStateView& tree);

}  // namespace vorn
