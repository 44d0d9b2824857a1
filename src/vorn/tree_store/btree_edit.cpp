// In-place leaf and branch editors. Block moves run from the highest region to the lowest (insert) or from the
// lowest to the highest (remove), so nothing is overwritten before it has moved.
#include "vorn/tree_store/btree_edit.hpp"

#include <cstring>

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

namespace {

// The test is on whether a width exists, not on its value, so a fixed width of 0 still counts as
// fixed and costs no offset entry. A variable-width column pays 4 bytes per pair for a u32 end
// offset.
uint64_t entry_bytes(Width w) { return w ? 0 : 4; }

// Source and destination usually overlap, because a long tail shifts by only a few bytes, hence
// memmove. Empty moves return before the bounds check, so callers need no special case when
// nothing follows the edited pair.
void move_bytes(MutBytes page, uint64_t dst, uint64_t src, uint64_t len) {
  if (len == 0 || dst == src) return;
  if (src + len > page.size() || dst + len > page.size()) fatal("in-place edit moves bytes past the page");
  std::memmove(page.data() + dst, page.data() + src, len);
}

// The source must lie outside the page being edited: by the time it is copied, earlier moves have
// already shifted page bytes, and a span into them would read the wrong data.
void copy_in(MutBytes page, uint64_t dst, Bytes src) {
  if (src.empty()) return;
  if (dst + src.size() > page.size()) fatal("in-place edit writes past the page");
  std::memcpy(page.data() + dst, src.data(), src.size());
}

}  // namespace

LeafMutator::LeafMutator(MutBytes page, Width fixed_key, Width fixed_value)
    : page_(page), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  // Four bytes cover the type byte and the u16 pair count at offset 2, which the methods go on to
  // use.
  if (page.size() < 4 || page[0] != LEAF) fatal("leaf editor over a page that is not a leaf");
  // Each is 4 or 0 and serves twice: as the size of one table entry in the offset arithmetic, and
  // as the flag for whether that table exists at all.
  pk_ = entry_bytes(fixed_key);
  pv_ = entry_bytes(fixed_value);
}

// The sum is formed in signed 64 bits so that a decrease below zero shows up as negative instead
// of wrapping to a large offset.
void LeafMutator::add_to_u32(uint64_t at, int64_t delta) {
  int64_t v = int64_t(load_u32(page_.data() + at)) + delta;
  if (v < 0 || uint64_t(v) > MAX_OFFSET) fatal("in-place edit moves an offset outside 32 bits");
  store_u32(page_.data() + at, uint32_t(v));
}

bool LeafMutator::sufficient_insert_inplace_space(Bytes page, PageNumber number, uint64_t position,
                                                  Width fixed_key, Width fixed_value, Bytes key, Bytes value) {
  return sufficient_insert_inplace_space(LeafAccessor(page, fixed_key, fixed_value), number, position, key, value);
}

bool LeafMutator::sufficient_insert_inplace_space(const LeafAccessor& acc, PageNumber number, uint64_t position,
                                                  Bytes key, Bytes value) {
  const Bytes page = acc.page();
  const Width fixed_key = acc.fixed_key_size(), fixed_value = acc.fixed_value_size();
  const uint64_t n = acc.num_pairs();
  if (n >= MAX_PAIRS_PER_LEAF) return false;
  // Inserting before existing pairs moves everything after them, so it is accepted only for order
  // 0; an append (position == n) passes at every order.
  if (position < n && number.page_order != 0) return false;
  if (n == 0) fatal("in-place insert into an empty leaf");
  const uint64_t total = acc.total_length();
  const uint64_t need = key.size() + value.size() + entry_bytes(fixed_key) + entry_bytes(fixed_value);
  // Must come before the subtraction below, which is unsigned and would wrap if the used length
  // exceeded the page.
  if (total > page.size()) return false;
  return need <= page.size() - total && total + need <= MAX_OFFSET;
}

// The page number is ignored, so unlike insert, page order plays no part. Only the change in
// length counts: with 28 bytes used of 40, a 4-byte value may grow to 16 bytes (delta 12) but not
// to 17.
bool LeafMutator::sufficient_replace_inplace_space(Bytes page, PageNumber, uint64_t position, Width fixed_key,
                                                   Width fixed_value, Bytes new_value) {
  LeafAccessor acc(page, fixed_key, fixed_value);
  if (acc.num_pairs() == 0) fatal("in-place replace in an empty leaf");
  const int64_t total = int64_t(acc.total_length());
  int64_t old = 0;
  if (auto r = acc.value_range(position)) old = int64_t(r->second - r->first);
  const int64_t delta = int64_t(new_value.size()) - old;
  if (total + delta > int64_t(MAX_OFFSET)) return false;
  return delta <= int64_t(page.size()) - total;
}

// Pages hold a header, key-end table, value-end table, keys, then values, with offsets counted
// from the page start. Inserting ("z", "1") at 1 after ("m", "v") with variable widths: T = 14, KS
// = 13, VS = 14, D = 8, so the key lands at 21, the value at 23, and the used length becomes 24.
uint64_t LeafMutator::insert(uint64_t i, Bytes key, Bytes value) {
  const auto r = reader();
  const uint64_t n = r.num_pairs();
  if (n < 1 || n >= MAX_PAIRS_PER_LEAF || i > n) fatal("in-place insert outside its preconditions");
  if ((fixed_key_ && key.size() != *fixed_key_) || (fixed_value_ && value.size() != *fixed_value_))
    fatal("in-place insert with a length other than the fixed width");
  const uint64_t K = key.size(), V = value.size(), D = pk_ + pv_;
  const uint64_t T = r.total_length();
  if (T + D + K + V > page_.size() || T + D + K + V > MAX_OFFSET) fatal("in-place insert without room");
  // Taken before the first write, since each later step computes from the old layout. For an
  // append these are the end of the keys and the end of the values.
  const uint64_t KS = *r.key_start(i), VS = *r.value_start(i);

  // 1. Offsets of the existing pairs, at their current places. Each is at most T and grows by at most D + K + V,
  // so none leaves 32 bits (checked above).
  auto shift = [&](uint64_t table, uint64_t before, uint64_t after) {
    uint8_t* p = page_.data() + table;
    for (uint64_t j = 0; j < n; ++j, p += 4) store_u32(p, uint32_t(load_u32(p) + (j < i ? before : after)));
  };
  // Keys before i are pushed only by the two new table entries; keys from i on also by the new
  // key.
  if (pk_) shift(4, D, D + K);
  // All keys precede all values, so even values before i move by K as well as D.
  if (pv_) shift(4 + pk_ * n, D + K, D + K + V);
  // 2. Count.
  store_u16(page_.data() + 2, uint16_t(n + 1));
  // 3-4. Values i.. move right; the new value goes before them.
  move_bytes(page_, VS + D + K + V, VS, T - VS);
  copy_in(page_, VS + D + K, value);
  // 5-6. Keys i.. and values ..i move right; the new key goes before them.
  move_bytes(page_, KS + D + K, KS, VS - KS);
  copy_in(page_, KS + D, key);
  // 7-8. Value-end entries i.. and keys ..i move right by one entry of each table.
  const uint64_t a = 4 + pk_ * n + pv_ * i;
  // Covers the value-end entries from i on and the keys before i, which are adjacent, in one move.
  // The space up to a + D + (KS - a) was vacated by the key move above.
  move_bytes(page_, a + D, a, KS - a);
  if (pv_) store_u32(page_.data() + 4 + pk_ * (n + 1) + 4 * i, uint32_t(VS + D + K + V));
  // 9-10. Key-end entries i.. and value-end entries ..i move right by one key entry.
  const uint64_t b = 4 + pk_ * i;
  // The destination ends at a + pk_, exactly where the new value-end entry was just stored, so
  // that entry survives.
  move_bytes(page_, b + pk_, b, a - b);
  if (pk_) store_u32(page_.data() + 4 + 4 * i, uint32_t(KS + D + K));
  return VS + D + K;
}

// Keys and key offsets stay put; only value ends from i on and the bytes after value i change.
// When the value shrinks, the old bytes past the new used length are left as they were.
void LeafMutator::replace(uint64_t i, Bytes value) {
  const auto r = reader();
  const uint64_t n = r.num_pairs();
  if (n < 1 || i >= n) fatal("in-place replace outside its preconditions");
  if (fixed_value_ && value.size() != *fixed_value_) fatal("in-place replace with a length other than the width");
  const auto [vs, ve] = *r.value_range(i);
  const uint64_t T = r.total_length();
  const int64_t delta = int64_t(value.size()) - int64_t(ve - vs);
  if (int64_t(T) + delta > int64_t(page_.size()) || int64_t(T) + delta > int64_t(MAX_OFFSET))
    fatal("in-place replace without room");
  if (pv_)
    for (uint64_t j = i; j < n; ++j) add_to_u32(4 + pk_ * n + 4 * j, delta);
  // The tail has to move before the copy, or a longer value would overwrite the start of the next
  // one.
  move_bytes(page_, uint64_t(int64_t(ve) + delta), ve, T - ve);
  copy_in(page_, vs, value);
}

void LeafMutator::remove(uint64_t i) {
  const auto r = reader();
  const uint64_t n = r.num_pairs();
  // At least two pairs are required so that the leaf never becomes empty.
  if (n < 2 || i >= n) fatal("in-place remove outside its preconditions");
  // Ranges are read from the offset tables, so they must be fetched before the loop below rewrites
  // those tables.
  const auto e = *r.entry_ranges(i);
  const uint64_t KS = e.key_start, KE = e.key_end, VS = e.value_start, VE = e.value_end;
  const uint64_t Kl = KE - KS, Vl = VE - VS, D = pk_ + pv_;
  const uint64_t T = r.total_length();

  for (uint64_t j = 0; j < n; ++j) {
    if (j == i) continue;
    if (pk_) add_to_u32(4 + 4 * j, -int64_t(j < i ? D : D + Kl));
    if (pv_) add_to_u32(4 + pk_ * n + 4 * j, -int64_t(j < i ? D + Kl : D + Kl + Vl));
  }
  store_u16(page_.data() + 2, uint16_t(n - 1));
  // Compaction starts at the first dropped byte. The four kept ranges ascend and dst stays at or
  // below each source, so no range is overwritten before it is read.
  uint64_t dst = 4 + pk_ * i;
  auto keep = [&](uint64_t from, uint64_t to) {
    move_bytes(page_, dst, from, to - from);
    dst += to - from;
  };
  keep(4 + pk_ * (i + 1), 4 + pk_ * n + pv_ * i);
  keep(4 + pk_ * n + pv_ * (i + 1), KS);
  keep(KE, VS);
  keep(VE, T);
}

// Does in one pass what repeated remove calls would do, so the bytes behind the first gap move
// once. Removing {0, 2} from four pairs with 1-byte keys and 2-byte values, both variable: pair
// 1's key end falls by 2 * 8 + 1 = 17, its value end by 16 + 2 + 2 = 20.
void LeafMutator::remove_indices(std::span<const uint64_t> positions) {
  const auto r = reader();
  const uint64_t n = r.num_pairs();
  const uint64_t count = positions.size();
  if (count == 0 || count >= n || positions.back() >= n) fatal("in-place removal list outside its preconditions");
  for (size_t p = 1; p < count; ++p)
    if (positions[p] <= positions[p - 1]) fatal("in-place removal list not strictly ascending");
  const uint64_t D = pk_ + pv_;
  const uint64_t T = r.total_length();

  std::vector<EntryRanges> removed;
  removed.reserve(count);
  // Needed in full before any offset is rewritten, because every value end drops by all removed
  // key bytes, including those of later pairs.
  uint64_t removed_key_bytes = 0;
  for (uint64_t p : positions) {
    removed.push_back(*r.entry_ranges(p));
    removed_key_bytes += removed.back().key_end - removed.back().key_start;
  }
  // Offsets of the pairs that stay.
  uint64_t kb = 0, vb = 0;
  // Walks the ascending list alongside j; kb and vb hold the key and value bytes removed before
  // pair j.
  size_t cursor = 0;
  for (uint64_t j = 0; j < n; ++j) {
    if (cursor < count && positions[cursor] == j) {
      kb += removed[cursor].key_end - removed[cursor].key_start;
      vb += removed[cursor].value_end - removed[cursor].value_start;
      ++cursor;
      continue;
    }
    if (pk_) add_to_u32(4 + 4 * j, -int64_t(count * D + kb));
    if (pv_) add_to_u32(4 + pk_ * n + 4 * j, -int64_t(count * D + removed_key_bytes + vb));
  }
  // Dropped ranges in ascending page order: key-end entries, value-end entries, keys, values.
  std::vector<std::pair<uint64_t, uint64_t>> dropped;
  dropped.reserve(4 * count);
  if (pk_)
    for (uint64_t p : positions) dropped.push_back({4 + 4 * p, 4 + 4 * p + 4});
  if (pv_)
    for (uint64_t p : positions) dropped.push_back({4 + pk_ * n + 4 * p, 4 + pk_ * n + 4 * p + 4});
  for (auto& e : removed) dropped.push_back({e.key_start, e.key_end});
  for (auto& e : removed) dropped.push_back({e.value_start, e.value_end});

  // Never empty, since each position adds a key range and a value range even when both tables are
  // absent. Each gap between dropped ranges slides down to dst.
  uint64_t dst = dropped.front().first;
  uint64_t from = dropped.front().second;
  for (size_t d = 1; d < dropped.size(); ++d) {
    move_bytes(page_, dst, from, dropped[d].first - from);
    dst += dropped[d].first - from;
    from = dropped[d].second;
  }
  move_bytes(page_, dst, from, T - from);
  store_u16(page_.data() + 2, uint16_t(n - count));
}

void LeafPageMut::replace_value(uint64_t i, Bytes value) {
  LeafMutator(page_.memory_mut(), fixed_key_, fixed_value_).replace(i, value);
}

BranchMutator::BranchMutator(MutBytes page) : page_(page) {
  if (page.size() < 4 || page[0] != BRANCH) fatal("branch editor over a page that is not a branch");
}

void BranchMutator::write_child_page(uint64_t i, PageNumber page, Checksum checksum) {
  const uint64_t k = load_u16(page_.data() + 2);
  // Page numbers follow the checksums, so a bound on the page-number slot covers the checksum slot
  // too.
  if (i > k || 24 + 16 * k + 8 * (i + 1) > page_.size()) fatal("write_child_page past the last child");
  // With k keys there are k + 1 children: 16-byte checksums from 8, then 8-byte page numbers from
  // 24 + 16k. For k = 2, child 2 has its checksum at 40 and its page number at 72.
  store_checksum(page_.data() + 8 + 16 * i, checksum);
  store_u64(page_.data() + 24 + 16 * k + 8 * i, page.to_u64());
}

// Bytes are appended to data_ whichever side the leaf is on; only the order of the records
// reflects the side. Records keep offsets rather than pointers because data_ may reallocate.
void OwnedEntryBuffer::extend_from_leaf(const LeafAccessor& leaf, std::span<const uint64_t> skip, bool at_back) {
  const uint64_t n = leaf.num_pairs();
  data_.reserve(data_.size() + leaf.length_of_pairs(0, n));
  std::vector<Record> added;
  added.reserve(n >= skip.size() ? n - skip.size() : 0);
  size_t cursor = 0;
  for (uint64_t j = 0; j < n; ++j) {
    if (cursor < skip.size() && skip[cursor] == j) {
      ++cursor;
      continue;
    }
    auto e = leaf.entry(j);
    if (!e) fatal("copying a pair of a leaf that failed its structural check");
    Record rec;
    rec.key_start = data_.size();
    data_.insert(data_.end(), e->key.begin(), e->key.end());
    rec.key_end = rec.value_start = data_.size();
    data_.insert(data_.end(), e->value.begin(), e->value.end());
    rec.value_end = data_.size();
    added.push_back(rec);
  }
  if (at_back) {
    entries_.insert(entries_.end(), added.begin(), added.end());
  } else {
    // Each push_front reverses the order, so walking backwards restores the leaf's own order.
    for (auto it = added.rbegin(); it != added.rend(); ++it) entries_.push_front(*it);
  }
}

// The spans point into data_, so a later extend_from_leaf can invalidate them. An index past the
// end throws from at().
std::pair<Bytes, Bytes> OwnedEntryBuffer::entry(size_t i) const {
  const Record& r = entries_.at(i);
  Bytes all(data_);
  return {all.subspan(r.key_start, r.key_end - r.key_start), all.subspan(r.value_start, r.value_end - r.value_start)};
}

// Positions must be distinct, as a repeated one would be subtracted twice. The byte count leaves
// out the header and offset entries.
std::pair<uint64_t, uint64_t> retained_after_removals(const LeafAccessor& leaf, std::span<const uint64_t> positions) {
  const uint64_t n = leaf.num_pairs();
  uint64_t bytes = leaf.length_of_pairs(0, n);
  for (uint64_t p : positions) bytes -= leaf.length_of_pairs(p, p + 1);
  return {n - positions.size(), bytes};
}

bool is_single_large_value(const LeafAccessor& leaf, uint64_t threshold) {
  // The used length includes the header and offset entries, not just the value.
  return leaf.num_pairs() == 1 && leaf.total_length() >= threshold;
}

}  // namespace vorn::tree_store
