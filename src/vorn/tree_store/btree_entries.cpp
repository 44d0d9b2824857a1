// Whole-tree entry and page collection over the bounded page walk.
#include "vorn/tree_store/btree_entries.hpp"

#include "vorn/tree_store/btree_mut.hpp"
#include "vorn/tree_store/btree_tree.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

// Gathers a tree's entries or page numbers into owned vectors, and removes selected entries of a
// key range. The two collectors return an empty vector when there is no root; otherwise an
// UntypedBtree walk calls a lambda that appends to a local vector, and an error from the walk is
// returned in place of the partial result. remove_entries_if works in two passes, listing its
// choices first and changing the tree only afterwards.
std::expected<std::vector<OwnedEntry>, StorageError> collect_entries(std::optional<BtreeHeader> root,
                                                                     Width fixed_key, Width fixed_value,
                                                                     const std::shared_ptr<TransactionalMemory>& mem,
                                                                     ReadHint hint) {
  std::vector<OwnedEntry> out;
  if (!root) return out;
  auto r = UntypedBtree(root, fixed_key, fixed_value, mem, hint)
               .visit_read_pages([&](PagePath, const PageImpl& page) -> std::expected<void, StorageError> {
                 auto type = page_type_from(page);
                 if (!type) return std::unexpected(type.error());
                 // Only leaves contribute entries; returning success here lets the walk carry on
                 // past the other pages.
                 if (*type != PageType::Leaf) return {};
                 auto leaf = open_leaf(page, fixed_key, fixed_value);
                 if (!leaf) return std::unexpected(leaf.error());
                 for (uint64_t i = 0; i < leaf->num_pairs(); ++i) {
                   auto e = leaf->entry(i);
                   if (!e) return std::unexpected(StorageError::corrupted("Leaf entry outside its page"));
                   out.push_back({to_vec(e->key), to_vec(e->value)});
                 }
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<PageNumber>, StorageError> collect_pages(std::optional<BtreeHeader> root,
                                                                   Width fixed_key, Width fixed_value,
                                                                   const std::shared_ptr<TransactionalMemory>& mem,
                                                                   ReadHint hint) {
  std::vector<PageNumber> out;
  if (!root) return out;
  auto r = UntypedBtree(root, fixed_key, fixed_value, mem, hint)
               .visit_all_pages([&](PagePath path) -> std::expected<void, StorageError> {
                 // The last element of the path is the page being visited; the ones before it led
                 // there.
                 out.push_back(path.back());
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<OwnedEntry>, StorageError> remove_entries_if(BtreeMut& tree, Bound start, Bound end,
                                                                       const EntryPredicate& selected) {
  std::vector<OwnedEntry> chosen;
  {
    // The inner scope ends the range before the first removal, so the tree is not edited under a
    // live iterator. With keys 1 to 5 and a predicate taking even keys, this pass lists 2 and 4,
    // and the loop below then removes them.
    auto range = tree.range(std::move(start), std::move(end));
    if (!range) return std::unexpected(range.error());
    for (;;) {
      auto step = range->next();
      if (!step) {
        tree.context().poison();
        return std::unexpected(step.error());
      }
      if (!*step) break;
      // The predicate sees this copy, and the same copy is moved into the result.
      OwnedEntry e{to_vec((*step)->key()), to_vec((*step)->value())};
      if (selected(e)) chosen.push_back(std::move(e));
    }
  }
  for (const OwnedEntry& e : chosen) {
    auto removed = tree.remove(e.key);
    if (!removed) return std::unexpected(removed.error());
    // The key was found by the first pass and is removed once, so its absence here means broken
    // state, not bad input.
    if (!*removed) fatal("a listed entry vanished before its removal");
  }
  return chosen;
}

}  // namespace vorn::tree_store
