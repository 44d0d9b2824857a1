// Removable range over one writable tree: a front end scanning forward and a back end scanning backward, at most
// one of them live (holding a mutable cursor state) while the other is parked as a key bound to resume from.
// Removals are recorded by the live end's cursor and applied as it leaves each leaf; parking an end applies its
// pending removals and splices its open run, so that a parked end never refers to pages that may change.
//
// A storage error while the tree was being changed latches `poisoned`: from then on settle, peek, remove and
// flush_end answer PreviousIo. Used by one thread inside the write transaction.
#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "vorn/tree_store/btree_mut_cursor.hpp"
#include "vorn/tree_store/btree_range.hpp"

namespace vorn::tree_store {

enum class RangeEnd : uint8_t { Front, Back };

class RangeMut {
 public:
  struct Resume {
    Bound bound;
  };
  struct Live {
    CursorState state;
  };
  using EndState = std::variant<Resume, Live>;

  RangeMut(CursorTree tree, Bound start, Bound end)
      : tree_(std::move(tree)), front_(Resume{std::move(start)}), back_(Resume{std::move(end)}) {}

  bool poisoned() const { return poisoned_; }
  CursorTree& tree() { return tree_; }

  // Makes the end live and standing on an entry inside the range; false when none is left.
  std::expected<bool, StorageError> settle(RangeEnd end) {
    if (poisoned_) return previous_io();
    if (settled_ == end) return true;
    if (auto r = activate(end); !r) return std::unexpected(r.error());
    CursorState& state = live(end);
    auto has = CursorMut(state, tree_).ensure_has_entry(direction(end));
    if (state.poisoned) poisoned_ = true;
    tree_.drain_freed();
    if (!has) return std::unexpected(has.error());
    if (!*has) return false;
    const Bound& other = std::get<Resume>(slot(peer(end))).bound;
    if (other.kind != Bound::Kind::Unbounded) {
      const Bytes key = current_entry(end).key;
      const auto c = tree_.types.compare(key, other.key);
      const bool inside = end == RangeEnd::Front
                              ? (other.kind == Bound::Kind::Included ? c <= 0 : c < 0)
                              : (other.kind == Bound::Kind::Included ? c >= 0 : c > 0);
      if (!inside) return false;
    }
    settled_ = end;
    return true;
  }

  // The settled entry of the end: views into the live leaf page, valid until the next call.
  std::expected<std::optional<LeafEntry>, StorageError> peek(RangeEnd end) {
    auto has = settle(end);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::nullopt;
    return current_entry(end);
  }

  // Records the removal of the settled entry of the end and moves past it; the removed key and value are
  // handed out as guards sharing the leaf's bytes, readable after the leaf is rewritten.
  std::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError> remove(RangeEnd end) {
    auto has = settle(end);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::nullopt;
    settled_.reset();
    CursorState& state = live(end);
    const auto& pos = *state.position;
    const uint64_t index = end == RangeEnd::Front ? pos.gap : pos.gap - 1;
    auto ranges = LeafAccessor(pos.leaf.memory(), tree_.types.key_width, tree_.types.value_width).entry_ranges(index);
    if (!ranges) fatal("settled entry must be removable");
    auto pair = std::make_pair(
        AccessGuard::shared(pos.leaf.mem, ranges->key_start, ranges->key_end - ranges->key_start),
        AccessGuard::shared(pos.leaf.mem, ranges->value_start, ranges->value_end - ranges->value_start));
    CursorMut(state, tree_).record_removal(direction(end));
    tree_.drain_freed();
    return std::optional(std::move(pair));
  }

  // Steps the settled end over its entry without removing it.
  void skip(RangeEnd end) {
    if (settled_ != end) fatal("settled entry must be removable");
    settled_.reset();
    auto& pos = *live(end).position;
    if (end == RangeEnd::Front) ++pos.gap;
    else --pos.gap;
  }

  // Applies everything pending at the end; leaves it parked.
  std::expected<void, StorageError> flush_end(RangeEnd end) {
    if (poisoned_) return previous_io();
    return park(end);
  }

 private:
  static std::unexpected<StorageError> previous_io() { return std::unexpected(StorageError(StorageErrorKind::PreviousIo)); }
  static Direction direction(RangeEnd e) { return e == RangeEnd::Front ? Direction::Forward : Direction::Backward; }
  static RangeEnd peer(RangeEnd e) { return e == RangeEnd::Front ? RangeEnd::Back : RangeEnd::Front; }
  EndState& slot(RangeEnd e) { return e == RangeEnd::Front ? front_ : back_; }
  CursorState& live(RangeEnd e) {
    auto* l = std::get_if<Live>(&slot(e));
    if (!l) fatal("end must be live");
    return l->state;
  }

  LeafEntry current_entry(RangeEnd end) {
    CursorState& state = live(end);
    const auto& pos = *state.position;
    auto e = LeafAccessor(pos.leaf.memory(), tree_.types.key_width, tree_.types.value_width)
                 .entry(end == RangeEnd::Front ? pos.gap : pos.gap - 1);
    if (!e) fatal("cursor entry must exist");
    return *e;
  }

  std::expected<void, StorageError> activate(RangeEnd end) {
    if (std::holds_alternative<Live>(slot(end))) return {};
    if (auto r = park(peer(end)); !r) return r;
    const Bound& bound = std::get<Resume>(slot(end)).bound;
    MutSeekTarget target = mut_cursor::Start{};
    if (bound.kind == Bound::Kind::Unbounded) {
      target = end == RangeEnd::Front ? MutSeekTarget(mut_cursor::Start{}) : MutSeekTarget(mut_cursor::End{});
    } else if ((bound.kind == Bound::Kind::Included) == (end == RangeEnd::Front)) {
      target = mut_cursor::AtOrAfter{bound.key};
    } else {
      target = mut_cursor::After{bound.key};
    }
    CursorState fresh;
    if (auto r = CursorMut(fresh, tree_).seek_to(target); !r) return r;
    slot(end) = Live{std::move(fresh)};
    return {};
  }

  // Resume bound of a live end, from its position; Unbounded when unpositioned.
  Bound resume_bound(RangeEnd end, const CursorState& state) const {
    if (!state.position) return Bound::unbounded();
    const auto& pos = *state.position;
    const LeafAccessor leaf(pos.leaf.memory(), tree_.types.key_width, tree_.types.value_width);
    if (leaf.num_pairs() == 0) return Bound::unbounded();
    if (end == RangeEnd::Front) {
      return pos.gap < pos.leaf_entries ? Bound::included(leaf.key_unchecked(pos.gap))
                                        : Bound::excluded(leaf.key_unchecked(pos.leaf_entries - 1));
    }
    return pos.gap > 0 ? Bound::included(leaf.key_unchecked(pos.gap - 1)) : Bound::excluded(leaf.key_unchecked(0));
  }

  std::expected<void, StorageError> park(RangeEnd end) {
    settled_.reset();
    auto* l = std::get_if<Live>(&slot(end));
    if (!l) return {};
    // Taken before the flush: a key bound stays valid however the flush rewrites the leaf. An unpositioned
    // end stands in an empty tree.
    Bound bound = resume_bound(end, l->state);
    auto r = CursorMut(l->state, tree_).flush(direction(end));
    if (l->state.poisoned) poisoned_ = true;
    tree_.drain_freed();
    slot(end) = Resume{std::move(bound)};
    if (!r) return r;
    return {};
  }

  CursorTree tree_;
  EndState front_;
  EndState back_;
  bool poisoned_ = false;
  std::optional<RangeEnd> settled_;
};

}  // namespace vorn::tree_store
