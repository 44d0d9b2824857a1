// Bitmaps of the allocators: one level of 64-bit words, and a tree of levels that finds the lowest clear bit in a
// few word scans. A set bit means unavailable, a clear bit free.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vorn/error.hpp"

namespace vorn::tree_store::page_store {

// Bit i is bit (i mod 64) of word i / 64; bits at or beyond `len` stay set.
struct U64GroupedBitmap {
  uint32_t len = 0;
  std::vector<uint64_t> data;

  static U64GroupedBitmap new_full(uint32_t len);
  static size_t words_for(uint64_t bits) { return static_cast<size_t>((bits + 63) / 64); }
  bool get(uint32_t i) const { return (data[i / 64] >> (i % 64)) & 1; }
  void set(uint32_t i) { data[i / 64] |= uint64_t{1} << (i % 64); }
  void clear(uint32_t i) { data[i / 64] &= ~(uint64_t{1} << (i % 64)); }
  // Serialised: u32 len, then ceil(len / 64) u64 words, little-endian.
  void append_to(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> to_vec() const;
};

class BtreeBitmap {
 public:
  // `elements` positions, all set, with the height that `capacity` elements need.
  static BtreeBitmap new_padded(uint32_t elements, uint32_t capacity);

  uint32_t len() const { return heights_.back().len; }
  bool get(uint32_t i) const;
  void set(uint32_t i);
  void clear(uint32_t i);
  std::optional<uint32_t> find_first_unset() const;
  // Propagates a leaf change at position i upward.
  void update_to_root(uint32_t i, bool full);
  // Positions added by growth take the fill value. A length past what the height can hold adds levels on top.
  void resize(uint32_t new_len, bool fill);

  uint32_t get_height() const { return static_cast<uint32_t>(heights_.size()); }
  const U64GroupedBitmap& get_level(uint32_t i) const;

  std::vector<uint8_t> to_vec() const;
  // Refuses malformed bytes and trees whose levels disagree, with a Corrupted error.
  static std::expected<BtreeBitmap, StorageError> from_bytes(std::span<const uint8_t> bytes);
  // Whether every level agrees with the one below it and every padding bit is set.
  bool is_consistent() const;

  friend bool operator==(const BtreeBitmap&, const BtreeBitmap&);

 private:
  std::vector<U64GroupedBitmap> heights_;  // root first, leaf last
};

bool operator==(const U64GroupedBitmap& a, const U64GroupedBitmap& b);

// The one text of every refused allocator, bitmap or tracker serialisation.
inline constexpr std::string_view MALFORMED_ALLOCATOR_STATE = "Malformed allocator state";
StorageError malformed_allocator_state();

// Little-endian helpers over checked spans.
uint32_t read_u32_le(std::span<const uint8_t> bytes, size_t at);
void append_u32_le(std::vector<uint8_t>& out, uint32_t v);

}  // namespace vorn::tree_store::page_store
