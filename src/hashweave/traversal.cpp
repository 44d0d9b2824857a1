// Post-order node and chunk traversals of the shifted tree.
#include "hashweave/traversal.hpp"

namespace hashweave {

PostOrderNodeIter::PostOrderNodeIter(const WeaveTree& tree) : tree_(tree), node_(tree.shifted_root()) {}

void PostOrderNodeIter::go_up(TreeNode node) {
  std::optional<TreeNode> parent = tree_.restricted_parent(node);
  if (!parent) {
    from_ = From::Done;
    return;
  }
  from_ = node < *parent ? From::Left : From::Right;
  node_ = *parent;
}

std::optional<TreeNode> PostOrderNodeIter::next() {
  for (;;) {
    switch (from_) {
      case From::Above:
        if (node_.is_leaf()) {
          TreeNode out = node_;
          go_up(out);
          return out;
        }
        node_ = *node_.left_child();
        continue;
      case From::Left:
        // A node that exists has a right descendant that exists.
        node_ = *tree_.right_descendant(node_);
        from_ = From::Above;
        continue;
      case From::Right: {
        TreeNode out = node_;
        go_up(out);
        return out;
      }
      case From::Done:
        return std::nullopt;
    }
  }
}

std::optional<TraversalItem> PostOrderChunkIter::next() {
  if (stack_len_ > 0) return stack_[--stack_len_];
  std::optional<TreeNode> s = nodes_.next();
  if (!s) return std::nullopt;
  const bool is_root = *s == root_;
  const TreeNode node = tree_.unshift(*s);
  if (!s->is_leaf()) return TraversalItem{TraversalItem::Parent{node, is_root, true, true, std::nullopt}};
  auto [start, mid, end] = tree_.leaf_byte_ranges3(node);
  const ChunkNum first = node.chunk_start();
  if (mid != end) {
    const ChunkNum second(first.value + (uint64_t{1} << tree_.block_size.chunk_log));
    stack_[0] = TraversalItem{TraversalItem::Parent{node, is_root, true, true, std::nullopt}};
    stack_[1] = TraversalItem{TraversalItem::Leaf{second, end - mid, false, std::nullopt}};
    stack_len_ = 2;
    return TraversalItem{TraversalItem::Leaf{first, mid - start, false, std::nullopt}};
  }
  return TraversalItem{TraversalItem::Leaf{first, mid - start, is_root, std::nullopt}};
}

}  // namespace hashweave
