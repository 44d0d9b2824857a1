// Read view of a branch page: children's checksums and page numbers, separator keys, the descent search, and
// the structural check every branch read from disk passes first. Reads never leave the page (see btree_leaf.hpp).
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "vorn/tree_store/btree_key.hpp"
#include "vorn/tree_store/btree_page.hpp"

namespace vorn::tree_store {

class BranchAccessor {
 public:
  // requires: page.size() >= 4. The type byte is not examined.
  BranchAccessor(Bytes page, Width fixed_key);

  static std::expected<BranchAccessor, StorageError> open(Bytes page, PageNumber number, Width fixed_key);
  // Count at least 1; child tables and key table inside the page; key ends ascending from the key section;
  // the last key end inside the page.
  std::expected<void, StorageError> validate(PageNumber number) const;

  uint64_t num_keys() const { return k_; }
  uint64_t count_children() const { return k_ + 1; }
  Width fixed_key_size() const { return fixed_key_; }
  Bytes page() const { return page_; }

  std::optional<Bytes> key(uint64_t i) const;
  std::optional<PageNumber> child_page(uint64_t i) const;
  std::optional<Checksum> child_checksum(uint64_t i) const;
  // The used length: end of the last key. requires: k >= 1.
  std::optional<uint64_t> total_length() const;
  uint64_t key_section_start() const { return 32 + (fixed_key_ ? 24 : 28) * k_; }

  // (child index, child page): the smallest i whose separator is >= the query, else k.
  template <BtreeKey K>
  std::pair<uint64_t, PageNumber> child_for_key(Bytes query) const {
    return child_for_key(&K::compare, query);
  }
  std::pair<uint64_t, PageNumber> child_for_key(TreeTypes::Compare compare, Bytes query) const {
    uint64_t lo = 0, hi = k_;
    // Fixed-width keys whose whole key section lies inside the page are read by offset.
    const uint64_t start = key_section_start();
    const bool direct = fixed_key_ && *fixed_key_ <= page_.size() && start <= page_.size() &&
                        k_ * *fixed_key_ <= page_.size() - start;
    while (lo < hi) {
      uint64_t mid = (lo & hi) + ((lo ^ hi) >> 1);
      auto c = compare(query, direct ? page_.subspan(start + mid * *fixed_key_, *fixed_key_)
                                        : key(mid).value_or(Bytes{}));
      if (c > 0) lo = mid + 1;
      else if (c < 0) hi = mid;
      else return {mid, child_page(mid).value_or(PageNumber{})};
    }
    return {lo, child_page(lo).value_or(PageNumber{})};
  }

 private:
  std::optional<uint64_t> key_end(uint64_t i) const;
  Bytes page_;
  Width fixed_key_;
  uint64_t k_;
};

}  // namespace vorn::tree_store
