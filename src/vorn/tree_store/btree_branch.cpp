// Branch page reader: child tables at fixed positions, separator keys from the end-offset table or fixed width.
#include "vorn/tree_store/btree_branch.hpp"

#include <fmt/format.h>

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

// Reads a branch page in place: the constructor takes the key count from bytes 2 and 3, and later
// lookups turn that count and the key width into offsets. open is the checked route: page type,
// length, then validate, and it hands out an accessor only when these pass. The lookups still test
// their own bounds and return nullopt, so a damaged page that skipped validate is not read past
// its end.
BranchAccessor::BranchAccessor(Bytes page, Width fixed_key) : page_(page), fixed_key_(fixed_key) {
  if (page.size() < 4) fatal("branch accessor over a page shorter than its header");
  k_ = load_u16(page.data() + 2);
}

std::expected<BranchAccessor, StorageError> BranchAccessor::open(Bytes page, PageNumber number, Width fixed_key) {
  auto type = page_type_from(page, number);
  if (!type) return std::unexpected(type.error());
  if (*type != PageType::Branch)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Invalid page type byte {} for page {}", page[0], number.to_string())));
  // The constructor calls fatal on fewer than 4 bytes, so a short page has to become a corruption
  // error before it is reached.
  if (page.size() < 4)
    return std::unexpected(branch_corrupted(number, fmt::format("Page length {} below header", page.size())));
  BranchAccessor acc(page, fixed_key);
  if (auto ok = acc.validate(number); !ok) return std::unexpected(ok.error());
  return acc;
}

std::expected<void, StorageError> BranchAccessor::validate(PageNumber number) const {
  if (k_ == 0) return std::unexpected(branch_corrupted(number, "Number of keys is zero"));
  const uint64_t start = key_section_start();
  // Must come before the loop below: once the key section starts inside the page, the whole end
  // table in front of it can be read unchecked.
  if (start > page_.size()) {
    if (!fixed_key_)
      return std::unexpected(branch_corrupted(number, fmt::format("Can't find offset for key {}", k_ - 1)));
    return std::unexpected(
        branch_corrupted(number, fmt::format("Last offset {} beyond end of data {}", start, page_.size())));
  }
  uint64_t prev = start;
  if (fixed_key_) {
    prev = sat_add(start, sat_mul(k_, *fixed_key_));
  } else {
    for (uint64_t i = 0; i < k_; ++i) {
      uint64_t end = load_u32(page_.data() + 32 + 24 * k_ + 4 * i);
      // Equal ends are accepted, as an empty key gives them. The last key's end is left to the
      // check after the loop, which reports it as the last offset.
      if (end < prev || (end > page_.size() && i + 1 < k_))
        return std::unexpected(branch_corrupted(
            number, fmt::format("Key offset {} of key {} outside {}..{}", end, i, prev, page_.size())));
      prev = end;
    }
  }
  if (prev > page_.size())
    return std::unexpected(
        branch_corrupted(number, fmt::format("Last offset {} beyond end of data {}", prev, page_.size())));
  return {};
}

std::optional<uint64_t> BranchAccessor::key_end(uint64_t i) const {
  if (i >= k_) return std::nullopt;
  if (fixed_key_) return sat_add(key_section_start(), sat_mul(i + 1, *fixed_key_));
  uint64_t at = 32 + 24 * k_ + 4 * i;
  if (at + 4 > page_.size()) return std::nullopt;
  return load_u32(page_.data() + at);
}

std::optional<Bytes> BranchAccessor::key(uint64_t i) const {
  if (i >= k_) return std::nullopt;
  // Ends are offsets from the page start, so a key begins where the previous one ends. With k = 2,
  // variable width and keys of 3 and 5 bytes, the section starts at 32 + 28 * 2 = 88, the ends are
  // 91 and 96, and key 1 is bytes 91 to 95.
  uint64_t start = i == 0 ? key_section_start() : key_end(i - 1).value_or(UINT64_MAX);
  auto end = key_end(i);
  if (!end || start > *end || *end > page_.size()) return std::nullopt;
  return page_.subspan(start, *end - start);
}

std::optional<PageNumber> BranchAccessor::child_page(uint64_t i) const {
  // i == k is valid here, since k keys separate k + 1 children.
  if (i > k_) return std::nullopt;
  uint64_t at = 24 + 16 * k_ + 8 * i;
  if (at + 8 > page_.size()) return std::nullopt;
  return PageNumber::from_le_bytes(std::span<const uint8_t, 8>(page_.data() + at, 8));
}

std::optional<Checksum> BranchAccessor::child_checksum(uint64_t i) const {
  if (i > k_) return std::nullopt;
  uint64_t at = 8 + 16 * i;
  if (at + 16 > page_.size()) return std::nullopt;
  return load_checksum(page_.data() + at);
}

std::optional<uint64_t> BranchAccessor::total_length() const {
  if (k_ == 0) return std::nullopt;
  return key_end(k_ - 1);
}

}  // namespace vorn::tree_store
