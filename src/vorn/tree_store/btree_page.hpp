// B-tree node page formats: page type byte, checksums over the used prefix, the 32-byte tree root record, and
// the size limits that keep every page offset within 32 bits.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/endian.hpp"
#include "vorn/error.hpp"
#include "vorn/tree_store/btree_header.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"

namespace vorn::tree_store {

using page_store::PageNumber;
using Checksum = page_store::u128;
// A key's or value's fixed encoded width; absent for a variable-width type.
using Width = std::optional<uint64_t>;
using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

// DEFERRED_CHECKSUM (btree_header.hpp): stored for a page written by the running write transaction until the
// commit computes its real checksum.

inline constexpr uint8_t LEAF = 1;
inline constexpr uint8_t BRANCH = 2;
inline constexpr uint64_t MAX_PAIRS_PER_LEAF = 65535;
inline constexpr uint64_t MAX_KEYS_PER_BRANCH = 65535;
inline constexpr uint64_t MAX_OFFSET = 0xFFFFFFFFull;

enum class PageType : uint8_t { Leaf = LEAF, Branch = BRANCH };

// --- little-endian access ------------------------------------------------------------------------------------

inline uint16_t load_u16(const uint8_t* p) { return base::endian::load_le<uint16_t>(p); }
inline uint32_t load_u32(const uint8_t* p) { return base::endian::load_le<uint32_t>(p); }
inline uint64_t load_u64(const uint8_t* p) { return base::endian::load_le<uint64_t>(p); }
inline void store_u16(uint8_t* p, uint16_t v) { base::endian::store_le(p, v); }
inline void store_u32(uint8_t* p, uint32_t v) { base::endian::store_le(p, v); }
inline void store_u64(uint8_t* p, uint64_t v) { base::endian::store_le(p, v); }
inline Checksum load_checksum(const uint8_t* p) { return Checksum(load_u64(p)) | (Checksum(load_u64(p + 8)) << 64); }
// Low 64 bits first.
inline void store_checksum(uint8_t* p, Checksum c) {
  store_u64(p, uint64_t(c));
  store_u64(p + 8, uint64_t(c >> 64));
}

inline std::vector<uint8_t> to_vec(Bytes b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// Saturating arithmetic for sizes computed from page bytes: a damaged count never wraps around.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// --- root record: BtreeHeader, in btree_header.hpp ------------------------------------------------------

// --- page type and checksums ---------------------------------------------------------------------------------

// The error of page_type_from for an empty page or an unknown type byte.
StorageError page_type_error(Bytes page, PageNumber number);

// The node kind named by byte 0; any byte other than 1 or 2 is corruption.
inline std::expected<PageType, StorageError> page_type_from(Bytes page, PageNumber number) {
  if (!page.empty()) {
    if (page[0] == LEAF) return PageType::Leaf;
    if (page[0] == BRANCH) return PageType::Branch;
  }
  return std::unexpected(page_type_error(page, number));
}

// XXH3-128 (seed 0) of the used prefix of a leaf or branch. Only the count and the last end offset are read.
std::expected<Checksum, StorageError> leaf_checksum(Bytes page, PageNumber number, Width fixed_key, Width fixed_value);
std::expected<Checksum, StorageError> branch_checksum(Bytes page, PageNumber number, Width fixed_key);

// The same for any page handle giving memory() and get_page_number() (read-only or writable).
template <class Page>
  requires requires(const Page& p) {
    { p.memory() } -> std::convertible_to<Bytes>;
    { p.get_page_number() } -> std::convertible_to<PageNumber>;
  }
std::expected<PageType, StorageError> page_type_from(const Page& page) {
  return page_type_from(page.memory(), page.get_page_number());
}
template <class Page>
std::expected<Checksum, StorageError> leaf_checksum(const Page& page, Width fixed_key, Width fixed_value)
  requires requires { page.get_page_number(); }
{
  return leaf_checksum(page.memory(), page.get_page_number(), fixed_key, fixed_value);
}
template <class Page>
std::expected<Checksum, StorageError> branch_checksum(const Page& page, Width fixed_key)
  requires requires { page.get_page_number(); }
{
  return branch_checksum(page.memory(), page.get_page_number(), fixed_key);
}

// --- size limits ---------------------------------------------------------------------------------------------

// Needed (used) sizes; saturate at UINT64_MAX instead of wrapping.
uint64_t leaf_needed_size(uint64_t pairs, uint64_t key_bytes, uint64_t value_bytes, Width fixed_key,
                          Width fixed_value);
uint64_t branch_needed_size(uint64_t keys, uint64_t key_bytes, Width fixed_key);

// The largest used length a node page may have: the largest page the store hands out (page size shifted left
// by the maximum order), and never past what a u32 offset can address.
uint64_t max_node_bytes(uint64_t page_size);

// Refuses, with the value-too-large error, a pair that no page could hold: a one-pair leaf of it, or a branch
// holding two separators as long as its key, would pass max_node_bytes. Run before any builder sees the pair.
std::expected<void, StorageError> check_pair_fits(uint64_t key_len, uint64_t value_len, Width fixed_key,
                                                  Width fixed_value, uint64_t page_size);
// The same against a node limit of the caller's (the allocator's, which a small region size lowers).
std::expected<void, StorageError> check_pair_fits_within(uint64_t key_len, uint64_t value_len, Width fixed_key,
                                                         Width fixed_value, uint64_t limit);

// Corruption texts shared by the readers.
StorageError leaf_corrupted(PageNumber number, std::string_view what);
StorageError branch_corrupted(PageNumber number, std::string_view what);

}  // namespace vorn::tree_store
