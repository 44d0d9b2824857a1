// Branch builders: child tables at fixed positions, keys after them, each page at exactly its needed size.
#include "vorn/tree_store/btree_branch_builder.hpp"

#include <cstring>

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

RawBranchBuilder::RawBranchBuilder(MutBytes page, Width fixed_key, uint64_t num_keys, ChildRef first_child)
    : page_(page), fixed_key_(fixed_key), num_keys_(num_keys) {
  if (num_keys < 1 || num_keys > MAX_KEYS_PER_BRANCH) fatal("branch image needs 1 to 65535 keys");
  key_cursor_ = 32 + (fixed_key ? 24 : 28) * num_keys;
  if (page.size() < key_cursor_) fatal("branch image larger than its page");
  page_[0] = BRANCH;
  store_u16(page_.data() + 2, static_cast<uint16_t>(num_keys));
  store_checksum(page_.data() + 8, first_child.checksum);
  store_u64(page_.data() + 24 + 16 * num_keys, first_child.page.to_u64());
}

RawBranchBuilder::~RawBranchBuilder() {
  if (keys_written_ != num_keys_) fatal("branch image dropped before all its keys were written");
}

void RawBranchBuilder::write_nth_key(Bytes key, ChildRef child, uint64_t n) {
  if (n >= num_keys_ || n != keys_written_) fatal("branch keys written out of order");
  keys_written_ = n + 1;
  store_checksum(page_.data() + 8 + 16 * (n + 1), child.checksum);
  store_u64(page_.data() + 24 + 16 * num_keys_ + 8 * (n + 1), child.page.to_u64());
  const uint64_t end = key_cursor_ + key.size();
  if (end > page_.size() || end > MAX_OFFSET) fatal("branch image runs past its page");
  if (!fixed_key_) store_u32(page_.data() + 32 + 24 * num_keys_ + 4 * n, static_cast<uint32_t>(end));
  if (!key.empty()) std::memcpy(page_.data() + key_cursor_, key.data(), key.size());
  key_cursor_ = end;
}

BranchBuilder::BranchBuilder(BtreePageAllocator& allocator, PageTracker& tracker, size_t child_capacity,
                             Width fixed_key)
    : allocator_(allocator), tracker_(tracker), fixed_key_(fixed_key) {
  children_.reserve(child_capacity);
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
  if (k < 3) return false;
  return k > MAX_KEYS_PER_BRANCH || branch_needed_size(k, total_key_bytes_, fixed_key_) > allocator_.get_page_size();
}

std::expected<PageMut, StorageError> BranchBuilder::write_page(size_t first_key, size_t num_keys,
                                                               uint64_t key_bytes) {
  const uint64_t needed = branch_needed_size(num_keys, key_bytes, fixed_key_);
  if (needed > allocator_.max_node_bytes())
    return std::unexpected(StorageError::value_too_large(key_bytes, allocator_.max_node_bytes()));
  auto page = allocator_.allocate(needed, tracker_);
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
  if (k < 3 || k > 2 * MAX_KEYS_PER_BRANCH + 1) fatal("branch split needs 3 to 131071 keys");
  return split_at(k / 2);
}

std::expected<BranchSplit, StorageError> BranchBuilder::build_append_split() && {
  const size_t k = keys_.size();
  if (children_.size() != k + 1) fatal("branch split with children != keys + 1");
  if (k < 3 || k > MAX_KEYS_PER_BRANCH + 1) fatal("append split of a branch needs 3 to 65536 keys");
  return split_at(k - 2);
}

std::expected<BranchSplit, StorageError> BranchBuilder::split_at(size_t d) {
  const size_t k = keys_.size();
  KeyBytes separator = keys_[d].is_owned() ? keys_[d].to_owned() : keys_[d];
  uint64_t first_bytes = 0;
  for (size_t i = 0; i < d; ++i) first_bytes += keys_[i].size();
  auto left = write_page(0, d, first_bytes);
  if (!left) return std::unexpected(left.error());
  auto right = write_page(d + 1, k - d - 1, total_key_bytes_ - first_bytes - keys_[d].size());
  if (!right) return std::unexpected(right.error());
  return BranchSplit{std::move(separator), std::move(*left), std::move(*right)};
}

}  // namespace vorn::tree_store
