// Hash-tree geometry: node numbering, chunk groups, the shifted tree and pre-order offsets.
#include "hashweave/tree.hpp"

#include <algorithm>
#include <bit>
#include <fmt/format.h>

namespace hashweave {
namespace {

using u128 = unsigned __int128;

// Sums and products are formed in 128 bits and clamped here, so positions past the 64-bit range
// stay at the maximum instead of wrapping to small values.
uint64_t saturate(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); }

}  // namespace

uint64_t ChunkNum::to_bytes() const { return saturate(static_cast<u128>(value) * kChunkLen); }
std::string ChunkNum::debug() const { return std::to_string(value); }
std::string ChunkNum::debug_alt() const { return fmt::format("ChunkNum({:x})", value); }

// The count of trailing one bits: 0 is a leaf, 7 has level 3 and 23 (binary 10111) also has level
// 3.
uint32_t TreeNode::level() const { return static_cast<uint32_t>(std::countr_one(value)); }

std::optional<TreeNode> TreeNode::left_child() const {
  uint32_t l = level();
  if (l == 0) return std::nullopt;
  return TreeNode(value - (uint64_t{1} << (l - 1)));
}

std::optional<TreeNode> TreeNode::right_child() const {
  uint32_t l = level();
  if (l == 0) return std::nullopt;
  return TreeNode(value + (uint64_t{1} << (l - 1)));
}

// The bit two places above the trailing ones tells the side. For 3 it is clear, so the parent is 3
// + 4 = 7; for 11 (binary 1011) it is set, so the parent is 11 - 4 = 7.
std::optional<TreeNode> TreeNode::parent() const {
  uint32_t l = level();
  if (l >= 63) return std::nullopt;
  uint64_t span = uint64_t{1} << l;
  if ((value & (span << 1)) == 0) {
    if (value > UINT64_MAX - span) return std::nullopt;
    return TreeNode(value + span);
  }
  return TreeNode(value - span);
}

ChunkNum TreeNode::mid() const { return ChunkNum(saturate(static_cast<u128>(value) + 1)); }

// The largest value has level 64, and 1 << 64 needs the wider type. Node 23 covers chunks 24 - 8 =
// 16 up to 24 + 8 = 32, the end excluded.
ChunkNum TreeNode::chunk_start() const {
  uint32_t l = level();
  return ChunkNum(static_cast<uint64_t>(static_cast<u128>(value) + 1 - (u128{1} << l)));
}

ChunkNum TreeNode::chunk_end() const {
  uint32_t l = level();
  return ChunkNum(saturate(static_cast<u128>(value) + 1 + (u128{1} << l)));
}

uint64_t TreeNode::byte_start() const { return chunk_start().to_bytes(); }
uint64_t TreeNode::byte_mid() const { return saturate((static_cast<u128>(value) + 1) * kChunkLen); }
uint64_t TreeNode::byte_end() const {
  return saturate((static_cast<u128>(value) + 1 + (u128{1} << level())) * kChunkLen);
}

std::string TreeNode::debug() const { return fmt::format("TreeNode({})", value); }
std::string TreeNode::debug_alt() const {
  if (is_leaf()) return fmt::format("TreeNode::Leaf({})", value);
  return fmt::format("TreeNode::Branch({}, level={})", value, level());
}

uint64_t WeaveTree::blocks() const {
  uint64_t g = chunk_group_bytes();
  // Rounds up without adding to `size`, which could overflow. An empty blob still counts as one
  // block.
  uint64_t n = size / g + (size % g != 0);
  return std::max<uint64_t>(n, 1);
}

// Returns the root and the number of nodes, which are numbered from 0. Three pairs give 5 nodes
// and root 3; the root can have absent nodes on its right.
std::pair<TreeNode, TreeNode> WeaveTree::shifted() const {
  uint64_t p = pairs();
  uint64_t filled = 2 * p - 1;
  uint64_t root = p < 2 ? 0 : std::bit_ceil(p) - 1;
  return {TreeNode(root), TreeNode(filled)};
}

// Appends one bit per level of the chunk group, raising the level by as much: with chunk_log 4,
// shifted 0 becomes 15 and shifted 4 becomes 79.
TreeNode WeaveTree::unshift(TreeNode s) const {
  uint8_t b = block_size.chunk_log;
  return TreeNode((s.value << b) | ((uint64_t{1} << b) - 1));
}

TreeNode WeaveTree::root() const { return unshift(shifted_root()); }

uint64_t WeaveTree::outboard_size() const { return 64 * (blocks() - 1); }

// Climbs past ancestors that do not exist. With 5 nodes, the parent of 4 would be 5, which is
// absent, so the result is 3.
std::optional<TreeNode> WeaveTree::restricted_parent(TreeNode s) const {
  auto [root, filled] = shifted();
  if (s == root || s.value >= filled.value) return std::nullopt;
  std::optional<TreeNode> p = s.parent();
  while (p && p->value >= filled.value) p = p->parent();
  return p;
}

// The inverse of that climb: from 3 the right child 5 is absent, so its left child 4 is taken.
std::optional<TreeNode> WeaveTree::right_descendant(TreeNode s) const {
  uint64_t filled = shifted_filled_size();
  std::optional<TreeNode> n = s.right_child();
  while (n && n->value >= filled) n = n->left_child();
  return n;
}

bool WeaveTree::is_persisted(TreeNode node) const {
  uint32_t level = node.level();
  uint8_t b = block_size.chunk_log;
  if (level < b) return false;
  if (shift(node).value >= shifted_filled_size()) return false;  // not part of this tree
  if (level > b) return true;
  // A shifted leaf has a stored pair only if its second group has data. Five full groups thus
  // store nodes 15, 31, 47 and 63, matching the 4 counted by outboard_size.
  return node.byte_mid() < size;
}

// The result counts stored nodes, not bytes. For node 47 of five full groups, s = 2 and left = 2;
// ancestors 1 and 3 exist, so the offset is 2 - 1 + 2 = 3, after 63, 31 and 15.
std::optional<uint64_t> WeaveTree::pre_order_offset(TreeNode node) const {
  if (!is_persisted(node)) return std::nullopt;
  const uint64_t filled = shifted_filled_size();
  const uint64_t s = shift(node).value;
  const uint32_t level = std::countr_one(s);
  uint64_t span = uint64_t{1} << level;
  const uint64_t left = s + 1 - span;
  // Count the ancestors of s that exist: each precedes it in pre-order.
  uint64_t count = 0;
  uint64_t a = s;
  uint64_t pspan;
  do {
    pspan = 2 * span;
    // The same parent step as TreeNode::parent, but absent ancestors are walked through and just
    // not counted.
    a = (a & pspan) ? a - span : a + span;
    if (a < filled) ++count;
    span = pspan;
  } while (pspan < filled);
  // Nodes of the complete subtrees wholly to the left of s's subtree.
  return left - static_cast<uint64_t>(std::popcount(left)) + count;
}

// The middle and end are clipped to the size, so they are equal when the second group is empty;
// PostOrderChunkIter relies on that. At size 24576, node 15 gives 0, 16384 and 24576.
std::tuple<uint64_t, uint64_t, uint64_t> WeaveTree::leaf_byte_ranges3(TreeNode node) const {
  return {node.byte_start(), std::min(size, node.byte_mid()), std::min(size, node.byte_end())};
}

}  // namespace hashweave
