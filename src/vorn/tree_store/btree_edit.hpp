// In-place editing of pages the running write transaction allocated: insert, replace and remove pairs of a
// leaf, patch a branch's child reference, and copy surviving pairs out for bulk rebuilds.
//
// requires (every editor): the page is uncommitted, its buffer is held exclusively, and the page was written
// by this transaction's builders or editors (its structure is trusted). Preconditions are programming errors.
// The result of every edit equals, from byte 2 up to the new used length, what the leaf builder writes.
#pragma once

#include <deque>
#include <span>
#include <vector>

#include "vorn/tree_store/btree_leaf.hpp"
#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/btree_page_source.hpp"

namespace vorn::tree_store {

class LeafMutator {
 public:
  // requires: page[0] == 1.
  LeafMutator(MutBytes page, Width fixed_key, Width fixed_value);

  // Fits without a rewrite: fewer than 65535 pairs, an append or a one-base-page page, room for the pair and
  // its offset entries, and a used length within 32 bits.
  static bool sufficient_insert_inplace_space(Bytes page, PageNumber number, uint64_t position, Width fixed_key,
                                              Width fixed_value, Bytes key, Bytes value);
  // The same over an accessor of the page (with its widths).
  static bool sufficient_insert_inplace_space(const LeafAccessor& leaf, PageNumber number, uint64_t position,
                                              Bytes key, Bytes value);
  static bool sufficient_replace_inplace_space(Bytes page, PageNumber number, uint64_t position, Width fixed_key,
                                               Width fixed_value, Bytes new_value);

  // The same for a page handle (read-only or writable).
  template <class Page>
  static bool sufficient_insert_inplace_space(const Page& page, uint64_t position, Width fixed_key,
                                              Width fixed_value, Bytes key, Bytes value) {
    return sufficient_insert_inplace_space(page.memory(), page.get_page_number(), position, fixed_key, fixed_value,
                                           key, value);
  }
  template <class Page>
  static bool sufficient_replace_inplace_space(const Page& page, uint64_t position, Width fixed_key,
                                               Width fixed_value, Bytes new_value) {
    return sufficient_replace_inplace_space(page.memory(), page.get_page_number(), position, fixed_key, fixed_value,
                                            new_value);
  }

  // requires: 1 <= n <= 65534, position <= n, the sufficiency test answered true. Returns where the new value
  // starts.
  uint64_t insert(uint64_t i, Bytes key, Bytes value);
  // requires: i < n, the sufficiency test answered true.
  void replace(uint64_t i, Bytes value);
  // requires: i < n, n >= 2.
  void remove(uint64_t i);
  // requires: non-empty, strictly ascending, last < n, fewer than n positions.
  void remove_indices(std::span<const uint64_t> positions);

 private:
  LeafAccessor reader() const { return LeafAccessor(page_, fixed_key_, fixed_value_); }
  void add_to_u32(uint64_t at, int64_t delta);
  MutBytes page_;
  Width fixed_key_;
  Width fixed_value_;
  uint64_t pk_;
  uint64_t pv_;
};

// A writable leaf of the running transaction with its tree's widths.
class LeafPageMut {
 public:
  LeafPageMut(PageMut page, Width fixed_key, Width fixed_value)
      : page_(std::move(page)), fixed_key_(fixed_key), fixed_value_(fixed_value) {}
  // Replaces value i without a space test; requires: the new value has the old one's length.
  void replace_value(uint64_t i, Bytes value);
  const PageMut& page() const { return page_; }

 private:
  PageMut page_;
  Width fixed_key_;
  Width fixed_value_;
};

class BranchMutator {
 public:
  // requires: page[0] == 2.
  explicit BranchMutator(MutBytes page);
  // Overwrites child i's checksum and page number; keys and other children stay. requires: i <= k.
  void write_child_page(uint64_t i, PageNumber page, Checksum checksum);

 private:
  MutBytes page_;
};

// Copies of leaf pairs that outlive their pages, in key order whichever side leaves are added from.
class OwnedEntryBuffer {
 public:
  // `skip` strictly ascending. at_back: the leaf lies right of those already added, else left of them.
  void extend_from_leaf(const LeafAccessor& leaf, std::span<const uint64_t> skip, bool at_back);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entry i from the front: (key, value).
  std::pair<Bytes, Bytes> entry(size_t i) const;

 private:
  struct Record {
    size_t key_start, key_end, value_start, value_end;
  };
  std::deque<Record> entries_;
  std::vector<uint8_t> data_;
};

// (pairs left, key and value bytes left) after removing `positions`.
std::pair<uint64_t, uint64_t> retained_after_removals(const LeafAccessor& leaf, std::span<const uint64_t> positions);
// One pair and a used length of at least `threshold`.
bool is_single_large_value(const LeafAccessor& leaf, uint64_t threshold);

}  // namespace vorn::tree_store
