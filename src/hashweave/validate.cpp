// Lazy validation of stored data against a pre-order outboard, walking the tree with an explicit stack.
#include "hashweave/validate.hpp"

#include <algorithm>

namespace hashweave {

ValidRanges::ValidRanges(const Outboard& outboard, const ReadAt& data, const ChunkRanges& ranges)
    : outboard_(outboard), data_(data), tree_(outboard.weave_tree()), ranges_(ranges) {
  // Checked before the buffer is sized, because bytes() shifts by chunk_log and requires a
  // supported value.
  if (!tree_.block_size.is_supported()) {
    refused_ = true;
    return;
  }
  scratch_.resize(std::min<uint64_t>(tree_.chunk_group_bytes(), tree_.size));
  if (tree_.blocks() == 1) {
    single_group_ = true;
    return;
  }
  // Truncation comes before the root frame is pushed, since frames hold views into ranges_.
  truncate_ranges_owned(ranges_, tree_.size);
  stack_.push_back(Frame{outboard.root_hash(), true, false, tree_.shifted_root(), ranges_.ref()});
}

std::optional<std::expected<ChunkRange, IoError>> ValidRanges::check_piece(uint64_t a, uint64_t e,
                                                                          const Hash& expected, bool is_root) {
  auto bytes = data_.read_exact_at(a, std::span(scratch_).first(e - a));
  if (!bytes) {
    done_ = true;
    return std::unexpected(bytes.error());
  }
  // During the walk, next() takes this nullopt as a piece to skip, not as the end of the sequence.
  if (hash_subtree(ChunkNum::full_chunks(a), *bytes, is_root) != expected) return std::nullopt;
  // The end rounds up: a 10-byte seventh group, bytes 98304 to 98314, gives chunks [96, 97).
  return ChunkRange{ChunkNum::full_chunks(a), ChunkNum::chunks(e)};
}

std::optional<std::expected<ChunkRange, IoError>> ValidRanges::next() {
  if (done_) return std::nullopt;
  if (refused_) {
    done_ = true;
    return std::unexpected(unsupported_block_size());
  }
  if (single_group_) {
    // The whole blob is one piece; the requested ranges are not consulted.
    done_ = true;
    return check_piece(0, tree_.size, outboard_.root_hash(), true);
  }
  while (!stack_.empty()) {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.piece) {
      if (auto item = check_piece(f.a, f.e, f.expected, f.is_root)) return item;
      continue;
    }
    if (f.ranges.is_empty()) continue;
    const TreeNode node = tree_.unshift(f.shifted);
    auto [start, mid, end] = tree_.leaf_byte_ranges3(node);
    // With five groups, shifted node 4 has its mid at 80 KiB, equal to the size, so it has no pair
    // and f.expected is already the hash of the data.
    if (!tree_.is_persisted(node)) {
      // The blob's last chunk group, alone under a level-B node.
      if (auto item = check_piece(start, end, f.expected, f.is_root)) return item;
      continue;
    }
    auto pair = outboard_.load(node);
    if (!pair) {
      done_ = true;
      return std::unexpected(pair.error());
    }
    if (!*pair) continue;
    const auto& [left, right] = **pair;
    if (parent_cv(left, right, f.is_root) != f.expected) continue;  // this subtree cannot be trusted
    auto [lr, rr] = split(f.ranges, node);
    if (!f.shifted.is_leaf()) {
      // Right is pushed first so that left is popped first and ranges come out in increasing
      // order. With five groups the root is 3; its right child 5 does not exist, so
      // right_descendant gives 4.
      stack_.push_back(Frame{right, false, false, *tree_.right_descendant(f.shifted), rr});
      stack_.push_back(Frame{left, false, false, *f.shifted.left_child(), lr});
    } else {
      // Empty halves are dropped here because piece frames are handled before the emptiness test
      // above. A piece is a whole group, even when only one of its chunks was requested.
      if (!rr.is_empty()) stack_.push_back(Frame{right, false, true, f.shifted, {}, mid, end});
      if (!lr.is_empty()) stack_.push_back(Frame{left, false, true, f.shifted, {}, start, mid});
    }
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace hashweave
