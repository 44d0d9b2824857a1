// Insertion into a copy-on-write B+tree: the entry with new roots, the recursive descent with its six ways of
// writing a leaf and three ways of updating a branch, and the commit-time in-place value overwrite.
//
// A committed page is never modified: it is copied and its number queued in `freed` (released after commit).
// A page this write transaction allocated (uncommitted) is edited in place when the change fits, and released at
// once when replaced. Every page written here is recorded with DEFERRED_CHECKSUM; the commit computes the real
// checksums. A committed page read from the file is checked against the checksum its parent records before it is
// used (get_recorded_page): a damaged page fails the insertion instead of being copied into a fresh page.
// Runs on the write transaction's thread only.
//
// On a returned error the root slot is unchanged, but pages below it may already have been freed or edited:
// the caller must treat the write transaction as poisoned (only rollback is sound afterwards).
#pragma once

#include <cstring>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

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

// A page the parent must place right of `new_root`, with `separator` between them.
struct RightSibling {
  std::vector<uint8_t> separator;
  PageNumber page;
  Checksum checksum;
};

struct InsertionResult {
  PageNumber new_root;       // the page that now stands where the subtree's root stood (maybe the same page)
  Checksum root_checksum;    // what the parent records for new_root: the old checksum if untouched, else deferred
  std::optional<RightSibling> right_sibling;
  AccessGuardMutInPlace inserted_value;
  std::optional<AccessGuard> old_value;
};

struct Inserted {
  std::optional<AccessGuard> old_value;
  AccessGuardMutInPlace inserted_value;
};


class MutateHelper {
 public:
  using Result = InsertionResult;

  MutateHelper(const TreeTypes& types, std::optional<BtreeHeader>& root, BtreePageAllocator& allocator,
               std::vector<PageNumber>& freed, PageTracker& tracker, const PendingPageEdits& edits)
      : types_(types), root_(root), alloc_(allocator), freed_(freed), tracker_(tracker), edits_(edits) {}

  // Inserts or replaces; the root slot is rewritten only on success.
  std::expected<Inserted, StorageError> insert(Bytes key, Bytes value) {
    if (auto fits = check_pair_fits_within(key.size(), value.size(), kw(), vw(), alloc_.max_node_bytes()); !fits)
      return std::unexpected(fits.error());
    if (!root_) {
      auto leaf = build_single(key, value);
      if (!leaf) return std::unexpected(leaf.error());
      const PageNumber number = leaf->get_page_number();
      const uint64_t offset = LeafAccessor(leaf->memory(), kw(), vw()).offset_of_first_value();
      root_ = BtreeHeader{number, DEFERRED_CHECKSUM, 1};
      appended_leaf_ = number;
      return Inserted{std::nullopt, AccessGuardMutInPlace(std::move(*leaf), offset, value.size(), edits_)};
    }
    const BtreeHeader old = *root_;
    auto page = alloc_.get_recorded_page(recorded(old.root, old.checksum));
    if (!page) return std::unexpected(page.error());
    auto result = insert_helper(std::move(*page), old.checksum, key, value, true, 1);
    if (!result) return std::unexpected(result.error());
    const uint64_t length = result->old_value ? old.length : old.length + 1;
    BtreeHeader next{result->new_root, result->root_checksum, length};
    if (result->right_sibling) {
      BranchBuilder builder(alloc_, tracker_, 2, kw());
      builder.push_child(result->new_root, result->root_checksum);
      builder.push_key(Bytes(result->right_sibling->separator));
      builder.push_child(result->right_sibling->page, result->right_sibling->checksum);
      auto built = std::move(builder).build();
      if (!built) return std::unexpected(built.error());
      next = BtreeHeader{built->get_page_number(), DEFERRED_CHECKSUM, length};
    }
    root_ = next;
    return Inserted{std::move(result->old_value), std::move(result->inserted_value)};
  }

  // After a successful insert: the leaf that now ends with the inserted key when that key is the largest in the
  // tree and its leaf lies on a path of pages this transaction wrote.
  const std::optional<PageNumber>& appended_leaf() const { return appended_leaf_; }

  // Stores the pair in the subtree under `page`, which the call takes over; reports what the parent must change.
  // `depth` counts the pages on the path from the root down to this one; a damaged file cannot make the descent
  // pass MAX_DEPTH pages.
  std::expected<Result, StorageError> insert_helper(PageImpl page, Checksum page_checksum, Bytes key, Bytes value,
                                                    bool rightmost, uint64_t depth) {
    if (depth > MAX_DEPTH) return std::unexpected(depth_exceeded());
    prefetch_page(page.memory());
    auto type = page_type_from(page);
    if (!type) return std::unexpected(type.error());
    if (*type == PageType::Leaf) return insert_leaf(std::move(page), page_checksum, key, value, rightmost);
    return insert_branch(std::move(page), page_checksum, key, value, rightmost, depth);
  }

  // Overwrites the value of a present key on a path of uncommitted pages, allocating and freeing nothing.
  // requires: the tree is not empty, the key is present, every page on its path is uncommitted, and the new value
  // is not longer than the stored one.
  std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value) {
    if (!root_) fatal("Key not found (tree is empty)");
    if (!alloc_.uncommitted(root_->root)) fatal("in-place insertion met a committed page");
    auto page = alloc_.get_page_mut(root_->root);
    if (!page) return std::unexpected(page.error());
    if (auto r = insert_inplace_helper(std::move(*page), key, value); !r) return r;
    root_->checksum = DEFERRED_CHECKSUM;
    return {};
  }

 private:
  Width kw() const { return types_.key_width; }
  Width vw() const { return types_.value_width; }
  RecordedPage recorded(PageNumber number, Checksum checksum) const { return {number, checksum, kw(), vw()}; }

  // Pages written by this transaction are trusted; anything else passed the structural check first.
  std::expected<LeafAccessor, StorageError> read_leaf(const PageImpl& page, bool uncommitted) const {
    if (uncommitted) return LeafAccessor(page.memory(), kw(), vw());
    return LeafAccessor::open(page.memory(), page.get_page_number(), kw(), vw());
  }
  std::expected<BranchAccessor, StorageError> read_branch(const PageImpl& page, bool uncommitted) const {
    if (uncommitted) return BranchAccessor(page.memory(), kw());
    return BranchAccessor::open(page.memory(), page.get_page_number(), kw());
  }

  std::expected<PageMut, StorageError> build_single(Bytes key, Bytes value) {
    LeafBuilder builder(alloc_, tracker_, 1, kw(), vw());
    builder.push(key, value);
    return std::move(builder).build();
  }

  AccessGuardMutInPlace first_value_guard(PageMut page, uint64_t len) {
    const uint64_t offset = LeafAccessor(page.memory(), kw(), vw()).offset_of_first_value();
    return AccessGuardMutInPlace(std::move(page), offset, len, edits_);
  }

  AccessGuardMutInPlace value_guard(PageMut page, uint64_t position, uint64_t len) {
    auto offset = LeafAccessor(page.memory(), kw(), vw()).offset_of_value(position);
    if (!offset) fatal("inserted value outside its leaf");
    return AccessGuardMutInPlace(std::move(page), *offset, len, edits_);
  }

  std::expected<Result, StorageError> insert_leaf(PageImpl page, Checksum page_checksum, Bytes key, Bytes value,
                                                  bool rightmost) {
    const PageNumber number = page.get_page_number();
    const bool uncommitted = alloc_.uncommitted(number);
    auto opened = read_leaf(page, uncommitted);
    if (!opened) return std::unexpected(opened.error());
    const LeafAccessor& leaf = *opened;
    const uint64_t n = leaf.num_pairs();
    const uint64_t page_size = alloc_.get_page_size();
    const auto [position, found] = leaf.position(types_.compare, key);

    // A leaf holding one value that reaches the page size is never rewritten for another key.
    if (!found && is_single_large_value(leaf, page_size)) {
      auto single = build_single(key, value);
      if (!single) return std::unexpected(single.error());
      const PageNumber new_leaf = single->get_page_number();
      const Bytes existing = leaf.key_unchecked(0);
      if (position == 0) {
        auto sep = to_vec(types_.separator(key, existing).bytes());
        return Result{new_leaf, DEFERRED_CHECKSUM, RightSibling{std::move(sep), number, page_checksum},
                      first_value_guard(std::move(*single), value.size()), std::nullopt};
      }
      auto sep = to_vec(types_.separator(existing, key).bytes());
      return Result{number, page_checksum, RightSibling{std::move(sep), new_leaf, DEFERRED_CHECKSUM},
                    first_value_guard(std::move(*single), value.size()), std::nullopt};
    }

    if (uncommitted) {
      const bool replace =
          found && LeafMutator::sufficient_replace_inplace_space(page, position, kw(), vw(), value);
      const bool add =
          !found && LeafMutator::sufficient_insert_inplace_space(leaf, number, position, key, value);
      if (replace || add) {
        std::optional<AccessGuard> old;
        if (replace) {
          auto entry = leaf.entry(position);
          if (!entry) fatal("replaced pair outside its leaf");
          old.emplace(AccessGuard::copied(to_vec(entry->value)));
        }
        page = PageImpl{};  // the writable handle needs the only reference to the buffer
        auto mut = alloc_.get_page_mut(number);
        if (!mut) return std::unexpected(mut.error());
        if (mut->memory()[0] != LEAF) fatal("in-place leaf edit of a page that is not a leaf");
        LeafMutator editor(mut->memory_mut(), kw(), vw());
        if (replace) {
          editor.replace(position, value);
          return Result{number, DEFERRED_CHECKSUM, std::nullopt,
                        value_guard(std::move(*mut), position, value.size()), std::move(old)};
        }
        const uint64_t at = editor.insert(position, key, value);
        if (rightmost && position == n) appended_leaf_ = number;
        return Result{number, DEFERRED_CHECKSUM, std::nullopt,
                      AccessGuardMutInPlace(std::move(*mut), at, value.size(), edits_), std::move(old)};
      }
    }

    if (found) {
      auto range = leaf.value_range(position);
      if (!range) return std::unexpected(leaf_corrupted(number, "value range outside the page"));
      if (range->second - range->first == value.size() && !uncommitted) {
        // Same length in a committed leaf: copy the page byte for byte and patch the value.
        const Bytes old_bytes = page.memory();
        auto copy = alloc_.allocate(old_bytes.size(), tracker_);
        if (!copy) return std::unexpected(copy.error());
        MutBytes dst = copy->memory_mut();
        if (dst.size() != old_bytes.size()) fatal("same-length copy into a page of another size");
        std::memcpy(dst.data(), old_bytes.data(), old_bytes.size());
        if (!value.empty()) std::memcpy(dst.data() + range->first, value.data(), value.size());
        const PageNumber new_page = copy->get_page_number();
        alloc_.free_later(number, freed_);
        return Result{new_page, DEFERRED_CHECKSUM, std::nullopt,
                      AccessGuardMutInPlace(std::move(*copy), range->first, value.size(), edits_),
                      AccessGuard::from_range(std::move(page), *range)};
      }
    }

    if (!found && rightmost && position == n &&
        leaf_split_required(n + 1, sat_add(leaf.length_of_pairs(0, n), key.size() + value.size()), kw(), vw(),
                            page_size)) {
      // Append on the rightmost path: the full leaf stays as it is and a new leaf starts.
      auto sep = to_vec(types_.separator(leaf.last_entry().key, key).bytes());
      auto single = build_single(key, value);
      if (!single) return std::unexpected(single.error());
      const PageNumber new_leaf = single->get_page_number();
      appended_leaf_ = new_leaf;
      return Result{number, page_checksum, RightSibling{std::move(sep), new_leaf, DEFERRED_CHECKSUM},
                    first_value_guard(std::move(*single), value.size()), std::nullopt};
    }

    // Rebuild, split when over-full.
    LeafBuilder builder(alloc_, tracker_, n + 1, kw(), vw());
    for (uint64_t i = 0; i < n; ++i) {
      if (i == position) builder.push(key, value);
      if (found && i == position) continue;
      auto entry = leaf.entry(i);
      if (!entry) return std::unexpected(leaf_corrupted(number, "pair outside the page"));
      builder.push(entry->key, entry->value);
    }
    if (position == n) builder.push(key, value);

    std::optional<PageMut> left, right;
    std::optional<std::vector<uint8_t>> separator;
    if (builder.should_split()) {
      auto split = std::move(builder).build_split(types_.separator);
      if (!split) return std::unexpected(split.error());
      separator = to_vec(split->separator.bytes());
      left.emplace(std::move(split->left));
      right.emplace(std::move(split->right));
    } else {
      auto built = std::move(builder).build();
      if (!built) return std::unexpected(built.error());
      left.emplace(std::move(*built));
    }

    // The replaced leaf goes only now that its replacement is written.
    std::optional<AccessGuard> old;
    if (found) {
      auto range = leaf.value_range(position);
      if (!range) fatal("replaced value outside its leaf");
      if (uncommitted) {
        page_store::SharedBytes bytes = page.mem;
        page = PageImpl{};
        alloc_.free(number, tracker_);
        old.emplace(AccessGuard::shared(std::move(bytes), range->first, range->second - range->first));
      } else {
        alloc_.free_later(number, freed_);
        old.emplace(AccessGuard::from_range(std::move(page), *range));
      }
    } else {
      page = PageImpl{};
      alloc_.conditional_free(number, freed_, tracker_);
    }

    const PageNumber left_number = left->get_page_number();
    if (!found && rightmost && position == n) appended_leaf_ = right ? right->get_page_number() : left_number;
    if (!right) {
      return Result{left_number, DEFERRED_CHECKSUM, std::nullopt,
                    value_guard(std::move(*left), position, value.size()), std::move(old)};
    }
    const uint64_t d = LeafAccessor(left->memory(), kw(), vw()).num_pairs();
    const PageNumber right_number = right->get_page_number();
    AccessGuardMutInPlace guard = position < d ? value_guard(std::move(*left), position, value.size())
                                                  : value_guard(std::move(*right), position - d, value.size());
    return Result{left_number, DEFERRED_CHECKSUM,
                  RightSibling{std::move(*separator), right_number, DEFERRED_CHECKSUM}, std::move(guard),
                  std::move(old)};
  }

  std::expected<Result, StorageError> insert_branch(PageImpl page, Checksum page_checksum, Bytes key, Bytes value,
                                                    bool rightmost, uint64_t depth) {
    const PageNumber number = page.get_page_number();
    const bool uncommitted = alloc_.uncommitted(number);
    auto opened = read_branch(page, uncommitted);
    if (!opened) return std::unexpected(opened.error());
    const BranchAccessor& branch = *opened;
    const uint64_t k = branch.num_keys();
    const auto [i, child] = branch.child_for_key(types_.compare, key);
    auto child_sum = branch.child_checksum(i);
    if (!child_sum) return std::unexpected(branch_corrupted(number, "child checksum outside the page"));
    auto child_page = alloc_.get_recorded_page(recorded(child, *child_sum));
    if (!child_page) return std::unexpected(child_page.error());
    auto sub = insert_helper(std::move(*child_page), *child_sum, key, value, rightmost && i == k, depth + 1);
    if (!sub) return std::unexpected(sub.error());

    if (!sub->right_sibling) {
      if (sub->new_root == child && sub->root_checksum == *child_sum) {
        return Result{number, page_checksum, std::nullopt, std::move(sub->inserted_value),
                      std::move(sub->old_value)};
      }
      if (uncommitted) {
        page = PageImpl{};
        auto mut = alloc_.get_page_mut(number);
        if (!mut) return std::unexpected(mut.error());
        if (mut->memory()[0] != BRANCH) fatal("in-place branch edit of a page that is not a branch");
        BranchMutator(mut->memory_mut()).write_child_page(i, sub->new_root, sub->root_checksum);
        return Result{number, DEFERRED_CHECKSUM, std::nullopt, std::move(sub->inserted_value),
                      std::move(sub->old_value)};
      }
      const Bytes old_bytes = page.memory();
      auto copy = alloc_.allocate(old_bytes.size(), tracker_);
      if (!copy) return std::unexpected(copy.error());
      MutBytes dst = copy->memory_mut();
      if (dst.size() != old_bytes.size()) fatal("branch copy into a page of another size");
      std::memcpy(dst.data(), old_bytes.data(), old_bytes.size());
      BranchMutator(dst).write_child_page(i, sub->new_root, sub->root_checksum);
      const PageNumber new_page = copy->get_page_number();
      page = PageImpl{};
      alloc_.conditional_free(number, freed_, tracker_);
      return Result{new_page, DEFERRED_CHECKSUM, std::nullopt, std::move(sub->inserted_value),
                    std::move(sub->old_value)};
    }

    // The child split: a branch of this transaction with room takes the new key where it lies; otherwise the
    // branch is rebuilt with one more key and split when over-full.
    const RightSibling& sib = *sub->right_sibling;
    if (uncommitted) {
      auto grown = grow_in_place(page, branch, i, *sub);
      if (!grown) return std::unexpected(grown.error());
      if (*grown)
        return Result{number, DEFERRED_CHECKSUM, std::nullopt, std::move(sub->inserted_value),
                      std::move(sub->old_value)};
    }
    BranchBuilder builder(alloc_, tracker_, k + 2, kw());
    for (uint64_t j = 0; j <= k; ++j) {
      if (j >= 1) {
        auto key_j = branch.key(j - 1);
        if (!key_j) return std::unexpected(branch_corrupted(number, "key outside the page"));
        builder.push_key(*key_j);
      }
      if (j != i) {
        auto p = branch.child_page(j);
        auto c = branch.child_checksum(j);
        if (!p || !c) return std::unexpected(branch_corrupted(number, "child outside the page"));
        builder.push_child(*p, *c);
      } else {
        builder.push_child(sub->new_root, sub->root_checksum);
        builder.push_key(Bytes(sib.separator));
        builder.push_child(sib.page, sib.checksum);
      }
    }
    std::optional<Result> out;
    if (builder.should_split()) {
      // An append at the end of the rightmost branch leaves that branch full; elsewhere it splits in the middle.
      auto split = rightmost && i == k ? std::move(builder).build_append_split() : std::move(builder).build_split();
      if (!split) return std::unexpected(split.error());
      auto sep = to_vec(split->separator.bytes());
      out.emplace(Result{split->left.get_page_number(), DEFERRED_CHECKSUM,
                         RightSibling{std::move(sep), split->right.get_page_number(), DEFERRED_CHECKSUM},
                         std::move(sub->inserted_value), std::move(sub->old_value)});
    } else {
      auto built = std::move(builder).build();
      if (!built) return std::unexpected(built.error());
      out.emplace(Result{built->get_page_number(), DEFERRED_CHECKSUM, std::nullopt, std::move(sub->inserted_value),
                         std::move(sub->old_value)});
    }
    page = PageImpl{};
    alloc_.conditional_free(number, freed_, tracker_);
    return std::move(*out);
  }

  // Rewrites the uncommitted branch under `page` where it lies, child i replaced by the split child's two
  // halves and their separator, when the grown branch still fits the page and the count limit; false (the page
  // untouched and still held) otherwise.
  std::expected<bool, StorageError> grow_in_place(PageImpl& page, const BranchAccessor& branch, uint64_t i,
                                                  const Result& sub) {
    const RightSibling& sib = *sub.right_sibling;
    const uint64_t k = branch.num_keys();
    const auto used = branch.total_length();
    if (!used || *used > page.memory().size() || k + 1 > MAX_KEYS_PER_BRANCH) return false;
    const uint64_t key_bytes = *used - branch.key_section_start() + sib.separator.size();
    if (branch_needed_size(k + 1, key_bytes, kw()) > page.memory().size()) return false;
    const PageNumber number = page.get_page_number();
    page = PageImpl{};  // the writable handle needs the only reference to the buffer
    auto mut = alloc_.get_page_mut(number);
    if (!mut) return std::unexpected(mut.error());
    if (mut->memory()[0] != BRANCH) fatal("in-place branch growth of a page that is not a branch");
    grow_branch_image(mut->memory_mut(), kw(), k, *used, i, ChildRef{sub.new_root, sub.root_checksum},
                      Bytes(sib.separator), ChildRef{sib.page, sib.checksum});
    return true;
  }

  std::expected<void, StorageError> insert_inplace_helper(PageMut page, Bytes key, Bytes value) {
    const Bytes bytes = page.memory();
    if (bytes.empty()) fatal("internal error: entered unreachable code");
    if (bytes[0] == BRANCH) {
      BranchAccessor branch(bytes, kw());
      const auto [i, child] = branch.child_for_key(types_.compare, key);
      if (!alloc_.uncommitted(child)) fatal("in-place insertion met a committed page");
      auto child_page = alloc_.get_page_mut(child);
      if (!child_page) return std::unexpected(child_page.error());
      if (auto r = insert_inplace_helper(std::move(*child_page), key, value); !r) return r;
      BranchMutator(page.memory_mut()).write_child_page(i, child, DEFERRED_CHECKSUM);
      return {};
    }
    if (bytes[0] != LEAF) fatal("internal error: entered unreachable code");
    LeafAccessor leaf(bytes, kw(), vw());
    const auto [position, found] = leaf.position(types_.compare, key);
    if (!found) fatal("in-place insertion of a key that is not in the tree");
    auto range = leaf.value_range(position);
    if (!range || value.size() > range->second - range->first) fatal("in-place insertion of a longer value");
    LeafMutator(page.memory_mut(), kw(), vw()).replace(position, value);
    return {};
  }

  TreeTypes types_;
  std::optional<BtreeHeader>& root_;
  BtreePageAllocator& alloc_;
  std::vector<PageNumber>& freed_;
  PageTracker& tracker_;
  const PendingPageEdits& edits_;
  std::optional<PageNumber> appended_leaf_;
};

}  // namespace vorn::tree_store
