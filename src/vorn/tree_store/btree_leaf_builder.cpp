// Leaf builders: one image per page, allocated at exactly its needed size, keys then values.
#include "vorn/tree_store/btree_leaf_builder.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::tree_store {

// Builds leaf pages from borrowed key and value bytes. RawLeafBuilder writes the header, then
// advances one cursor through the keys and another through the values, and its destructor insists
// that the promised pairs and key bytes were written. LeafBuilder gathers pairs with running byte
// totals, then writes them to a new page, over an existing page, or as two pages cut at
// split_point. The totals must match the pushed pairs exactly, because they decide where the
// values start.
RawLeafBuilder::RawLeafBuilder(MutBytes page, uint64_t num_pairs, Width fixed_key, Width fixed_value,
                               uint64_t provisioned_key_bytes)
    : page_(page),
      fixed_key_(fixed_key),
      fixed_value_(fixed_value),
      num_pairs_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes) {
  if (num_pairs > MAX_PAIRS_PER_LEAF) fatal("leaf image of more than 65535 pairs");
  header_end_ = 4 + (fixed_key ? 0 : 4 * num_pairs) + (fixed_value ? 0 : 4 * num_pairs);
  // The header is compared first so that the subtraction cannot wrap below zero.
  if (page.size() < header_end_ || page.size() - header_end_ < provisioned_key_bytes)
    fatal("leaf image larger than its page");
  page_[0] = LEAF;
  store_u16(page_.data() + 2, static_cast<uint16_t>(num_pairs));
  key_cursor_ = header_end_;
  // Values start after the whole reserved key section, so each append can write its key and value
  // without moving earlier bytes.
  value_cursor_ = header_end_ + provisioned_key_bytes;
}

RawLeafBuilder::~RawLeafBuilder() {
  if (pairs_written_ != num_pairs_) fatal("leaf image dropped before all its pairs were written");
  // Readers take the start of the values from the end of the last key, so a gap after the keys
  // would shift the first value.
  if (key_cursor_ != header_end_ + provisioned_key_bytes_) fatal("leaf image keys do not fill their section");
}

void RawLeafBuilder::append(Bytes key, Bytes value) {
  if (pairs_written_ >= num_pairs_) fatal("more pairs appended than the leaf image holds");
  if (fixed_key_ && key.size() != *fixed_key_) fatal("key length differs from the fixed key width");
  if (fixed_value_ && value.size() != *fixed_value_) fatal("value length differs from the fixed value width");
  const uint64_t w = pairs_written_;
  const uint64_t key_end = key_cursor_ + key.size();
  // A longer key would run into the value section, where earlier values may already lie.
  if (key_end - header_end_ > provisioned_key_bytes_) fatal("keys exceed their provisioned bytes");
  const uint64_t value_end = value_cursor_ + value.size();
  if (value_end > page_.size() || value_end > MAX_OFFSET) fatal("leaf image runs past its page");
  if (!fixed_key_) store_u32(page_.data() + 4 + 4 * w, static_cast<uint32_t>(key_end));
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!key.empty()) std::memcpy(page_.data() + key_cursor_, key.data(), key.size());
  if (!fixed_value_) {
    // The value table follows the key table, which takes num_pairs_ entries, or none when keys
    // have a fixed width.
    uint64_t at = 4 + 4 * ((fixed_key_ ? 0 : num_pairs_) + w);
    store_u32(page_.data() + at, static_cast<uint32_t>(value_end));
  }
  if (!value.empty()) std::memcpy(page_.data() + value_cursor_, value.data(), value.size());
  key_cursor_ = key_end;
  value_cursor_ = value_end;
  pairs_written_ = w + 1;
}

bool leaf_split_required(uint64_t num_pairs, uint64_t bytes, Width fixed_key, Width fixed_value,
                         uint64_t page_size) {
  // A single pair cannot be divided, so an oversized one is left to write_page, which compares it
  // with max_node_bytes.
  if (num_pairs < 2) return false;
  // The header stores the count in 16 bits, so too many pairs force a split even when their bytes
  // would fit.
  if (num_pairs > MAX_PAIRS_PER_LEAF) return true;
  return leaf_needed_size(num_pairs, bytes, 0, fixed_key, fixed_value) > page_size;
}

LeafBuilder::LeafBuilder(BtreePageAllocator& allocator, PageTracker& tracker, size_t capacity, Width fixed_key,
                         Width fixed_value)
    : allocator_(allocator), tracker_(tracker), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  pairs_.reserve(capacity);
}

void LeafBuilder::push(Bytes key, Bytes value) {
  pairs_.push_back({key, value});
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

void LeafBuilder::push_all_except(const LeafAccessor& accessor, std::optional<uint64_t> except) {
  if (except) {
    uint64_t one[1] = {*except};
    push_all_except_indexes(accessor, one);
  } else {
    push_all_except_indexes(accessor, {});
  }
}

void LeafBuilder::push_all_except_indexes(const LeafAccessor& accessor, std::span<const uint64_t> indexes) {
  size_t cursor = 0;
  for (uint64_t i = 0; i < accessor.num_pairs(); ++i) {
    // One forward pass matches the ascending indexes: {1, 3} over 5 pairs pushes 0, 2 and 4. An
    // index out of order would be passed by and its pair copied.
    if (cursor < indexes.size() && indexes[cursor] == i) {
      ++cursor;
      continue;
    }
    auto e = accessor.entry(i);
    if (!e) fatal("copying a pair of a leaf that failed its structural check");
    push(e->key, e->value);
  }
}

bool LeafBuilder::should_split() const {
  return leaf_split_required(pairs_.size(), total_key_bytes_ + total_value_bytes_, fixed_key_, fixed_value_,
                             allocator_.get_page_size());
}

// Writes pairs [from, to). key_bytes must be the exact key total of that range, or the image
// builder stops with a fatal error.
std::expected<PageMut, StorageError> LeafBuilder::write_page(size_t from, size_t to, uint64_t key_bytes) {
  uint64_t value_bytes = 0;
  for (size_t i = from; i < to; ++i) value_bytes += pairs_[i].value.size();
  const uint64_t n = to - from;
  const uint64_t needed = leaf_needed_size(n, key_bytes, value_bytes, fixed_key_, fixed_value_);
  if (needed > allocator_.max_node_bytes())
    return std::unexpected(StorageError::value_too_large(key_bytes + value_bytes, allocator_.max_node_bytes()));
  auto page = allocator_.allocate(needed, tracker_);
  if (!page) return std::unexpected(page.error());
  {
    // The inner scope runs the builder's completeness checks before the page is handed on.
    RawLeafBuilder raw(page->memory_mut(), n, fixed_key_, fixed_value_, key_bytes);
    for (size_t i = from; i < to; ++i) raw.append(pairs_[i].key, pairs_[i].value);
  }
  return std::move(*page);
}

std::expected<PageMut, StorageError> LeafBuilder::build() && {
  if (pairs_.size() > MAX_PAIRS_PER_LEAF) fatal("leaf build of more than 65535 pairs");
  auto page = write_page(0, pairs_.size(), total_key_bytes_);
  pairs_.clear();
  return page;
}

bool LeafBuilder::write_over(PageMut& page) && {
  if (pairs_.size() > MAX_PAIRS_PER_LEAF) fatal("leaf build of more than 65535 pairs");
  const uint64_t needed =
      leaf_needed_size(pairs_.size(), total_key_bytes_, total_value_bytes_, fixed_key_, fixed_value_);
  // Refusing here, before memory_mut is taken, leaves both the page and the collected pairs as
  // they were.
  if (needed > page.memory().size()) return false;
  MutBytes target = page.memory_mut();
  // The pairs may point into the target: the image is staged first.
  thread_local std::vector<uint8_t> staged;
  // The buffer is reused between calls on a thread; zeroing it clears old bytes, including header
  // byte 1, which the image builder does not write.
  staged.assign(needed, 0);
  {
    RawLeafBuilder raw(MutBytes(staged), pairs_.size(), fixed_key_, fixed_value_, total_key_bytes_);
    for (const Pair& p : pairs_) raw.append(p.key, p.value);
  }
  pairs_.clear();
  std::memcpy(target.data(), staged.data(), needed);
  // Clears what is left of the old, possibly longer image after the new one.
  std::memset(target.data() + needed, 0, target.size() - needed);
  return true;
}

std::expected<LeafBuilder::Cut, StorageError> LeafBuilder::split_point() const {
  const size_t n = pairs_.size();
  if (n < 2 || n > 2 * MAX_PAIRS_PER_LEAF) fatal("leaf split of fewer than 2 or more than 131070 pairs");
  const uint64_t total = total_key_bytes_ + total_value_bytes_;
  const uint64_t half = total / 2;
  uint64_t sum = 0, kb = 0, vb = 0;
  // The loop stops before the last pair so the right page gets at least one. If half is never
  // reached, as with sizes 10 and 90, the cut stays at n - 1 and the sums already match it.
  size_t d = n - 1;
  for (size_t i = 0; i < n - 1; ++i) {
    sum += pairs_[i].key.size() + pairs_[i].value.size();
    kb += pairs_[i].key.size();
    vb += pairs_[i].value.size();
    // The pair that reaches half goes left: sizes 10, 10, 50, 10 give half 40 and a cut after 3
    // pairs.
    if (sum >= half) {
      d = i + 1;
      break;
    }
  }
  size_t clamped = std::min<size_t>(d, MAX_PAIRS_PER_LEAF);
  // Keeps the right page within the count limit too: 100000 pairs allow cuts from 34465 to 65535.
  if (n > MAX_PAIRS_PER_LEAF) clamped = std::max<size_t>(clamped, n - MAX_PAIRS_PER_LEAF);
  if (clamped != d) {
    d = clamped;
    // The running sums belong to the old cut, and build_split passes key_bytes to write_page, so
    // they are added up again.
    kb = vb = 0;
    for (size_t i = 0; i < d; ++i) {
      kb += pairs_[i].key.size();
      vb += pairs_[i].value.size();
    }
  }
  return Cut{d, kb, vb};
}

}  // namespace vorn::tree_store
