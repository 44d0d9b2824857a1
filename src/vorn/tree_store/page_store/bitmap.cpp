// Grouped bitmaps and the bitmap tree.
#include "vorn/tree_store/page_store/bitmap.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "base/endian.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store::page_store {

namespace {
// A word equal to this has no free position. Comparing whole words with it is how fullness is
// passed from one level to the next.
constexpr uint64_t ALL_ONES = ~uint64_t{0};
// No u32 element count needs more: 2^32 -> 2^26 -> 2^20 -> 2^14 -> 2^8 -> 4 -> 1.
constexpr uint32_t MAX_LEVELS = 8;

// One parent bit stands for one 64-bit word below, rounded up: 64 gives 1, 65 gives 2, 0 gives 0.
// The sum is made in 64 bits because adding 63 to a length near 2^32 would wrap.
uint32_t parent_bits(uint32_t bits) { return static_cast<uint32_t>((uint64_t{bits} + 63) / 64); }

uint64_t read_u64_le(std::span<const uint8_t> bytes, size_t at) {
  return base::endian::load_le<uint64_t>(bytes.subspan(at, 8).data());
}
void append_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  const auto b = base::endian::to_le(v);
  out.insert(out.end(), b.begin(), b.end());
}
}  // namespace

StorageError malformed_allocator_state() { return StorageError::corrupted(std::string(MALFORMED_ALLOCATOR_STATE)); }

uint32_t read_u32_le(std::span<const uint8_t> bytes, size_t at) {
  return base::endian::load_le<uint32_t>(bytes.subspan(at, 4).data());
}

void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  const auto b = base::endian::to_le(v);
  out.insert(out.end(), b.begin(), b.end());
}

// --- U64GroupedBitmap ---------------------------------------------------------------------------------------

U64GroupedBitmap U64GroupedBitmap::new_full(uint32_t len) {
  return U64GroupedBitmap{len, std::vector<uint64_t>(words_for(len), ALL_ONES)};
}

void U64GroupedBitmap::append_to(std::vector<uint8_t>& out) const {
  append_u32_le(out, len);
  // Writes the words that len needs, not whatever data holds: a length of 70 gives 4 + 2 * 8 = 20
  // bytes.
  for (size_t w = 0; w < words_for(len); ++w) append_u64_le(out, data[w]);
}

std::vector<uint8_t> U64GroupedBitmap::to_vec() const {
  std::vector<uint8_t> out;
  append_to(out);
  return out;
}

bool operator==(const U64GroupedBitmap& a, const U64GroupedBitmap& b) {
  if (a.len != b.len) return false;
  for (size_t w = 0; w < U64GroupedBitmap::words_for(a.len); ++w)
    if (a.data[w] != b.data[w]) return false;
  return true;
}

// --- BtreeBitmap --------------------------------------------------------------------------------------------

BtreeBitmap BtreeBitmap::new_padded(uint32_t elements, uint32_t capacity) {
  // Builds leaf first, then reverses to root first. With 100 elements and capacity 10000 the
  // levels are 2 and 100 bits, but 10000 -> 157 -> 3 needs three levels, so a root of 1 bit goes
  // on top. The added levels can start full because everything below them is full.
  BtreeBitmap out;
  uint32_t bits = elements;
  for (;;) {
    out.heights_.push_back(U64GroupedBitmap::new_full(bits));
    if (bits <= 64) break;
    bits = parent_bits(bits);
  }
  std::reverse(out.heights_.begin(), out.heights_.end());
  uint32_t needed = 1;
  for (uint64_t c = capacity; c > 64; c = (c + 63) / 64) ++needed;
  while (out.heights_.size() < needed) {
    const uint32_t root_bits = out.heights_.front().len;
    out.heights_.insert(out.heights_.begin(), U64GroupedBitmap::new_full(parent_bits(root_bits)));
  }
  return out;
}

const U64GroupedBitmap& BtreeBitmap::get_level(uint32_t i) const {
  if (i >= heights_.size()) fatal("bitmap level out of range");
  return heights_[i];
}

bool BtreeBitmap::get(uint32_t i) const {
  if (i >= len()) fatal("bitmap index out of range");
  return heights_.back().get(i);
}

void BtreeBitmap::set(uint32_t i) {
  // The word-level set does no range check, so an index past the end must be stopped here before
  // it touches padding bits or memory outside the vector.
  if (i >= len()) fatal("bitmap index out of range");
  U64GroupedBitmap& leaf = heights_.back();
  leaf.set(i);
  update_to_root(i, leaf.data[i / 64] == ALL_ONES);
}

void BtreeBitmap::clear(uint32_t i) {
  if (i >= len()) fatal(std::to_string(i) + " must be less than " + std::to_string(len()));
  heights_.back().clear(i);
  // A word with a cleared bit cannot be full, so false is passed without looking at the word.
  update_to_root(i, false);
}

void BtreeBitmap::update_to_root(uint32_t i, bool full) {
  // Starts at the level above the leaf and does nothing for a one-level tree. Each step divides i
  // by 64 to find the bit that stands for the word just changed. Once a word is not full, the bits
  // above it are cleared up to the root.
  for (size_t level = heights_.size() - 1; level-- > 0;) {
    i /= 64;
    U64GroupedBitmap& h = heights_[level];
    if (full) {
      h.set(i);
      full = h.data[i / 64] == ALL_ONES;
    } else {
      h.clear(i);
    }
  }
}

std::optional<uint32_t> BtreeBitmap::find_first_unset() const {
  const U64GroupedBitmap& root = heights_.front();
  // Looking at one word is enough because the root holds at most 64 bits, a rule that
  // is_consistent checks and resize restores.
  if (root.len == 0 || root.data[0] == ALL_ONES) return std::nullopt;
  uint64_t pos = static_cast<uint64_t>(std::countr_one(root.data[0]));
  for (size_t level = 1; level < heights_.size(); ++level) {
    const U64GroupedBitmap& h = heights_[level];
    if (pos >= h.data.size() || h.data[pos] == ALL_ONES) fatal("bitmap tree is inconsistent");
    // The position found on one level is the word index on the next. If the root yields 1 and word
    // 1 below has its lowest clear bit at 3, the result is 1 * 64 + 3 = 67.
    pos = pos * 64 + static_cast<uint64_t>(std::countr_one(h.data[pos]));
  }
  if (pos >= len()) fatal("bitmap tree is inconsistent");
  return static_cast<uint32_t>(pos);
}

void BtreeBitmap::resize(uint32_t new_len, bool fill) {
  uint32_t n = new_len;
  // Goes from leaf to root, with n turning into the parent's length at each step, so every level
  // is sized from the one below it.
  for (size_t level = heights_.size(); level-- > 0;) {
    U64GroupedBitmap& h = heights_[level];
    const uint32_t old = h.len;
    h.data.resize(U64GroupedBitmap::words_for(n), fill ? ALL_ONES : 0);
    h.len = n;
    if (n > old) {
      // The first new positions can lie in the old last word, where they were set as padding and
      // the vector resize does not touch them. Growing from 70 to 80 with fill false has to clear
      // bits 70 to 79 here.
      for (uint32_t i = old; i < n; ++i) fill ? h.set(i) : h.clear(i);
    } else if (n % 64 != 0 && !h.data.empty()) {
      // Bits past the new end stay set.
      h.data.back() |= ALL_ONES << (n % 64);
    }
    if (level > 0) n = parent_bits(n);
  }
  // A tree decoded from a file may be shorter than its capacity needs: grow it rather than overflow the root.
  while (heights_.front().len > 64) {
    const U64GroupedBitmap& below = heights_.front();
    U64GroupedBitmap root = U64GroupedBitmap::new_full(parent_bits(below.len));
    // Each bit of the new root covers one word of the old one, and starts set, so just the words
    // with free positions need clearing.
    for (uint32_t w = 0; w < root.len; ++w)
      if (below.data[w] != ALL_ONES) root.clear(w);
    heights_.insert(heights_.begin(), std::move(root));
  }
  // Rebuild the parent bits of the words whose contents changed at the boundary.
  for (size_t level = heights_.size() - 1; level > 0; --level) {
    const U64GroupedBitmap& below = heights_[level];
    U64GroupedBitmap& h = heights_[level - 1];
    // Recomputes each parent bit from its word below. Working upward from the leaf matters, since
    // a level must be final before its parent reads it.
    for (uint32_t w = 0; w < h.len; ++w) (below.data[w] == ALL_ONES) ? h.set(w) : h.clear(w);
  }
}

std::vector<uint8_t> BtreeBitmap::to_vec() const {
  const uint32_t n = static_cast<uint32_t>(heights_.size());
  std::vector<uint8_t> out;
  append_u32_le(out, n);
  // The table stores where each level ends, counted from the start of the output. Levels of 2 and
  // 100 bits give a table end of 12, then ends 24 and 44. Ends are u32, so the size is checked
  // before the cast.
  uint64_t end = 4 + uint64_t{4} * n;
  for (const auto& h : heights_) {
    end += 4 + 8 * U64GroupedBitmap::words_for(h.len);
    if (end > UINT32_MAX) fatal("bitmap serialisation too large");
    append_u32_le(out, static_cast<uint32_t>(end));
  }
  for (const auto& h : heights_) h.append_to(out);
  return out;
}

std::expected<BtreeBitmap, StorageError> BtreeBitmap::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(malformed_allocator_state());
  const uint32_t n = read_u32_le(bytes, 0);
  // Zero levels would leave no root or leaf for the other methods to use.
  if (n == 0 || n > MAX_LEVELS) return std::unexpected(malformed_allocator_state());
  const uint64_t table_end = 4 + uint64_t{4} * n;
  if (table_end > bytes.size()) return std::unexpected(malformed_allocator_state());
  BtreeBitmap out;
  uint64_t start = table_end;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t end = read_u32_le(bytes, 4 + size_t{4} * i);
    // Ends may not run backwards or past the input, which has to hold before the level's length
    // and words are read.
    if (end < start || end > bytes.size()) return std::unexpected(malformed_allocator_state());
    const uint64_t size = end - start;
    if (size < 4 || (size - 4) % 8 != 0) return std::unexpected(malformed_allocator_state());
    U64GroupedBitmap level;
    level.len = read_u32_le(bytes, start);
    const uint64_t words = (size - 4) / 8;
    const size_t needed = U64GroupedBitmap::words_for(level.len);
    // Checked before the resize, so a huge claimed length cannot allocate more words than the
    // input really contains.
    if (words < needed) return std::unexpected(malformed_allocator_state());
    // Words past the length carry nothing; they are not kept.
    level.data.resize(needed);
    for (size_t w = 0; w < needed; ++w) level.data[w] = read_u64_le(bytes, start + 4 + 8 * w);
    out.heights_.push_back(std::move(level));
    start = end;
  }
  if (!out.is_consistent()) return std::unexpected(malformed_allocator_state());
  return out;
}

bool BtreeBitmap::is_consistent() const {
  if (heights_.empty() || heights_.front().len > 64) return false;
  for (size_t level = 0; level < heights_.size(); ++level) {
    const U64GroupedBitmap& h = heights_[level];
    if (h.data.size() != U64GroupedBitmap::words_for(h.len)) return false;
    // For a length of 70 the shift by 58 leaves the low 6 bits set; joined with the last word they
    // must give all ones, so every bit from 6 up has to be set in it.
    if (h.len % 64 != 0 && (h.data.back() | (ALL_ONES >> (64 - h.len % 64))) != ALL_ONES) return false;
    if (level + 1 < heights_.size()) {
      const U64GroupedBitmap& below = heights_[level + 1];
      if (h.len != parent_bits(below.len)) return false;
      for (uint32_t w = 0; w < h.len; ++w)
        if (h.get(w) != (below.data[w] == ALL_ONES)) return false;
    }
  }
  return true;
}

bool operator==(const BtreeBitmap& a, const BtreeBitmap& b) { return a.heights_ == b.heights_; }

}  // namespace vorn::tree_store::page_store
