// Structural check of a whole tree for tests: key order within separator bounds, page size and fill, equal leaf
// depth, entry count, and the checksum each parent records (deferred only for uncommitted pages, else the real
// one). Collects the pages and, on request, every pair in key order.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn/tree_store/btree_tree.hpp"

namespace vorn::tree_store::testing {

using Blob = std::vector<uint8_t>;

// Walks a tree recursively from its root and stops at the first broken rule, returned as a
// message. The walk starts at depth 1 from the header; each visit reads one page, judges it and
// descends into the children with narrower key bounds. Bounds, depth and the parent's uncommitted
// state travel down as arguments, while totals gather in one shared report, so a checker serves
// one check at a time. Children are visited left to right, which puts the collected pairs in key
// order.
struct TreeReport {
  uint64_t entries = 0;
  uint64_t leaves = 0;
  uint64_t branches = 0;
  uint64_t base_pages = 0;     // reachable pages counted in base pages (a page of order k counts 2^k)
  uint64_t deferred = 0;       // pages whose parent records DEFERRED_CHECKSUM
  uint64_t depth = 0;          // pages on every root-to-leaf path
  uint64_t used_bytes = 0;     // used bytes of all leaves
  uint64_t leaf_capacity = 0;  // bytes of all leaves' pages
  std::vector<PageNumber> pages;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs;  // with collect_pairs
};

// The caller supplies the predicate that tells uncommitted pages from committed ones. It decides
// both where a deferred checksum is acceptable and which parent and child combinations are legal.
template <BtreeKey K, BtreeValue V>
class TreeChecker {
 public:
  using Uncommitted = std::function<bool(PageNumber)>;

  // Keeps a reference to `mem`, which must outlive the checker; the predicate is moved into it.
  TreeChecker(TransactionalMemory& mem, Uncommitted uncommitted, bool collect_pairs)
      : mem_(mem), uncommitted_(std::move(uncommitted)), collect_(collect_pairs) {}

  // A missing root is a valid empty tree and gives an all-zero report. The report starts afresh on
  // each call, so a checker can be reused.
  std::expected<TreeReport, std::string> check(const std::optional<BtreeHeader>& root) {
    report_ = {};
    if (!root) return report_;
    // The root has no parent page, so `true` is passed for the parent's state; otherwise an
    // uncommitted root would be refused.
    if (auto r = visit(root->root, root->checksum, std::nullopt, std::nullopt, 1, true); !r)
      return std::unexpected(r.error());
    // The header's length can only be compared once the walk has added up the entries of all
    // leaves.
    if (report_.entries != root->length)
      return std::unexpected(fmt::format("root records {} entries, leaves hold {}", root->length, report_.entries));
    return report_;
  }

 private:
  using Key = std::optional<std::vector<uint8_t>>;

  std::expected<void, std::string> fail(PageNumber p, const std::string& what) {
    return std::unexpected(fmt::format("page {}: {}", p.to_string(), what));
  }

  // The lower bound is exclusive and the upper inclusive: a separator may equal the largest key of
  // the child to its left. Between separators 10 and 20 a child may hold 11 to 20, while 10
  // belongs to its left neighbour.
  bool in_bounds(Bytes key, const Key& lower, const Key& upper) const {
    if (lower && K::compare(key, *lower) <= 0) return false;
    if (upper && K::compare(key, *upper) > 0) return false;
    return true;
  }

  std::expected<void, std::string> visit(PageNumber number, Checksum recorded, const Key& lower, const Key& upper,
                                         uint64_t depth, bool parent_uncommitted) {
    // Bounds the recursion, so child pointers that form a cycle end in an error instead of running
    // on.
    if (depth > MAX_DEPTH) return fail(number, "too deep");
    const bool own = uncommitted_(number);
    // A committed page can only point to pages that existed when it was committed, so an
    // uncommitted page needs an uncommitted parent.
    if (own && !parent_uncommitted) return fail(number, "uncommitted page below a committed one");
    auto page = mem_.get_page(number, ReadHint::MaybeDirty);
    if (!page) return fail(number, page.error().to_string());
    report_.pages.push_back(number);
    report_.base_pages += uint64_t{1} << number.page_order;
    const Bytes bytes = page->memory();
    if (bytes.size() != uint64_t{mem_.get_page_size()} << number.page_order) return fail(number, "wrong length");
    std::expected<Checksum, StorageError> sum = std::unexpected(StorageError::corrupted("type"));
    if (!bytes.empty() && bytes[0] == LEAF) {
      auto leaf = LeafAccessor::open(bytes, number, K::fixed_width(), V::fixed_width());
      if (!leaf) return fail(number, leaf.error().to_string());
      // Depth starts at 1, so 0 means no leaf has been seen yet. The first leaf sets the depth
      // that later ones must match.
      if (report_.depth == 0) report_.depth = depth;
      if (report_.depth != depth) return fail(number, "leaves at different depths");
      ++report_.leaves;
      report_.entries += leaf->num_pairs();
      report_.used_bytes += leaf->total_length();
      report_.leaf_capacity += bytes.size();
      for (uint64_t i = 0; i < leaf->num_pairs(); ++i) {
        auto e = leaf->entry(i);
        if (!e) return fail(number, "pair outside the page");
        if (K::fixed_width() && e->key.size() != *K::fixed_width()) return fail(number, "key width");
        if (V::fixed_width() && e->value.size() != *V::fixed_width()) return fail(number, "value width");
        if (!in_bounds(e->key, lower, upper)) return fail(number, fmt::format("key {} outside its bounds", i));
        // The previous entry can be dereferenced unchecked because the last round already tested
        // it. Equal keys fail too.
        if (i > 0 && K::compare(leaf->entry(i - 1)->key, e->key) >= 0) return fail(number, "keys out of order");
        if (collect_)
          report_.pairs.emplace_back(std::vector<uint8_t>(e->key.begin(), e->key.end()),
                                     std::vector<uint8_t>(e->value.begin(), e->value.end()));
      }
      if (leaf->total_length() > bytes.size()) return fail(number, "leaf longer than its page");
      sum = leaf_checksum(*page, K::fixed_width(), V::fixed_width());
    } else if (!bytes.empty() && bytes[0] == BRANCH) {
      auto branch = BranchAccessor::open(bytes, number, K::fixed_width());
      if (!branch) return fail(number, branch.error().to_string());
      ++report_.branches;
      const uint64_t k = branch->num_keys();
      for (uint64_t i = 0; i < k; ++i) {
        if (!in_bounds(*branch->key(i), lower, upper)) return fail(number, "separator outside its bounds");
        // Equal separators fail as well: the child between them would have a range that no key can
        // satisfy.
        if (i > 0 && K::compare(*branch->key(i - 1), *branch->key(i)) >= 0)
          return fail(number, "separators out of order");
      }
      for (uint64_t i = 0; i <= k; ++i) {
        // With k separators there are k + 1 children, and the outer two inherit the page's own
        // bounds. Separators 10 and 20 on a page bounded by (5, 30] give (5, 10], (10, 20] and
        // (20, 30].
        Key lo = i == 0 ? lower : Key(std::vector<uint8_t>(branch->key(i - 1)->begin(), branch->key(i - 1)->end()));
        Key hi = i == k ? upper : Key(std::vector<uint8_t>(branch->key(i)->begin(), branch->key(i)->end()));
        if (auto r = visit(*branch->child_page(i), *branch->child_checksum(i), lo, hi, depth + 1, own); !r) return r;
      }
      sum = branch_checksum(*page, K::fixed_width());
    } else {
      return fail(number, "unknown page type");
    }
    // Tested before the deferred case, so even a page whose checksum is deferred must have a
    // computable one.
    if (!sum) return fail(number, sum.error().to_string());
    if (recorded == DEFERRED_CHECKSUM) {
      if (!own) return fail(number, "deferred checksum recorded for a committed page");
      ++report_.deferred;
    } else if (recorded != *sum) {
      return fail(number, "recorded checksum differs from the page's");
    }
    return {};
  }

  TransactionalMemory& mem_;
  Uncommitted uncommitted_;
  bool collect_;
  TreeReport report_;
};

}  // namespace vorn::tree_store::testing
