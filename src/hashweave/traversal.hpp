// Traversals of a blob's hash tree: post-order (the shifted nodes, and the chunk groups and parents that the
// outboard computation visits) and pre-order restricted to chunk ranges (the items of a verified stream).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "hashweave/ranges.hpp"
#include "hashweave/tree.hpp"

namespace hashweave {

// The two kinds of traversal step.
struct TraversalParent {
  TreeNode node;  // unshifted
  bool is_root = false;
  bool left = true;   // whether the traversal descends into the left child
  bool right = true;  // and into the right one
  std::optional<ChunkRangesRef> ranges;  // the node's part of the ranges, in restricted traversals
};
struct TraversalLeaf {
  ChunkNum start_chunk;
  uint64_t size = 0;  // bytes of data in the piece
  bool is_root = false;
  std::optional<ChunkRangesRef> ranges;
};

// One step of a tree traversal.
struct TraversalItem {
  using Parent = TraversalParent;
  using Leaf = TraversalLeaf;
  std::variant<Parent, Leaf> item;

  const Parent* parent() const { return std::get_if<Parent>(&item); }
  const Leaf* leaf() const { return std::get_if<Leaf>(&item); }
};

// Every existing shifted node exactly once, children before parents, left before right.
class PostOrderNodeIter {
 public:
  explicit PostOrderNodeIter(const WeaveTree& tree);
  std::optional<TreeNode> next();

 private:
  enum class From { Above, Left, Right, Done };
  void go_up(TreeNode node);
  WeaveTree tree_;
  TreeNode node_;
  From from_ = From::Above;
};

// For each chunk group a Leaf (in ascending order) and for each parent, after its subtrees, a Parent. A blob
// of one chunk group yields one Leaf that is the root and no Parent.
class PostOrderChunkIter {
 public:
  explicit PostOrderChunkIter(const WeaveTree& tree) : tree_(tree), nodes_(tree), root_(tree.shifted_root()) {}
  std::optional<TraversalItem> next();

 private:
  WeaveTree tree_;
  PostOrderNodeIter nodes_;
  TreeNode root_;
  TraversalItem stack_[2];  // items queued for the following calls, the next on top
  int stack_len_ = 0;
};

inline PostOrderChunkIter post_order_chunks_iter(const WeaveTree& tree) { return PostOrderChunkIter(tree); }

// The pre-order traversal restricted to ranges that a verified stream follows: each parent on the way to the
// selected chunks before its subtrees, left before right, and the data pieces that hold selected chunks. A
// subtree below `min_full_level` whose chunks are all selected comes as one Leaf. The receiver walks the
// chunk-level tree (block size 0) with minimum full level 4, the sender the stored tree (block size 4) with
// level 0: both yield the same byte sequence. Items carry their part of the ranges, which point into the
// borrowed boundary list (it must outlive the traversal). Empty ranges give no item. Nothing is allocated.
class PreOrderPartialChunkIterRef {
 public:
  // requires: tree.block_size.is_supported(); ranges truncated to the size (truncate_ranges).
  PreOrderPartialChunkIterRef(const WeaveTree& tree, ChunkRangesRef ranges, uint8_t min_full_level);
  std::optional<TraversalItem> next();
  const WeaveTree& tree() const { return tree_; }

 private:
  struct Entry {
    TreeNode shifted;
    ChunkRangesRef ranges;
  };
  // The pending right siblings of the path from the root plus the current node: one per level at most.
  static constexpr int kMaxStack = 66;
  WeaveTree tree_;
  uint8_t min_full_level_;
  TreeNode root_;
  Entry stack_[kMaxStack];
  int stack_len_ = 0;
  TraversalItem pending_[2];  // leaves queued behind a parent, the next on top
  int pending_len_ = 0;
};

inline PreOrderPartialChunkIterRef ranges_pre_order_chunks_iter_ref(const WeaveTree& tree, ChunkRangesRef ranges,
                                                                    uint8_t min_full_level) {
  return PreOrderPartialChunkIterRef(tree, ranges, min_full_level);
}

// The receiver's traversal: over its own copy of the ranges (truncated to the size), the chunk-level tree of the
// blob's size with minimum full level 4; items without ranges.
class ResponseIter {
 public:
  ResponseIter(const WeaveTree& tree, ChunkRanges ranges);
  // The traversal points into this object's ranges: it stays where it was made.
  ResponseIter(const ResponseIter&) = delete;
  ResponseIter& operator=(const ResponseIter&) = delete;
  std::optional<TraversalItem> next();
  // The tree the stream is about: its size and block size 4.
  const WeaveTree& tree() const { return tree_; }

 private:
  WeaveTree tree_;
  ChunkRanges ranges_;  // the iterator points into it
  PreOrderPartialChunkIterRef inner_;
};

}  // namespace hashweave
