// Post-order traversals of a blob's hash tree: the shifted nodes, and the chunk groups and parents that the
// outboard computation visits.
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

}  // namespace hashweave
