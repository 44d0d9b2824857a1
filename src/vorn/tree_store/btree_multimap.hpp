// Multimap value collections: the outer tree maps each key to a sorted set of distinct values, stored inline as
// a leaf image (type byte 1) while the image is shorter than half a page, else as the 33-byte root record of a
// subtree (type byte 3) whose keys are the values. The page walk and the commit-time checksum pass that look
// inside those values, and the set operations with their inline/subtree transitions.
//
// Collection values come from the file: a type byte other than 1 or 3, a short subtree record or a damaged
// inline image is reported as Corrupted. Used by the write transaction's thread (mutations) or any reader.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/tree_store/btree_collection.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/btree_mut.hpp"

namespace vorn::tree_store {

enum class DynamicCollectionType : uint8_t { Inline = INLINE_COLLECTION, SubtreeV2 = SUBTREE_COLLECTION };

std::expected<DynamicCollectionType, StorageError> collection_type(Bytes value);
// The subtree record of a SubtreeV2 value (bytes 1..33; anything after is ignored).
std::expected<BtreeHeader, StorageError> subtree_header(Bytes value);

// The subtree roots referenced by one outer page, in pair order; empty for a branch.
std::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(const PageImpl& page, Width fixed_key,
                                                                           Width fixed_value);

// The outer tree of a multimap table without its types.
class UntypedMultiBtree {
 public:
  UntypedMultiBtree(std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value,
                    std::shared_ptr<TransactionalMemory> mem, ReadHint hint)
      : root_(root), fixed_key_(fixed_key), fixed_value_(fixed_value), mem_(std::move(mem)), hint_(hint) {}

  // Every page of the outer tree and, after each outer leaf, every page of the subtrees it names (a subtree's
  // paths start at its root). Every page is read checked, as UntypedBtree's walk reads it: a subtree record is
  // only followed out of an outer leaf that passed its check.
  std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;
  // Checksums of the outer tree and of every subtree it names.
  std::expected<bool, StorageError> verify_checksum() const;

 private:
  std::optional<BtreeHeader> root_;
  Width fixed_key_;
  Width fixed_value_;
  std::shared_ptr<TransactionalMemory> mem_;
  ReadHint hint_;
};

// Final checksums of the subtrees this transaction wrote, written back into their outer leaves, then of the
// outer tree itself; the outer root record with its checksum.
std::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
    std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value, WriteContext& ctx);

// The leaf image of a sorted set of distinct values (leaf keys; no leaf values).
std::vector<uint8_t> make_inline_image(const std::vector<std::vector<uint8_t>>& values, Width fixed_value);
// The values of an inline image, in order.
std::expected<std::vector<std::vector<uint8_t>>, StorageError> inline_values(Bytes image, Width fixed_value);

// One key's stored collection, read once and changed in memory while a run of operations on that key lasts,
// then written back to the outer tree (`MultimapTable::write_back`). A subtree's pages change as the operations
// run; only the outer record waits. `stored` empty: the key has no values.
struct HeldSet {
  std::vector<uint8_t> key;
  std::vector<uint8_t> stored;  // the collection value: type byte 1 and a checked leaf image, or type byte 3
  bool dirty = false;           // `stored` differs from what the outer tree holds
};

// Set operations of a multimap table on its outer tree. The subtrees share the outer tree's write context and
// freed list. Any storage error poisons the write transaction (through the trees it goes through).
// The outer tree maps keys to byte strings (collections); a subtree's keys are the values (compared with the
// value type's order), with no leaf values.
class MultimapTable {
 public:
  using Outer = BtreeMut;
  using Sub = BtreeMut;

  MultimapTable(Outer& outer, const TreeTypes& sub_types, std::shared_ptr<WriteContext> ctx,
                std::shared_ptr<FreedPageList> freed)
      : outer_(outer), sub_types_(sub_types), ctx_(std::move(ctx)), freed_(std::move(freed)) {}

  // Adds the value to the key's set; false when it was already there.
  std::expected<bool, StorageError> insert(Bytes key, Bytes value);
  // Removes the value from the key's set; false when it was not there.
  std::expected<bool, StorageError> remove(Bytes key, Bytes value);

  // The same in steps, for runs of changes to one key: `hold` reads the key's collection (a damaged one is
  // Corrupted), `insert_into` and `remove_from` change it, `write_back` stores it when it changed. A refused
  // value (ValueTooLarge) leaves the set as it was.
  std::expected<void, StorageError> hold(HeldSet& set, Bytes key);
  std::expected<bool, StorageError> insert_into(HeldSet& set, Bytes value);
  std::expected<bool, StorageError> remove_from(HeldSet& set, Bytes value);
  std::expected<void, StorageError> write_back(HeldSet& set);

  // Removes the key with its whole set and returns the values, in order. A subtree's pages are freed at once
  // (those of this transaction) or handed to the freed list, after its values were copied out.
  std::expected<std::vector<std::vector<uint8_t>>, StorageError> remove_all(Bytes key);
  // The key's values in order.
  std::expected<std::vector<std::vector<uint8_t>>, StorageError> values(Bytes key);

 private:
  std::unexpected<StorageError> fail(StorageError e) {
    ctx_->poison();
    return std::unexpected(std::move(e));
  }
  // A collection of `n` values with `used` image bytes stays inline.
  bool fits_inline(uint64_t n, uint64_t used) const;
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> load(Bytes key);
  // The set's values as a subtree whose root is `header`; `set.stored` becomes its record.
  std::expected<bool, StorageError> insert_into_subtree(HeldSet& set, const BtreeHeader& header, Bytes value);
  std::expected<bool, StorageError> remove_from_subtree(HeldSet& set, const BtreeHeader& header, Bytes value);

  Outer& outer_;
  TreeTypes sub_types_;
  std::shared_ptr<WriteContext> ctx_;
  std::shared_ptr<FreedPageList> freed_;
};

// The types of the subtrees of a multimap whose values are of type V.
template <BtreeKey V>
TreeTypes multimap_value_types() {
  return tree_types<V, keys::Unit>();
}

}  // namespace vorn::tree_store
