// Bulk removal below one branch: many pairs out of one leaf in a single rewrite, and a run of neighbouring leaf
// children of one parent replaced by freshly packed leaves. Both carry the result up the descent path with the
// per-level step of single-key deletion and settle the root record with the new entry count.
//
// On a returned error the root record is unchanged, but pages below it may already be freed or queued: the
// caller must poison the write transaction. Runs on the write transaction's thread only.
#pragma once

#include <algorithm>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vorn/tree_store/btree_delete.hpp"
#include "vorn/tree_store/btree_mutator.hpp"

namespace vorn::tree_store {

// One level of a descent: a branch page and the child index the descent took in it.
struct PathStep {
  PageImpl page;
  uint64_t child = 0;
};

// Encoded size of a leaf of n pairs holding b key and value bytes: header, then a 4-byte end offset per pair for
// each part whose width is variable.
inline uint64_t thinned_leaf_size(uint64_t n, uint64_t b, Width fixed_key, Width fixed_value) {
  return leaf_needed_size(n, b, 0, fixed_key, fixed_value);
}

class BulkRemoveHelper {
 public:
  BulkRemoveHelper(const TreeTypes& types, std::optional<BtreeHeader>& root, BtreePageAllocator& allocator,
                   std::vector<PageNumber>& freed, PageTracker& tracker, const PendingPageEdits& edits)
      : types_(types), root_(root), alloc_(allocator), freed_(freed), tracker_(tracker),
        del_(types, root, allocator, freed, tracker, edits) {}

  // Removes the pairs at `indexes` (strictly ascending, each below the pair count) from `leaf_page`, reached by
  // `path` (root first; empty when the leaf is the root).
  std::expected<void, StorageError> delete_leaf_entries(PageImpl leaf_page, std::vector<PathStep> path,
                                                        std::span<const uint64_t> indexes, bool allow_in_place) {
    if (indexes.empty()) return {};
    if (!root_) fatal("delete requires a root");
    const uint64_t old_length = root_->length;
    const PageNumber number = leaf_page.get_page_number();
    const bool uncommitted = alloc_.uncommitted(number);
    const LeafAccessor leaf(leaf_page.memory(), kw(), vw());
    const uint64_t n = leaf.num_pairs();
    if (indexes.back() >= n) fatal("assertion failed: *indexes.last().unwrap() < accessor.num_pairs()");
    if (indexes.size() > old_length)
      return std::unexpected(StorageError::corrupted("cursor removed more entries than the tree contains"));
    const auto [r, b] = retained_after_removals(leaf, indexes);
    const bool underfilled = r > 0 && thinned_leaf_size(r, b, kw(), vw()) < alloc_.get_page_size() / 3;

    DeletionResult result = deletion::RemovedLeaf{};
    if (r > 0 && !underfilled && allow_in_place && uncommitted) {
      leaf_page = PageImpl{};  // the writable handle needs the only reference to the buffer
      auto mut = alloc_.get_page_mut(number);
      if (!mut) return std::unexpected(mut.error());
      if (mut->memory()[0] != LEAF) fatal("in-place leaf removal from a page that is not a leaf");
      LeafMutator(mut->memory_mut(), kw(), vw()).remove_indices(indexes);
      result = deletion::KeptPage{number};
    } else {
      if (underfilled) {
        result = deletion::UnderfilledLeaf{leaf_page.mem, std::vector<uint64_t>(indexes.begin(), indexes.end())};
      } else if (r > 0) {
        auto built = del_.build_leaf_except_indexes(leaf, r, indexes);
        if (!built) return std::unexpected(built.error());
        result = deletion::KeptPage{*built};
      }
      leaf_page = PageImpl{};
      alloc_.conditional_free(number, freed_, tracker_);
    }
    return carry_up(std::move(path), std::move(result), old_length - indexes.size());
  }

  // Replaces the parent's children [start, end) (all leaves) by leaves holding `pairs` (the survivors, in key
  // order); `path` ends in the parent. `removed` entries leave the tree.
  std::expected<void, StorageError> replace_leaf_children(std::vector<PathStep> path, uint64_t start, uint64_t end,
                                                          const OwnedEntryBuffer& buffer, uint64_t removed) {
    if (start >= end) fatal("assertion failed: !replaced_children.is_empty()");
    if (!root_) fatal("replace requires a root");
    if (path.empty()) fatal("leaf child replacement requires a parent branch");
    const uint64_t old_length = root_->length;
    if (removed > old_length)
      return std::unexpected(StorageError::corrupted("cursor removed more entries than the tree contains"));
    PathStep parent = std::move(path.back());
    path.pop_back();
    const PageNumber parent_number = parent.page.get_page_number();
    auto opened = open_branch(parent.page);
    if (!opened) return std::unexpected(opened.error());
    const BranchAccessor& branch = *opened;
    const uint64_t k = branch.num_keys();
    if (end > k + 1) fatal("assertion failed: replaced_children.end <= old_children");
    const uint64_t page_size = alloc_.get_page_size();

    std::vector<std::pair<Bytes, Bytes>> pairs;
    pairs.reserve(buffer.size());
    uint64_t bytes = 0;
    for (size_t i = 0; i < buffer.size(); ++i) {
      pairs.push_back(buffer.entry(i));
      bytes += pairs.back().first.size() + pairs.back().second.size();
    }

    // Few survivors: one neighbouring leaf joins them (never one holding a single large value).
    std::optional<PageImpl> neighbour;
    if (!pairs.empty() && 4 + 4 * pairs.size() + bytes < page_size / 3) {
      std::optional<uint64_t> j;
      if (start > 0) j = start - 1;
      else if (end <= k) j = end;
      if (j) {
        auto child = branch.child_page(*j);
        auto sum = branch.child_checksum(*j);
        if (!child || !sum) return std::unexpected(branch_corrupted(parent_number, "child outside the page"));
        auto page = alloc_.get_recorded_page(RecordedPage{*child, *sum, kw(), vw()});
        if (!page) return std::unexpected(page.error());
        auto leaf = open_leaf(*page);
        if (!leaf) return std::unexpected(leaf.error());
        if (!is_single_large_value(*leaf, page_size)) {
          std::vector<std::pair<Bytes, Bytes>> theirs;
          for (uint64_t i = 0; i < leaf->num_pairs(); ++i) {
            auto e = leaf->entry(i);
            if (!e) return std::unexpected(leaf_corrupted(*child, "pair outside the page"));
            theirs.emplace_back(e->key, e->value);
          }
          if (*j < start) {
            pairs.insert(pairs.begin(), theirs.begin(), theirs.end());
            start = *j;
          } else {
            pairs.insert(pairs.end(), theirs.begin(), theirs.end());
            end = *j + 1;
          }
          neighbour = std::move(*page);
        }
      }
    }

    // Greedy cut into leaves; a light last leaf is rebuilt together with the one before it, split by bytes.
    std::vector<std::pair<size_t, size_t>> ranges;
    {
      size_t from = 0;
      uint64_t acc = 0;
      for (size_t i = 0; i < pairs.size(); ++i) {
        const uint64_t len = pairs[i].first.size() + pairs[i].second.size();
        if (i > from && leaf_split_required(i - from + 1, acc + len, kw(), vw(), page_size)) {
          ranges.emplace_back(from, i);
          from = i;
          acc = 0;
        }
        acc += len;
      }
      if (from < pairs.size()) ranges.emplace_back(from, pairs.size());
    }
    bool merge_last = false;
    if (ranges.size() >= 2) {
      const auto [a, z] = ranges.back();
      uint64_t last_bytes = 0;
      for (size_t i = a; i < z; ++i) last_bytes += pairs[i].first.size() + pairs[i].second.size();
      merge_last = thinned_leaf_size(z - a, last_bytes, kw(), vw()) < page_size / 3;
    }

    struct NewChild {
      ChildRef ref;
      std::vector<uint8_t> upper;  // separator after this child; empty for none
      bool has_upper;
    };
    std::vector<NewChild> children;
    children.reserve(k + 1 + ranges.size() + 1);
    auto push_stored = [&](uint64_t j) -> std::expected<void, StorageError> {
      auto p = branch.child_page(j);
      auto s = branch.child_checksum(j);
      if (!p || !s) return std::unexpected(branch_corrupted(parent_number, "child outside the page"));
      NewChild c{ChildRef{*p, *s}, {}, j < k};
      if (j < k) {
        auto key = branch.key(j);
        if (!key) return std::unexpected(branch_corrupted(parent_number, "key outside the page"));
        c.upper = to_vec(*key);
      }
      children.push_back(std::move(c));
      return {};
    };
    for (uint64_t j = 0; j < start; ++j)
      if (auto p = push_stored(j); !p) return std::unexpected(p.error());
    const size_t first_new = children.size();
    for (size_t ri = 0; ri < ranges.size(); ++ri) {
      const bool pair_build = merge_last && ri + 2 == ranges.size();
      const size_t from = ranges[ri].first;
      const size_t to = pair_build ? ranges[ri + 1].second : ranges[ri].second;
      LeafBuilder builder(alloc_, tracker_, to - from, kw(), vw());
      for (size_t i = from; i < to; ++i) builder.push(pairs[i].first, pairs[i].second);
      if (pair_build) {
        auto split = std::move(builder).build_split(types_.separator);
        if (!split) return std::unexpected(split.error());
        children.push_back({ChildRef{split->left.get_page_number(), DEFERRED_CHECKSUM},
                            to_vec(split->separator.bytes()), true});
        children.push_back({ChildRef{split->right.get_page_number(), DEFERRED_CHECKSUM}, {}, false});
        ++ri;
      } else {
        auto built = std::move(builder).build();
        if (!built) return std::unexpected(built.error());
        children.push_back({ChildRef{built->get_page_number(), DEFERRED_CHECKSUM}, {}, false});
      }
      // Separator to the next new leaf, or the leaf's own last key when it is the last one.
      if (ri + 1 < ranges.size()) {
        const size_t next = ranges[ri + 1].first;
        children.back().upper = to_vec(types_.separator(pairs[next - 1].first, pairs[next].first).bytes());
      } else {
        children.back().upper = to_vec(pairs[to - 1].first);
      }
      children.back().has_upper = true;
    }
    (void)first_new;
    for (uint64_t j = end; j <= k; ++j)
      if (auto p = push_stored(j); !p) return std::unexpected(p.error());

    // The pages replaced, read before the parent goes.
    std::vector<PageNumber> old_pages;
    old_pages.reserve(end - start);
    for (uint64_t j = start; j < end; ++j) {
      auto p = branch.child_page(j);
      if (!p) return std::unexpected(branch_corrupted(parent_number, "child outside the page"));
      old_pages.push_back(*p);
    }

    DeletionResult result = deletion::RemovedLeaf{};
    if (children.size() == 1) {
      result = deletion::CollapsedBranch{children[0].ref.page, children[0].ref.checksum};
    } else if (children.size() >= 2) {
      BranchBuilder builder(alloc_, tracker_, children.size(), kw());
      for (size_t i = 0; i < children.size(); ++i) {
        builder.push_child(children[i].ref.page, children[i].ref.checksum);
        if (i + 1 < children.size()) builder.push_key(Bytes(children[i].upper));
      }
      auto fin = del_.finalize_branch_builder(std::move(builder));
      if (!fin) return std::unexpected(fin.error());
      result = std::move(*fin);
    }
    if (auto up = carry_up(std::move(path), std::move(result), old_length - removed); !up) return up;
    parent.page = PageImpl{};
    neighbour.reset();
    alloc_.conditional_free(parent_number, freed_, tracker_);
    for (const PageNumber& p : old_pages) alloc_.conditional_free(p, freed_, tracker_);
    return {};
  }

 private:
  Width kw() const { return types_.key_width; }
  Width vw() const { return types_.value_width; }

  std::expected<BranchAccessor, StorageError> open_branch(const PageImpl& page) const {
    if (alloc_.uncommitted(page.get_page_number())) return BranchAccessor(page.memory(), kw());
    return BranchAccessor::open(page.memory(), page.get_page_number(), kw());
  }
  std::expected<LeafAccessor, StorageError> open_leaf(const PageImpl& page) const {
    auto type = page_type_from(page);
    if (!type) return std::unexpected(type.error());
    if (*type != PageType::Leaf) return std::unexpected(leaf_corrupted(page.get_page_number(), "not a leaf"));
    if (alloc_.uncommitted(page.get_page_number())) return LeafAccessor(page.memory(), kw(), vw());
    return LeafAccessor::open(page.memory(), page.get_page_number(), kw(), vw());
  }

  std::expected<void, StorageError> carry_up(std::vector<PathStep> path, DeletionResult result,
                                             uint64_t new_length) {
    while (!path.empty()) {
      PathStep step = std::move(path.back());
      path.pop_back();
      auto branch = open_branch(step.page);
      if (!branch) return std::unexpected(branch.error());
      const BranchAccessor accessor = *branch;
      auto applied = del_.apply_child_deletion_result(std::move(step.page), accessor, step.child, std::move(result));
      if (!applied) return std::unexpected(applied.error());
      result = std::move(*applied);
    }
    return del_.finish_deletion(std::move(result), new_length);
  }

  TreeTypes types_;
  std::optional<BtreeHeader>& root_;
  BtreePageAllocator& alloc_;
  std::vector<PageNumber>& freed_;
  PageTracker& tracker_;
  DeleteHelper del_;
};

}  // namespace vorn::tree_store
