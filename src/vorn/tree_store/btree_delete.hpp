// Single-key deletion from a copy-on-write B+tree: the recursive descent to the leaf, the report each level hands
// to its parent, merging or redistributing under-filled leaf and branch children with a neighbour, the update of
// every branch on the path, and the root step that writes the tree's new root record.
//
// A committed page is never modified: it is replaced and queued in `freed` (released after commit). A page this
// write transaction allocated is edited in place when that suffices and freed at once when replaced. Every page
// written here is recorded with DEFERRED_CHECKSUM. A node is under-filled when its content needs less than a
// third of a page; the root is never rebalanced. Pages read from the committed file (on the descent and the
// siblings read for merging) are checked against the checksum their parent records, then pass the structural
// check, and every descent is bounded by MAX_DEPTH, so damaged files give Corrupted and are never copied.
//
// On a returned error the root slot is unchanged, but pages below it may already be freed or queued: the caller
// must poison the write transaction. Runs on the write transaction's thread only.
#pragma once

#include <algorithm>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_branch.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"
#include "vorn/tree_store/btree_edit.hpp"
#include "vorn/tree_store/btree_guard.hpp"
#include "vorn/tree_store/btree_header.hpp"
#include "vorn/tree_store/btree_key.hpp"
#include "vorn/tree_store/btree_leaf.hpp"
#include "vorn/tree_store/btree_leaf_builder.hpp"
#include "vorn/tree_store/btree_page_source.hpp"
#include "vorn/tree_store/btree_prefetch.hpp"
#include "vorn/tree_store/btree_tree.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

namespace deletion {
// The subtree still holds enough and is headed by this page (maybe the same one).
struct KeptPage {
  PageNumber page_number;
};
// Nothing remains of the subtree; its page is already released.
struct RemovedLeaf {};
// The leaf would be under-filled: its old bytes less the pairs at `removed_positions` (ascending). Not written.
struct UnderfilledLeaf {
  page_store::SharedBytes page_buffer;
  std::vector<uint64_t> removed_positions;
};
// A branch that would be under-filled, in memory only: keys.size() + 1 == children.size() >= 2.
struct UnderfilledBranch {
  std::vector<ChildRef> children;
  std::vector<std::vector<uint8_t>> keys;
};
// A branch left with one child, which stands in for it (checksum as stored).
struct CollapsedBranch {
  PageNumber page_number;
  Checksum checksum;
};
}  // namespace deletion

using DeletionResult = std::variant<deletion::KeptPage, deletion::RemovedLeaf, deletion::UnderfilledLeaf,
                                    deletion::UnderfilledBranch, deletion::CollapsedBranch>;

// How often deletions on this thread took each rebalancing arm (diagnostics; tests read it).
struct DeletionArmCounts {
  uint64_t removed_leaf = 0;         // a leaf lost its only pair and was dropped from its parent
  uint64_t leaf_merge = 0;           // an under-filled leaf and its sibling became one leaf
  uint64_t leaf_redistribute = 0;    // ... or two leaves split near the middle
  uint64_t leaf_beside_large = 0;    // the sibling holds a single large value: rewritten alone
  uint64_t branch_merge = 0;         // an under-filled branch and its sibling became one branch
  uint64_t branch_redistribute = 0;  // ... or two branches around the middle key
  uint64_t collapsed_merge = 0;      // a branch left with one child folded into its sibling
  uint64_t collapsed_redistribute = 0;
  uint64_t branch_underfilled = 0;   // a rebuilt branch handed up unwritten
  uint64_t root_collapse = 0;        // the root branch was left with one child, which became the root
  uint64_t leaf_merge_in_place = 0;  // leaf merges written over the sibling (a page of this transaction)
  uint64_t parent_shrunk_in_place = 0;  // ... of those, the parent (this transaction's) edited where it lies
};
inline DeletionArmCounts& deletion_arm_counts() {
  thread_local DeletionArmCounts counts;
  return counts;
}

class DeleteHelper {
 public:
  using Guard = AccessGuard;
  using Found = std::pair<DeletionResult, std::optional<Guard>>;

  DeleteHelper(const TreeTypes& types, std::optional<BtreeHeader>& root, BtreePageAllocator& allocator,
               std::vector<PageNumber>& freed, PageTracker& tracker, const PendingPageEdits& edits)
      : types_(types), root_(root), alloc_(allocator), freed_(freed), tracker_(tracker), edits_(edits) {}

  // Removes the key; the removed value, or none when absent. `allow_in_place` lets an uncommitted leaf that
  // stays filled enough lose the pair in place (when the returned guard is released).
  std::expected<std::optional<Guard>, StorageError> delete_key(Bytes key, bool allow_in_place) {
    if (!root_) return std::nullopt;
    const BtreeHeader old = *root_;
    bool uncommitted = false;
    auto page = alloc_.get_page_for_change(recorded(old.root, old.checksum), uncommitted);
    if (!page) return std::unexpected(page.error());
    auto found = delete_helper(std::move(*page), uncommitted, key, allow_in_place, 1);
    if (!found) return std::unexpected(found.error());
    if (!found->second) return std::nullopt;
    if (old.length == 0) return std::unexpected(StorageError::corrupted("Btree entry count is zero with an entry"));
    if (auto r = finish_deletion(std::move(found->first), old.length - 1); !r) return std::unexpected(r.error());
    return std::move(found->second);
  }

  // The root step: the root's report becomes the new root record.
  std::expected<void, StorageError> finish_deletion(DeletionResult result, uint64_t new_length) {
    if (auto* kept = std::get_if<deletion::KeptPage>(&result)) {
      root_ = BtreeHeader{kept->page_number, DEFERRED_CHECKSUM, new_length};
    } else if (std::holds_alternative<deletion::RemovedLeaf>(result)) {
      root_.reset();
    } else if (auto* leaf = std::get_if<deletion::UnderfilledLeaf>(&result)) {
      LeafAccessor old(Bytes(*leaf->page_buffer), kw(), vw());
      const uint64_t left = old.num_pairs() - leaf->removed_positions.size();
      if (left != new_length)
        return std::unexpected(StorageError::corrupted(
            fmt::format("root leaf holds {} entries, the root record {}", left, new_length)));
      auto built = build_leaf_except_indexes(old, left, leaf->removed_positions);
      if (!built) return std::unexpected(built.error());
      root_ = BtreeHeader{*built, DEFERRED_CHECKSUM, new_length};
    } else if (auto* branch = std::get_if<deletion::UnderfilledBranch>(&result)) {
      BranchBuilder builder(alloc_, tracker_, branch->children.size(), kw());
      for (const ChildRef& c : branch->children) builder.push_child(c.page, c.checksum);
      for (const auto& k : branch->keys) builder.push_key(Bytes(k));
      auto built = std::move(builder).build();
      if (!built) return std::unexpected(built.error());
      root_ = BtreeHeader{built->get_page_number(), DEFERRED_CHECKSUM, new_length};
    } else {
      const auto& collapsed = std::get<deletion::CollapsedBranch>(result);
      ++deletion_arm_counts().root_collapse;
      root_ = BtreeHeader{collapsed.page_number, collapsed.checksum, new_length};
    }
    return {};
  }

  // Removes the key from the subtree under `page` (taken over; `uncommitted` as the allocator tells of it).
  // `depth`: pages on the path, this one included.
  std::expected<Found, StorageError> delete_helper(PageImpl page, bool uncommitted, Bytes key, bool allow_in_place,
                                                   uint64_t depth) {
    prefetch_page(page.memory());
    auto type = page_type_from(page);
    if (!type) return std::unexpected(type.error());
    if (*type == PageType::Leaf) return delete_leaf(std::move(page), uncommitted, key, allow_in_place);

    const PageNumber number = page.get_page_number();
    auto branch = read_branch(page, uncommitted);
    if (!branch) return std::unexpected(branch.error());
    const auto [c, child] = branch->child_for_key(types_.compare, key);
    if (depth >= MAX_DEPTH) return std::unexpected(depth_exceeded());
    auto child_sum = branch->child_checksum(c);
    if (!child_sum) return std::unexpected(branch_corrupted(number, "child checksum outside the page"));
    bool child_uncommitted = false;
    auto child_page = alloc_.get_page_for_change(recorded(child, *child_sum), child_uncommitted);
    if (!child_page) return std::unexpected(child_page.error());
    auto sub = delete_helper(std::move(*child_page), child_uncommitted, key, allow_in_place, depth + 1);
    if (!sub) return std::unexpected(sub.error());
    if (!sub->second) return Found{deletion::KeptPage{number}, std::nullopt};
    auto applied = apply_child_deletion_result(std::move(page), *branch, c, std::move(sub->first));
    if (!applied) return std::unexpected(applied.error());
    return Found{std::move(*applied), std::move(sub->second)};
  }

  // A new leaf holding every pair of `leaf` but those at `positions` (ascending); its page number.
  std::expected<PageNumber, StorageError> build_leaf_except_indexes(const LeafAccessor& leaf, uint64_t capacity,
                                                                     std::span<const uint64_t> positions) {
    LeafBuilder builder(alloc_, tracker_, capacity, kw(), vw());
    builder.push_all_except_indexes(leaf, positions);
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    return built->get_page_number();
  }

  // Turns a child's report into the parent's. Takes over the parent's page; `branch` reads that page.
  std::expected<DeletionResult, StorageError> apply_child_deletion_result(PageImpl parent,
                                                                          const BranchAccessor& branch, uint64_t c,
                                                                          DeletionResult child) {
    const PageNumber number = parent.get_page_number();
    const uint64_t k = branch.num_keys();
    if (c > k) fatal("deleted child beyond its branch");
    if (auto* kept = std::get_if<deletion::KeptPage>(&child)) return record_kept(std::move(parent), branch, c, *kept);

    BranchBuilder builder(alloc_, tracker_, k + 1, kw());
    if (auto* leaf = std::get_if<deletion::UnderfilledLeaf>(&child))
      return absorb_leaf(std::move(parent), branch, c, std::move(*leaf), std::move(builder));
    std::optional<PageImpl> sibling;
    auto result = [&]() -> std::expected<DeletionResult, StorageError> {
      if (std::holds_alternative<deletion::RemovedLeaf>(child)) {
        const uint64_t dropped = c < k ? c : k - 1;
        for (uint64_t j = 0; j <= k; ++j) {
          if (j != c) {
            if (auto pushed = push_stored_child(builder, branch, number, j); !pushed)
              return std::unexpected(pushed.error());
          }
          if (j < k && j != dropped) builder.push_key(*branch.key(j));
        }
        return finalize_branch_builder(std::move(builder));
      }
      if (auto* under = std::get_if<deletion::UnderfilledBranch>(&child))
        return absorb_branch(branch, number, c, under->children, under->keys, builder, sibling);
      const auto& collapsed = std::get<deletion::CollapsedBranch>(child);
      const std::vector<ChildRef> only{ChildRef{collapsed.page_number, collapsed.checksum}};
      return absorb_branch(branch, number, c, only, {}, builder, sibling);
    }();
    if (!result) return result;
    if (sibling) {
      const PageNumber s = sibling->get_page_number();
      sibling.reset();
      alloc_.conditional_free(s, freed_, tracker_);
    }
    parent = PageImpl{};
    alloc_.conditional_free(number, freed_, tracker_);
    return result;
  }

  // One child left: it stands in for the branch. Content under a third of a page: handed up unwritten.
  // Otherwise written as one page (never split).
  std::expected<DeletionResult, StorageError> finalize_branch_builder(BranchBuilder&& builder) {
    if (auto single = builder.to_single_child()) return deletion::CollapsedBranch{single->page, single->checksum};
    const uint64_t size = branch_needed_size(builder.num_keys(), builder.total_key_bytes(), kw());
    if (size < alloc_.get_page_size() / 3) {
      ++deletion_arm_counts().branch_underfilled;
      BranchParts parts = std::move(builder).into_parts();
      return deletion::UnderfilledBranch{std::move(parts.children), std::move(parts.keys)};
    }
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    return deletion::KeptPage{built->get_page_number()};
  }

 private:
  Width kw() const { return types_.key_width; }
  Width vw() const { return types_.value_width; }
  RecordedPage recorded(PageNumber number, Checksum checksum) const { return {number, checksum, kw(), vw()}; }

  // Pages written by this transaction are trusted; anything else passes the structural check first.
  std::expected<LeafAccessor, StorageError> read_leaf(const PageImpl& page, bool uncommitted) const {
    if (uncommitted) return LeafAccessor(page.memory(), kw(), vw());
    return LeafAccessor::open(page.memory(), page.get_page_number(), kw(), vw());
  }
  std::expected<BranchAccessor, StorageError> read_branch(const PageImpl& page, bool uncommitted) const {
    if (uncommitted) return BranchAccessor(page.memory(), kw());
    return BranchAccessor::open(page.memory(), page.get_page_number(), kw());
  }

  static std::expected<void, StorageError> push_stored_child(BranchBuilder& builder, const BranchAccessor& branch,
                                                             PageNumber number, uint64_t j) {
    auto p = branch.child_page(j);
    auto s = branch.child_checksum(j);
    if (!p || !s) return std::unexpected(branch_corrupted(number, "child outside the page"));
    builder.push_child(*p, *s);
    return {};
  }

  std::expected<Found, StorageError> delete_leaf(PageImpl page, bool uncommitted, Bytes key, bool allow_in_place) {
    const PageNumber number = page.get_page_number();
    auto opened = read_leaf(page, uncommitted);
    if (!opened) return std::unexpected(opened.error());
    const LeafAccessor& leaf = *opened;
    const auto [p, found] = leaf.position(types_.compare, key);
    if (!found) return Found{deletion::KeptPage{number}, std::nullopt};

    const uint64_t n = leaf.num_pairs();
    const uint64_t pairs_left = n - 1;
    const uint64_t bytes_left = leaf.length_of_pairs(0, n) - leaf.length_of_pairs(p, p + 1);
    const bool underfilled =
        pairs_left > 0 && leaf_needed_size(pairs_left, bytes_left, 0, kw(), vw()) < alloc_.get_page_size() / 3;
    auto range = leaf.value_range(p);
    if (!range) return std::unexpected(leaf_corrupted(number, "value range outside the page"));

    if (allow_in_place && uncommitted && pairs_left > 0 && !underfilled) {
      page = PageImpl{};  // the writable handle needs the only reference to the buffer
      auto mut = alloc_.get_page_mut(number);
      if (!mut) return std::unexpected(mut.error());
      if (mut->memory()[0] != LEAF) fatal("in-place leaf removal from a page that is not a leaf");
      return Found{deletion::KeptPage{number}, Guard::remove_on_drop(std::move(*mut), p, kw(), vw(), edits_)};
    }

    DeletionResult report = deletion::RemovedLeaf{};
    if (pairs_left == 0) ++deletion_arm_counts().removed_leaf;
    if (underfilled) {
      report = deletion::UnderfilledLeaf{page.mem, {p}};
    } else if (pairs_left > 0) {
      auto built = copy_leaf_except(leaf, pairs_left, p);
      if (!built) return std::unexpected(built.error());
      report = deletion::KeptPage{*built};
    }
    if (uncommitted) {
      page_store::SharedBytes bytes = page.mem;
      page = PageImpl{};
      alloc_.free(number, tracker_);
      return Found{std::move(report), Guard::shared(std::move(bytes), range->first, range->second - range->first)};
    }
    alloc_.free_later(number, freed_);
    return Found{std::move(report), Guard::from_range(std::move(page), *range)};
  }

  // A new leaf holding every pair of `leaf` but the one at `p`. A one-page leaf is copied whole and loses the
  // pair in place (what the builder writes, up to the used length; the bytes past it are zeroed), which is
  // cheaper than rebuilding it pair by pair. requires: `leaf` was read through read_leaf (checked when it came
  // from the file), p < n, n >= 2.
  std::expected<PageNumber, StorageError> copy_leaf_except(const LeafAccessor& leaf, uint64_t pairs_left,
                                                           uint64_t p) {
    const Bytes old_bytes = leaf.page();
    if (old_bytes.size() != alloc_.get_page_size()) {
      const uint64_t positions[] = {p};
      return build_leaf_except_indexes(leaf, pairs_left, positions);
    }
    const uint64_t used = leaf.total_length();
    auto copy = alloc_.allocate(old_bytes.size(), tracker_);
    if (!copy) return std::unexpected(copy.error());
    MutBytes dst = copy->memory_mut();
    if (dst.size() != old_bytes.size() || used > dst.size()) fatal("leaf copy into a page of another size");
    std::memcpy(dst.data(), old_bytes.data(), used);
    LeafMutator(dst, kw(), vw()).remove(p);
    const uint64_t kept = LeafAccessor(Bytes(dst), kw(), vw()).total_length();
    std::memset(dst.data() + kept, 0, used - kept);
    return copy->get_page_number();
  }

  // The child kept its subtree under page N: record (N, deferred) in the parent unless it already does.
  std::expected<DeletionResult, StorageError> record_kept(PageImpl parent, const BranchAccessor& branch, uint64_t c,
                                                          deletion::KeptPage kept) {
    const PageNumber number = parent.get_page_number();
    auto stored = branch.child_page(c);
    auto sum = branch.child_checksum(c);
    if (!stored || !sum) return std::unexpected(branch_corrupted(number, "child outside the page"));
    if (*stored == kept.page_number && *sum == DEFERRED_CHECKSUM) return deletion::KeptPage{number};
    if (alloc_.uncommitted(number)) {
      parent = PageImpl{};
      auto mut = alloc_.get_page_mut(number);
      if (!mut) return std::unexpected(mut.error());
      if (mut->memory()[0] != BRANCH) fatal("in-place branch edit of a page that is not a branch");
      BranchMutator(mut->memory_mut()).write_child_page(c, kept.page_number, DEFERRED_CHECKSUM);
      return deletion::KeptPage{number};
    }
    // Same keys and children but one: a byte copy of the committed page with child c patched.
    const Bytes old_bytes = parent.memory();
    auto copy = alloc_.allocate(old_bytes.size(), tracker_);
    if (!copy) return std::unexpected(copy.error());
    MutBytes dst = copy->memory_mut();
    if (dst.size() != old_bytes.size()) fatal("branch copy into a page of another size");
    std::memcpy(dst.data(), old_bytes.data(), old_bytes.size());
    BranchMutator(dst).write_child_page(c, kept.page_number, DEFERRED_CHECKSUM);
    const PageNumber new_page = copy->get_page_number();
    parent = PageImpl{};
    alloc_.conditional_free(number, freed_, tracker_);
    return deletion::KeptPage{new_page};
  }

  static uint64_t sibling_of(uint64_t c) { return c > 0 ? c - 1 : 1; }

  // Walks the parent's children into `builder`, replacing children c and merge_with by `push_merged`.
  template <class PushMerged>
  std::expected<void, StorageError> rebuild_parent(BranchBuilder& builder, const BranchAccessor& branch,
                                                   PageNumber number, uint64_t c, uint64_t merge_with,
                                                   PushMerged&& push_merged) {
    const uint64_t k = branch.num_keys();
    const uint64_t hi = std::max(c, merge_with);
    for (uint64_t j = 0; j <= k; ++j) {
      if (j == c) continue;
      if (j == merge_with) {
        if (auto r = push_merged(); !r) return r;
        if (hi < k) builder.push_key(*branch.key(hi));
        continue;
      }
      if (auto r = push_stored_child(builder, branch, number, j); !r) return r;
      if (j < k) builder.push_key(*branch.key(j));
    }
    return {};
  }

  std::expected<DeletionResult, StorageError> absorb_leaf(PageImpl parent, const BranchAccessor& branch, uint64_t c,
                                                          deletion::UnderfilledLeaf under, BranchBuilder builder) {
    const PageNumber number = parent.get_page_number();
    const LeafAccessor partial(Bytes(*under.page_buffer), kw(), vw());
    const std::span<const uint64_t> removed(under.removed_positions);
    const uint64_t n = partial.num_pairs();
    if (n < 2) fatal("under-filled leaf with fewer than two pairs");
    const uint64_t merge_with = sibling_of(c);
    if (merge_with > branch.num_keys()) fatal("under-filled leaf without a sibling");
    auto sibling_number = branch.child_page(merge_with);
    auto sibling_sum = branch.child_checksum(merge_with);
    if (!sibling_number || !sibling_sum) return std::unexpected(branch_corrupted(number, "child outside the page"));
    bool sibling_uncommitted = false;
    auto sibling = alloc_.get_page_for_change(recorded(*sibling_number, *sibling_sum), sibling_uncommitted);
    if (!sibling) return std::unexpected(sibling.error());
    auto sib = read_leaf(*sibling, sibling_uncommitted);
    if (!sib) return std::unexpected(sib.error());
    const uint64_t page_size = alloc_.get_page_size();
    const uint64_t left = n - removed.size();

    if (is_single_large_value(*sib, page_size)) {
      ++deletion_arm_counts().leaf_beside_large;
      auto built = build_leaf_except_indexes(partial, left, removed);
      if (!built) return std::unexpected(built.error());
      builder.push_all(branch);
      builder.replace_child(c, *built, DEFERRED_CHECKSUM);
      auto result = finalize_branch_builder(std::move(builder));
      if (!result) return result;
      parent = PageImpl{};
      alloc_.conditional_free(number, freed_, tracker_);
      return result;
    }

    LeafBuilder combined(alloc_, tracker_, left + sib->num_pairs(), kw(), vw());
    if (c < merge_with) {
      combined.push_all_except_indexes(partial, removed);
      combined.push_all_except(*sib, std::nullopt);
    } else {
      combined.push_all_except(*sib, std::nullopt);
      combined.push_all_except_indexes(partial, removed);
    }
    // A sibling of this transaction that can hold both takes the pairs where it lies: no page to allocate,
    // none to free, and the parent keeps the sibling's page number.
    if (sibling_uncommitted && !combined.should_split() && sibling->memory().size() == page_size) {
      bool written = false;
      {
        auto mut = alloc_.get_page_mut(*sibling_number);
        if (!mut) return std::unexpected(mut.error());
        if (mut->memory()[0] != LEAF) fatal("in-place leaf merge into a page that is not a leaf");
        written = std::move(combined).write_over(*mut);
      }
      if (written) {
        auto& arms = deletion_arm_counts();
        ++arms.leaf_merge;
        ++arms.leaf_merge_in_place;
        *sibling = PageImpl{};
        auto shrunk = shrink_parent_in_place(parent, branch, std::min(c, merge_with), *sibling_number);
        if (!shrunk) return std::unexpected(shrunk.error());
        if (*shrunk) {
          ++arms.parent_shrunk_in_place;
          return deletion::KeptPage{number};
        }
        auto pushed = rebuild_parent(builder, branch, number, c, merge_with,
                                     [&]() -> std::expected<void, StorageError> {
                                       builder.push_child(*sibling_number, DEFERRED_CHECKSUM);
                                       return {};
                                     });
        if (!pushed) return std::unexpected(pushed.error());
        auto result = finalize_branch_builder(std::move(builder));
        if (!result) return result;
        parent = PageImpl{};
        alloc_.conditional_free(number, freed_, tracker_);
        return result;
      }
    }
    auto pushed = rebuild_parent(builder, branch, number, c, merge_with,
                                 [&]() -> std::expected<void, StorageError> {
                                   if (combined.should_split()) {
                                     ++deletion_arm_counts().leaf_redistribute;
                                     auto split = std::move(combined).build_split(types_.separator);
                                     if (!split) return std::unexpected(split.error());
                                     builder.push_child(split->left.get_page_number(), DEFERRED_CHECKSUM);
                                     builder.push_key(std::move(split->separator));
                                     builder.push_child(split->right.get_page_number(), DEFERRED_CHECKSUM);
                                     return {};
                                   }
                                   ++deletion_arm_counts().leaf_merge;
                                   auto built = std::move(combined).build();
                                   if (!built) return std::unexpected(built.error());
                                   builder.push_child(built->get_page_number(), DEFERRED_CHECKSUM);
                                   return {};
                                 });
    if (!pushed) return std::unexpected(pushed.error());
    auto result = finalize_branch_builder(std::move(builder));
    if (!result) return result;
    *sibling = PageImpl{};
    alloc_.conditional_free(*sibling_number, freed_, tracker_);
    parent = PageImpl{};
    alloc_.conditional_free(number, freed_, tracker_);
    return result;
  }

  // After children lo and lo + 1 of the parent became the one leaf `merged`: when the parent is this
  // transaction's and the rebuild would write it on a page of the same size (two children or more left, not
  // under-filled), it is shrunk where it lies instead, with the same keys and children. True when it was (the
  // parent's handle is then released); false leaves everything untouched.
  std::expected<bool, StorageError> shrink_parent_in_place(PageImpl& parent, const BranchAccessor& branch,
                                                           uint64_t lo, PageNumber merged) {
    const PageNumber number = parent.get_page_number();
    const uint64_t k = branch.num_keys();
    if (k < 2 || lo >= k) return false;
    const auto used = branch.total_length();
    const auto separator = branch.key(lo);
    const uint64_t page_bytes = parent.memory().size();
    if (!used || !separator || *used > page_bytes || *used < branch.key_section_start() + separator->size())
      return false;
    const uint64_t page_size = alloc_.get_page_size();
    const uint64_t size =
        branch_needed_size(k - 1, *used - branch.key_section_start() - separator->size(), kw());
    if (size < page_size / 3) return false;  // handed up unwritten, as the rebuild does
    const auto order = order_for_size(size, page_size);
    if (!order || (uint64_t{page_size} << *order) != page_bytes) return false;
    if (!alloc_.uncommitted(number)) return false;

    parent = PageImpl{};  // the writable handle needs the only reference to the buffer
    auto mut = alloc_.get_page_mut(number);
    if (!mut) return std::unexpected(mut.error());
    if (mut->memory()[0] != BRANCH) fatal("in-place branch edit of a page that is not a branch");
    shrink_branch_image(mut->memory_mut(), kw(), k, *used, lo, ChildRef{merged, DEFERRED_CHECKSUM});
    return true;
  }

  // Folds an under-filled (or collapsed) branch child's content into its sibling with the separator between
  // them; writes the combined node as one page or two. The sibling's page is left in `sibling` for the caller
  // to free once the parent is settled.
  std::expected<DeletionResult, StorageError> absorb_branch(const BranchAccessor& branch, PageNumber number,
                                                            uint64_t c, const std::vector<ChildRef>& children,
                                                            const std::vector<std::vector<uint8_t>>& keys,
                                                            BranchBuilder& builder, std::optional<PageImpl>& sibling) {
    const uint64_t merge_with = sibling_of(c);
    if (merge_with > branch.num_keys()) fatal("under-filled branch without a sibling");
    auto sibling_number = branch.child_page(merge_with);
    auto sibling_sum = branch.child_checksum(merge_with);
    if (!sibling_number || !sibling_sum) return std::unexpected(branch_corrupted(number, "child outside the page"));
    auto page = alloc_.get_recorded_page(recorded(*sibling_number, *sibling_sum));
    if (!page) return std::unexpected(page.error());
    auto sib = read_branch(*page, alloc_.uncommitted(*sibling_number));
    if (!sib) return std::unexpected(sib.error());
    const Bytes separator = *branch.key(std::min(c, merge_with));

    BranchBuilder combined(alloc_, tracker_, sib->count_children() + children.size(), kw());
    auto push_payload = [&] {
      for (const ChildRef& ch : children) combined.push_child(ch.page, ch.checksum);
      for (const auto& key : keys) combined.push_key(Bytes(key));
    };
    if (c < merge_with) {
      push_payload();
      combined.push_key(separator);
      combined.push_all(*sib);
    } else {
      combined.push_all(*sib);
      combined.push_key(separator);
      push_payload();
    }
    auto pushed = rebuild_parent(builder, branch, number, c, merge_with,
                                 [&]() -> std::expected<void, StorageError> {
                                   if (combined.should_split()) {
                                     auto& n = deletion_arm_counts();
                                     ++(keys.empty() ? n.collapsed_redistribute : n.branch_redistribute);
                                     auto split = std::move(combined).build_split();
                                     if (!split) return std::unexpected(split.error());
                                     builder.push_child(split->left.get_page_number(), DEFERRED_CHECKSUM);
                                     builder.push_key(std::move(split->separator));
                                     builder.push_child(split->right.get_page_number(), DEFERRED_CHECKSUM);
                                     return {};
                                   }
                                   auto& n = deletion_arm_counts();
                                   ++(keys.empty() ? n.collapsed_merge : n.branch_merge);
                                   auto built = std::move(combined).build();
                                   if (!built) return std::unexpected(built.error());
                                   builder.push_child(built->get_page_number(), DEFERRED_CHECKSUM);
                                   return {};
                                 });
    if (!pushed) return std::unexpected(pushed.error());
    auto result = finalize_branch_builder(std::move(builder));
    if (result) sibling = std::move(*page);
    return result;
  }

  TreeTypes types_;
  std::optional<BtreeHeader>& root_;
  BtreePageAllocator& alloc_;
  std::vector<PageNumber>& freed_;
  PageTracker& tracker_;
  const PendingPageEdits& edits_;
};

}  // namespace vorn::tree_store
