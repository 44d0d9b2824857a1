// Read view of a leaf page: positions of pairs from the offset tables, binary search, and the structural check
// that every page read from disk passes before the lookup, cursor and mutation paths trust it.
//
// Every accessor reads only inside the page: an offset past the page end gives an absent result (or an empty
// view from key_unchecked), never an out-of-bounds read. Answers on a page that failed `validate` are not
// meaningful, only safe.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "vorn/tree_store/btree_key.hpp"
#include "vorn/tree_store/btree_page.hpp"

namespace vorn::tree_store {

struct LeafEntry {
  Bytes key;
  Bytes value;
};

struct EntryRanges {
  uint64_t key_start, key_end, value_start, value_end;
  friend bool operator==(const EntryRanges&, const EntryRanges&) = default;
};

class LeafAccessor {
 public:
  // requires: page.size() >= 4 (a page too short is refused by `open`). The type byte is not examined.
  LeafAccessor(Bytes page, Width fixed_key, Width fixed_value);

  // The checked way in for bytes read from disk: type byte, count, tables and every offset checked.
  static std::expected<LeafAccessor, StorageError> open(Bytes page, PageNumber number, Width fixed_key,
                                                       Width fixed_value);
  // Count at least 1; offset tables inside the page; key ends ascending from the key section start, value ends
  // ascending from the end of the keys; the last value end inside the page.
  std::expected<void, StorageError> validate(PageNumber number) const;

  uint64_t num_pairs() const { return n_; }
  Width fixed_key_size() const { return fixed_key_; }
  Width fixed_value_size() const { return fixed_value_; }
  Bytes page() const { return page_; }

  // (index, found): the pair equal to the query, else where the query would be inserted.
  template <BtreeKey K>
  std::pair<uint64_t, bool> position(Bytes query) const {
    return position(&K::compare, query);
  }
  std::pair<uint64_t, bool> position(TreeTypes::Compare compare, Bytes query) const {
    uint64_t lo = 0, hi = n_;
    while (lo < hi) {
      uint64_t mid = (lo & hi) + ((lo ^ hi) >> 1);
      auto c = compare(query, key_unchecked(mid));
      if (c > 0) lo = mid + 1;
      else if (c < 0) hi = mid;
      else return {mid, true};
    }
    return {lo, false};
  }

  // requires: i < n. Empty when the page is damaged.
  Bytes key_unchecked(uint64_t i) const {
    if (fast_ && i < n_) {
      uint64_t ks, ke;
      if (fixed_key_) {
        ks = key_section_ + i * *fixed_key_;
        ke = ks + *fixed_key_;
      } else {
        ks = i ? load_u32(page_.data() + 4 * i) : key_section_;
        ke = load_u32(page_.data() + 4 + 4 * i);
      }
      if (ks > ke || ke > page_.size()) return {};
      return page_.subspan(ks, ke - ks);
    }
    return key_unchecked_slow(i);
  }
  std::optional<LeafEntry> entry(uint64_t i) const;
  // requires: n >= 1.
  LeafEntry last_entry() const;
  std::optional<EntryRanges> entry_ranges(uint64_t i) const;
  std::optional<std::pair<uint64_t, uint64_t>> value_range(uint64_t i) const;
  // V, the start of the values. requires: n >= 1.
  uint64_t offset_of_first_value() const;
  // Start of value i for i < n; i = n gives the end of the last value.
  std::optional<uint64_t> offset_of_value(uint64_t i) const;
  // requires: a <= b <= n.
  uint64_t length_of_keys(uint64_t a, uint64_t b) const;
  uint64_t length_of_pairs(uint64_t a, uint64_t b) const;
  // The used length. requires: n >= 1.
  uint64_t total_length() const;
  // Start of the key section (after the header and the offset tables).
  uint64_t key_section_start() const { return key_section_; }

  // Raw positions; absent when a table entry lies beyond the page. key_start(n) is the end of the keys,
  // value_start(n) the end of the values.
  // Inline: every insert and lookup asks for a few of them.
  std::optional<uint64_t> key_end(uint64_t i) const {
    if (i >= n_) return std::nullopt;
    if (fixed_key_) return sat_add(key_section_, sat_mul(i + 1, *fixed_key_));
    return read_u32_at(4 + 4 * i);
  }
  std::optional<uint64_t> key_start(uint64_t i) const {
    if (i == 0) return key_section_;
    if (i > n_) return std::nullopt;
    return key_end(i - 1);
  }
  std::optional<uint64_t> value_end(uint64_t i) const {
    if (i >= n_) return std::nullopt;
    if (fixed_value_) {
      if (values_start_ == UINT64_MAX) return std::nullopt;
      return sat_add(values_start_, sat_mul(i + 1, *fixed_value_));
    }
    return read_u32_at(4 + 4 * (i + (fixed_key_ ? 0 : n_)));
  }
  std::optional<uint64_t> value_start(uint64_t i) const {
    if (i > n_) return std::nullopt;
    if (i == 0) {
      if (values_start_ == UINT64_MAX) return std::nullopt;
      return values_start_;
    }
    return value_end(i - 1);
  }

 private:
  std::optional<uint64_t> read_u32_at(uint64_t at) const {
    if (at > page_.size() || page_.size() - at < 4) return std::nullopt;
    return load_u32(page_.data() + at);
  }
  Bytes page_;
  Width fixed_key_;
  Width fixed_value_;
  uint64_t n_;
  uint64_t key_section_;
  uint64_t values_start_;  // end of the keys; UINT64_MAX when its table entry lies beyond the page
  bool fast_;              // offset tables and the end of the keys lie inside the page, fixed widths below 2^47
  std::optional<EntryRanges> entry_ranges_checked(uint64_t i) const;
  Bytes key_unchecked_slow(uint64_t i) const;
};

}  // namespace vorn::tree_store
