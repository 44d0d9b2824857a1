// Double-ended range iteration over one tree: entries between a start and an end bound, ascending from the front
// and descending from the back, each yielded once until the ends meet.
//
// An end reads nothing until it is first stepped; then it seeks its own cursor to the gap next to its bound.
// While only one end is in use the far bound is enforced by comparing keys; once both are, by comparing the two
// cursors' positions. A step that fails latches the range: every later step, from either end, is PreviousIo.
// One thread at a time; the tree must not change while the range is used.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "vorn/tree_store/btree_bound.hpp"
#include "vorn/tree_store/btree_cursor.hpp"

namespace vorn::tree_store {


enum class Side : uint8_t { Front, Back };

class BtreeCursorRange {
 public:
  using Step = std::expected<std::optional<CursorEntry>, StorageError>;

  // Reads no page and cannot fail; an absent root or bounds that admit no key give a finished range.
  // `root_checksum`: what the root record holds for the root page, when the root page is to be checked.
  static BtreeCursorRange from_bounds(const TreeTypes& types, Bound start, Bound end,
                                      std::optional<PageNumber> root, std::shared_ptr<const PageSource> source,
                                      ReadHint hint, std::optional<Checksum> root_checksum = std::nullopt) {
    BtreeCursorRange r(types, std::move(source), hint);
    if (!root || r.empty_bounds(start, end)) return r;
    r.start_ = std::move(start);
    r.end_ = std::move(end);
    r.root_ = root;
    r.root_checksum_ = root_checksum;
    r.front_ = Uninitialized{};
    r.back_ = Uninitialized{};
    return r;
  }

  Step next() { return latched(Side::Front); }
  Step next_back() { return latched(Side::Back); }

  void close() {
    root_.reset();
    front_ = Exhausted{};
    back_ = Exhausted{};
  }

  Step next_from_inner(Side side) {
    Slot& mine = slot(side);
    if (std::holds_alternative<Uninitialized>(mine)) {
      Cursor cursor(types_, *root_, source_, hint_, root_checksum_);
      if (auto r = cursor.seek_to(seek_target(side)); !r) return std::unexpected(r.error());
      mine = std::move(cursor);
    }
    if (std::holds_alternative<Exhausted>(mine)) return std::nullopt;
    auto* front = std::get_if<Cursor>(&front_);
    auto* back = std::get_if<Cursor>(&back_);
    if (front && back) {
      if (auto r = front->normalize_forward_gap(); !r) return std::unexpected(r.error());
      auto order = Cursor::compare_position(*front, *back);
      if (!order) return std::unexpected(order.error());
      if (*order >= 0) {
        close();
        return std::nullopt;
      }
    }
    Cursor& cursor = std::get<Cursor>(mine);
    auto step = side == Side::Front ? cursor.next() : cursor.prev();
    if (!step) return std::unexpected(step.error());
    if (!*step) {
      close();
      return std::nullopt;
    }
    if (std::holds_alternative<Uninitialized>(slot(other(side))) && !within_far_bound(side, (*step)->key())) {
      close();
      return std::nullopt;
    }
    return step;
  }

 private:
  struct Uninitialized {};
  struct Exhausted {};
  using Slot = std::variant<Uninitialized, Cursor, Exhausted>;

  BtreeCursorRange(const TreeTypes& types, std::shared_ptr<const PageSource> source, ReadHint hint)
      : types_(types), front_(Exhausted{}), back_(Exhausted{}), source_(std::move(source)), hint_(hint) {}

  bool empty_bounds(const Bound& s, const Bound& e) const {
    if (s.kind == Bound::Kind::Unbounded || e.kind == Bound::Kind::Unbounded) return false;
    auto c = types_.compare(s.key, e.key);
    if (s.kind == Bound::Kind::Included && e.kind == Bound::Kind::Included) return c > 0;
    return c >= 0;
  }

  static Side other(Side s) { return s == Side::Front ? Side::Back : Side::Front; }
  Slot& slot(Side s) { return s == Side::Front ? front_ : back_; }

  SeekTarget seek_target(Side side) const {
    if (side == Side::Front) {
      switch (start_.kind) {
        case Bound::Kind::Unbounded: return SeekFirst{};
        case Bound::Kind::Included: return SeekBefore{start_.key};
        case Bound::Kind::Excluded: return SeekAfter{start_.key};
      }
    }
    switch (end_.kind) {
      case Bound::Kind::Unbounded: return SeekLast{};
      case Bound::Kind::Included: return SeekAfter{end_.key};
      case Bound::Kind::Excluded: return SeekBefore{end_.key};
    }
    return SeekFirst{};
  }

  bool within_far_bound(Side side, Bytes key) const {
    const Bound& far = side == Side::Front ? end_ : start_;
    if (far.kind == Bound::Kind::Unbounded) return true;
    auto c = types_.compare(key, far.key);
    if (side == Side::Front) return far.kind == Bound::Kind::Included ? c <= 0 : c < 0;
    return far.kind == Bound::Kind::Included ? c >= 0 : c > 0;
  }

  Step latched(Side side) {
    if (failed_) return std::unexpected(previous_io_error());
    auto r = next_from_inner(side);
    if (!r) failed_ = true;
    return r;
  }

  TreeTypes types_;
  Bound start_;
  Bound end_;
  Slot front_;
  Slot back_;
  std::optional<PageNumber> root_;
  std::optional<Checksum> root_checksum_;
  std::shared_ptr<const PageSource> source_;
  ReadHint hint_;
  bool failed_ = false;
};

}  // namespace vorn::tree_store
