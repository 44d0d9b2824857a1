// Branch builders: child tables at fixed positions, keys after them, each page at exactly its needed size.
#include "vorn/tree_store/btree_branch_builder.hpp"

#include <cstring>

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

// Writes branch pages and edits them in place. BranchBuilder gathers children and keys in memory,
// keeping a running total of key bytes; should_split tells the caller whether to use build or one
// of the splits, and these all go through write_page, which allocates a page and fills it with
// RawBranchBuilder. grow_branch_image and shrink_branch_image skip the gathering and shift the
// tables of an existing image by one key. Broken preconditions end in fatal, while size and
// allocation failures come back as errors.
RawBranchBuilder::RawBranchBuilder(MutBytes page, Width fixed_key, uint64_t num_keys, ChildRef first_child)
    : page_(page), fixed_key_(fixed_key), num_keys_(num_keys) {
  if (num_keys < 1 || num_keys > MAX_KEYS_PER_BRANCH) fatal("branch image needs 1 to 65535 keys");
  // Key bytes start after the tables, whose size depends on the final key count; that is why the
  // count must be known up front. The size check that follows also covers the table writes in
  // write_nth_key.
  key_cursor_ = 32 + (fixed_key ? 24 : 28) * num_keys;
  if (page.size() < key_cursor_) fatal("branch image larger than its page");
  page_[0] = BRANCH;
  store_u16(page_.data() + 2, static_cast<uint16_t>(num_keys));
  store_checksum(page_.data() + 8, first_child.checksum);
  store_u64(page_.data() + 24 + 16 * num_keys, first_child.page.to_u64());
}

RawBranchBuilder::~RawBranchBuilder() {
  // The count in the header is stored at creation, so an image abandoned early would claim keys
  // that were never written.
  if (keys_written_ != num_keys_) fatal("branch image dropped before all its keys were written");
}

void RawBranchBuilder::write_nth_key(Bytes key, ChildRef child, uint64_t n) {
  // Keys must arrive in order because each one is placed at key_cursor_, where the previous key
  // ended.
  if (n >= num_keys_ || n != keys_written_) fatal("branch keys written out of order");
  keys_written_ = n + 1;
  store_checksum(page_.data() + 8 + 16 * (n + 1), child.checksum);
  store_u64(page_.data() + 24 + 16 * num_keys_ + 8 * (n + 1), child.page.to_u64());
  const uint64_t end = key_cursor_ + key.size();
  if (end > page_.size() || end > MAX_OFFSET) fatal("branch image runs past its page");
  if (!fixed_key_) store_u32(page_.data() + 32 + 24 * num_keys_ + 4 * n, static_cast<uint32_t>(end));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(page_.data() + key_cursor_, key.data(), key.size());
  key_cursor_ = end;
}

void grow_branch_image(MutBytes page, Width fixed_key, uint64_t num_keys, uint64_t used, uint64_t i, ChildRef left,
                       Bytes separator, ChildRef right) {
  // Layout: header (8), k + 1 checksums (16 each), k + 1 child pages (8 each), for variable-width keys k key
  // ends (4 each), then the key bytes. One more key moves the key bytes up by `grow` (and the bytes of keys
  // from i on by the separator's length too), the key ends by 24, the child pages by 16.
  const uint64_t k = num_keys;
  const uint64_t grow = fixed_key ? 24 : 28;
  const uint64_t s = separator.size();
  const uint64_t data_old = 32 + grow * k, data_new = data_old + grow;
  if (i > k || k + 1 > MAX_KEYS_PER_BRANCH) fatal("branch growth past its key count");
  // The order matters: page.size() - used is computed only after used is known not to exceed the
  // page, so it cannot wrap.
  if (used < data_old || used > page.size() || page.size() - used < grow + s || used + grow + s > MAX_OFFSET)
    fatal("branch growth runs past its page");
  if (fixed_key && s != *fixed_key) fatal("branch growth with a separator of another width");
  uint8_t* b = page.data();
  const uint64_t ends_old = 32 + 24 * k;  // variable-width keys only
  // Offset at which the separator goes in, before the shift: the start of old key i, or the end of
  // the last key when i == k, in which case no tail moves. Example: variable width, k = 2, ends 91
  // and 96, i = 1 gives at = 91.
  const uint64_t at = fixed_key ? data_old + i * *fixed_key : i == 0 ? data_old : load_u32(b + ends_old + 4 * (i - 1));
  if (at < data_old || at > used) fatal("branch growth met a key outside its page");

  // Highest first, so that nothing is overwritten before it has moved.
  std::memmove(b + at + grow + s, b + at, used - at);
  // Continuing that example with a 2-byte separator: the tail 91..96 has gone to 121..126, the
  // head 88..91 goes to 116..119, and the separator fills 119..121. The ends below become 119, 121
  // and 126.
  std::memmove(b + data_new, b + data_old, at - data_old);
  if (s != 0) std::memcpy(b + at + grow, separator.data(), s);
  if (!fixed_key) {
    // Entry j lands where old entry j + 6 was: going down, every old entry is read before it is overwritten.
    for (uint64_t j = k + 1; j-- > 0;) {
      uint64_t end;
      if (j > i) end = load_u32(b + ends_old + 4 * (j - 1)) + grow + s;
      else if (j == i) end = at + grow + s;
      else end = load_u32(b + ends_old + 4 * j) + grow;
      store_u32(b + ends_old + 24 + 4 * j, static_cast<uint32_t>(end));
    }
  }
  const uint64_t pages_old = 24 + 16 * k, pages_new = pages_old + 16;
  // Children after i move 24 bytes: 16 for the extra checksum ahead of the table and 8 for the
  // extra child. Those before i move only 16. Old child i is not moved, as left and right replace
  // it. This overwrites the start of the old key ends, so it has to follow the loop above.
  std::memmove(b + pages_new + 8 * (i + 2), b + pages_old + 8 * (i + 1), 8 * (k - i));
  std::memmove(b + pages_new, b + pages_old, 8 * i);
  store_u64(b + pages_new + 8 * i, left.page.to_u64());
  store_u64(b + pages_new + 8 * (i + 1), right.page.to_u64());
  // The top checksum lands on the first old child page slots, so the child pages must already have
  // moved.
  std::memmove(b + 8 + 16 * (i + 2), b + 8 + 16 * (i + 1), 16 * (k - i));
  store_checksum(b + 8 + 16 * i, left.checksum);
  store_checksum(b + 8 + 16 * (i + 1), right.checksum);
  store_u16(b + 2, static_cast<uint16_t>(k + 1));
}

void shrink_branch_image(MutBytes page, Width fixed_key, uint64_t num_keys, uint64_t used, uint64_t i,
                         ChildRef merged) {
  // Layout as in grow_branch_image. One key less moves the checksums after i down by 16, the child pages by 16
  // (and those after i by 8 more), the key ends by 24, and the key bytes by `shrink` (those after key i by its
  // length too). Every move goes down, lowest first, so nothing is overwritten before it has moved.
  const uint64_t k = num_keys;
  const uint64_t shrink = fixed_key ? 24 : 28;
  const uint64_t data_old = 32 + shrink * k, data_new = data_old - shrink;
  // At least two keys are needed, so that the result keeps one; validate rejects a branch with
  // none.
  if (k < 2 || i >= k) fatal("branch shrink outside its key count");
  if (used < data_old || used > page.size()) fatal("branch shrink runs past its page");
  uint8_t* b = page.data();
  const uint64_t ends_old = 32 + 24 * k;  // variable-width keys only
  const uint64_t at = fixed_key ? data_old + i * *fixed_key : i == 0 ? data_old : load_u32(b + ends_old + 4 * (i - 1));
  const uint64_t end = fixed_key ? at + *fixed_key : load_u32(b + ends_old + 4 * i);
  // Also keeps end - at and used - end from wrapping before they serve as lengths.
  if (at < data_old || end < at || end > used) fatal("branch shrink met a key outside its page");
  const uint64_t s = end - at;

  // Checksums go first because they lie lowest; each later table then moves into space whose old
  // content has already been moved down.
  std::memmove(b + 8 + 16 * (i + 1), b + 8 + 16 * (i + 2), 16 * (k - 1 - i));
  store_checksum(b + 8 + 16 * i, merged.checksum);
  const uint64_t pages_old = 24 + 16 * k, pages_new = pages_old - 16;
  std::memmove(b + pages_new, b + pages_old, 8 * i);
  store_u64(b + pages_new + 8 * i, merged.page.to_u64());
  std::memmove(b + pages_new + 8 * (i + 1), b + pages_old + 8 * (i + 2), 8 * (k - 1 - i));
  if (!fixed_key) {
    const uint64_t ends_new = ends_old - 24;
    for (uint64_t j = 0; j + 1 < k; ++j) {
      const uint64_t old_end = load_u32(b + ends_old + 4 * (j < i ? j : j + 1));
      // Keys before i lose only the table bytes, later ones the removed key's length too. Example:
      // ends 119, 121, 126 with i = 1 have s = 2 and become 119 - 28 = 91 and 126 - 28 - 2 = 96.
      store_u32(b + ends_new + 4 * j, static_cast<uint32_t>(old_end - shrink - (j < i ? 0 : s)));
    }
  }
  std::memmove(b + data_new, b + data_old, at - data_old);
  std::memmove(b + at - shrink, b + end, used - end);
  const uint64_t used_new = used - shrink - s;
  std::memset(b + used_new, 0, used - used_new);
  store_u16(b + 2, static_cast<uint16_t>(k - 1));
}

BranchBuilder::BranchBuilder(BtreePageAllocator& allocator, PageTracker& tracker, size_t child_capacity,
                             Width fixed_key)
    : allocator_(allocator), tracker_(tracker), fixed_key_(fixed_key) {
  children_.reserve(child_capacity);
  // The test for zero keeps child_capacity - 1 from wrapping to a huge reservation.
  keys_.reserve(child_capacity ? child_capacity - 1 : 0);
}

void BranchBuilder::push_child(PageNumber page, Checksum checksum) { children_.push_back({page, checksum}); }

void BranchBuilder::push_key(Bytes key) {
  total_key_bytes_ += key.size();
  keys_.push_back(KeyBytes::borrowed(key));
}

void BranchBuilder::push_key(KeyBytes key) {
  total_key_bytes_ += key.size();
  keys_.push_back(std::move(key));
}

// Appends k + 1 children but k keys. To join two branches, push the separator between the two
// calls: 2 keys and 1 key give 5 children and 3 keys, and the separator makes 4, as build
// requires.
void BranchBuilder::push_all(const BranchAccessor& accessor) {
  for (uint64_t j = 0; j < accessor.count_children(); ++j) {
    auto page = accessor.child_page(j);
    auto sum = accessor.child_checksum(j);
    if (!page || !sum) fatal("copying a branch that failed its structural check");
    push_child(*page, *sum);
  }
  for (uint64_t i = 0; i < accessor.num_keys(); ++i) {
    auto key = accessor.key(i);
    if (!key) fatal("copying a branch that failed its structural check");
    push_key(*key);
  }
}

void BranchBuilder::replace_child(size_t index, PageNumber page, Checksum checksum) {
  if (index >= children_.size()) fatal("replace_child past the last child");
  children_[index] = {page, checksum};
}

// A lone child has no separator beside it, and build refuses a branch without keys, so this case
// has to be handled apart from building.
std::optional<ChildRef> BranchBuilder::to_single_child() const {
  if (children_.empty()) fatal("to_single_child of a builder without children");
  if (children_.size() > 1) return std::nullopt;
  return children_[0];
}

BranchParts BranchBuilder::into_parts() && {
  BranchParts parts;
  parts.children = std::move(children_);
  parts.keys.reserve(keys_.size());
  for (auto& k : keys_) parts.keys.push_back(std::move(k).into_vec());
  keys_.clear();
  return parts;
}

bool BranchBuilder::should_split() const {
  const uint64_t k = keys_.size();
  // A split moves one key up and leaves at least one on each side, so it needs 3. With fewer keys
  // an oversized branch stays whole, and write_page may allocate more than one page size for it,
  // up to max_node_bytes.
  if (k < 3) return false;
  return k > MAX_KEYS_PER_BRANCH || branch_needed_size(k, total_key_bytes_, fixed_key_) > allocator_.get_page_size();
}

std::expected<PageMut, StorageError> BranchBuilder::write_page(size_t first_key, size_t num_keys,
                                                               uint64_t key_bytes) {
  const uint64_t needed = branch_needed_size(num_keys, key_bytes, fixed_key_);
  if (needed > allocator_.max_node_bytes())
    return std::unexpected(StorageError::value_too_large(key_bytes, allocator_.max_node_bytes()));
  auto page = allocator_.allocate(needed, tracker_);
  // The inner scope destroys the raw builder, and so runs its check that all keys were written,
  // before the page is moved out.
  if (!page) return std::unexpected(page.error());
  {
    RawBranchBuilder raw(page->memory_mut(), fixed_key_, num_keys, children_[first_key]);
    for (size_t n = 0; n < num_keys; ++n)
      raw.write_nth_key(keys_[first_key + n].bytes(), children_[first_key + n + 1], n);
  }
  return std::move(*page);
}

std::expected<PageMut, StorageError> BranchBuilder::build() && {
  if (children_.size() != keys_.size() + 1) fatal("branch build with children != keys + 1");
  if (keys_.empty() || keys_.size() > MAX_KEYS_PER_BRANCH) fatal("branch build needs 1 to 65535 keys");
  return write_page(0, keys_.size(), total_key_bytes_);
}

std::expected<BranchSplit, StorageError> BranchBuilder::build_split() && {
  const size_t k = keys_.size();
  if (children_.size() != k + 1) fatal("branch split with children != keys + 1");
  // The upper limit is what two full pages and the rising key hold: 131071 / 2 = 65535 keys on the
  // left, one up, 65535 on the right.
  if (k < 3 || k > 2 * MAX_KEYS_PER_BRANCH + 1) fatal("branch split needs 3 to 131071 keys");
  return split_at(k / 2);
}

std::expected<BranchSplit, StorageError> BranchBuilder::build_append_split() && {
  const size_t k = keys_.size();
  if (children_.size() != k + 1) fatal("branch split with children != keys + 1");
  if (k < 3 || k > MAX_KEYS_PER_BRANCH + 1) fatal("append split of a branch needs 3 to 65536 keys");
  // With 5 keys, 0 to 2 stay left, key 3 moves up, and key 4 goes right with children 4 and 5.
  return split_at(k - 2);
}

std::expected<BranchSplit, StorageError> BranchBuilder::split_at(size_t d) {
  const size_t k = keys_.size();
  // Copied rather than moved out, because the size of keys_[d] is read again below. A borrowed key
  // stays a view, so its source bytes must outlive the returned separator.
  KeyBytes separator = keys_[d].is_owned() ? keys_[d].to_owned() : keys_[d];
  uint64_t first_bytes = 0;
  for (size_t i = 0; i < d; ++i) first_bytes += keys_[i].size();
  auto left = write_page(0, d, first_bytes);
  if (!left) return std::unexpected(left.error());
  // Child d is the last on the left and child d + 1 the first on the right. Key sizes 3, 5, 2, 4,
  // 6 with d = 2 give 8 bytes left and 20 - 8 - 2 = 10 right.
  auto right = write_page(d + 1, k - d - 1, total_key_bytes_ - first_bytes - keys_[d].size());
  if (!right) return std::unexpected(right.error());
  return BranchSplit{std::move(separator), std::move(*left), std::move(*right)};
}

}  // namespace vorn::tree_store
