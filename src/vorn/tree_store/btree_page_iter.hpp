// Page-number iteration: every branch and leaf page of one tree, depth-first pre-order, children left to right,
// each page read once. Value subtrees of multimap collections are not entered.
//
// Bounded against damaged files: a page deeper than MAX_DEPTH pages below the root is not expanded (Corrupted),
// and a walk that reaches more pages than its budget (by default all data pages the file can hold) ends with
// Corrupted, so branch pages that refer back to one another cannot make it run without end.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/tree_store/btree_cursor.hpp"

namespace vorn::tree_store {

class AllPageNumbersBtreeIter {
 public:
  // `budget`: the most pages the walk may return (counted in pages, whatever their order).
  AllPageNumbersBtreeIter(PageNumber root, Width fixed_key, std::shared_ptr<const PageSource> source, ReadHint hint,
                          uint64_t budget);
  // The budget of every data page the file's current layout holds.
  static AllPageNumbersBtreeIter over_memory(PageNumber root, Width fixed_key,
                                             const std::shared_ptr<TransactionalMemory>& mem, ReadHint hint);

  // None when finished; else a page number or the error of one page. An error from a page's fetch or type ends
  // only that page; an exceeded budget ends the walk.
  std::optional<std::expected<PageNumber, StorageError>> next();

 private:
  struct Pending {
    PageNumber page;
    uint64_t depth;  // pages on the path from the root, this one included
  };
  Width fixed_key_;
  std::vector<Pending> pending_;
  std::shared_ptr<const PageSource> source_;
  ReadHint hint_;
  uint64_t budget_;
  uint64_t returned_ = 0;
};

StorageError page_budget_exceeded();

}  // namespace vorn::tree_store
