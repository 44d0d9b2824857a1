// Writing branch pages: RawBranchBuilder fills one branch image key by key; BranchBuilder collects children and
// separators, applies the fit rule and writes one branch or splits it in two with one key moving up: in the middle,
// or, for an append at the end of the rightmost branch, just before the last key, so that ascending insertion
// leaves full branches behind it.
//
// Builders run on the write transaction's thread only and compute no checksum.
#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "vorn/tree_store/btree_branch.hpp"
#include "vorn/tree_store/btree_key.hpp"
#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/btree_page_source.hpp"

namespace vorn::tree_store {

struct ChildRef {
  PageNumber page;
  Checksum checksum = 0;
  friend bool operator==(const ChildRef&, const ChildRef&) = default;
};

// Writes a branch image of `num_keys` keys into `page`, child 0 at creation and child n + 1 with key n.
class RawBranchBuilder {
 public:
  RawBranchBuilder(MutBytes page, Width fixed_key, uint64_t num_keys, ChildRef first_child);
  ~RawBranchBuilder();
  RawBranchBuilder(const RawBranchBuilder&) = delete;
  RawBranchBuilder& operator=(const RawBranchBuilder&) = delete;

  // requires: n == keys written so far, n < num_keys.
  void write_nth_key(Bytes key, ChildRef child, uint64_t n);

 private:
  MutBytes page_;
  Width fixed_key_;
  uint64_t num_keys_;
  uint64_t keys_written_ = 0;
  uint64_t key_cursor_;
};

// Grows, where it lies, a well-formed branch image of `num_keys` keys whose key bytes end at `used`: child i
// becomes `left`, and `separator` with `right` follows it as key i and child i + 1. Every table moves up by
// memmove, so the cost is a copy of the used bytes, not a walk over the keys; the result is byte for byte what
// RawBranchBuilder writes for the grown branch, and bytes past the new end are untouched. requires: i <= num_keys,
// num_keys + 1 <= MAX_KEYS_PER_BRANCH, the grown branch fits the page, and a fixed-width separator has the width.
void grow_branch_image(MutBytes page, Width fixed_key, uint64_t num_keys, uint64_t used, uint64_t i, ChildRef left,
                       Bytes separator, ChildRef right);

// The inverse step, where the branch lies: children i and i + 1 become the one child `merged` and key i (the
// separator between them) goes; every later table and key moves down by memmove and the bytes the branch no
// longer uses are zeroed. The result is byte for byte what RawBranchBuilder writes for the shrunk branch in a
// zero-filled page of the same size. requires: a well-formed image of `num_keys` keys whose key bytes end at
// `used`, 2 <= num_keys, i < num_keys.
void shrink_branch_image(MutBytes page, Width fixed_key, uint64_t num_keys, uint64_t used, uint64_t i,
                         ChildRef merged);

struct BranchSplit {
  KeyBytes separator;  // the middle key: a view when it was pushed as a view, else an owned copy
  PageMut left;
  PageMut right;
};

struct BranchParts {
  std::vector<ChildRef> children;
  std::vector<std::vector<uint8_t>> keys;
};

class BranchBuilder {
 public:
  BranchBuilder(BtreePageAllocator& allocator, PageTracker& tracker, size_t child_capacity, Width fixed_key);

  void push_child(PageNumber page, Checksum checksum);
  // A view that the caller keeps alive until the builder is consumed.
  void push_key(Bytes key);
  void push_key(KeyBytes key);
  // Every child and key of the branch; keys borrowed from its page.
  void push_all(const BranchAccessor& accessor);
  void replace_child(size_t index, PageNumber page, Checksum checksum);
  // The only child, when there is exactly one. requires: at least one child.
  std::optional<ChildRef> to_single_child() const;
  BranchParts into_parts() &&;

  bool should_split() const;
  size_t num_keys() const { return keys_.size(); }
  size_t num_children() const { return children_.size(); }
  uint64_t total_key_bytes() const { return total_key_bytes_; }

  // requires: children == keys + 1, 1 <= keys <= 65535.
  std::expected<PageMut, StorageError> build() &&;
  // requires: children == keys + 1, 3 <= keys <= 131071.
  std::expected<BranchSplit, StorageError> build_split() &&;
  // The left page keeps every key but the last two, the second-to-last moves up and the right page holds the last
  // key with its two children. requires: children == keys + 1, 3 <= keys <= 65536, and the branch without its
  // last key fits one page (it was a branch that gained one key at its end).
  std::expected<BranchSplit, StorageError> build_append_split() &&;

 private:
  // Keys [0, d) to the left page, key d up, keys (d, k) to the right page.
  std::expected<BranchSplit, StorageError> split_at(size_t d);
  std::expected<PageMut, StorageError> write_page(size_t first_key, size_t num_keys, uint64_t key_bytes);

  BtreePageAllocator& allocator_;
  PageTracker& tracker_;
  Width fixed_key_;
  std::vector<ChildRef> children_;
  std::vector<KeyBytes> keys_;
  uint64_t total_key_bytes_ = 0;
};

}  // namespace vorn::tree_store
