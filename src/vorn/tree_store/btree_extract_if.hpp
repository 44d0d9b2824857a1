// Extract-if over a key range of a writable tree: walks the range in ascending key order, removes every entry
// the predicate accepts and hands it out; the rest stays. Removals are queued in a RangeMut and applied in
// batches as its front end leaves each leaf; close (or destruction) flushes what is still queued.
//
// Removals that did not happen are never reported as done: any storage error of a step or of a flush, a flush
// failure met while the iterator is destroyed, and a predicate that throws all poison the write transaction,
// so that its commit is refused. Used by the write transaction's thread only.
#pragma once

#include <exception>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vorn/tree_store/btree_mut_range.hpp"

namespace vorn::tree_store::extract_if {

enum class ExtractIfState : uint8_t { Open = 0, Closed = 1, Failed = 2 };

inline StorageError previous_io() { return StorageError(StorageErrorKind::PreviousIo); }

// The predicate sees each entry's encoded key and value; it may throw (the step then fails).
using ExtractPredicate = std::function<bool(Bytes key, Bytes value)>;

class BtreeExtractIf {
 public:
  using Removed = std::pair<AccessGuard, AccessGuard>;

  BtreeExtractIf(RangeMut range, ExtractPredicate predicate, WriteContext& ctx)
      : range_(std::move(range)), predicate_(std::move(predicate)), ctx_(ctx) {}
  BtreeExtractIf(const BtreeExtractIf&) = delete;
  BtreeExtractIf& operator=(const BtreeExtractIf&) = delete;
  ~BtreeExtractIf() { (void)close(); }

  // The next removed entry, none when the range is exhausted, or the error (once; then PreviousIo).
  std::expected<std::optional<Removed>, StorageError> next() { return advance(); }

  std::expected<std::optional<Removed>, StorageError> advance() {
    if (state_ == ExtractIfState::Closed) return std::nullopt;
    if (state_ == ExtractIfState::Failed) return std::unexpected(previous_io());
    auto r = next_inner();
    if (r) return r;
    if (state_ == ExtractIfState::Open) (void)close();
    state_ = ExtractIfState::Failed;
    ctx_.poison();
    return r;
  }

  // Flushes the queued removals and stops; a failure of either flush, or a range left poisoned, is reported.
  std::expected<void, StorageError> close() {
    if (state_ != ExtractIfState::Open) {
      if (state_ == ExtractIfState::Failed || close_failed_) return std::unexpected(previous_io());
      return {};
    }
    state_ = ExtractIfState::Closed;
    if (ctx_.poisoned()) {
      close_failed_ = true;
      return std::unexpected(previous_io());
    }
    auto front = range_.flush_end(RangeEnd::Front);
    auto back = range_.flush_end(RangeEnd::Back);
    std::expected<void, StorageError> outcome;
    if (!front) outcome = std::unexpected(front.error());
    else if (!back) outcome = std::unexpected(back.error());
    else if (range_.poisoned()) outcome = std::unexpected(previous_io());
    if (!outcome) {
      close_failed_ = true;
      ctx_.poison();
    }
    return outcome;
  }

  bool predicate_running() const { return predicate_running_; }
  bool close_failed() const { return close_failed_; }
  ExtractIfState state() const { return state_; }

 private:
  std::expected<std::optional<Removed>, StorageError> next_inner() {
    if (ctx_.poisoned()) return std::unexpected(previous_io());
    for (;;) {
      auto entry = range_.peek(RangeEnd::Front);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) {
        if (auto c = close(); !c) return std::unexpected(c.error());
        return std::nullopt;
      }
      if (predicate_running_) fatal("the predicate stepped the iterator that calls it");
      predicate_running_ = true;
      bool take = false;
      try {
        take = predicate_((*entry)->key, (*entry)->value);
      } catch (const std::exception& e) {
        predicate_running_ = false;
        return std::unexpected(StorageError(StorageErrorKind::Backend, fmt::format("predicate failed: {}", e.what())));
      } catch (...) {
        predicate_running_ = false;
        return std::unexpected(StorageError(StorageErrorKind::Backend, std::string("predicate failed")));
      }
      predicate_running_ = false;
      if (take) {
        auto removed = range_.remove(RangeEnd::Front);
        if (!removed) return std::unexpected(removed.error());
        if (!*removed) fatal("settled entry must be removable");
        return std::move(*removed);
      }
      range_.skip(RangeEnd::Front);
    }
  }

  RangeMut range_;
  ExtractPredicate predicate_;
  WriteContext& ctx_;
  bool predicate_running_ = false;
  bool close_failed_ = false;
  ExtractIfState state_ = ExtractIfState::Open;
};

// Removes the entries of [start, end] that the predicate accepts, as the returned iterator is stepped.
// requires: the tree is not used otherwise while the iterator lives.
inline BtreeExtractIf extract_from_if(BtreeMut& tree, Bound start, Bound end, ExtractPredicate predicate) {
  return BtreeExtractIf(RangeMut(cursor_tree_of(tree), std::move(start), std::move(end)), std::move(predicate),
                        tree.context());
}
// The same with a predicate over the decoded key and value of a tree of K and V.
template <BtreeKey K, BtreeValue V, class F>
BtreeExtractIf extract_from_if(BtreeMutOf<K, V>& tree, Bound start, Bound end, F predicate) {
  return extract_from_if(static_cast<BtreeMut&>(tree), std::move(start), std::move(end),
                         [p = std::move(predicate)](Bytes k, Bytes v) mutable {
                           return p(K::from_bytes(k), V::from_bytes(v));
                         });
}

}  // namespace vorn::tree_store::extract_if
