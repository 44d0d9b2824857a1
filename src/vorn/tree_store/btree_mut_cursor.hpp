// Mutable cursor over one writable tree: walks the leaves in key order, forward or backward, records removals
// as pair indexes of the current leaf and applies them only as it leaves that leaf. A stretch of neighbouring
// leaves under one parent that would end up under-full is gathered into one open run and replaced by freshly
// packed leaves in a single splice of the parent.
//
// Every page the cursor loads from the committed file is checked against the checksum its parent (or the root
// record) records, then passes the structural check; damaged pages and paths deeper than MAX_CURSOR_BRANCHES give
// Corrupted, so no damaged page is handed out or rewritten. A storage error while pages are being rewritten poisons the
// cursor: from then on it answers PreviousIo and changes nothing. Used by one thread inside the write
// transaction; the only lock taken is the transaction's freed-page list, in CursorTree::drain_freed.
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/tree_store/btree_bulk_remove.hpp"
#include "vorn/tree_store/btree_mut.hpp"

namespace vorn::tree_store {

enum class Direction : bool { Forward = false, Backward = true };

inline constexpr uint64_t MAX_MUT_CURSOR_BRANCHES = 128;

// The tree a cursor changes, lent by its owner: root record, allocator, tracker and the freed lists.
struct CursorTree {
  TreeTypes types;
  std::optional<BtreeHeader>& root;
  BtreePageAllocator& alloc;
  PageTracker& tracker;
  const PendingPageEdits& edits;
  FreedPageList& shared_freed;
  std::vector<PageNumber> freed;  // committed pages released by cursor edits, not yet handed over

  // Hands `freed` to the transaction's list under its lock (pages of this transaction were freed at once).
  void drain_freed() { merge_freed_pages(shared_freed, freed); }
};

// The tree of a writable handle, lent to a cursor; the handle is not used while the cursor runs.
inline CursorTree cursor_tree_of(BtreeMut& tree) {
  WriteContext& ctx = tree.context();
  return CursorTree{tree.types(), tree.root_record(), ctx.allocator(), ctx.tracker(), ctx.edits(),
                    *tree.shared_freed(), {}};
}

namespace mut_cursor {
struct Start {};
struct End {};
struct AtOrAfter {
  std::vector<uint8_t> key;
};
struct After {
  std::vector<uint8_t> key;
};
}  // namespace mut_cursor
using MutSeekTarget = std::variant<mut_cursor::Start, mut_cursor::End, mut_cursor::AtOrAfter, mut_cursor::After>;

struct CursorPosition {
  std::vector<PathStep> path;  // root first, down to the leaf's parent; empty when the leaf is the root
  PageImpl leaf;
  uint64_t gap = 0;  // before entry `gap`
  uint64_t leaf_entries = 0;
};

struct LeafRunRewrite {
  OwnedEntryBuffer entries;  // retained pairs of every leaf in the run, in key order
  uint64_t start = 0, end = 0;  // replaced children [start, end) of `parent`
  uint64_t removed = 0;
  PageNumber parent;
  Direction direction = Direction::Forward;
};

struct CursorState {
  std::vector<uint64_t> removed_indexes;  // of the current leaf, in scan order, all on the visited side of gap
  std::optional<CursorPosition> position;
  std::optional<LeafRunRewrite> leaf_run_rewrite;
  bool removals_adopted = false;  // never applied in place when set
  bool poisoned = false;
};

namespace leaf_close {
struct Untouched {};
struct ContinueRun {};
struct Reseek {
  std::vector<uint8_t> key;
};
}  // namespace leaf_close
using LeafCloseOutcome = std::variant<leaf_close::Untouched, leaf_close::ContinueRun, leaf_close::Reseek>;

inline StorageError mut_cursor_depth_exceeded() { return StorageError::corrupted("Btree exceeded maximum depth"); }

class CursorMut {
 public:
  CursorMut(CursorState& state, CursorTree& tree) : s_(state), t_(tree) {}

  std::expected<void, StorageError> seek_to(const MutSeekTarget& target) {
    if (s_.poisoned) return std::unexpected(StorageError(StorageErrorKind::PreviousIo));
    if (s_.leaf_run_rewrite || !s_.removed_indexes.empty()) fatal("seek with pending removals or an open run");
    s_.position.reset();
    if (!t_.root) return {};
    auto page = t_.alloc.get_recorded_page(recorded(t_.root->root, t_.root->checksum));
    if (!page) return std::unexpected(page.error());
    CursorPosition pos;
    PageImpl current = std::move(*page);
    for (;;) {
      auto type = page_type_from(current);
      if (!type) return std::unexpected(type.error());
      if (*type == PageType::Leaf) {
        auto leaf = open_leaf(current);
        if (!leaf) return std::unexpected(leaf.error());
        pos.leaf_entries = leaf->num_pairs();
        pos.gap = lower_bound(*leaf, target);
        pos.leaf = std::move(current);
        s_.position = std::move(pos);
        return {};
      }
      auto branch = open_branch(current);
      if (!branch) return std::unexpected(branch.error());
      uint64_t idx = 0;
      if (std::holds_alternative<mut_cursor::End>(target)) idx = branch->num_keys();
      else if (auto* a = std::get_if<mut_cursor::AtOrAfter>(&target)) idx = branch->child_for_key(t_.types.compare, a->key).first;
      else if (auto* b = std::get_if<mut_cursor::After>(&target)) idx = branch->child_for_key(t_.types.compare, b->key).first;
      if (pos.path.size() >= MAX_MUT_CURSOR_BRANCHES) return std::unexpected(mut_cursor_depth_exceeded());
      auto child = branch->child_page(idx);
      auto sum = branch->child_checksum(idx);
      if (!child || !sum)
        return std::unexpected(branch_corrupted(current.get_page_number(), "child outside the page"));
      pos.path.push_back(PathStep{std::move(current), idx});
      auto next = t_.alloc.get_recorded_page(recorded(*child, *sum));
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
    }
  }

  bool has_entry(Direction d) const {
    const auto& p = *s_.position;
    return d == Direction::Forward ? p.gap < p.leaf_entries : p.gap > 0;
  }

  std::expected<bool, StorageError> ensure_has_entry(Direction d) {
    if (s_.poisoned) return std::unexpected(StorageError(StorageErrorKind::PreviousIo));
    if (!s_.position) return false;
    if (!s_.removed_indexes.empty()) {
      const uint64_t last = s_.removed_indexes.back();
      if (d == Direction::Forward ? last >= s_.position->gap : last < s_.position->gap)
        fatal("pending removals must match the scan direction");
    }
    for (;;) {
      if (has_entry(d)) return true;
      auto closed = close_current_leaf(d);
      if (!closed) return std::unexpected(closed.error());
      if (std::holds_alternative<leaf_close::Untouched>(*closed)) {
        auto stepped = step_to_adjacent_leaf(d);
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) return false;
      } else if (std::holds_alternative<leaf_close::ContinueRun>(*closed)) {
        auto stepped = step_to_adjacent_leaf(d);
        if (!stepped) {
          poison();
          return std::unexpected(stepped.error());
        }
        if (!*stepped) fatal("an open run continues only where a sibling exists");
      } else {
        auto& key = std::get<leaf_close::Reseek>(*closed).key;
        MutSeekTarget target = d == Direction::Forward ? MutSeekTarget(mut_cursor::After{std::move(key)})
                                                       : MutSeekTarget(mut_cursor::AtOrAfter{std::move(key)});
        if (auto r = seek_to(target); !r) return std::unexpected(r.error());
        if (!s_.position) return false;
      }
    }
  }

  // The current entry (forward) as (key, value) views of the leaf page, not consumed.
  std::expected<std::optional<LeafEntry>, StorageError> peek_next() {
    auto has = ensure_has_entry(Direction::Forward);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::nullopt;
    auto e = leaf_accessor().entry(s_.position->gap);
    if (!e) fatal("cursor entry must exist");
    return *e;
  }

  // Records the current entry (in direction d) for removal and moves past it; false without an entry.
  std::expected<bool, StorageError> remove_current(Direction d) {
    auto has = ensure_has_entry(d);
    if (!has) return std::unexpected(has.error());
    if (!*has) return false;
    record_removal(d);
    return true;
  }
  std::expected<bool, StorageError> remove_next_discard() { return remove_current(Direction::Forward); }

  // requires: positioned on an entry in direction d.
  void record_removal(Direction d) {
    auto& p = *s_.position;
    const uint64_t index = d == Direction::Forward ? p.gap : p.gap - 1;
    if (!s_.removed_indexes.empty()) {
      const uint64_t last = s_.removed_indexes.back();
      if (d == Direction::Forward ? index <= last : index >= last)
        fatal("removed indexes must be recorded monotonically in the scan direction");
    }
    s_.removed_indexes.push_back(index);
    if (d == Direction::Forward) ++p.gap;
    else --p.gap;
  }

  std::expected<bool, StorageError> step_to_adjacent_leaf(Direction d) {
    if (!s_.position || s_.position->path.empty()) return false;
    auto& path = s_.position->path;
    std::optional<size_t> level;
    for (size_t i = path.size(); i-- > 0;) {
      auto branch = open_branch(path[i].page);
      if (!branch) return fail_step(branch.error());
      if (d == Direction::Forward ? path[i].child + 1 <= branch->num_keys() : path[i].child > 0) {
        level = i;
        break;
      }
    }
    if (!level) return false;
    path.resize(*level + 1);
    path.back().child = d == Direction::Forward ? path.back().child + 1 : path.back().child - 1;
    auto branch = open_branch(path.back().page);
    if (!branch) return fail_step(branch.error());
    auto child = branch->child_page(path.back().child);
    auto sum = branch->child_checksum(path.back().child);
    if (!child || !sum)
      return fail_step(branch_corrupted(path.back().page.get_page_number(), "child outside the page"));
    RecordedPage next = recorded(*child, *sum);
    for (;;) {
      auto page = t_.alloc.get_recorded_page(next);
      if (!page) return fail_step(page.error());
      auto type = page_type_from(*page);
      if (!type) return fail_step(type.error());
      if (*type == PageType::Leaf) {
        auto leaf = open_leaf(*page);
        if (!leaf) return fail_step(leaf.error());
        s_.position->leaf_entries = leaf->num_pairs();
        s_.position->gap = d == Direction::Forward ? 0 : leaf->num_pairs();
        s_.position->leaf = std::move(*page);
        return true;
      }
      auto b = open_branch(*page);
      if (!b) return fail_step(b.error());
      const uint64_t idx = d == Direction::Forward ? 0 : b->num_keys();
      auto c = b->child_page(idx);
      auto c_sum = b->child_checksum(idx);
      if (!c || !c_sum) return fail_step(branch_corrupted(page->get_page_number(), "child outside the page"));
      if (path.size() >= MAX_MUT_CURSOR_BRANCHES) return fail_step(mut_cursor_depth_exceeded());
      path.push_back(PathStep{std::move(*page), idx});
      next = recorded(*c, *c_sum);
    }
  }

  std::expected<LeafCloseOutcome, StorageError> close_current_leaf(Direction d) {
    if (!s_.position) fatal("cursor must be positioned");
    const uint64_t c = s_.removed_indexes.size();
    if (c == 0 && !s_.leaf_run_rewrite) return leaf_close::Untouched{};
    if (c == 0) {
      auto key = last_visited_key(d);
      if (auto r = splice_open_run(); !r) return std::unexpected(r.error());
      return leaf_close::Reseek{std::move(key)};
    }
    const LeafAccessor leaf = leaf_accessor();
    std::vector<uint64_t> ascending = s_.removed_indexes;
    if (ascending.size() > 1 && ascending.front() > ascending.back()) std::reverse(ascending.begin(), ascending.end());
    const auto [n, b] = retained_after_removals(leaf, ascending);
    const uint64_t weight = thinned_leaf_size(n, b, t_.types.key_width, t_.types.value_width);
    const uint64_t page_size = t_.alloc.get_page_size();
    const bool has_parent = !s_.position->path.empty();
    const bool partial = n == 0 || weight < page_size / 3;
    const bool run_open = s_.leaf_run_rewrite.has_value();
    if (!has_parent || (!partial && !run_open)) return apply_alone(d);
    const bool close_at_once = !partial && (n >= 65536 || weight > page_size);
    return join_run(d, std::move(ascending), close_at_once);
  }

  std::expected<void, StorageError> splice_open_run() {
    if (s_.poisoned) return std::unexpected(StorageError(StorageErrorKind::PreviousIo));
    if (!s_.leaf_run_rewrite) return {};
    LeafRunRewrite run = std::move(*s_.leaf_run_rewrite);
    s_.leaf_run_rewrite.reset();
    if (!s_.position) fatal("open run requires a position");
    CursorPosition pos = std::move(*s_.position);
    s_.position.reset();
    if (pos.path.empty()) fatal("leaf runs require a parent branch");
    if (!(pos.path.back().page.get_page_number() == run.parent)) fatal("open run under another parent");
    pos.leaf = PageImpl{};
    BulkRemoveHelper helper(t_.types, t_.root, t_.alloc, t_.freed, t_.tracker, t_.edits);
    auto r = helper.replace_leaf_children(std::move(pos.path), run.start, run.end, run.entries, run.removed);
    if (!r) {
      poison();
      return std::unexpected(r.error());
    }
    return {};
  }

  // The owner's closing sequence: pending removals closed, then any open run spliced.
  std::expected<void, StorageError> flush(Direction default_direction) {
    if (s_.poisoned) return std::unexpected(StorageError(StorageErrorKind::PreviousIo));
    if (s_.position && !s_.removed_indexes.empty()) {
      const Direction d = s_.leaf_run_rewrite ? s_.leaf_run_rewrite->direction : default_direction;
      auto r = close_current_leaf(d);
      if (!r) return std::unexpected(r.error());
    }
    return splice_open_run();
  }

  LeafAccessor leaf_accessor() const {
    return LeafAccessor(s_.position->leaf.memory(), t_.types.key_width, t_.types.value_width);
  }

 private:
  void poison() {
    s_.poisoned = true;
    s_.position.reset();
    s_.removed_indexes.clear();
    s_.leaf_run_rewrite.reset();
  }
  std::unexpected<StorageError> fail_step(StorageError e) {
    s_.position.reset();
    return std::unexpected(std::move(e));
  }

  std::vector<uint8_t> last_visited_key(Direction d) const {
    const LeafAccessor leaf = leaf_accessor();
    if (leaf.num_pairs() == 0) return {};
    const Bytes k = leaf.key_unchecked(d == Direction::Forward ? leaf.num_pairs() - 1 : 0);
    return std::vector<uint8_t>(k.begin(), k.end());
  }

  uint64_t lower_bound(const LeafAccessor& leaf, const MutSeekTarget& target) const {
    if (std::holds_alternative<mut_cursor::Start>(target)) return 0;
    if (std::holds_alternative<mut_cursor::End>(target)) return leaf.num_pairs();
    if (auto* a = std::get_if<mut_cursor::AtOrAfter>(&target)) return leaf.position(t_.types.compare, a->key).first;
    const auto [p, found] = leaf.position(t_.types.compare, std::get<mut_cursor::After>(target).key);
    return found ? p + 1 : p;
  }

  RecordedPage recorded(PageNumber number, Checksum checksum) const {
    return {number, checksum, t_.types.key_width, t_.types.value_width};
  }

  std::expected<LeafAccessor, StorageError> open_leaf(const PageImpl& page) const {
    if (t_.alloc.uncommitted(page.get_page_number()))
      return LeafAccessor(page.memory(), t_.types.key_width, t_.types.value_width);
    return LeafAccessor::open(page.memory(), page.get_page_number(), t_.types.key_width, t_.types.value_width);
  }
  std::expected<BranchAccessor, StorageError> open_branch(const PageImpl& page) const {
    if (t_.alloc.uncommitted(page.get_page_number())) return BranchAccessor(page.memory(), t_.types.key_width);
    return BranchAccessor::open(page.memory(), page.get_page_number(), t_.types.key_width);
  }

  std::expected<LeafCloseOutcome, StorageError> apply_alone(Direction d) {
    if (s_.leaf_run_rewrite) fatal("a leaf applied alone while a run is open");
    auto key = last_visited_key(d);
    CursorPosition pos = std::move(*s_.position);
    s_.position.reset();
    std::vector<uint64_t> indexes = std::move(s_.removed_indexes);
    s_.removed_indexes.clear();
    if (indexes.size() > 1 && indexes.front() > indexes.back()) std::reverse(indexes.begin(), indexes.end());
    const bool adopted = s_.removals_adopted;
    s_.removals_adopted = false;
    BulkRemoveHelper helper(t_.types, t_.root, t_.alloc, t_.freed, t_.tracker, t_.edits);
    auto r = helper.delete_leaf_entries(std::move(pos.leaf), std::move(pos.path), indexes, !adopted);
    if (!r) {
      poison();
      return std::unexpected(r.error());
    }
    return leaf_close::Reseek{std::move(key)};
  }

  std::expected<LeafCloseOutcome, StorageError> join_run(Direction d, std::vector<uint64_t> ascending,
                                                        bool close_at_once) {
    const uint64_t c = s_.removed_indexes.size();
    s_.removed_indexes.clear();
    s_.removals_adopted = false;
    auto& pos = *s_.position;
    if (pos.path.empty()) fatal("leaf runs require a parent branch");
    const PathStep& parent = pos.path.back();
    const uint64_t i = parent.child;
    if (!s_.leaf_run_rewrite) {
      LeafRunRewrite run;
      run.start = run.end = i + (d == Direction::Backward ? 1 : 0);
      run.parent = parent.page.get_page_number();
      run.direction = d;
      s_.leaf_run_rewrite = std::move(run);
    }
    auto& run = *s_.leaf_run_rewrite;
    if (run.direction != d) fatal("leaf run continued in the other direction");
    // The sibling the cursor stepped to under the run's parent must be a leaf there: anything else is a tree
    // whose leaves lie at different depths.
    if (!(run.parent == parent.page.get_page_number()) ||
        (d == Direction::Forward ? i != run.end : i + 1 != run.start)) {
      const PageNumber at = pos.leaf.get_page_number();
      poison();
      return std::unexpected(leaf_corrupted(at, "leaf at another depth than its siblings"));
    }
    if (d == Direction::Forward) run.end = i + 1;
    else run.start = i;
    run.removed += c;
    run.entries.extend_from_leaf(leaf_accessor(), ascending, d == Direction::Forward);
    auto branch = open_branch(parent.page);
    if (!branch) {
      poison();
      return std::unexpected(branch.error());
    }
    const bool sibling = d == Direction::Forward ? i + 1 <= branch->num_keys() : i > 0;
    if (sibling && !close_at_once) return leaf_close::ContinueRun{};
    auto key = last_visited_key(d);
    if (auto r = splice_open_run(); !r) return std::unexpected(r.error());
    return leaf_close::Reseek{std::move(key)};
  }

  CursorState& s_;
  CursorTree& t_;
};

}  // namespace vorn::tree_store
