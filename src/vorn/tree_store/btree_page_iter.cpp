// Page-number iteration with its depth bound and page budget.
#include "vorn/tree_store/btree_page_iter.hpp"

#include "vorn/tree_store/btree_tree.hpp"

namespace vorn::tree_store {

// Walks a tree with an explicit stack of pending pages instead of recursion. Each call of next()
// pops one page, reads it, pushes its children if it is a branch, and returns its number. Because
// a page leaves the stack before it is read, a failed read costs only that page's subtree and the
// following call goes on with the rest.
StorageError page_budget_exceeded() {
  return StorageError::corrupted("Btree holds more pages than the file (damaged or cyclic branch pages)");
}

AllPageNumbersBtreeIter::AllPageNumbersBtreeIter(PageNumber root, Width fixed_key,
                                                 std::shared_ptr<const PageSource> source, ReadHint hint,
                                                 uint64_t budget)
    : fixed_key_(fixed_key), source_(std::move(source)), hint_(hint), budget_(budget) {
  pending_.push_back(Pending{root, 1});
}

AllPageNumbersBtreeIter AllPageNumbersBtreeIter::over_memory(PageNumber root, Width fixed_key,
                                                             const std::shared_ptr<TransactionalMemory>& mem,
                                                             ReadHint hint) {
  return AllPageNumbersBtreeIter(root, fixed_key, page_source(mem), hint,
                                 data_page_budget(mem->get_layout(), mem->get_page_size()));
}

std::optional<std::expected<PageNumber, StorageError>> AllPageNumbersBtreeIter::next() {
  if (pending_.empty()) return std::nullopt;
  const Pending p = pending_.back();
  pending_.pop_back();
  // Checked only while a page is pending, so a tree of exactly budget_ pages still finishes
  // normally. Clearing the stack makes later calls return nullopt.
  if (returned_ >= budget_) {
    pending_.clear();
    return std::unexpected(page_budget_exceeded());
  }
  auto page = source_->get_page(p.page, hint_);
  if (!page) return std::unexpected(page.error());
  auto type = page_type_from(*page);
  if (!type) return std::unexpected(type.error());
  if (*type == PageType::Branch) {
    // The root has depth 1. A leaf at MAX_DEPTH is accepted, but a branch there would have
    // children beyond the bound.
    if (p.depth >= MAX_DEPTH) return std::unexpected(depth_exceeded());
    auto branch = BranchAccessor::open(page->memory(), p.page, fixed_key_);
    if (!branch) return std::unexpected(branch.error());
    // Pushed right to left so that the leftmost child is popped first: 2 keys give children 2, 1,
    // 0.
    for (uint64_t i = branch->num_keys() + 1; i-- > 0;) {
      auto child = branch->child_page(i);
      if (!child) return std::unexpected(branch_corrupted(p.page, "child outside the page"));
      pending_.push_back(Pending{*child, p.depth + 1});
    }
  }
  ++returned_;
  return p.page;
}

}  // namespace vorn::tree_store
