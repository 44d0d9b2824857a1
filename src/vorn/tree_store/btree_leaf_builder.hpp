// Writing leaf pages: RawLeafBuilder fills one leaf image pair by pair; LeafBuilder collects pairs, applies the
// fit rule and writes one leaf or splits the pairs near the middle of their bytes into two.
//
// Builders run on the write transaction's thread only. They compute no checksum: the caller records
// DEFERRED_CHECKSUM for every page they return.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vorn/tree_store/btree_key.hpp"
#include "vorn/tree_store/btree_leaf.hpp"
#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/btree_page_source.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

// Writes the leaf image of `num_pairs` pairs whose keys total `provisioned_key_bytes` into `page`.
// requires: page holds the needed size; every pair appended in key order; lengths match fixed widths.
class RawLeafBuilder {
 public:
  RawLeafBuilder(MutBytes page, uint64_t num_pairs, Width fixed_key, Width fixed_value,
                 uint64_t provisioned_key_bytes);
  ~RawLeafBuilder();
  RawLeafBuilder(const RawLeafBuilder&) = delete;
  RawLeafBuilder& operator=(const RawLeafBuilder&) = delete;

  void append(Bytes key, Bytes value);

 private:
  uint64_t header_end() const { return header_end_; }
  MutBytes page_;
  Width fixed_key_;
  Width fixed_value_;
  uint64_t num_pairs_;
  uint64_t provisioned_key_bytes_;
  uint64_t header_end_;
  uint64_t pairs_written_ = 0;
  uint64_t key_cursor_;    // end of the last key written
  uint64_t value_cursor_;  // end of the last value written
};

// The fit rule on plain numbers: `bytes` is the sum of key and value lengths.
bool leaf_split_required(uint64_t num_pairs, uint64_t bytes, Width fixed_key, Width fixed_value,
                         uint64_t page_size);

struct LeafSplit {
  KeyBytes separator;  // borrowed when the key type's rule returned a view of a pushed key
  PageMut left;
  PageMut right;
};

class LeafBuilder {
 public:
  LeafBuilder(BtreePageAllocator& allocator, PageTracker& tracker, size_t capacity, Width fixed_key,
              Width fixed_value);

  // The bytes are borrowed until build or build_split returns.
  void push(Bytes key, Bytes value);
  void push_all_except(const LeafAccessor& accessor, std::optional<uint64_t> except);
  // requires: indexes strictly ascending and below the accessor's pair count.
  void push_all_except_indexes(const LeafAccessor& accessor, std::span<const uint64_t> indexes);

  bool should_split() const;
  size_t num_pairs() const { return pairs_.size(); }
  uint64_t total_key_bytes() const { return total_key_bytes_; }
  uint64_t total_value_bytes() const { return total_value_bytes_; }

  // All pairs on one page (never splits). ValueTooLarge when the leaf would pass max_node_bytes.
  std::expected<PageMut, StorageError> build() &&;
  // The image build writes, over the whole of `page` (a page of this transaction; the pushed bytes may lie in
  // it): false, and `page` untouched, when the pairs need more than its length.
  bool write_over(PageMut& page) &&;
  // requires: 2 <= pairs <= 131070. A failure of the second allocation leaves the first page written and
  // unreferenced among the transaction's uncommitted pages.
  template <BtreeKey K>
  std::expected<LeafSplit, StorageError> build_split() && {
    return std::move(*this).build_split(&K::separator);
  }
  std::expected<LeafSplit, StorageError> build_split(TreeTypes::Separator separator_of) && {
    auto cut = split_point();
    if (!cut) return std::unexpected(cut.error());
    auto left = write_page(0, cut->pairs, cut->key_bytes);
    if (!left) return std::unexpected(left.error());
    auto right = write_page(cut->pairs, pairs_.size(), total_key_bytes_ - cut->key_bytes);
    if (!right) return std::unexpected(right.error());
    KeyBytes separator = separator_of(pairs_[cut->pairs - 1].key, pairs_[cut->pairs].key);
    pairs_.clear();
    return LeafSplit{std::move(separator), std::move(*left), std::move(*right)};
  }

 private:
  struct Pair {
    Bytes key;
    Bytes value;
  };
  struct Cut {
    size_t pairs;
    uint64_t key_bytes;
    uint64_t value_bytes;
  };
  std::expected<Cut, StorageError> split_point() const;
  std::expected<PageMut, StorageError> write_page(size_t from, size_t to, uint64_t key_bytes);

  BtreePageAllocator& allocator_;
  PageTracker& tracker_;
  Width fixed_key_;
  Width fixed_value_;
  std::vector<Pair> pairs_;
  uint64_t total_key_bytes_ = 0;
  uint64_t total_value_bytes_ = 0;
};

}  // namespace vorn::tree_store
