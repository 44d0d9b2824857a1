// Leaf page reader: offsets from the tables or the fixed widths, always bounded by the page length.
#include "vorn/tree_store/btree_leaf.hpp"

#include <fmt/format.h>

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

// Turns a leaf page's header, offset tables and fixed widths into byte ranges for keys and values.
// A page holds a 4-byte header, a table of key ends and one of value ends (each left out when that
// width is fixed), then the keys, then the values. The constructor works out where the sections
// begin and whether the fast path may be used. `open` adds the type check and `validate`, while
// the readers check their ranges against the page length on each call.
LeafAccessor::LeafAccessor(Bytes page, Width fixed_key, Width fixed_value)
    : page_(page), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  if (page.size() < 4) fatal("leaf accessor over a page shorter than its header");
  n_ = load_u16(page.data() + 2);
  // Each variable-width side adds 4 bytes per pair: with 3 pairs and both sides variable the keys
  // start at 4 + 12 + 12 = 28.
  key_section_ = 4 + (fixed_key ? 0 : 4 * n_) + (fixed_value ? 0 : 4 * n_);
  // key_end reads n_ and key_section_, so both must be set before this call.
  values_start_ = n_ == 0 ? key_section_ : key_end(n_ - 1).value_or(UINT64_MAX);
  constexpr uint64_t kWidthBound = uint64_t{1} << 47;
  // The count is a u16, so index times width stays below 2^16 * 2^47 = 2^63 and the fast path can
  // use plain arithmetic.
  fast_ = key_section_ <= page.size() && values_start_ <= page.size() && (!fixed_key || *fixed_key < kWidthBound) &&
          (!fixed_value || *fixed_value < kWidthBound);
}

std::expected<LeafAccessor, StorageError> LeafAccessor::open(Bytes page, PageNumber number, Width fixed_key,
                                                           Width fixed_value) {
  auto type = page_type_from(page, number);
  if (!type) return std::unexpected(type.error());
  if (*type != PageType::Leaf)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Invalid page type byte {} for page {}", page[0], number.to_string())));
  // The constructor treats a page this short as fatal, so the length is tested first to give the
  // caller an error instead.
  if (page.size() < 4)
    return std::unexpected(leaf_corrupted(number, fmt::format("Page length {} below header", page.size())));
  LeafAccessor acc(page, fixed_key, fixed_value);
  if (auto ok = acc.validate(number); !ok) return std::unexpected(ok.error());
  return acc;
}

std::expected<void, StorageError> LeafAccessor::validate(PageNumber number) const {
  if (n_ == 0) return std::unexpected(leaf_corrupted(number, "Number of pairs is zero"));
  // Both loops below load table entries without a bounds check of their own; this test is what
  // keeps those loads inside the page.
  if (key_section_ > page_.size())
    return std::unexpected(leaf_corrupted(number, fmt::format("Couldn't find offset for pair {}", n_ - 1)));
  // Key ends ascend from the key section start; value ends from the end of the keys.
  uint64_t prev = key_section_;
  if (fixed_key_) {
    // Saturating arithmetic keeps an oversized product from wrapping to a small offset that would
    // pass the length check below.
    prev = sat_add(key_section_, sat_mul(n_, *fixed_key_));
  } else {
    for (uint64_t i = 0; i < n_; ++i) {
      uint64_t end = load_u32(page_.data() + 4 + 4 * i);
      // An end equal to the previous one is accepted: it is an empty key.
      if (end < prev || end > page_.size())
        return std::unexpected(leaf_corrupted(
            number, fmt::format("Key offset {} of pair {} outside {}..{}", end, i, prev, page_.size())));
      prev = end;
    }
  }
  if (prev > page_.size())
    return std::unexpected(
        leaf_corrupted(number, fmt::format("Last offset {} beyond end of data {}", prev, page_.size())));
  if (fixed_value_) {
    prev = sat_add(prev, sat_mul(n_, *fixed_value_));
  } else {
    const uint64_t table = 4 + (fixed_key_ ? 0 : 4 * n_);
    for (uint64_t i = 0; i < n_; ++i) {
      uint64_t end = load_u32(page_.data() + table + 4 * i);
      // The last value end is exempt from the length test here, so that overrun is reported by the
      // final check after the loop.
      if (end < prev || (end > page_.size() && i + 1 < n_))
        return std::unexpected(leaf_corrupted(
            number, fmt::format("Value offset {} of pair {} outside {}..{}", end, i, prev, page_.size())));
      prev = end;
    }
  }
  if (prev > page_.size())
    return std::unexpected(
        leaf_corrupted(number, fmt::format("Last offset {} beyond end of data {}", prev, page_.size())));
  return {};
}

std::optional<EntryRanges> LeafAccessor::entry_ranges(uint64_t i) const {
  if (i >= n_) return std::nullopt;
  // Without fast_, table entries may lie past the page or sums may wrap, so the slower path checks
  // each position.
  if (!fast_) return entry_ranges_checked(i);
  // Every table entry below n lies inside the page, and no sum below can wrap.
  const uint8_t* p = page_.data();
  uint64_t ks, ke, vs, ve;
  if (fixed_key_) {
    ks = key_section_ + i * *fixed_key_;
    ke = ks + *fixed_key_;
  } else {
    // The table starts at byte 4, so p + 4 * i is entry i - 1, the end of the previous key. Key 0
    // has no predecessor and starts at the key section.
    ks = i ? load_u32(p + 4 * i) : key_section_;
    ke = load_u32(p + 4 + 4 * i);
  }
  if (fixed_value_) {
    vs = values_start_ + i * *fixed_value_;
    ve = vs + *fixed_value_;
  } else {
    const uint8_t* table = p + 4 + (fixed_key_ ? 0 : 4 * n_);
    vs = i ? load_u32(table + 4 * (i - 1)) : values_start_;
    ve = load_u32(table + 4 * i);
  }
  // fast_ vouches for the place of the tables, not for the offsets stored in them, so the ranges
  // still need this test.
  if (ks > ke || ke > page_.size() || vs > ve || ve > page_.size()) return std::nullopt;
  return EntryRanges{ks, ke, vs, ve};
}

std::optional<EntryRanges> LeafAccessor::entry_ranges_checked(uint64_t i) const {
  auto ks = key_start(i), ke = key_end(i), vs = value_start(i), ve = value_end(i);
  if (!ks || !ke || !vs || !ve) return std::nullopt;
  if (*ks > *ke || *ke > page_.size() || *vs > *ve || *ve > page_.size()) return std::nullopt;
  return EntryRanges{*ks, *ke, *vs, *ve};
}

// A damaged range gives an empty view, which lets the binary search in `position` finish without
// reading outside the page.
Bytes LeafAccessor::key_unchecked_slow(uint64_t i) const {
  auto ks = key_start(i), ke = key_end(i);
  if (!ks || !ke || *ks > *ke || *ke > page_.size()) return {};
  return page_.subspan(*ks, *ke - *ks);
}

std::optional<LeafEntry> LeafAccessor::entry(uint64_t i) const {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return LeafEntry{page_.subspan(r->key_start, r->key_end - r->key_start),
                   page_.subspan(r->value_start, r->value_end - r->value_start)};
}

LeafEntry LeafAccessor::last_entry() const {
  if (n_ == 0) fatal("last_entry of an empty leaf");
  auto e = entry(n_ - 1);
  // A last pair with damaged offsets comes back as two empty views, not as an error.
  return e ? *e : LeafEntry{};
}

// Looks at the value offsets only; a bad key range for the same pair does not make the result
// absent.
std::optional<std::pair<uint64_t, uint64_t>> LeafAccessor::value_range(uint64_t i) const {
  if (i >= n_) return std::nullopt;
  auto vs = value_start(i), ve = value_end(i);
  if (!vs || !ve || *vs > *ve || *ve > page_.size()) return std::nullopt;
  return std::pair{*vs, *ve};
}

uint64_t LeafAccessor::offset_of_first_value() const {
  if (n_ == 0) fatal("offset_of_first_value of an empty leaf");
  // key_start(n_) is the end of the last key, which is also where the values begin.
  return key_start(n_).value_or(0);
}

std::optional<uint64_t> LeafAccessor::offset_of_value(uint64_t i) const {
  if (n_ == 0 || i > n_) return std::nullopt;
  return value_start(i);
}

// Covers the half-open range [a, b). With keys starting at 28 and key ends 30, 35 and 41,
// length_of_keys(1, 3) is 41 - 30 = 11.
uint64_t LeafAccessor::length_of_keys(uint64_t a, uint64_t b) const {
  if (a > b || b > n_) fatal("length_of_keys outside the leaf");
  if (b == 0) return 0;
  uint64_t s = key_start(a).value_or(0), e = key_start(b).value_or(0);
  return e > s ? e - s : 0;
}

uint64_t LeafAccessor::length_of_pairs(uint64_t a, uint64_t b) const {
  if (a > b || b > n_) fatal("length_of_pairs outside the leaf");
  if (b == 0) return 0;
  uint64_t vs = value_start(a).value_or(0), ve = value_start(b).value_or(0);
  // Counts key and value bytes only; the header and the table entries of these pairs are not
  // included.
  return length_of_keys(a, b) + (ve > vs ? ve - vs : 0);
}

uint64_t LeafAccessor::total_length() const {
  if (n_ == 0) fatal("total_length of an empty leaf");
  // The end of the last value is measured from the page start, so it includes the header and
  // tables.
  return value_start(n_).value_or(0);
}

}  // namespace vorn::tree_store
