// Post-order node and chunk traversals of the shifted tree; the pre-order traversal restricted to ranges.
#include "hashweave/traversal.hpp"

namespace hashweave {

PostOrderNodeIter::PostOrderNodeIter(const WeaveTree& tree) : tree_(tree), node_(tree.shifted_root()) {}

// Node numbers are in-order, so a child numbered below its parent is on the left. This also holds
// when absent ancestors were skipped: with 5 shifted nodes, node 4 goes up to 3 and counts as its
// right side.
void PostOrderNodeIter::go_up(TreeNode node) {
  std::optional<TreeNode> parent = tree_.restricted_parent(node);
  if (!parent) {
    from_ = From::Done;
    return;
  }
  from_ = node < *parent ? From::Left : From::Right;
  node_ = *parent;
}

// A walk without a stack: `from_` tells from where `node_` was reached. With 3 shifted nodes it
// starts above root 1, yields leaf 0, crosses to leaf 2, and yields 1 when it comes back from the
// right.
std::optional<TreeNode> PostOrderNodeIter::next() {
  for (;;) {
    switch (from_) {
      case From::Above:
        if (node_.is_leaf()) {
          TreeNode out = node_;
          go_up(out);
          return out;
        }
        // Always exists: it is numbered below a node that exists.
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

// A shifted leaf stands for up to two chunk groups. Three full 16 KiB groups give leaves at chunks
// 0 and 16, parent 15, the lone leaf at chunk 32, then parent 31.
std::optional<TraversalItem> PostOrderChunkIter::next() {
  if (stack_len_ > 0) return stack_[--stack_len_];
  std::optional<TreeNode> s = nodes_.next();
  if (!s) return std::nullopt;
  const bool is_root = *s == root_;
  const TreeNode node = tree_.unshift(*s);
  if (!s->is_leaf()) return TraversalItem{TraversalItem::Parent{node, is_root, true, true, std::nullopt}};
  auto [start, mid, end] = tree_.leaf_byte_ranges3(node);
  const ChunkNum first = node.chunk_start();
  // The second group holds data, so the pair has a parent of its own.
  if (mid != end) {
    const ChunkNum second(first.value + (uint64_t{1} << tree_.block_size.chunk_log));
    // Queued in reverse: the second leaf must pop before the parent.
    stack_[0] = TraversalItem{TraversalItem::Parent{node, is_root, true, true, std::nullopt}};
    stack_[1] = TraversalItem{TraversalItem::Leaf{second, end - mid, false, std::nullopt}};
    stack_len_ = 2;
    return TraversalItem{TraversalItem::Leaf{first, mid - start, false, std::nullopt}};
  }
  return TraversalItem{TraversalItem::Leaf{first, mid - start, is_root, std::nullopt}};
}

PreOrderPartialChunkIterRef::PreOrderPartialChunkIterRef(const WeaveTree& tree, ChunkRangesRef ranges,
                                                         uint8_t min_full_level)
    : tree_(tree), min_full_level_(min_full_level), root_(tree.shifted_root()) {
  if (!ranges.is_empty()) stack_[stack_len_++] = Entry{root_, ranges};
}

std::optional<TraversalItem> PreOrderPartialChunkIterRef::next() {
  if (pending_len_ > 0) return pending_[--pending_len_];
  if (stack_len_ == 0) return std::nullopt;
  // Pops one node and either yields it whole or splits its ranges between its children.
  const auto [s, r] = stack_[--stack_len_];
  const TreeNode node = tree_.unshift(s);
  const bool is_root = s == root_;
  const ChunkNum first = node.chunk_start();
  const uint64_t end = std::min(tree_.size, node.byte_end());
  const uint64_t length = end - std::min(end, first.to_bytes());
  // Level 3 spans 16 chunks, so with a minimum of 4 a fully selected subtree of up to 16 KiB is
  // one leaf. With 0 this never holds.
  if (r.is_all() && node.level() < min_full_level_)
    return TraversalItem{TraversalItem::Leaf{first, length, is_root, r}};
  if (!s.is_leaf()) {
    auto [lr, rr] = split(r, node);
    // Each push replaces the popped entry or adds one level's right sibling, so the stack stays within bounds.
    if (!rr.is_empty()) stack_[stack_len_++] = Entry{*tree_.right_descendant(s), rr};
    // Pushed after the right side so that it is popped first, which keeps the whole left subtree
    // ahead.
    if (!lr.is_empty()) stack_[stack_len_++] = Entry{*s.left_child(), lr};
    return TraversalItem{TraversalItem::Parent{node, is_root, !lr.is_empty(), !rr.is_empty(), r}};
  }
  // Only the first half has data, so there is no parent to yield. With five full groups, node 79
  // has its middle at byte 81920, the blob's size, and comes as a leaf at chunk 64.
  if (node.byte_mid() >= tree_.size) return TraversalItem{TraversalItem::Leaf{first, length, is_root, r}};
  auto [lr, rr] = split(r, node);
  const uint64_t mid = node.byte_mid();
  // The right piece may be short, while the left one is full because the middle lies before the
  // end of the blob. The left is queued last and so comes first after the parent.
  if (!rr.is_empty()) pending_[pending_len_++] = TraversalItem{TraversalItem::Leaf{node.mid(), end - mid, false, rr}};
  if (!lr.is_empty())
    pending_[pending_len_++] = TraversalItem{TraversalItem::Leaf{first, tree_.chunk_group_bytes(), false, lr}};
  return TraversalItem{TraversalItem::Parent{node, is_root, !lr.is_empty(), !rr.is_empty(), r}};
}

namespace {
ChunkRanges truncated(ChunkRanges ranges, uint64_t size) {
  truncate_ranges_owned(ranges, size);
  return ranges;
}
}  // namespace

// `ranges_` must be initialized before `inner_`, which borrows its boundaries; the member order
// ensures it.
ResponseIter::ResponseIter(const WeaveTree& tree, ChunkRanges ranges)
    : tree_(tree),
      ranges_(truncated(std::move(ranges), tree.size)),
      inner_(WeaveTree(tree.size, BlockSize{0}), ranges_.ref(), tree.block_size.chunk_log) {}

std::optional<TraversalItem> ResponseIter::next() {
  std::optional<TraversalItem> item = inner_.next();
  if (!item) return item;
  // The ranges borrow from this object, so they are cleared before the item leaves it.
  if (auto* p = std::get_if<TraversalItem::Parent>(&item->item)) p->ranges.reset();
  else std::get<TraversalItem::Leaf>(item->item).ranges.reset();
  return item;
}

}  // namespace hashweave
