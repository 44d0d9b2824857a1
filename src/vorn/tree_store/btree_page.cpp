// Page type check, node checksums, the root record's encoding and the page size limits.
#include "vorn/tree_store/btree_page.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorn::tree_store {

// Finds how many bytes of a node page are in use and hashes just that prefix, so bytes past the
// last entry do not affect a checksum. Both checksum functions read the entry count, locate the
// end of the last entry through the offset tables or fixed widths, and refuse an end past the page
// before hashing. The needed-size functions apply the same layout arithmetic to nodes not yet
// built, and the pair check rests on them.
StorageError leaf_corrupted(PageNumber number, std::string_view what) {
  return StorageError::corrupted(fmt::format("Leaf page {} corrupted. {}", number.to_string(), what));
}

StorageError branch_corrupted(PageNumber number, std::string_view what) {
  return StorageError::corrupted(fmt::format("Branch page {} corrupted. {}", number.to_string(), what));
}

StorageError page_type_error(Bytes page, PageNumber number) {
  if (page.empty()) return StorageError::corrupted(fmt::format("Page {} is empty", number.to_string()));
  return StorageError::corrupted(fmt::format("Invalid page type byte {} for page {}", page[0], number.to_string()));
}

std::expected<Checksum, StorageError> leaf_checksum(Bytes page, PageNumber number, Width fixed_key,
                                                    Width fixed_value) {
  if (page.size() < 4) return std::unexpected(leaf_corrupted(number, fmt::format("Page length {} below header", page.size())));
  const uint64_t n = load_u16(page.data() + 2);
  // Past this check last cannot wrap below zero.
  if (n == 0) return std::unexpected(leaf_corrupted(number, "Number of pairs is zero"));
  const uint64_t last = n - 1;
  uint64_t end;
  if (fixed_value) {
    if (fixed_key) {
      end = sat_add(4, sat_add(sat_mul(n, *fixed_key), sat_mul(n, *fixed_value)));
    } else {
      // The last key's end offset sits at 4 + 4 * (n - 1) = 4 * n: byte 12 for 3 pairs.
      // Fixed-width values have no offset table, so their total length is added to that end.
      const uint64_t at = 4 * n;
      if (at + 4 > page.size())
        return std::unexpected(leaf_corrupted(number, fmt::format("Couldn't find offset for pair {}", last)));
      end = sat_add(load_u32(page.data() + at), sat_mul(n, *fixed_value));
    }
  } else {
    // Value end offsets follow the key end offsets, if there are any. For 3 pairs the last one is
    // at 4 + 4 * (2 + 3) = 24, or at 4 + 4 * 2 = 12 with fixed-width keys.
    const uint64_t at = 4 + 4 * (last + (fixed_key ? 0 : n));
    if (at + 4 > page.size())
      return std::unexpected(leaf_corrupted(number, fmt::format("Couldn't find offset for pair {}", last)));
    end = load_u32(page.data() + at);
  }
  // The end derives from page bytes, and page.first(end) is undefined past the span's size. A sum
  // saturated at UINT64_MAX is refused here too.
  if (end > page.size())
    return std::unexpected(
        leaf_corrupted(number, fmt::format("Last offset {} beyond end of data {}", end, page.size())));
  return page_store::hash128_with_seed(page.first(end), 0);
}

std::expected<Checksum, StorageError> branch_checksum(Bytes page, PageNumber number, Width fixed_key) {
  if (page.size() < 4)
    return std::unexpected(branch_corrupted(number, fmt::format("Page length {} below header", page.size())));
  const uint64_t k = load_u16(page.data() + 2);
  if (k == 0) return std::unexpected(branch_corrupted(number, "Number of keys is zero"));
  const uint64_t last = k - 1;
  uint64_t end;
  if (fixed_key) {
    end = sat_add(32 + 24 * k, sat_mul(k, *fixed_key));
  } else {
    // Key end offsets start after 32 + 24 * k bytes: with 2 keys the last one is at 80 + 4 = 84.
    const uint64_t at = 32 + 24 * k + 4 * last;
    if (at + 4 > page.size())
      return std::unexpected(branch_corrupted(number, fmt::format("Can't find offset for key {}", last)));
    end = load_u32(page.data() + at);
  }
  if (end > page.size())
    return std::unexpected(
        branch_corrupted(number, fmt::format("Last offset {} beyond end of data {}", end, page.size())));
  return page_store::hash128_with_seed(page.first(end), 0);
}

uint64_t leaf_needed_size(uint64_t pairs, uint64_t key_bytes, uint64_t value_bytes, Width fixed_key,
                          Width fixed_value) {
  uint64_t tables = sat_mul(pairs, (fixed_key ? 0 : 4) + (fixed_value ? 0 : 4));
  return sat_add(sat_add(4, tables), sat_add(key_bytes, value_bytes));
}

uint64_t branch_needed_size(uint64_t keys, uint64_t key_bytes, Width fixed_key) {
  // A variable-width key takes 4 bytes more than a fixed one, for its end offset.
  return sat_add(sat_add(32, sat_mul(keys, fixed_key ? 24 : 28)), key_bytes);
}

uint64_t max_node_bytes(uint64_t page_size) {
  uint64_t largest = sat_mul(page_size, uint64_t{1} << page_store::MAX_PAGE_ORDER);
  return std::min(largest, MAX_OFFSET);
}

std::expected<void, StorageError> check_pair_fits(uint64_t key_len, uint64_t value_len, Width fixed_key,
                                                  Width fixed_value, uint64_t page_size) {
  return check_pair_fits_within(key_len, value_len, fixed_key, fixed_value, max_node_bytes(page_size));
}

std::expected<void, StorageError> check_pair_fits_within(uint64_t key_len, uint64_t value_len, Width fixed_key,
                                                         Width fixed_value, uint64_t limit) {
  // Tested before the leaf, so an overlong key is reported by its own length. With variable-width
  // keys this needs 88 + 2 * key_len bytes, so a limit of 4096 admits keys up to 2004 bytes.
  if (branch_needed_size(2, sat_mul(2, key_len), fixed_key) > limit)
    return std::unexpected(StorageError::value_too_large(key_len, limit));
  const uint64_t leaf = leaf_needed_size(1, key_len, value_len, fixed_key, fixed_value);
  if (leaf > limit) return std::unexpected(StorageError::value_too_large(sat_add(key_len, value_len), limit));
  return {};
}

}  // namespace vorn::tree_store
