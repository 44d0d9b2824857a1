// Read cursor over one tree snapshot: sits in a gap between neighbouring entries and steps forwards and backwards
// one entry at a time, holding only shared page handles. Also the page source cursors and ranges read through.
//
// Every page is structurally checked when the cursor loads it (damaged pages give Corrupted, never a read past
// the page), the path holds at most MAX_CURSOR_BRANCHES branch frames, and a cursor whose page fetch failed is
// latched: every later step answers PreviousIo until the next seek_to.
// requires: the tree is not modified while a cursor over it is used. One thread at a time.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_branch.hpp"
#include "vorn/tree_store/btree_key.hpp"
#include "vorn/tree_store/btree_leaf.hpp"
#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::tree_store {

using page_store::PageImpl;
using page_store::PageNumber;
using page_store::ReadHint;
using page_store::TransactionalMemory;

// The most branch pages a cursor's path may hold above its leaf.
inline constexpr uint64_t MAX_CURSOR_BRANCHES = 128;

// Where cursors, ranges and page walks fetch pages. Shared between the cursors of one range.
class PageSource {
 public:
  virtual ~PageSource() = default;
  virtual std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint hint) const = 0;
  // The same for a page whose parent records `expected` for it (see read_checked_page); sources that do not
  // read from the file need not check.
  virtual std::expected<PageImpl, StorageError> get_checked_page(PageNumber number, ReadHint hint,
                                                                 std::optional<Checksum> expected, Width fixed_key,
                                                                 Width fixed_value) const {
    (void)expected, (void)fixed_key, (void)fixed_value;
    return get_page(number, hint);
  }
};

// The transaction's transactional memory as a page source.
class MemoryPageSource final : public PageSource {
 public:
  explicit MemoryPageSource(std::shared_ptr<TransactionalMemory> mem) : mem_(std::move(mem)) {}
  std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint hint) const override;
  std::expected<PageImpl, StorageError> get_checked_page(PageNumber number, ReadHint hint,
                                                         std::optional<Checksum> expected, Width fixed_key,
                                                         Width fixed_value) const override;

 private:
  std::shared_ptr<TransactionalMemory> mem_;
};

std::shared_ptr<const PageSource> page_source(std::shared_ptr<TransactionalMemory> mem);

// The same over a snapshot whose root page is already held: that page is answered without a cache lookup.
// requires: the root page was read with the hint the readers pass, and the tree does not change.
class PinnedRootPageSource final : public PageSource {
 public:
  PinnedRootPageSource(PageImpl root, std::shared_ptr<TransactionalMemory> mem)
      : root_(std::move(root)), mem_(std::move(mem)) {}
  std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint hint) const override;
  std::expected<PageImpl, StorageError> get_checked_page(PageNumber number, ReadHint hint,
                                                         std::optional<Checksum> expected, Width fixed_key,
                                                         Width fixed_value) const override;

 private:
  PageImpl root_;
  std::shared_ptr<TransactionalMemory> mem_;
};

StorageError cursor_depth_exceeded();
StorageError cursor_paths_differ();
StorageError previous_io_error();

// One frame of a cursor's path: a branch page and the child through which the path continues.
struct Branch {
  PageImpl page;
  BranchAccessor accessor;
  uint64_t child = 0;

  // The neighbouring child in the direction, with its page number; none at the branch's edge.
  std::optional<std::pair<uint64_t, PageNumber>> adjacent_child(bool reverse) const;
  std::pair<PageImpl, uint64_t> into_parts() && { return {std::move(page), child}; }
};

// The gap a seek lands on. Before(k): before the first key >= k. After(k): after the last key <= k.
struct SeekFirst {};
struct SeekLast {};
struct SeekBefore {
  Bytes key;
};
struct SeekAfter {
  Bytes key;
};
using SeekTarget = std::variant<SeekFirst, SeekLast, SeekBefore, SeekAfter>;

// One entry handed out by a cursor: its own handle on the leaf, and where key and value lie in it.
struct CursorEntry {
  PageImpl page;
  std::pair<uint64_t, uint64_t> key_range;
  std::pair<uint64_t, uint64_t> value_range;

  Bytes key() const { return page.memory().subspan(key_range.first, key_range.second - key_range.first); }
  Bytes value() const { return page.memory().subspan(value_range.first, value_range.second - value_range.first); }
};

// Copy of the key of entry `index` of a leaf page. requires: a checked leaf, index below its pair count.
inline std::vector<uint8_t> key_data(const TreeTypes& types, Bytes leaf_page, uint64_t index) {
  Bytes k = LeafAccessor(leaf_page, types.key_width, types.value_width).key_unchecked(index);
  return std::vector<uint8_t>(k.begin(), k.end());
}

class Cursor {
 public:
  // `root_checksum`: what the root record holds for the root page, when the root page is to be checked.
  Cursor(const TreeTypes& types, PageNumber root, std::shared_ptr<const PageSource> source, ReadHint hint,
         std::optional<Checksum> root_checksum = std::nullopt)
      : types_(types), root_(root), root_checksum_(root_checksum), source_(std::move(source)), hint_(hint) {}

  bool positioned() const { return leaf_.has_value(); }
  bool poisoned() const { return poisoned_; }
  uint64_t index() const { return index_; }
  uint64_t num_pairs() const { return num_pairs_; }
  const std::vector<Branch>& path() const { return path_; }

  std::expected<void, StorageError> seek_to(const SeekTarget& target) {
    poisoned_ = false;
    path_.clear();
    if (path_.capacity() == 0) path_.reserve(8);
    if (auto r = descend(root_, root_checksum_, target); !r) {
      poisoned_ = true;
      return r;
    }
    return {};
  }

  // The entry after the gap, moving the gap past it; none at the end of the tree.
  std::expected<std::optional<CursorEntry>, StorageError> next() {
    if (!poisoned_ && leaf_ && index_ < num_pairs_) return entry_at(index_++);
    auto has = ensure_has_entry(false);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::nullopt;
    return entry_at(index_++);
  }

  // The entry before the gap, moving the gap before it; none at the start of the tree.
  std::expected<std::optional<CursorEntry>, StorageError> prev() {
    if (!poisoned_ && leaf_ && index_ > 0) return entry_at(--index_);
    auto has = ensure_has_entry(true);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::nullopt;
    return entry_at(--index_);
  }

  std::expected<bool, StorageError> ensure_has_entry(bool reverse) {
    if (poisoned_) return std::unexpected(previous_io_error());
    if (!leaf_) return false;
    for (;;) {
      if (reverse ? index_ > 0 : index_ < num_pairs_) return true;
      auto moved = move_to_neighbour(reverse);
      if (!moved) return std::unexpected(moved.error());
      if (!*moved) return false;
    }
  }

  // Turns "after the last entry of a leaf" into "before the first entry of the next leaf", when there is one.
  std::expected<void, StorageError> normalize_forward_gap() {
    if (poisoned_) return std::unexpected(previous_io_error());
    if (!leaf_ || index_ != num_pairs_) return {};
    auto moved = move_to_neighbour(false);
    if (!moved) return std::unexpected(moved.error());
    return {};
  }

  // Order of two positioned cursors over the same tree, by position (not by key). Paths of unequal length or
  // that agree everywhere on different leaves only occur in a damaged file: Corrupted.
  static std::expected<std::strong_ordering, StorageError> compare_position(const Cursor& a, const Cursor& b) {
    if (a.leaf_->page_number == b.leaf_->page_number) return a.index_ <=> b.index_;
    if (a.path_.size() != b.path_.size()) return std::unexpected(cursor_paths_differ());
    for (size_t d = 0; d < a.path_.size(); ++d)
      if (a.path_[d].child != b.path_[d].child) return a.path_[d].child <=> b.path_[d].child;
    return std::unexpected(cursor_paths_differ());
  }

 private:
  struct Leaf {
    PageImpl page;
    LeafAccessor accessor;
    PageNumber page_number;
  };

  CursorEntry entry_at(uint64_t i) const {
    // The leaf passed the structural check, so every pair's ranges lie inside the page; with both widths
    // fixed they follow from the position alone.
    const Width kw = types_.key_width, vw = types_.value_width;
    if (kw && vw) {
      const uint64_t ks = leaf_->accessor.key_section_start() + i * *kw;
      const uint64_t vs = leaf_->accessor.key_section_start() + num_pairs_ * *kw + i * *vw;
      return CursorEntry{leaf_->page, {ks, ks + *kw}, {vs, vs + *vw}};
    }
    auto r = leaf_->accessor.entry_ranges(i);
    if (!r) return CursorEntry{leaf_->page, {0, 0}, {0, 0}};
    return CursorEntry{leaf_->page, {r->key_start, r->key_end}, {r->value_start, r->value_end}};
  }

  // Moves the path to the neighbouring leaf in the direction (gap 0 forwards, the last gap backwards).
  // false (cursor unchanged) when there is none.
  std::expected<bool, StorageError> move_to_neighbour(bool reverse) {
    size_t d = path_.size();
    std::optional<std::pair<uint64_t, PageNumber>> next;
    while (d > 0) {
      next = path_[d - 1].adjacent_child(reverse);
      if (next) break;
      --d;
    }
    if (!next) return false;
    path_.erase(path_.begin() + static_cast<std::ptrdiff_t>(d), path_.end());
    path_.back().child = next->first;
    auto sum = path_.back().accessor.child_checksum(next->first);
    if (!sum) {
      poisoned_ = true;
      return std::unexpected(branch_corrupted(path_.back().page.get_page_number(), "child outside the page"));
    }
    auto r = descend(next->second, *sum, reverse ? SeekTarget(SeekLast{}) : SeekTarget(SeekFirst{}));
    if (!r) {
      poisoned_ = true;
      return std::unexpected(r.error());
    }
    return true;
  }

  std::expected<void, StorageError> descend(PageNumber start, std::optional<Checksum> start_checksum,
                                            const SeekTarget& target) {
    PageNumber number = start;
    std::optional<Checksum> expected = start_checksum;
    for (;;) {
      auto page = source_->get_checked_page(number, hint_, expected, types_.key_width, types_.value_width);
      if (!page) return std::unexpected(page.error());
      auto type = page_type_from(*page);
      if (!type) return std::unexpected(type.error());
      if (*type == PageType::Branch) {
        auto branch = BranchAccessor::open(page->memory(), number, types_.key_width);
        if (!branch) return std::unexpected(branch.error());
        uint64_t c;
        if (std::holds_alternative<SeekFirst>(target)) c = 0;
        else if (std::holds_alternative<SeekLast>(target)) c = branch->num_keys();
        else if (auto* b = std::get_if<SeekBefore>(&target)) c = branch->child_for_key(types_.compare, b->key).first;
        else c = branch->child_for_key(types_.compare, std::get<SeekAfter>(target).key).first;
        auto child = branch->child_page(c);
        auto sum = branch->child_checksum(c);
        if (!child || !sum) return std::unexpected(branch_corrupted(number, "child outside the page"));
        if (path_.size() >= MAX_CURSOR_BRANCHES) return std::unexpected(cursor_depth_exceeded());
        path_.push_back(Branch{std::move(*page), *branch, c});
        number = *child;
        expected = *sum;
        continue;
      }
      auto leaf = LeafAccessor::open(page->memory(), number, types_.key_width, types_.value_width);
      if (!leaf) return std::unexpected(leaf.error());
      const uint64_t n = leaf->num_pairs();
      uint64_t gap;
      if (std::holds_alternative<SeekFirst>(target)) {
        gap = 0;
      } else if (std::holds_alternative<SeekLast>(target)) {
        gap = n;
      } else if (auto* b = std::get_if<SeekBefore>(&target)) {
        gap = leaf->position(types_.compare, b->key).first;
      } else {
        auto [i, found] = leaf->position(types_.compare, std::get<SeekAfter>(target).key);
        gap = found ? i + 1 : i;
      }
      leaf_.emplace(Leaf{std::move(*page), *leaf, number});
      index_ = gap;
      num_pairs_ = n;
      return {};
    }
  }

  TreeTypes types_;
  std::vector<Branch> path_;
  PageNumber root_;
  std::optional<Checksum> root_checksum_;
  std::shared_ptr<const PageSource> source_;
  std::optional<Leaf> leaf_;
  uint64_t index_ = 0;
  uint64_t num_pairs_ = 0;
  ReadHint hint_;
  bool poisoned_ = false;
};

}  // namespace vorn::tree_store
